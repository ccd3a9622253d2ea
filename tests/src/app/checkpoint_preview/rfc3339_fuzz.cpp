// Any text: the conversion never reads past its input, and a text with anything after a
// date-time never converts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/checkpoint_preview/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto converted = vellumo::app::rfc3339_to_epoch_ms(text);
  if (converted && vellumo::app::rfc3339_to_epoch_ms(text + " ")) std::abort();
  if (converted && vellumo::app::rfc3339_to_epoch_ms(text) != converted) std::abort();
  return 0;
}
