// The agent archive's manifest reader on arbitrary bytes: it never crashes, and every manifest
// it accepts names an entry script that is a file of the package.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/extensions/integrity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::extensions::integrity;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto manifest = build_package_manifest(bytes)) {
    const auto entry = manifest->entries.find(manifest->main);
    if (entry == manifest->entries.end() || entry->second.directory) __builtin_trap();
    for (const auto& [path, item] : manifest->entries) {
      if (path.empty() || path.starts_with('/') || path.find("..") == 0) __builtin_trap();
    }
  }
  (void)normalize_entry_path(bytes, true);
  return 0;
}
