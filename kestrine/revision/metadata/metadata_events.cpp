// Metadata entries as the call interface's typed values and events.
#include <cstring>

#include "common/text/utf8.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/revision/metadata/metadata.h"

namespace kestrine::revision::metadata {

namespace {

// The default argument is evaluated where the helper is called, so the traced error points at the
// failing case in metadata_entry_to_api and not at this line.
LibraryErrorKind mismatch(std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error("metadata type mismatch", site));
}

template <class T>
bool copy_exact(BlobView value, T& out) {
  // The length is compared before the copy, so a short value is not read past its end and `out`
  // keeps its former content on failure. The bytes go through memcpy because a value can start at
  // an odd offset in the blob.
  if (value.size() != sizeof(T)) return false;
  std::memcpy(&out, value.data(), sizeof(T));
  return true;
}

}  // namespace

// The key takes no part in the conversion. Each error return comes before a text or array is made,
// so a failed conversion leaves the caller nothing to release.
MetadataResult<api::KestrineMetadata> metadata_entry_to_api(std::string_view, BlobView value, std::uint32_t type) {
  api::KestrineMetadata out{};
  out.tag = type;
  switch (type) {
    case api::METADATA_TAG_ADDRESS:
      if (!copy_exact(value, out.address)) return std::unexpected(mismatch());
      return out;
    case api::METADATA_TAG_BOOLEAN:
      if (value.size() != 1) return std::unexpected(mismatch());
      // A stored byte other than 0 counts as true and is normalised, so 0x02 comes out as 1.
      out.boolean = value[0] != 0 ? 1 : 0;
      return out;
    case api::METADATA_TAG_CONTEXT:
      if (!copy_exact(value, out.context)) return std::unexpected(mismatch());
      return out;
    case api::METADATA_TAG_HASH:
      if (!copy_exact(value, out.hash)) return std::unexpected(mismatch());
      return out;
    case api::METADATA_TAG_NUMERIC:
      if (!copy_exact(value, out.numeric)) return std::unexpected(mismatch());
      return out;
    case api::METADATA_TAG_STRING: {
      std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
      if (!vellumo::common::text::is_valid_utf8(text)) return std::unexpected(mismatch());
      out.string = base::KestrineString::make(text);
      return out;
    }
    case api::METADATA_TAG_BINARY:
      out.binary = base::KestrineArray<std::uint8_t>::from_vec(std::vector<std::uint8_t>(value.begin(), value.end()));
      return out;
    default:
      return std::unexpected(LibraryErrorKind(error_set::traced_error("unknown metadata value type")));
  }
}

namespace {

// Calls `use` with each usable entry of the blob as an interface entry, in
// blob order; the entry's texts are `use`'s to release.
template <class Use>
void for_each_api_entry(BlobView blob, Use&& use) {
  MetadataEntries entries(blob);
  while (auto entry = entries.next()) {
    // An entry that fails one of these three tests is skipped and the walk goes on behind it. The
    // key text is made only after all three have passed, since a skipped entry is not handed to
    // `use` and its text would have no owner.
    if (!metadata_value_type(entry->type)) continue;
    if (!vellumo::common::text::is_valid_utf8(entry->key)) continue;
    auto value = metadata_entry_to_api(entry->key, entry->value, entry->type);
    if (!value) continue;
    api::KestrineMetadataEventData data{};
    data.key = base::KestrineString::make(entry->key);
    data.value = *value;
    use(data);
  }
}

}  // namespace

void list_metadata_entries(BlobView blob, std::vector<api::KestrineMetadataEventData>& out) {
  for_each_api_entry(blob, [&](const api::KestrineMetadataEventData& data) { out.push_back(data); });
}

void emit_metadata_events(BlobView blob) {
  auto context = api::ExecutionContext::try_current();
  // Holding the relay by shared pointer keeps it alive until send_all has returned.
  std::shared_ptr<api::EventRelay> relay = context ? context->relay() : nullptr;
  // Where nothing would be forwarded, nothing is built.
  if (!relay || !relay->has_callback()) return;
  // Sent together, in blob order: the relay owns what the events hold.
  std::vector<api::KestrineEvent> events;
  append_metadata_events(blob, events);
  relay->send_all(events);
}

void append_metadata_events(BlobView blob, std::vector<api::KestrineEvent>& out) {
  // Events are added behind whatever `out` already holds.
  for_each_api_entry(blob, [&](const api::KestrineMetadataEventData& data) { out.push_back(api::make_event(data)); });
}

}  // namespace kestrine::revision::metadata
