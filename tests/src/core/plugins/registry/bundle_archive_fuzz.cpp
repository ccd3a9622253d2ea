// Fuzz entry: bundle bytes unpacked into a fresh folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/core/plugins/registry/bundle_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string folder = (std::filesystem::temp_directory_path() / "bundle-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the name has to be a writable string.
  if (::mkdtemp(folder.data()) == nullptr) return 0;
  (void)vellumo::core::plugins::extract_bundle_archive(
      std::string_view(reinterpret_cast<const char*>(data), size), folder);
  std::error_code ignored;
  // The folder is removed so that files do not pile up from input to input; the error_code form
  // reports a failed removal without throwing.
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
