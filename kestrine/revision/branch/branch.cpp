/*
 * Keeps a branch's state in two stores: small mutable records, keyed by kind, repository and
 * branch, hold the head, its status, its history pointer, the metadata address and the name
 * mapping, while the metadata blobs and history records they point at are immutable content found
 * by hash. Writers store the content first and then the mutable record that names it. The head
 * moves only by compare-and-swap, and each move to a new nonzero head adds a link to a history
 * chain that later lets a head with unreadable state still be numbered. Lookups try local records
 * first and ask a configured remote when those give nothing. Branch creation sits on top, joining
 * name resolution, metadata, parent checks and the first head.
 */
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/branch/link_branches.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::branch {

namespace {

using base::LogLevel;
using error_set::LibraryErrorKind;

// One mebibyte, and inclusive: a blob of 1048576 bytes is stored and one of 1048577 is refused.
// The same figure is the limit handed to the readers, so the two sides must change together or a
// stored blob could become unreadable.
constexpr std::uint64_t METADATA_SIZE_LIMIT = 1048576;

// Inverse of hash_of: a head written through one compares equal when read back through the other,
// which the compare-and-swap check in set_branch_head relies on.
storage::MutableValue value_of(const base::Hash& hash) {
  storage::MutableValue value{};
  std::copy(hash.bytes.begin(), hash.bytes.end(), value.begin());
  return value;
}
base::Hash hash_of(const storage::MutableValue& value) {
  base::Hash hash;
  std::copy(value.begin(), value.end(), hash.bytes.begin());
  return hash;
}
// An all-zero id stands for "no branch" throughout: the head loaders answer it without touching a
// store, and the parent check rejects it.
bool is_zero_id(const base::AddressContext& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The default argument is evaluated where the function is called, so the error carries the
// caller's position and not this one. A wrapper put around it has to pass its own `site` on to
// keep that.
BranchError branch_not_found(std::string text, std::source_location site = std::source_location::current()) {
  return BranchError::make(error_set::BranchNotFound{std::move(text)}, site);
}
BranchError internal(std::string_view text, std::source_location site = std::source_location::current()) {
  return BranchError(error_set::traced_error(text, site));
}

// The failure of `result` (which holds one) in the `Target` set, with the
// call site's context message.
template <class Target, class T, class Source>
std::unexpected<Target> failure(std::expected<T, Source>&& result, std::string_view message,
                                std::source_location site = std::source_location::current()) {
  // Reads the error without checking for one, so `result` must already be known to have failed.
  // The error is moved out, and the result must not be inspected afterwards.
  return std::unexpected(error_set::convert_error_with_location<Target>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

// The repository id is part of the key as well as the branch, so records of one kind for the same
// branch id in two repositories get separate keys. Name mappings do not come through here, since
// they are keyed by name.
keys::TypedStoreKey item_key(const RepositoryContext& context, std::string_view kind, base::AddressContext branch) {
  return keys::branch_store_key_for_ids(keys::KEY_NAMESPACE, kind, context.id(), branch);
}

// The 64-byte history record at `hash`; zeros when it cannot be read.
boost::asio::awaitable<HeadHistoryRecord> load_history_record(const RepositoryContext& context, base::Hash hash) {
  // Starts as zeros and is returned that way on a zero address, a failed read or a wrong size.
  // set_branch_head compares the head in it with the new one, so an unreadable newest record
  // simply counts as a different head and a new record is added on top.
  HeadHistoryRecord record;
  if (base::is_zero_hash(hash)) co_return record;
  const base::Address address{hash, {}};
  auto store = context.revision_store();
  auto read_options = context.make_read_options();
  auto reading =
      immutable::read_immutable_defragmented(std::move(store), address, std::move(read_options), 64);
  auto read = co_await std::move(reading);
  if (!read || read->size() != 64) co_return record;
  // Layout shared with set_branch_head, which writes it: bytes 0 to 31 are the head, bytes 32 to
  // 63 the address of the record before it. The size test above must stay ahead of these copies,
  // which read all 64 bytes.
  std::memcpy(record.head.bytes.data(), read->data(), 32);
  std::memcpy(record.previous.bytes.data(), read->data() + 32, 32);
  co_return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata blobs.

boost::asio::awaitable<repository::RepositoryResult<base::Hash>> store_metadata(const RepositoryContext& context,
                                                                               const MetadataBlob& blob) {
  // An empty blob has no content to write and is represented by the zero hash, which
  // load_branch_metadata treats as "no metadata" when a remote reports it.
  if (blob.empty()) co_return base::Hash{};
  if (blob.size() > METADATA_SIZE_LIMIT) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(fmt::format(
        "metadata size {} exceeds {} byte limit; store large values as separate blobs and reference them via hash",
        blob.size(), METADATA_SIZE_LIMIT))));
  }
  immutable::WriteOptions options = context.make_write_options();
  options.flag_bit16 = 1;
  const base::AddressContext unset_context{};
  auto copied = io::SharedBytes::copy_of(std::span<const std::uint8_t>(blob));
  auto store2 = context.revision_store();
  auto write_immutable_content_awaitable = immutable::write_immutable_content(
                       std::move(store2), options, std::move(copied), unset_context);
  auto written = co_await std::move(write_immutable_content_awaitable);
  if (!written) co_return failure<LibraryErrorKind>(std::move(written), "writing metadata (local)");
  co_return written->hash;
}

// The context is held by reference across the suspension and has to outlive the awaitable; the
// hash is taken by value and need not. Bytes that were read but fail validation come back as an
// error, so a caller with a blob in hand knows it passed.
boost::asio::awaitable<repository::RepositoryResult<MetadataBlob>> load_metadata(const RepositoryContext& context,
                                                                                base::Hash hash) {
  const base::Address address{hash, {}};
  auto store = context.revision_store();
  auto read_options = context.make_read_options();
  auto reading =
      immutable::read_immutable_defragmented(std::move(store), address, std::move(read_options), METADATA_SIZE_LIMIT);
  auto read = co_await std::move(reading);
  if (!read) co_return failure<LibraryErrorKind>(std::move(read), "reading metadata");
  MetadataBlob blob = std::move(*read);
  auto valid = metadata::validate_metadata(blob);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  co_return blob;
}

// The variant for callers that cannot await. It folds a failed read and a failed validation into
// none, so use load_metadata where the reason matters.
std::optional<MetadataBlob> load_metadata_now(const RepositoryContext& context, base::Hash hash) {
  const base::Address address{hash, {}};
  auto read = immutable::read_immutable_defragmented_now(context.revision_store(), address, context.make_read_options(),
                                                         METADATA_SIZE_LIMIT);
  if (!read || !metadata::validate_metadata(*read)) return std::nullopt;
  return read;
}

// ---------------------------------------------------------------------------
// Branch items.

boost::asio::awaitable<BranchResult<base::Hash>> load_mutable_value(const RepositoryContext& context,
                                                                   std::string_view kind, base::AddressContext branch) {
  auto store = context.mutable_store();
  // A context without a mutable store answers just like a store lacking the record. Callers test
  // for BranchNotFound to mean "nothing recorded", and this lets them handle both cases in one
  // place.
  if (!store) co_return std::unexpected(branch_not_found(base::fmt_context(branch)));
  keys::TypedStoreKey key = item_key(context, kind, branch);
  auto loaded = co_await store->load(context.id(), key.hash, key.type);
  if (!loaded) {
    co_return failure<BranchError>(std::move(loaded), "Failed to load data from mutable store");
  }
  // Absence and a zero value are different answers: no record is BranchNotFound, while a stored
  // zero hash is a success. branch_head_is_local and load_branch_head depend on telling them
  // apart.
  if (!*loaded) co_return std::unexpected(branch_not_found(base::fmt_context(branch)));
  base::Hash value = hash_of(**loaded);
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Load {} for branch {} repository {}: {}", kind,
                     base::fmt_context(branch), base::fmt_context(context.id()), base::fmt_hash(value));
  co_return value;
}

boost::asio::awaitable<BranchResult<void>> store_mutable_value(const RepositoryContext& context, std::string_view kind,
                                                              base::AddressContext branch, base::Hash value) {
  // Logged before the access check, so this line in a log shows an attempt and not a completed
  // write.
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Store {} = {} for branch {} repository {}", kind,
                     base::fmt_hash(value), base::fmt_context(branch), base::fmt_context(context.id()));
  auto store = context.mutable_store();
  if (!context.has_write_access() || !store) co_return std::unexpected(BranchError::make(error_set::WriteRequired{}));
  keys::TypedStoreKey key = item_key(context, kind, branch);
  auto stored = co_await store->store(context.id(), key.hash, value_of(value), key.type);
  co_return error_set::with_context<BranchError>(std::move(stored), "Failed to store data in mutable store");
}

// Zero means the branch exists but has no head yet, or that no branch was given. BranchNotFound
// means that neither a head nor metadata could be found.
boost::asio::awaitable<BranchResult<base::Hash>> load_branch_head(const RepositoryContext& context,
                                                                 base::AddressContext branch) {
  if (is_zero_id(branch)) co_return base::Hash{};
  auto head = co_await load_mutable_value(context, BRANCH_HEAD, branch);
  // Only a missing head goes on to the metadata test. A store failure is returned at once, since
  // reading it as "no head" would make a branch with commits look empty.
  if (head || !head.error().holds<error_set::BranchNotFound>()) co_return head;
  auto metadata = co_await load_branch_metadata(context, branch);
  // Metadata without a head record is a branch that was created or learned from the remote but has
  // no local head. The lookup may ask the remote, so this path can cost a round trip.
  if (metadata) co_return base::Hash{};
  co_return head;
}

// `expected` is the head the caller based its work on, zero for a branch that has none. The order
// matters: swap the head, record whether it is synced, then extend the history. Everything before
// the swap may fail the call; after it the call reports success, because the head has already
// moved.
boost::asio::awaitable<BranchResult<void>> set_branch_head(const RepositoryContext& context,
                                                          base::AddressContext branch, base::Hash expected,
                                                          base::Hash replacement, bool synced) {
  keys::TypedStoreKey key = item_key(context, BRANCH_HEAD, branch);
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Store {} = {} for branch {}", BRANCH_HEAD,
                     base::fmt_hash(replacement), base::fmt_context(branch));
  auto store = context.mutable_store();
  if (!context.has_write_access() || !store) co_return std::unexpected(BranchError::make(error_set::WriteRequired{}));
  auto swapped =
      co_await store->compare_and_swap(context.id(), key.hash, value_of(expected), value_of(replacement), key.type);
  if (!swapped) {
    co_return failure<BranchError>(std::move(swapped), "Failed to compare-and-swap mutable store");
  }
  base::Hash previous = hash_of(*swapped);
  // The swap returns the value it found, and it took effect only if that equals `expected`. With
  // expected A, replacement C and a found value of B, another writer got there first: the head
  // stays B and the caller gets BranchAdvanced.
  if (previous != expected) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Branch {} advanced to {} while storing latest {} (expected {})",
                       base::fmt_context(branch), base::fmt_hash(previous), base::fmt_hash(replacement),
                       base::fmt_hash(expected));
    co_return std::unexpected(BranchError::make(error_set::BranchAdvanced{}));
  }
  // The status holds zero for a synced head and the head's own hash for a local one, which is what
  // branch_head_is_local tests. Clearing a head gives zero either way.
  const base::Hash status = synced ? base::Hash{} : replacement;
  (void)co_await store_mutable_value(context, BRANCH_HEAD_STATUS, branch, status);
  // A cleared head gets no history record; the chain keeps listing nonzero heads only.
  if (base::is_zero_hash(replacement)) co_return BranchResult<void>{};

  // The head has moved: from here on a failure only leaves the history short
  // by this record, which is logged; failing would leave the caller's anchor
  // behind the head it just moved, and every later commit would be refused.
  auto newest = co_await load_mutable_value(context, BRANCH_HEAD_HISTORY, branch);
  // Without a history yet this is zero, and a zero `previous` is what ends the chain for the
  // readers.
  base::Hash newest_hash = newest ? *newest : base::Hash{};
  HeadHistoryRecord newest_record = co_await load_history_record(context, newest_hash);
  // Storing the same head again, for instance first as local and then as synced, must not lengthen
  // the history. Only the newest record is compared, so going back to an older head, as in A, B,
  // A, does add a record.
  if (newest_record.head == replacement) co_return BranchResult<void>{};
  std::array<std::uint8_t, 64> record{};
  std::copy(replacement.bytes.begin(), replacement.bytes.end(), record.begin());
  std::copy(newest_hash.bytes.begin(), newest_hash.bytes.end(), record.begin() + 32);
  const base::AddressContext unset_context{};
  auto copied = io::SharedBytes::copy_of(std::span<const std::uint8_t>(record));
  auto write_options = context.make_write_options();
  auto store2 = context.revision_store();
  auto write_immutable_content_awaitable = immutable::write_immutable_content(
                       std::move(store2), std::move(write_options),
                       std::move(copied), unset_context);
  auto written = co_await std::move(write_immutable_content_awaitable);
  if (!written) {
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET, "{} for branch {}: {}", HISTORY_WRITE_FAILED,
                       base::fmt_context(branch), written.error().display());
    co_return BranchResult<void>{};
  }
  // The record is stored before the pointer names it. If this write fails, the pointer still names
  // the former newest record and the old chain stays readable, merely without the new head.
  auto linked = co_await store_mutable_value(context, BRANCH_HEAD_HISTORY, branch, written->hash);
  if (!linked) {
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET, "{} for branch {}: {}", HISTORY_WRITE_FAILED,
                       base::fmt_context(branch), linked.error().display());
  }
  co_return BranchResult<void>{};
}

// True when the head was last stored as not synced. No status record, or no branch, counts as not
// local; other store failures are passed on instead of being guessed at.
boost::asio::awaitable<BranchResult<bool>> branch_head_is_local(const RepositoryContext& context,
                                                               base::AddressContext branch) {
  if (is_zero_id(branch)) co_return false;
  auto status = co_await load_mutable_value(context, BRANCH_HEAD_STATUS, branch);
  if (!status) {
    if (status.error().holds<error_set::BranchNotFound>()) co_return false;
    co_return std::unexpected(std::move(status.error()));
  }
  co_return !base::is_zero_hash(*status);
}

// Best effort: a refused or failed write is dropped and the caller gets no sign of it, so nothing
// that must hold may depend on this record having been written.
boost::asio::awaitable<void> store_branch_last_sync(const RepositoryContext& context, base::AddressContext branch,
                                                    base::Hash value) {
  (void)co_await store_mutable_value(context, BRANCH_LAST_SYNC, branch, value);
}

namespace {

// The head history as far as its records read: the records newest first, and the failure that
// ended it short (a record that cannot be read, or is not a record); none when it was read to its
// first record or to `limit` records.
struct HeadHistoryRead {
  std::vector<HeadHistoryRecord> records;
  std::optional<BranchError> failure;
};

boost::asio::awaitable<HeadHistoryRead> read_head_history_records(const RepositoryContext& context,
                                                                  base::AddressContext branch, std::size_t limit) {
  HeadHistoryRead read;
  auto newest = co_await load_mutable_value(context, BRANCH_HEAD_HISTORY, branch);
  if (!newest) {
    // A branch with no history pointer has an empty history, which is not a failure. Only other
    // errors are kept as the reason the list is short.
    if (!newest.error().holds<error_set::BranchNotFound>()) read.failure = std::move(newest.error());
    co_return read;
  }
  base::Hash at = *newest;
  // Stops at the zero link of the first record or at `limit`, whichever comes first, so a full
  // list does not by itself say whether older records exist.
  while (!base::is_zero_hash(at) && read.records.size() < limit) {
    const base::Address address{at, {}};
    auto store = context.revision_store();
    auto read_options = context.make_read_options();
    auto reading =
        immutable::read_immutable_defragmented(std::move(store), address, std::move(read_options), 64);
    auto bytes = co_await std::move(reading);
    if (!bytes) {
      auto failed = failure<BranchError>(std::move(bytes), "Failed to read branch latest history");
      read.failure = std::move(failed.error());
      co_return read;
    }
    // Checked before the copies below, which read a fixed 64 bytes. Records gathered so far stay
    // in `read`, so a bad record costs only itself and those older than it.
    if (bytes->size() != 64) {
      read.failure = internal("branch latest history record is not 64 bytes");
      co_return read;
    }
    HeadHistoryRecord record;
    std::memcpy(record.head.bytes.data(), bytes->data(), 32);
    std::memcpy(record.previous.bytes.data(), bytes->data() + 32, 32);
    read.records.push_back(record);
    at = record.previous;
  }
  co_return read;
}

}  // namespace

// All or nothing: if the chain breaks, the records that did read are dropped and the failure is
// returned. place_unreadable_head uses the inner reader directly because it can work with the
// newer part.
boost::asio::awaitable<BranchResult<std::vector<HeadHistoryRecord>>> read_head_history(
    const RepositoryContext& context, base::AddressContext branch, std::size_t limit) {
  HeadHistoryRead read = co_await read_head_history_records(context, branch, limit);
  if (read.failure) co_return std::unexpected(std::move(*read.failure));
  co_return std::move(read.records);
}

// Expects the records newest first, and `whole` false if reading them ended in a failure. `named`
// says whether the records settle the question; with `named` true and no `before`, the revision
// was the first head. For records C, B, A, asking for B gives A, and asking for A gives "first
// head" if the list is whole.
HeadBefore head_before_in(const std::vector<HeadHistoryRecord>& records, base::Hash revision, bool whole) {
  HeadBefore found;
  if (base::is_zero_hash(revision)) return found;
  for (std::size_t at = 0; at < records.size(); ++at) {
    // The newest occurrence is the one used: in A, B, A the head before A is B, although A is also
    // the oldest record.
    if (records[at].head != revision) continue;
    // The records after it: the first one naming another head is the head before it.
    for (std::size_t next = at + 1; next < records.size(); ++next) {
      // Neighbouring records can name the same head, since set_branch_head adds one when it could
      // not read the newest record to compare. Without this skip, C, B, B, A would give B as the
      // head before B instead of A.
      if (records[next].head == revision) continue;
      found.named = true;
      found.before = records[next].head;
      return found;
    }
    // None after it: it was the branch's first head, where the records are the whole history
    // (not cut short, and shorter than the reach, past which the first head is not known).
    found.named = whole && records.size() < HEAD_HISTORY_REACH;
    return found;
  }
  return found;
}

// Works out the head before `revision` and the revision's number without reading its state, from
// the history and the nearest older head whose state header still reads. None means the history
// does not settle it.
boost::asio::awaitable<std::optional<PlacedHead>> place_unreadable_head(const RepositoryContext& context,
                                                                        base::AddressContext branch,
                                                                        base::Hash revision) {
  if (is_zero_id(branch) || base::is_zero_hash(revision)) co_return std::nullopt;
  // A record lost further down (one damaged group of the store held it) leaves the newer ones
  // telling the heads they name.
  const HeadHistoryRead read = co_await read_head_history_records(context, branch, HEAD_HISTORY_REACH);
  if (read.failure) {
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET,
                       "Head history of branch {} cannot be read past its {} newest records: {}",
                       base::fmt_context(branch), read.records.size(), read.failure->display());
  }
  const std::vector<HeadHistoryRecord>& records = read.records;
  // With a broken chain the oldest record read may not be the first head, so head_before_in must
  // not conclude that it was.
  const bool whole = !read.failure;
  const HeadBefore found = head_before_in(records, revision, whole);
  if (!found.named) co_return std::nullopt;
  PlacedHead placed;
  placed.before = found.before;
  // Nothing came before it, so it is the first head and the count starts at 1.
  if (!found.before) {
    placed.number = 1;
    co_return placed;
  }
  // Down the head history from the head before it: `below` heads lie between the revision and
  // `at`, each numbered one below the one above it.
  const state::StateStorage storage = state::state_storage(context);
  base::Hash at = *found.before;
  // Say R follows Q, which follows P, where Q cannot be read and P has revision 7: Q fails with
  // `below` at 1, P reads with `below` at 2, and R is numbered 7 + 2 = 9. The bound also ends the
  // walk where heads recur: in A, B, A the head before A is B and the head before B is A, which
  // would otherwise go round forever.
  for (std::uint64_t below = 1; below <= records.size(); ++below) {
    const base::Address address{at, base::AddressContext{}};
    // Only the header is needed, as it carries the revision number, so the read is limited to its
    // size.
    auto reading = immutable::read_immutable_block(storage.handle, address, storage.read_options,
                                                   sizeof(state::StateHeader));
    auto bytes = co_await std::move(reading);
    if (bytes) {
      auto header = state::decode_state_header(*bytes);
      // A header that was read but does not decode ends the search with no answer; only a failed
      // read moves on to an older head.
      if (!header) co_return std::nullopt;
      placed.number = header->revision + below;
      co_return placed;
    }
    const HeadBefore next = head_before_in(records, at, whole);
    if (!next.named) co_return std::nullopt;
    if (!next.before) {
      // `at` was the branch's first head, numbered 1.
      placed.number = 1 + below;
      co_return placed;
    }
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                       "The state of head {} before {} cannot be read either ({}); going on to the head before it",
                       base::fmt_hash(at), base::fmt_hash(revision), bytes.error().display());
    at = *next.before;
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// Metadata records.

boost::asio::awaitable<BranchResult<base::Hash>> store_branch_metadata(const RepositoryContext& context,
                                                                      base::AddressContext branch,
                                                                      const MetadataBlob& blob) {
  // The blob is stored before the branch record is pointed at it, so a failure in between leaves
  // the branch on its former metadata.
  auto address = co_await store_metadata(context, blob);
  if (!address) co_return failure<BranchError>(std::move(address), "Failed to serialize branch metadata");
  auto stored = co_await store_mutable_value(context, BRANCH_METADATA, branch, *address);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return *address;
}

// Returns the address only. Any local failure leads to the remote, but if the remote has no usable
// answer the local error is what the caller sees. The remote's address is not kept here;
// read_branch_metadata_record does that.
boost::asio::awaitable<BranchResult<base::Hash>> load_branch_metadata(const RepositoryContext& context,
                                                                     base::AddressContext branch) {
  auto local = co_await load_mutable_value(context, BRANCH_METADATA, branch);
  if (local || !remote_configured(context)) co_return local;
  auto remote = co_await query_remote_branch_info(context, branch);
  if (!remote || base::is_zero_hash(remote->metadata)) co_return local;
  co_return remote->metadata;
}

boost::asio::awaitable<BranchResult<MetadataBlob>> decode_branch_metadata(const RepositoryContext& context,
                                                                         base::Hash address) {
  auto blob = co_await load_metadata(context, address);
  co_return error_set::with_context<BranchError>(std::move(blob), "Failed to deserialize branch metadata");
}

// A local address whose blob cannot be read is a failure here, because the remote is asked only
// when no local address loads. read_branch_metadata_record adds a second try for that case.
boost::asio::awaitable<BranchResult<MetadataBlob>> get_branch_metadata(const RepositoryContext& context,
                                                                      base::AddressContext branch) {
  auto address = co_await load_branch_metadata(context, branch);
  if (!address) co_return std::unexpected(std::move(address.error()));
  co_return co_await decode_branch_metadata(context, *address);
}

boost::asio::awaitable<BranchResult<MetadataBlob>> read_branch_metadata_record(const RepositoryContext& context,
                                                                              base::AddressContext branch) {
  auto record = co_await get_branch_metadata(context, branch);
  if (record || !remote_configured(context)) co_return record;
  auto remote = co_await query_remote_branch_info(context, branch);
  if (!remote) co_return record;
  // Replaces the local address with the remote's before decoding it, so later loads find the
  // remote's address locally without asking again.
  auto cached = co_await store_mutable_value(context, BRANCH_METADATA, branch, remote->metadata);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  co_return co_await decode_branch_metadata(context, remote->metadata);
}

// Points a name at an id, replacing whatever the name mapped to before. It does not check that the
// branch has metadata, which is why create_branch has to cope with stale mappings.
boost::asio::awaitable<BranchResult<void>> store_branch_name_mapping(const RepositoryContext& context,
                                                                    std::string_view name,
                                                                    base::AddressContext branch) {
  auto store = context.mutable_store();
  if (!context.has_write_access() || !store) co_return std::unexpected(BranchError::make(error_set::WriteRequired{}));
  keys::TypedStoreKey key = keys::branch_store_key(keys::KEY_NAMESPACE, BRANCH_NAME_ID, name);
  // The id takes the first 16 bytes and the rest stay zero; resolve_branch_name reads back just
  // those 16.
  storage::MutableValue value{};
  std::copy(branch.bytes.begin(), branch.bytes.end(), value.begin());
  auto stored = co_await store->store(context.id(), key.hash, value, key.type);
  co_return error_set::with_context<BranchError>(std::move(stored), "Failed to store name-to-id mapping");
}

boost::asio::awaitable<BranchResult<base::AddressContext>> resolve_branch_name(const RepositoryContext& context,
                                                                              std::string_view name) {
  auto store = context.mutable_store();
  if (!store) co_return std::unexpected(branch_not_found(std::string(name)));
  keys::TypedStoreKey key = keys::branch_store_key(keys::KEY_NAMESPACE, BRANCH_NAME_ID, name);
  auto loaded = co_await store->load(context.id(), key.hash, key.type);
  if (!loaded) co_return failure<BranchError>(std::move(loaded), "Failed to resolve branch name");
  if (!*loaded) co_return std::unexpected(branch_not_found(std::string(name)));
  base::AddressContext id;
  std::copy((*loaded)->begin(), (*loaded)->begin() + 16, id.bytes.begin());
  co_return id;
}

// Tells whether the name in a branch's metadata now leads elsewhere. If the metadata says "main"
// for branch X and "main" maps to Y, the answer is true. Metadata that cannot be read or has no
// name gives no evidence of a move, hence false.
boost::asio::awaitable<bool> branch_name_moved(const RepositoryContext& context, base::AddressContext branch,
                                               base::Hash metadata, std::optional<KnownBranchName> known) {
  auto record = co_await decode_branch_metadata(context, metadata);
  if (!record) co_return false;
  auto name = branch_name(*record);
  if (!name) co_return false;
  // A mapping the caller has already resolved saves the store lookup, but only if it is for this
  // very name.
  if (known && known->name == *name) co_return known->id != branch;
  auto mapped = co_await resolve_branch_name(context, *name);
  // A name that no longer resolves does not lead to this branch either, so it counts as moved.
  if (!mapped) co_return true;
  co_return *mapped != branch;
}

// Tries, in order, a literal id, the local name mapping, the remote and the id derived from the
// name. The first hit wins, so reordering the steps changes which branch a name means.
boost::asio::awaitable<BranchResult<base::AddressContext>> resolve_branch_id(const RepositoryContext& context,
                                                                            std::string_view specifier) {
  // Text that parses as a nonzero id is returned as it is, without checking that such a branch
  // exists. A name that happens to have that form is therefore never looked up as a name.
  if (auto id = base::context_from_hex(specifier); id && !is_zero_id(*id)) co_return *id;
  if (auto mapped = co_await resolve_branch_name(context, specifier)) co_return *mapped;
  if (remote_configured(context)) {
    // The remote's answer is remembered locally (best effort) and used.
    std::string name(specifier);
    auto asking = query_remote_branch_by_name(context, std::move(name));
    auto remote = co_await std::move(asking);
    // A zero id in the answer is treated as "not known" and falls through to the last step.
    if (remote && !is_zero_id(remote->id)) {
      // Read-only contexts skip the caching and still get the answer; they ask the remote again
      // next time.
      if (context.has_write_access()) {
        (void)co_await store_branch_name_mapping(context, specifier, remote->id);
        (void)co_await store_mutable_value(context, BRANCH_METADATA, remote->id, remote->metadata);
      }
      co_return remote->id;
    }
  }
  // The legacy id of the name is the last resort.
  base::AddressContext legacy = keys::name_hash_id(specifier);
  // Any text hashes to some id, so the derived id is believed only if it has a nonzero head.
  // Without that test every unknown name would appear to resolve.
  auto head = co_await load_branch_head(context, legacy);
  if (head && !base::is_zero_hash(*head)) {
    // Once mapped, the name is found by the local lookup next time and does not reach this step.
    if (context.has_write_access()) (void)co_await store_branch_name_mapping(context, specifier, legacy);
    co_return legacy;
  }
  co_return std::unexpected(branch_not_found(std::string(specifier)));
}

// ---------------------------------------------------------------------------
// Creation.

boost::asio::awaitable<BranchResult<void>> validate_branch_parent(const RepositoryContext& context,
                                                                 const std::vector<BranchPoint>& stack,
                                                                 base::AddressContext id) {
  if (stack.empty()) co_return BranchResult<void>{};
  // The first stack entry is the direct parent, and its revision is where the new branch starts.
  // An empty stack is a branch without a parent and passes.
  const base::AddressContext parent = stack[0].branch;
  if (is_zero_id(parent)) {
    base::kestrine_log(LogLevel::Error, BRANCH_LOG_TARGET, "Branch cannot have zero parent");
    co_return std::unexpected(internal("Invalid parent"));
  }
  if (parent == id) {
    base::kestrine_log(LogLevel::Error, BRANCH_LOG_TARGET, "Branch cannot have itself as parent");
    co_return std::unexpected(internal("Invalid parent"));
  }
  auto record = co_await read_branch_metadata_record(context, parent);
  // A parent whose metadata cannot be had does not block creation: its category is unknown, so the
  // personal test below is skipped with a warning.
  if (!record) {
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET,
                       "Could not get branch metadata to check for branch category, parent does not exist");
    co_return BranchResult<void>{};
  }
  auto category = branch_category(*record);
  if (category && *category == "personal") {
    base::kestrine_log(LogLevel::Error, BRANCH_LOG_TARGET, "Branch cannot have a personal branch as parent");
    co_return std::unexpected(internal("Invalid parent"));
  }
  co_return BranchResult<void>{};
}

// A parent at the zero revision has no commit to start from, which is accepted only for the
// repository's default branch. A nonzero parent revision passes without reading anything.
boost::asio::awaitable<BranchResult<void>> check_default_branch_parent(const RepositoryContext& context,
                                                                      const std::vector<BranchPoint>& stack) {
  if (stack.empty() || !base::is_zero_hash(stack[0].revision)) co_return BranchResult<void>{};
  const base::AddressContext parent = stack[0].branch;
  // Passes here because validate_branch_parent, which create_branch runs first, has already
  // refused a zero parent.
  if (is_zero_id(parent)) co_return BranchResult<void>{};
  constexpr std::string_view failure_text = "Failed to load repository metadata for parent validation";
  auto store = context.mutable_store();
  if (!store) co_return std::unexpected(internal(failure_text));
  keys::TypedStoreKey key = keys::repository_store_key_for_id(keys::KEY_NAMESPACE, "repository-metadata", context.id());
  auto address = co_await store->get(context.id(), key.hash, key.type);
  if (!address) co_return failure<BranchError>(std::move(address), failure_text);
  auto blob = co_await load_metadata(context, hash_of(*address));
  if (!blob) co_return failure<BranchError>(std::move(blob), failure_text);
  auto default_branch = metadata::metadata_get_id(*blob, "default-branch");
  if (default_branch && *default_branch == parent) co_return BranchResult<void>{};
  base::kestrine_log(LogLevel::Error, BRANCH_LOG_TARGET, "Zero parent revision but parent branch is not default branch");
  co_return std::unexpected(internal("Invalid parent"));
}

// Has two outcomes besides refusal: if metadata is already stored under `args.id`, that branch is
// restored under the wanted name and keeps its head; otherwise a new one is built from the stack.
// The restore path returns early, so the parent checks, the work in links and the create event
// belong to new branches only.
boost::asio::awaitable<BranchResult<base::AddressContext>> create_branch(const RepositoryContext& context,
                                                                        CreateBranch args) {
  if (!keys::valid_branch_name(args.name)) co_return std::unexpected(internal("Invalid name"));
  const std::string id_text = base::fmt_context(args.id);

  if (auto existing = co_await resolve_branch_id(context, args.name)) {
    // A name counts as taken only if it resolves and the branch it leads to has metadata. A
    // leftover mapping alone is logged and later overwritten by the mapping stored below.
    if (co_await load_branch_metadata(context, *existing)) {
      base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Branch name {} already exists with ID {}", args.name,
                         base::fmt_context(*existing));
      co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{args.name}));
    }
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Stale name mapping for {} -> {}, metadata missing",
                       args.name, base::fmt_context(*existing));
  }

  // A deleted branch whose record is still stored comes back under the name.
  if (auto stored = co_await get_branch_metadata(context, args.id)) {
    MetadataBlob record = std::move(*stored);
    auto old_name = branch_name(record);
    std::string old = old_name ? *old_name : std::string();
    if (!old.empty() && old != args.name) {
      // If the stored record's old name still resolves, the id is treated as in use and must not
      // be renamed from under it. An old name that resolves to nothing marks a deleted branch.
      if (co_await resolve_branch_id(context, old)) {
        base::kestrine_log(LogLevel::Error, BRANCH_LOG_TARGET, "Branch ID {} already exists under name '{}'", id_text,
                           old);
        co_return std::unexpected(BranchError::make(error_set::BranchAlreadyExists{old}));
      }
      base::kestrine_log(LogLevel::Info, BRANCH_LOG_TARGET, "Restoring deleted branch '{}' as '{}' ({})", old,
                         args.name, id_text);
    } else if (old == args.name) {
      base::kestrine_log(LogLevel::Info, BRANCH_LOG_TARGET, "Restoring deleted branch '{}' ({})", args.name, id_text);
    } else {
      base::kestrine_log(LogLevel::Info, BRANCH_LOG_TARGET, "Restoring branch with partial metadata as '{}' ({})",
                         args.name, id_text);
    }
    bool renamed = false;
    if (old != args.name) {
      auto set = metadata::metadata_set_bytes(record, "name", args.name);
      if (!set) {
        // `failure` takes a whole result, so the error is wrapped in one again; the AddressContext
        // value type is only a filler and never holds anything.
        co_return failure<BranchError>(
            metadata::MetadataResult<base::AddressContext>(std::unexpected(std::move(set.error()))),
            "Failed to update branch name metadata");
      }
      renamed = true;
    }
    auto patched = patch_branch_metadata(record, args.category, args.creator, args.created);
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    // The record is stored again only if the rename or the patch changed it. The name mapping
    // below is written in either case, since the name may not have led here.
    if (renamed || *patched) {
      auto stored_again = co_await store_branch_metadata(context, args.id, record);
      if (!stored_again) co_return std::unexpected(std::move(stored_again.error()));
    }
    auto mapped = co_await store_branch_name_mapping(context, args.name, args.id);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    co_return args.id;
  }

  // The new branch starts at its parent's revision, or at zero without a parent. Creating it in
  // links may replace this value before it becomes the head.
  base::Hash latest = args.stack.empty() ? base::Hash{} : args.stack[0].revision;
  auto parent_ok = co_await validate_branch_parent(context, args.stack, args.id);
  if (!parent_ok) co_return std::unexpected(std::move(parent_ok.error()));
  auto default_ok = co_await check_default_branch_parent(context, args.stack);
  if (!default_ok) co_return std::unexpected(std::move(default_ok.error()));

  bool is_commit = false;
  if (!args.check_only) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Creating branch {} {} with stack {} at signature {}",
                       args.name, id_text, args.stack.size(), base::fmt_hash(latest));
    // Runs before the branch's own records are stored, because it can return another revision and
    // that one has to become the head. There is nothing to walk at a zero revision.
    if (!base::is_zero_hash(latest) && args.create_in_links) {
      auto in_links = create_branch_in_links(context, args.name, args.id, latest);
      auto linked = co_await std::move(in_links);
      if (!linked) co_return std::unexpected(std::move(linked.error()));
      // A changed revision means the links step produced a commit: given R and returning S, the
      // branch starts at S and the event reports isCommit true; given R back, it is false.
      is_commit = *linked != latest;
      latest = *linked;
    }
    MetadataBlob record = metadata::new_metadata();
    auto populated =
        populate_branch_metadata(record, args.id, args.name, args.category, args.creator, args.created, args.stack);
    if (!populated) co_return std::unexpected(std::move(populated.error()));
    auto stored = co_await store_branch_metadata(context, args.id, record);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Follows the metadata so that the name does not lead to an id without a record. If this step
    // fails, a retry with the same id finds the stored metadata and takes the restore path above.
    auto mapped = co_await store_branch_name_mapping(context, args.name, args.id);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    const base::Hash no_head{};
    // Expecting zero makes this fail with BranchAdvanced if the id already has a head, so an
    // existing one is not overwritten. Passing false for `synced` marks a nonzero head as local.
    auto head = co_await set_branch_head(context, args.id, no_head, latest, false);
    if (!head) co_return std::unexpected(std::move(head.error()));
  }

  // A branch without a first revision sends no event. Otherwise one is sent only if there is a
  // current execution context and it has a relay, so creation also works outside an API call.
  if (!base::is_zero_hash(latest)) {
    if (auto call = api::ExecutionContext::try_current(); call && call->relay()) {
      api::KestrineBranchCreateEventData data{};
      data.name = base::KestrineString::make(args.name);
      data.latest = latest;
      data.isCommit = is_commit;
      call->relay()->send(api::make_event(data));
    }
  }
  co_return args.id;
}

}  // namespace kestrine::revision::branch
