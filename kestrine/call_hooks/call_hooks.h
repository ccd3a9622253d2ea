// Connects the file and configuration layer to the running library call: the
// call's working directory for relative user paths, and its event relay for
// the "filterExclude" and "sharedStoreCreate" events.
#pragma once

namespace kestrine::call_hooks {

// Installs the hooks once; later calls do nothing. The call interface's
// start-up runs it.
void install_call_hooks();

// The call interface's start-up, run by the program where it starts the
// library's runtimes (before any call): installs the hooks above, then runs the
// interface's one-time initialisation, and sets the local stores' factory. Later calls do nothing more.
void start_call_interface();

}  // namespace kestrine::call_hooks
