// Feeds arbitrary bytes to the reading of the kernel's lock table, of an open
// file's description and of the mount table: a holder found must be a pid that
// a line of the text names for the inode asked about, a mount id and a device
// must come from a line that holds them.
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/io/file_lock.h"

namespace {

void check_holder(std::string_view table, std::optional<long> holder) {
  if (!holder) return;
  if (*holder <= 0) std::abort();
  if (table.find(std::to_string(*holder)) == std::string_view::npos) std::abort();
  if (table.find("424242") == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t device = makedev(0x08, 0x21);
  check_holder(text, kestrine::io::lock_holder_in_table(text, device, 424242));
  check_holder(text, kestrine::io::lock_holder_by_inode(text, 424242));
  check_holder(text, kestrine::io::find_lock_holder(text, {makedev(0, 0x3a), 424242, makedev(0, 0x2d)}));
  if (auto mount = kestrine::io::mount_id_in_fdinfo(text)) {
    if (text.find(std::to_string(*mount)) == std::string_view::npos) std::abort();
  }
  // Mount ids of one digit: a random text names one now and then.
  for (std::uint64_t id = 0; id < 10; ++id) {
    // A device is read only from a "major:minor" field (leading zeros allowed).
    if (kestrine::io::mount_device_in_table(text, id) && text.find(':') == std::string_view::npos) std::abort();
  }
  return 0;
}
