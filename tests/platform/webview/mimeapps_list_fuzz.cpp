// The mimeapps.list rewrite over arbitrary text: it never fails, keeps every line that is not
// one of our handlers, and a second rewrite changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webview/deep_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = vellumo::platform::webview::update_mimeapps_list(text, "v.desktop");
  const std::string twice = vellumo::platform::webview::update_mimeapps_list(once, "v.desktop");
  if (once != twice) std::abort();
  return 0;
}
