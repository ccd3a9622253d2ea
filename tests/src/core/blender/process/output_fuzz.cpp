// The readers of Blender's "--version" output and of start-up scripts on arbitrary bytes: they
// never crash, and what they answer is taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/process/blender_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::blender;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = process::parse_version_output(text)) {
    if (version->raw.empty() || text.find(version->raw) == std::string_view::npos) __builtin_trap();
  }
  if (auto line = installer::first_significant_line(text)) {
    if (line->empty() || text.find(*line) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
