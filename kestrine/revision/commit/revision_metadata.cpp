// The revision metadata a commit writes.
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <chrono>

#include "common/text/utf8.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/revision/commit/commit.h"

namespace kestrine::revision::commit {
namespace {

// Context text that set_revision_metadata puts on a failed setter and on an extra value that can't
// be converted.
constexpr std::string_view SET_FAILED = "Failed setting revision metadata";

// For the text 12x and the type "unsigned number" the message reads: "12x" is not a valid unsigned
// number.
LibraryErrorKind invalid_value(std::string_view text, std::string_view type) {
  return LibraryErrorKind::make(error_set::InvalidArguments{fmt::format("\"{}\" is not a valid {}", text, type)});
}

// Serves both the fixed byte arrays of hashes and contexts and plain text. The elements must be
// one byte wide, because size() counts elements while the copy steps through bytes.
template <class Bytes>
std::vector<std::uint8_t> to_vector(const Bytes& bytes) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return {first, first + bytes.size()};
}

// The second argument must already be lower case, as only the first is folded. Folding covers A to
// Z and nothing else, so the result doesn't depend on the locale.
bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The unsigned 64-bit value of decimal digits with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // std::from_chars takes no plus sign itself, so one is cut off here: "+7" gives 7, while "++7"
  // still fails and a lone "+" leaves an empty text, which is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The end check refuses trailing characters ("12x"), and the error check refuses "-1", a leading
  // space and values past 64 bits such as 18446744073709551616.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The three lists are parallel: index i of each describes one entry. Callers that index them rely
// on this check having passed.
CommitResult<void> check_extra_metadata(const ExtraMetadata& extra) {
  if (extra.keys.size() != extra.values.size() || extra.keys.size() != extra.types.size()) {
    return std::unexpected(LibraryErrorKind::make(error_set::InvalidArguments{fmt::format(
        "metadata keys, values and types differ in length ({}, {}, {})", extra.keys.size(), extra.values.size(),
        extra.types.size())}));
  }
  return {};
}

// Turns the text form of a value into the bytes stored for its type. The range check comes before
// the cast, so the switch sees no number outside 1 to 6, and its default branch stores the text
// unchanged.
CommitResult<std::vector<std::uint8_t>> metadata_value_bytes(std::string_view text, std::uint32_t type) {
  if (type < 1 || type > 6) return std::unexpected(LibraryErrorKind(error_set::traced_error("Unsupported metadata type")));
  switch (static_cast<metadata::MetadataValueType>(type)) {
    case metadata::MetadataValueType::Address: {
      auto address = base::parse_address(text);
      if (!address) return std::unexpected(invalid_value(text, "address"));
      // The stored form is the hash bytes followed directly by the context bytes.
      std::vector<std::uint8_t> bytes = to_vector(address->hash.bytes);
      auto context = to_vector(address->context.bytes);
      bytes.insert(bytes.end(), context.begin(), context.end());
      return bytes;
    }
    // Never fails: "1" and "true" in any letter case give 1, and any other text, "yes" or an empty
    // one included, gives 0.
    case metadata::MetadataValueType::Boolean:
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(text == "1" || lower_equals(text, "true"))};
    case metadata::MetadataValueType::Id: {
      auto id = base::context_from_hex(text);
      if (!id) return std::unexpected(invalid_value(text, "id"));
      return to_vector(id->bytes);
    }
    case metadata::MetadataValueType::Hash: {
      auto hash = base::hash_from_hex(text);
      if (!hash) return std::unexpected(invalid_value(text, "hash"));
      return to_vector(hash->bytes);
    }
    case metadata::MetadataValueType::Unsigned: {
      auto value = parse_unsigned(text);
      if (!value) return std::unexpected(invalid_value(text, "unsigned number"));
      std::vector<std::uint8_t> bytes(8);
      // Least significant byte first, whatever the host's byte order: 258 becomes 2, 1 and then
      // six zero bytes.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(*value >> (8 * i));
      return bytes;
    }
    default:
      return to_vector(text);
  }
}

// Works on its own copy of the blob and returns it only once every value was set, so a failure
// hands back no half-filled metadata. Built-in keys are set first, the extra entries last in list
// order.
CommitResult<metadata::MetadataBlob> set_revision_metadata(metadata::MetadataBlob blob, const MetadataInputs& inputs) {
  // Unequal extra lists are refused before anything is set.
  if (inputs.extra) {
    if (auto checked = check_extra_metadata(*inputs.extra); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto set = [&](CommitResult<void> result) -> CommitResult<void> {
    return error_set::with_context<LibraryErrorKind>(std::move(result), SET_FAILED);
  };
  if (auto r = set(metadata::metadata_set_branch(blob, inputs.branch)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = set(metadata::metadata_set_u64(blob, metadata::KEY_TIMESTAMP, inputs.timestamp_ms)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = set(metadata::metadata_set_bytes(blob, metadata::KEY_MESSAGE, inputs.message)); !r)
    return std::unexpected(std::move(r.error()));
  // Without an identity neither key is touched, so values already in the blob stay. With one, the
  // committer is set on each call, while the creator is filled in only where it is missing.
  if (!inputs.identity.empty()) {
    // An absent or empty "created-by" takes the identity; any other stored value stays.
    if (metadata::metadata_text_is_empty(blob, metadata::KEY_CREATED_BY)) {
      if (auto r = set(metadata::metadata_set_bytes(blob, metadata::KEY_CREATED_BY, inputs.identity)); !r)
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = set(metadata::metadata_set_bytes(blob, metadata::KEY_COMMITTED_BY, inputs.identity)); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (!inputs.p4_changelist.empty()) {
    if (auto r = set(metadata::metadata_set_bytes(blob, metadata::KEY_P4_CHANGELIST, inputs.p4_changelist)); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (inputs.extra) {
    const auto& extra = *inputs.extra;
    for (std::size_t i = 0; i < extra.keys.size(); ++i) {
      auto value = metadata_value_bytes(extra.values[i], extra.types[i]);
      // Repeats the range check of metadata_value_bytes to tell its two failures apart: a bad text
      // for a known type gets the context added, an unsupported type is passed on as it came.
      if (!value && extra.types[i] >= 1 && extra.types[i] <= 6) {
        return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
            std::move(value.error()), error_set::Location::with_context(std::source_location::current(), SET_FAILED)));
      }
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto r = set(metadata::metadata_insert(blob, extra.keys[i], *value, extra.types[i])); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  return blob;
}

// Builds on the metadata the staged state already refers to, then sets this commit's values on
// top. The lists are checked before the store is read, so bad input costs no load.
boost::asio::awaitable<CommitResult<metadata::MetadataBlob>> write_revision_metadata(
    const repository::RepositoryContext& context, const state::RevisionState& staged, std::string message,
    base::AddressContext branch, ExtraMetadata extra) {
  if (auto checked = check_extra_metadata(extra); !checked) co_return std::unexpected(std::move(checked.error()));
  metadata::MetadataBlob blob = metadata::new_metadata();
  const base::Hash address = staged.metadata_address();
  // A zero address means nothing is stored for the staged state yet, and the new blob is used.
  if (address != base::Hash{}) {
    auto stored = co_await state::read_metadata(context, address);
    if (!stored) {
      co_return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
          std::move(stored.error()),
          error_set::Location::with_context(std::source_location::current(), "Failed to deserialize metadata")));
    }
    blob = std::move(*stored);
  }
  MetadataInputs inputs;
  inputs.message = std::move(message);
  inputs.branch = branch;
  inputs.timestamp_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
  if (auto call = api::ExecutionContext::try_current()) inputs.identity = call->user_identity();
  // A missing identity is tolerated as long as the context has no remote connection in use; with
  // one, the commit is refused.
  if (inputs.identity.empty() && context.remote_connection_if_used()) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::MissingIdentity{}));
  }
  inputs.p4_changelist = p4_changelist_from_environment();
  inputs.extra = std::move(extra);
  co_return set_revision_metadata(std::move(blob), inputs);
}

// Unset and not valid UTF-8 both come back as an empty string, for which set_revision_metadata
// writes no changelist key. The value is copied out, so the result doesn't depend on the
// environment's own storage.
std::string p4_changelist_from_environment() {
  const char* value = std::getenv(std::string(P4_CHANGELIST_VARIABLE).c_str());
  if (value == nullptr) return {};
  std::string_view text(value, std::strlen(value));
  if (!vellumo::common::text::is_valid_utf8(text)) return {};
  return std::string(text);
}

}  // namespace kestrine::revision::commit
