// Metadata blobs: the library's one byte format for small records of named,
// typed values (a revision's message, timestamp, branch and identities, and
// the metadata of branches, repositories, instances and layers).
//
// Layout, little-endian, no padding: the u32 magic 0x6D657461 (bytes "atem"),
// the u32 version 1, then entries back to back to the end of the blob, each a
// u32 key length K, a u32 value length V, a u32 value type, K key bytes and V
// value bytes. The empty blob (no bytes at all) holds no entries.
//
// A blob read from storage is outside input: every walk here is bounded by the
// blob's length and stops at an entry that does not fit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/api/records.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::revision::metadata {

using error_set::LibraryErrorKind;
template <class T>
using MetadataResult = std::expected<T, LibraryErrorKind>;

using MetadataBlob = std::vector<std::uint8_t>;
using BlobView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t METADATA_MAGIC = 0x6D657461;
inline constexpr std::uint32_t METADATA_VERSION = 1;
inline constexpr std::size_t METADATA_HEADER_SIZE = 8;
inline constexpr std::size_t METADATA_ENTRY_HEAD_SIZE = 12;
// One entry together with the header may take at most this many bytes.
inline constexpr std::uint64_t METADATA_ENTRY_LIMIT = 0x100000;
inline constexpr std::size_t NEW_METADATA_CAPACITY = 65536;
inline constexpr std::size_t METADATA_GROWTH = 4000;

enum class MetadataValueType : std::uint32_t {
  Address = 1,
  Boolean = 2,
  Id = 3,
  Hash = 4,
  Unsigned = 5,
  String = 6,
  Binary = 255,
};

// The revision keys.
inline constexpr std::string_view KEY_MESSAGE = "message";
inline constexpr std::string_view KEY_TIMESTAMP = "timestamp";
inline constexpr std::string_view KEY_BRANCH = "branch";
inline constexpr std::string_view KEY_CREATED_BY = "created-by";
inline constexpr std::string_view KEY_COMMITTED_BY = "committed-by";
inline constexpr std::string_view KEY_REVIEWED_BY = "reviewed-by";
inline constexpr std::string_view KEY_MERGED_BY = "merged-by";
inline constexpr std::string_view KEY_P4_CHANGELIST = "p4-changelist";
inline constexpr std::string_view KEY_CHERRY_PICKED_FROM = "cherry-picked-from";
inline constexpr std::string_view KEY_REVERTED_FROM = "reverted-from";
inline constexpr std::string_view KEY_CHANGE_REQUEST = "change-request";
// Dropped by every `retain_metadata`.
inline constexpr std::string_view RESERVED_METADATA_KEYS[] = {
    "message",       "timestamp",     "branch",         "committed-by",       "merged-by",
    "cherry-picked-from", "reverted-from", "restored-from", "fast-forward-merge"};

// ---------------------------------------------------------------------------
// Checking and finding.

// Kind Internal: "bad metadata header", "truncated metadata entry",
// "metadata entry overruns the buffer". Type codes are not checked.
MetadataResult<void> validate_metadata(BlobView blob);
MetadataResult<MetadataValueType> metadata_value_type(std::uint32_t code);

// The value bytes of the first entry with the key (a view into the blob), or
// FileNotFound "metadata key".
MetadataResult<BlobView> metadata_find(BlobView blob, std::string_view key);
struct TypedValue {
  BlobView value;
  MetadataValueType type = MetadataValueType::Binary;
};
MetadataResult<TypedValue> metadata_find_typed(BlobView blob, std::string_view key);

// Whether the key holds no text: true when it is absent (or the blob cannot
// be searched) and when its value is an empty text; false for a text with
// content, bytes that are not UTF-8, and a value of any other type.
bool metadata_text_is_empty(BlobView blob, std::string_view key);

// Typed views of a found value: only its length (or encoding) is checked.
MetadataResult<base::Address> metadata_as_address(BlobView value);
MetadataResult<base::AddressContext> metadata_as_id(BlobView value);
MetadataResult<base::Hash> metadata_as_hash(BlobView value);
MetadataResult<std::uint64_t> metadata_as_u64(BlobView value);
MetadataResult<bool> metadata_as_bool(BlobView value);
MetadataResult<std::string> metadata_as_string(BlobView value);

MetadataResult<std::string> metadata_get_string(BlobView blob, std::string_view key);
MetadataResult<base::AddressContext> metadata_get_id(BlobView blob, std::string_view key);
MetadataResult<std::uint64_t> metadata_get_u64(BlobView blob, std::string_view key);
MetadataResult<bool> metadata_get_bool(BlobView blob, std::string_view key);
MetadataResult<base::Hash> metadata_get_hash(BlobView blob, std::string_view key);
MetadataResult<base::AddressContext> metadata_branch(BlobView blob);
MetadataResult<std::uint64_t> metadata_timestamp(BlobView blob);

// ---------------------------------------------------------------------------
// Writes, in place.

MetadataBlob new_metadata();
// Oversized when K + V + 20 exceeds 1,048,576 (the blob unchanged). A key
// present with a value of the same length is overwritten in place; with
// another length its entry moves to the end.
MetadataResult<void> metadata_insert(MetadataBlob& blob, std::string_view key, BlobView value, std::uint32_t type);
MetadataResult<void> metadata_set_address(MetadataBlob& blob, std::string_view key, const base::Address& value);
MetadataResult<void> metadata_set_bool(MetadataBlob& blob, std::string_view key, bool value);
MetadataResult<void> metadata_set_id(MetadataBlob& blob, std::string_view key, const base::AddressContext& value);
MetadataResult<void> metadata_set_hash(MetadataBlob& blob, std::string_view key, const base::Hash& value);
MetadataResult<void> metadata_set_u64(MetadataBlob& blob, std::string_view key, std::uint64_t value);
MetadataResult<void> metadata_set_bytes(MetadataBlob& blob, std::string_view key, std::string_view value);
MetadataResult<void> metadata_set_binary(MetadataBlob& blob, std::string_view key, BlobView value);
MetadataResult<void> metadata_set_branch(MetadataBlob& blob, const base::AddressContext& branch);

// All keys, or the listed ones.
struct MetadataKeyFilter {
  bool all = true;
  std::vector<std::string> keys;
};
// Keeps the entries whose key is UTF-8, not reserved and selected by the
// filter, in their order; returns the number removed. Never fails.
std::size_t retain_metadata(MetadataBlob& blob, const MetadataKeyFilter& filter);

// ---------------------------------------------------------------------------
// Whole-blob readers; they skip what they cannot use and never fail.

struct RevisionInfoFields {
  std::optional<std::string> message;
  std::optional<std::uint64_t> timestamp;
  std::optional<base::AddressContext> branch;
  std::optional<std::string> created_by;
  std::optional<std::string> committed_by;
  std::optional<std::string> reviewed_by;
  std::optional<std::string> merged_by;
  std::optional<std::string> p4_changelist;
  std::optional<base::Hash> cherry_picked_from;
  std::optional<base::Hash> reverted_from;
  std::optional<std::string> change_request;
};
void read_revision_info_fields(BlobView blob, RevisionInfoFields& fields);

// One entry as the call interface's typed value; "metadata type mismatch" for
// a value of the wrong length (types 1-5) or a text that is not UTF-8 (type 6).
MetadataResult<api::KestrineMetadata> metadata_entry_to_api(std::string_view key, BlobView value, std::uint32_t type);
// Appends one interface entry per usable entry, in blob order (the caller
// releases them).
void list_metadata_entries(BlobView blob, std::vector<api::KestrineMetadataEventData>& out);

// Reports every usable entry of the blob as one `metadata` event on the
// running call's event relay, in blob order. Without a relay nothing is sent.
void emit_metadata_events(BlobView blob);
// The same events appended to `out`, for a caller that sends them with others
// in one go; the events own what they hold.
void append_metadata_events(BlobView blob, std::vector<api::KestrineEvent>& out);

// ---------------------------------------------------------------------------
// The walk every reader shares: whole entries from offset 8, stopping at the
// first that does not fit.

struct MetadataEntryView {
  std::string_view key;
  BlobView value;
  std::uint32_t type = 0;
  std::size_t offset = 0;  // of the entry head
  std::size_t size = 0;    // 12 + K + V
};
class MetadataEntries {
 public:
  explicit MetadataEntries(BlobView blob) : blob_(blob), at_(std::min(blob.size(), METADATA_HEADER_SIZE)) {}
  std::optional<MetadataEntryView> next();
  // Where the walk stopped (the blob's length when every entry fit).
  std::size_t position() const { return at_; }

 private:
  BlobView blob_;
  std::size_t at_;
};

}  // namespace kestrine::revision::metadata
