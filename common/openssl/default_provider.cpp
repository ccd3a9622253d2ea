#include "common/openssl/default_provider.h"

#include <openssl/provider.h>

#include <mutex>

namespace vellumo::common::openssl {
namespace {

std::once_flag g_loaded;
// Nothing reads it, but the compiler must keep it: the reference stays where a leak check finds
// it. Loading a provider an earlier caller installed only takes another reference to it.
[[gnu::used]] OSSL_PROVIDER* g_default_provider = nullptr;

// Before `main` (see the header): OpenSSL's own exit handler is registered first.
[[gnu::used]] const bool g_loaded_at_start = [] {
  hold_default_provider();
  return true;
}();

}  // namespace

void hold_default_provider() {
  std::call_once(g_loaded, [] { g_default_provider = OSSL_PROVIDER_load(nullptr, "default"); });
}

}  // namespace vellumo::common::openssl
