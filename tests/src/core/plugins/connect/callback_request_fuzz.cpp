// Fuzz entry: the request target a browser (or anyone on this host) sends to the plugin
// connection's callback server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/connect/connection_flow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  (void)vellumo::core::plugins::handle_oauth_callback_request(target, "/callback", "S");
  return 0;
}
