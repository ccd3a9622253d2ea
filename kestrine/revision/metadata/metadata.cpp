// The metadata blob format: validation, finding, typed reads, inserts and
// removal by key.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/text/utf8.h"
#include "kestrine/revision/metadata/metadata.h"

namespace kestrine::revision::metadata {

namespace {

// Copying through memcpy lets the address be unaligned, which entry heads usually are because keys
// and values vary in length. The number is read in the host's byte order. The caller must already
// know that four bytes are there.
std::uint32_t load_u32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
void store_u32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// The default argument for the site is evaluated where the call is written, so the traced error
// points at the failing check and not at this helper. Helpers that wrap this one take a site of
// their own and pass it on for the same reason.
LibraryErrorKind internal(std::string_view message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error(message, site));
}

LibraryErrorKind not_found(std::source_location site = std::source_location::current()) {
  return LibraryErrorKind::make(error_set::FileNotFound{"metadata key"}, site);
}

LibraryErrorKind type_mismatch(std::source_location site = std::source_location::current()) {
  return internal("metadata type mismatch", site);
}

// Both conversions only reinterpret the bytes and copy nothing, so the result lives no longer than
// the buffer behind it.
std::string_view as_text(BlobView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
BlobView as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

bool is_reserved(std::string_view key) {
  return std::find(std::begin(RESERVED_METADATA_KEYS), std::end(RESERVED_METADATA_KEYS), key) !=
         std::end(RESERVED_METADATA_KEYS);
}

// The size must match exactly: a 7-byte or 9-byte value read as a 64-bit number is a type
// mismatch, never padded or cut. T has to be trivially copyable, since its bytes are filled in
// directly.
template <class T>
MetadataResult<T> fixed_bytes(BlobView value) {
  T out;
  if (value.size() != sizeof(out)) return std::unexpected(type_mismatch());
  std::memcpy(&out, value.data(), sizeof(out));
  return out;
}

// Linear walk that returns the first entry with the key, so a later duplicate stays hidden from
// lookups. The views in the result point into the blob and die with any reallocation or erase.
std::optional<MetadataEntryView> find_entry(BlobView blob, std::string_view key) {
  MetadataEntries entries(blob);
  while (auto entry = entries.next()) {
    if (entry->key == key) return entry;
  }
  return std::nullopt;
}

}  // namespace

// Reads one entry and steps past it. An entry that does not fit ends the walk just as the end of
// the blob does, with the position left at its head; callers that must tell the two apart use
// validate_metadata or look at the position.
std::optional<MetadataEntryView> MetadataEntries::next() {
  // The first test keeps the unsigned subtraction in the second from wrapping when the position is
  // at or past the end.
  if (at_ >= blob_.size() || blob_.size() - at_ < METADATA_ENTRY_HEAD_SIZE) return std::nullopt;
  const std::uint8_t* head = blob_.data() + at_;
  // The lengths are widened to 64 bits because two 32-bit values near their maximum would wrap
  // when added and pass the bounds check below.
  const std::uint64_t key_length = load_u32(head);
  const std::uint64_t value_length = load_u32(head + 4);
  const std::uint64_t left = blob_.size() - at_ - METADATA_ENTRY_HEAD_SIZE;
  if (key_length + value_length > left) return std::nullopt;
  MetadataEntryView view;
  view.offset = at_;
  view.type = load_u32(head + 8);
  view.key = as_text(blob_.subspan(at_ + METADATA_ENTRY_HEAD_SIZE, key_length));
  view.value = blob_.subspan(at_ + METADATA_ENTRY_HEAD_SIZE + key_length, value_length);
  view.size = METADATA_ENTRY_HEAD_SIZE + key_length + value_length;
  at_ += view.size;
  return view;
}

// ---------------------------------------------------------------------------

MetadataResult<void> validate_metadata(BlobView blob) {
  if (blob.empty()) return {};
  if (blob.size() < METADATA_HEADER_SIZE || load_u32(blob.data()) != METADATA_MAGIC ||
      load_u32(blob.data() + 4) != METADATA_VERSION) {
    return std::unexpected(internal("bad metadata header"));
  }
  std::size_t at = METADATA_HEADER_SIZE;
  while (at < blob.size()) {
    const std::size_t left = blob.size() - at;
    if (left < METADATA_ENTRY_HEAD_SIZE) return std::unexpected(internal("truncated metadata entry"));
    const std::uint64_t lengths = std::uint64_t{load_u32(blob.data() + at)} + load_u32(blob.data() + at + 4);
    // The subtraction cannot wrap because the check above ensured a whole entry head is left. With
    // 30 bytes left after the head, lengths of 10 and 20 pass and 10 and 21 fail.
    if (lengths > left - METADATA_ENTRY_HEAD_SIZE) {
      return std::unexpected(internal("metadata entry overruns the buffer"));
    }
    at += METADATA_ENTRY_HEAD_SIZE + lengths;
  }
  return {};
}

// Gatekeeper for the cast from a stored number to the enum: codes 1 to 6 and 255 pass, and
// anything else, such as 0 or 7, is an error.
MetadataResult<MetadataValueType> metadata_value_type(std::uint32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 255:
      return static_cast<MetadataValueType>(code);
    default:
      return std::unexpected(internal("unknown metadata value type"));
  }
}

// The returned view borrows from the blob, so use or copy it before the next insert or removal.
// The stored type code is not looked at.
MetadataResult<BlobView> metadata_find(BlobView blob, std::string_view key) {
  auto entry = find_entry(blob, key);
  if (!entry) return std::unexpected(not_found());
  return entry->value;
}

// Unlike metadata_find, this also fails when the key is present but its type code is unknown.
MetadataResult<TypedValue> metadata_find_typed(BlobView blob, std::string_view key) {
  auto entry = find_entry(blob, key);
  if (!entry) return std::unexpected(not_found());
  auto type = metadata_value_type(entry->type);
  if (!type) return std::unexpected(std::move(type.error()));
  return TypedValue{entry->value, *type};
}

// A missing key counts as empty, but a value of another type does not, even when it holds zero
// bytes.
bool metadata_text_is_empty(BlobView blob, std::string_view key) {
  auto entry = find_entry(blob, key);
  if (!entry) return true;
  if (entry->type != static_cast<std::uint32_t>(MetadataValueType::String)) return false;
  return entry->value.empty();
}

MetadataResult<base::Address> metadata_as_address(BlobView value) { return fixed_bytes<base::Address>(value); }
MetadataResult<base::AddressContext> metadata_as_id(BlobView value) {
  return fixed_bytes<base::AddressContext>(value);
}
MetadataResult<base::Hash> metadata_as_hash(BlobView value) { return fixed_bytes<base::Hash>(value); }
MetadataResult<std::uint64_t> metadata_as_u64(BlobView value) { return fixed_bytes<std::uint64_t>(value); }

// Any nonzero byte reads as true, though metadata_set_bool writes only 0 or 1.
MetadataResult<bool> metadata_as_bool(BlobView value) {
  if (value.size() != 1) return std::unexpected(type_mismatch());
  return value[0] != 0;
}

// The bytes are checked before they are copied, so a returned string is always valid UTF-8 and
// owns its memory.
MetadataResult<std::string> metadata_as_string(BlobView value) {
  std::string_view text = as_text(value);
  if (!vellumo::common::text::is_valid_utf8(text)) {
    return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError("invalid utf-8 sequence"), "metadata type mismatch")));
  }
  return std::string(text);
}

namespace {
// Shared body of the typed getters: a lookup, then the conversion given as view. The entry's type
// code plays no part, so a 64-bit read succeeds on any 8-byte value. A missing key and a bad value
// come back as different errors.
template <class T, class View>
MetadataResult<T> get_typed(BlobView blob, std::string_view key, View view) {
  auto found = metadata_find(blob, key);
  if (!found) return std::unexpected(std::move(found.error()));
  return view(*found);
}
}  // namespace

MetadataResult<std::string> metadata_get_string(BlobView blob, std::string_view key) {
  return get_typed<std::string>(blob, key, metadata_as_string);
}
MetadataResult<base::AddressContext> metadata_get_id(BlobView blob, std::string_view key) {
  return get_typed<base::AddressContext>(blob, key, metadata_as_id);
}
MetadataResult<std::uint64_t> metadata_get_u64(BlobView blob, std::string_view key) {
  return get_typed<std::uint64_t>(blob, key, metadata_as_u64);
}
MetadataResult<bool> metadata_get_bool(BlobView blob, std::string_view key) {
  return get_typed<bool>(blob, key, metadata_as_bool);
}
MetadataResult<base::Hash> metadata_get_hash(BlobView blob, std::string_view key) {
  return get_typed<base::Hash>(blob, key, metadata_as_hash);
}
MetadataResult<base::AddressContext> metadata_branch(BlobView blob) { return metadata_get_id(blob, KEY_BRANCH); }
MetadataResult<std::uint64_t> metadata_timestamp(BlobView blob) { return metadata_get_u64(blob, KEY_TIMESTAMP); }

// ---------------------------------------------------------------------------
// Writes.

MetadataBlob new_metadata() {
  MetadataBlob blob;
  blob.reserve(NEW_METADATA_CAPACITY);
  return blob;
}

// Sets a key, replacing the first entry that has it. Key and value must not point into this blob,
// because erasing or growing it moves the bytes under them. The blob should be well formed: a new
// entry goes at the physical end, where a walk stopped by a broken entry would not reach it.
MetadataResult<void> metadata_insert(MetadataBlob& blob, std::string_view key, BlobView value, std::uint32_t type) {
  // The sum is taken in 64 bits and tested before anything is changed, so an oversized entry
  // leaves the blob as it was. A 9-byte key with an 8-byte value counts as 37 bytes.
  const std::uint64_t needed = std::uint64_t{key.size()} + value.size() + 20;
  if (needed > METADATA_ENTRY_LIMIT) {
    return std::unexpected(LibraryErrorKind::make(error_set::Oversized{fmt::format(
        "metadata entry needing {} bytes exceeds the whole {} byte metadata limit; store large values as "
        "separate blobs and reference them via hash",
        needed, METADATA_ENTRY_LIMIT)}));
  }
  if (blob.empty()) {
    blob.reserve(std::max(blob.capacity(), METADATA_GROWTH));
    blob.resize(METADATA_HEADER_SIZE);
    store_u32(blob.data(), METADATA_MAGIC);
    store_u32(blob.data() + 4, METADATA_VERSION);
  }
  if (auto found = find_entry(blob, key)) {
    // A value of equal length is overwritten where it stands, type code included, so the entry
    // keeps its place and no other bytes move. With a different length, say 5 bytes replaced by 7,
    // the old entry is cut out and the new one appended, which changes the order of entries.
    if (found->value.size() == value.size()) {
      store_u32(blob.data() + found->offset + 8, type);
      // The found view is read-only, so its distance from the start of the blob is used to reach
      // the same bytes through a writable pointer.
      std::memcpy(blob.data() + (found->value.data() - blob.data()), value.data(), value.size());
      return {};
    }
    blob.erase(blob.begin() + static_cast<std::ptrdiff_t>(found->offset),
               blob.begin() + static_cast<std::ptrdiff_t>(found->offset + found->size));
  }
  const std::size_t entry_size = METADATA_ENTRY_HEAD_SIZE + key.size() + value.size();
  // Growing by at least METADATA_GROWTH spares a run of small inserts from reallocating each time.
  if (blob.capacity() - blob.size() < entry_size) {
    blob.reserve(blob.size() + std::max(entry_size, METADATA_GROWTH));
  }
  const std::size_t at = blob.size();
  blob.resize(at + entry_size);
  store_u32(blob.data() + at, static_cast<std::uint32_t>(key.size()));
  store_u32(blob.data() + at + 4, static_cast<std::uint32_t>(value.size()));
  store_u32(blob.data() + at + 8, type);
  std::memcpy(blob.data() + at + METADATA_ENTRY_HEAD_SIZE, key.data(), key.size());
  // An empty view may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!value.empty()) {
    std::memcpy(blob.data() + at + METADATA_ENTRY_HEAD_SIZE + key.size(), value.data(), value.size());
  }
  return {};
}

namespace {
// The view refers to the caller's object, which is enough here because metadata_insert copies the
// bytes before it returns. Numbers are stored in host byte order, matching fixed_bytes on the way
// back.
template <class T>
BlobView bytes_of(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}
}  // namespace

MetadataResult<void> metadata_set_address(MetadataBlob& blob, std::string_view key, const base::Address& value) {
  return metadata_insert(blob, key, bytes_of(value), 1);
}
MetadataResult<void> metadata_set_bool(MetadataBlob& blob, std::string_view key, bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  return metadata_insert(blob, key, bytes_of(byte), 2);
}
MetadataResult<void> metadata_set_id(MetadataBlob& blob, std::string_view key, const base::AddressContext& value) {
  return metadata_insert(blob, key, bytes_of(value), 3);
}
MetadataResult<void> metadata_set_hash(MetadataBlob& blob, std::string_view key, const base::Hash& value) {
  return metadata_insert(blob, key, bytes_of(value), 4);
}
MetadataResult<void> metadata_set_u64(MetadataBlob& blob, std::string_view key, std::uint64_t value) {
  return metadata_insert(blob, key, bytes_of(value), 5);
}
// The text is stored unchecked; whether it is valid UTF-8 comes up only when it is read as a
// string.
MetadataResult<void> metadata_set_bytes(MetadataBlob& blob, std::string_view key, std::string_view value) {
  return metadata_insert(blob, key, as_bytes(value), 6);
}
MetadataResult<void> metadata_set_binary(MetadataBlob& blob, std::string_view key, BlobView value) {
  return metadata_insert(blob, key, value, 255);
}
MetadataResult<void> metadata_set_branch(MetadataBlob& blob, const base::AddressContext& branch) {
  return metadata_set_id(blob, KEY_BRANCH, branch);
}

// Keeps the entries the filter asks for, in their order, and returns how many were dropped.
// Reserved keys and keys that are not valid UTF-8 are dropped even when the filter keeps all. The
// work is done in place without allocating, so the walk's view of the blob holds until the final
// resize.
std::size_t retain_metadata(MetadataBlob& blob, const MetadataKeyFilter& filter) {
  if (blob.empty()) return 0;
  std::size_t removed = 0;
  std::size_t write = std::min(blob.size(), METADATA_HEADER_SIZE);
  std::size_t stop = write;
  {
    MetadataEntries entries(blob);
    // Entries are compacted as they are walked: a kept entry moves down to the
    // write position, which never passes the walk's own position.
    while (auto entry = entries.next()) {
      const bool kept = vellumo::common::text::is_valid_utf8(entry->key) && !is_reserved(entry->key) &&
                        (filter.all || std::find(filter.keys.begin(), filter.keys.end(), entry->key) !=
                                           filter.keys.end());
      if (kept) {
        // Source and destination can overlap, hence memmove. With entries of 30, 40 and 20 bytes
        // and the second dropped, the third moves down by 40 bytes.
        if (write != entry->offset) std::memmove(blob.data() + write, blob.data() + entry->offset, entry->size);
        write += entry->size;
      } else {
        ++removed;
      }
    }
    stop = entries.position();
  }
  // What the walk could not read stays, after the kept entries.
  const std::size_t rest = blob.size() - stop;
  if (rest > 0 && write != stop) std::memmove(blob.data() + write, blob.data() + stop, rest);
  blob.resize(write + rest);
  // A header with no entries is reduced to an empty blob, which validate_metadata accepts and the
  // next insert gives a new header.
  if (blob.size() <= METADATA_HEADER_SIZE) blob.clear();
  return removed;
}

// ---------------------------------------------------------------------------

void read_revision_info_fields(BlobView blob, RevisionInfoFields& fields) {
  MetadataEntries entries(blob);
  while (auto entry = entries.next()) {
    if (!metadata_value_type(entry->type)) continue;
    const std::string_view key =
        vellumo::common::text::is_valid_utf8(entry->key) ? entry->key : std::string_view("<binary>");
    const std::string_view text = as_text(entry->value);
    const bool is_text = vellumo::common::text::is_valid_utf8(text);
    auto text_field = [&](std::optional<std::string>& field) {
      if (is_text) field = std::string(text);
    };
    if (key == KEY_MESSAGE) {
      // The message alone shows a placeholder for bytes that are not valid UTF-8; the other text
      // fields stay unchanged in that case.
      fields.message = is_text ? std::string(text) : std::string("<binary>");
    } else if (key == KEY_TIMESTAMP) {
      if (auto value = metadata_as_u64(entry->value)) fields.timestamp = *value;
    } else if (key == KEY_BRANCH) {
      if (auto value = metadata_as_id(entry->value)) fields.branch = *value;
    } else if (key == KEY_CREATED_BY) {
      text_field(fields.created_by);
    } else if (key == KEY_COMMITTED_BY) {
      text_field(fields.committed_by);
    } else if (key == KEY_REVIEWED_BY) {
      text_field(fields.reviewed_by);
    } else if (key == KEY_MERGED_BY) {
      text_field(fields.merged_by);
    } else if (key == KEY_P4_CHANGELIST) {
      text_field(fields.p4_changelist);
    } else if (key == KEY_CHANGE_REQUEST) {
      text_field(fields.change_request);
    } else if (key == KEY_CHERRY_PICKED_FROM) {
      if (auto value = metadata_as_hash(entry->value)) fields.cherry_picked_from = *value;
    } else if (key == KEY_REVERTED_FROM) {
      if (auto value = metadata_as_hash(entry->value)) fields.reverted_from = *value;
    }
  }
}

}  // namespace kestrine::revision::metadata
