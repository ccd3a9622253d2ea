// The readers of extension manifests and version folder names on arbitrary bytes: they never
// crash, and a version is read only from a dotted text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/extensions/blender_extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::blender::extensions;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A manifest that is not TOML is refused with the parser's message.
  if (auto fields = read_manifest_fields(text, "folder"); !fields && fields.error().empty()) __builtin_trap();
  if (parse_major_minor(text) && text.find('.') == std::string_view::npos) __builtin_trap();
  return 0;
}
