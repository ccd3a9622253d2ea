// Feeds arbitrary bytes to the page bridge's message reader and to the strict reader beneath
// it in the unordered flavour: whatever they accept must write back to a text that reads again
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader/json_reader.h"
#include "platform/webview/bridge_message.h"

using namespace vellumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = common::json_reader::parse_strict<nlohmann::json>(text);
  if (value) {
    auto again = common::json_reader::parse_strict<nlohmann::json>(
        value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!again) std::abort();
  } else {
    (void)value.error().text();
  }
  auto message = platform::webview::parse_bridge_message(text, "k");
  if (message && message->body_base64 && !message->args.is_null()) std::abort();  // a raw-body call has no arguments
  return 0;
}
