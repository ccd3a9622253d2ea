// Feeds arbitrary bytes to the reading of the kernel's lock table: the holder
// found must be a pid that a line of the text names for the file asked about.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/sysmacros.h>

#include "kestrine/io/file_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  const std::uint64_t device = makedev(0x08, 0x21);
  auto holder = kestrine::io::lock_holder_in_table(table, device, 424242);
  if (holder) {
    if (*holder <= 0) std::abort();
    if (table.find(std::to_string(*holder)) == std::string_view::npos) std::abort();
    if (table.find("424242") == std::string_view::npos) std::abort();
  }
  return 0;
}
