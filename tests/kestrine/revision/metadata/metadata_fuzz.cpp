// Feeds arbitrary bytes to the metadata blob readers: validation, finding,
// the revision fields, key removal and inserts must stay inside the blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/revision/metadata/metadata.h"

using namespace kestrine::revision::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BlobView input(data, size);
  const bool valid = validate_metadata(input).has_value();
  RevisionInfoFields fields;
  read_revision_info_fields(input, fields);
  for (std::string_view key : {"message", "timestamp", "branch", "x"}) {
    if (auto found = metadata_find_typed(input, key)) {
      (void)metadata_as_string(found->value);
      (void)metadata_as_u64(found->value);
    }
  }
  MetadataBlob blob(input.begin(), input.end());
  (void)retain_metadata(blob, MetadataKeyFilter{});
  if (valid) {
    MetadataBlob again(input.begin(), input.end());
    if (!metadata_set_u64(again, "timestamp", 42)) std::abort();
    if (!validate_metadata(again) || *metadata_timestamp(again) != 42) std::abort();
    (void)retain_metadata(again, MetadataKeyFilter{false, {"timestamp", "extra"}});
    if (!validate_metadata(again)) std::abort();
  }
  return 0;
}
