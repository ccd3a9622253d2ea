// Committing a working copy's staged state.
//
// `set_revision_metadata` fills the commit keys of a revision metadata blob
// ("branch", "timestamp", "message", the identity keys, "p4-changelist") and
// then the caller's extra typed entries, in list order; a later key of the
// same name replaces an earlier one. Extra entries come as three parallel
// lists that must be of equal length: unequal lists are refused before the
// blob is touched.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/metadata/metadata.h"

namespace kestrine::revision::commit {

using error_set::LibraryErrorKind;
template <class T>
using CommitResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view COMMIT_LOG_TARGET = "kestrine_revision::commit";
inline constexpr std::string_view P4_CHANGELIST_VARIABLE = "KESTRINE_P4_CHANGELIST";

// The commit's argument record.
struct CommitRequest {
  std::string message;
  std::optional<std::string> link;
  std::optional<std::string> layer;
  std::map<std::string, std::string> link_messages;
  std::map<std::string, std::string> layer_messages;
};

// Extra metadata entries: entry i is keys[i], values[i] (as text) and
// types[i] (a metadata value type code, 1 to 6).
struct ExtraMetadata {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> types;
};

// InvalidArguments when the three lists differ in length.
CommitResult<void> check_extra_metadata(const ExtraMetadata& extra);

// The stored bytes of an extra entry's value text for its type code:
// Internal "Unsupported metadata type" for a code outside 1 to 6, an
// InvalidArguments error for a text that does not parse as its type.
CommitResult<std::vector<std::uint8_t>> metadata_value_bytes(std::string_view text, std::uint32_t type);

// What the commit keys are filled from, gathered by the caller.
struct MetadataInputs {
  std::string message;
  base::AddressContext branch;
  std::uint64_t timestamp_ms = 0;
  std::string identity;           // empty: no identity keys
  std::string p4_changelist;      // empty: no changelist key
  std::optional<ExtraMetadata> extra;
};

// Fills `blob` with the commit keys and the extra entries; the blob is only
// returned when every step succeeded.
CommitResult<metadata::MetadataBlob> set_revision_metadata(metadata::MetadataBlob blob, const MetadataInputs& inputs);

// The changelist text from the environment: empty when unset or not UTF-8.
std::string p4_changelist_from_environment();

}  // namespace kestrine::revision::commit
