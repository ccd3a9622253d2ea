// Feeds arbitrary bytes, as the name of a folder's entry, to the matcher of
// what a stopped file write without a record leaves beside its output: what
// it takes is the entry, or the entry less one set-aside mark, and is
// exactly the link name of the inode it answers or that name's placing
// name. The same bytes as an output's name: the link name made for it
// fits a folder and is matched back to the inode it was made for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrine/revision/file_ops/file_ops_detail.h"
#include "kestrine/storage/payload_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrine::revision::file_ops::detail;
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const std::string suffix(kestrine::storage::TEMPORARY_FILE_SUFFIX);
  if (auto found = nameless_leftover_of(entry)) {
    const std::string removing = ".removing" + suffix;
    if (found->name != entry && std::string(entry) != found->name + removing) std::abort();
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(found->inode));
    const std::string stem = found->name.substr(0, 1 + kestrine::storage::TEMPORARY_NAME_DIGITS);
    const std::string link = stem + ".nameless-" + digits + suffix;
    const std::string placing = stem + ".nameless-" + digits + ".placing-" + digits + suffix;
    if (found->name != link && found->name != placing) std::abort();
  }
  std::uint64_t inode = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) inode = (inode << 8) | data[i];
  const std::string made = nameless_link_name(entry, inode);
  if (made.size() > 255 || made.find('/') != std::string::npos || made.find('\0') != std::string::npos) std::abort();
  auto back = nameless_leftover_of(made);
  if (!back || back->name != made || back->inode != inode) std::abort();
  return 0;
}
