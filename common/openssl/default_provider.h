// OpenSSL's default provider, loaded once and held for the life of the process.
#pragma once

namespace vellumo::common::openssl {

// Loads the default provider (once; later calls return at once) and keeps a reference to it
// until the process ends. Left to OpenSSL's implicit load, the provider's reference is never
// given back at exit, and its allocations stay behind (a leak check reports them).
//
// A program that links this also initialises OpenSSL as it loads, before `main`: OpenSSL's
// clean-up at exit is registered then, so it runs after every exit handler registered later,
// such as the runtimes' stops that end the threads still using it. Initialised on the first call
// from a worker instead, it ran first: the workers' own OpenSSL state (error queues, random
// generators) was never freed, and their last calls could run on a library already torn down.
void hold_default_provider();

}  // namespace vellumo::common::openssl
