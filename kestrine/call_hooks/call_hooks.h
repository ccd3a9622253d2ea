// Connects the file and configuration layer to the running library call: the
// call's working directory for relative user paths, and its event relay for
// the "filterExclude" and "sharedStoreCreate" events.
#pragma once

namespace kestrine::call_hooks {

// Installs the hooks once; later calls do nothing. The call interface runs it
// in its one-time initialisation.
void install_call_hooks();

}  // namespace kestrine::call_hooks
