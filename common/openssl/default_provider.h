// OpenSSL's default provider, loaded once and held for the life of the process.
#pragma once

namespace vellumo::common::openssl {

// Loads the default provider (once; later calls return at once) and keeps a reference to it
// until the process ends. Call before the first use of OpenSSL in a part that may be first:
// left to OpenSSL's implicit load, the provider's reference is never given back at exit, and
// its allocations stay behind (a leak check reports them).
void hold_default_provider();

}  // namespace vellumo::common::openssl
