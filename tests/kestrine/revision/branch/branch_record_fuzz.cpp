// Feeds arbitrary bytes to the branch record readers as a stored metadata
// blob: the name, category and stack readers and the patch of a restored
// record must stay inside the blob, and a patched valid record stays valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/revision/branch/branch.h"

using namespace kestrine::revision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  metadata::MetadataBlob blob(data, data + size);
  (void)branch::branch_name(blob);
  (void)branch::branch_category(blob);
  auto stack = branch::branch_stack(blob);
  if (stack.size() > size / 48 + 1) std::abort();
  if (metadata::validate_metadata(blob)) {
    const bool had_created = metadata::metadata_find(blob, "created").has_value();
    auto patched = branch::patch_branch_metadata(blob, "category", "creator", 7);
    if (patched && !metadata::validate_metadata(blob)) std::abort();
    // A record that had no "created" at all reads the patched value back.
    if (patched && !had_created && metadata::metadata_get_u64(blob, "created").value_or(0) != 7) std::abort();
  }
  return 0;
}
