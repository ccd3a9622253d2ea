/*
 * Makes a working copy's move to another revision survive an interruption by writing down the
 * values before and after it first. A move is encoded as a fixed-size record in the immutable
 * store, and a per-instance key in the mutable store holds that record's address. The journal is
 * flushed before the anchor records and the branch head change, and the key is zeroed once those
 * are flushed too. Recovery follows the same key: it rolls forward when the anchors still hold
 * journal values, and otherwise drops the journal without touching them. Both paths share the
 * helpers that write anchors and head, so those must bear being run twice.
 */
#include "kestrine/revision/anchor/move_journal.h"

#include <cstring>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::anchor {
namespace {

using error_set::LibraryErrorKind;
using repository::RepositoryResult;
using base::LogLevel;

// These four bytes, the version and the flag bits are the stored format. The parser rejects a
// record that differs in any of them, and recovery then drops that journal without rolling it
// forward.
constexpr std::uint8_t JOURNAL_MAGIC[4] = {'K', 'M', 'J', 'R'};
constexpr std::uint32_t JOURNAL_VERSION = 1;
constexpr std::uint32_t JOURNAL_MOVE_HEAD = 0x1;

// Field offsets of the record.
constexpr std::size_t AT_BRANCH_BEFORE = 8;
// Branch identifiers take 16 bytes, so the pair fills bytes 8 to 39, right after the magic and the
// version of 4 bytes each.
constexpr std::size_t AT_BRANCH_AFTER = 24;
// Hashes take 32 bytes: this one covers 40 to 71 and the next begins at 72. Offsets must neither
// overlap nor shift, since the encoder and the parser share them.
constexpr std::size_t AT_CURRENT_BEFORE = 40;
constexpr std::size_t AT_CURRENT_AFTER = 72;
constexpr std::size_t AT_STAGED_BEFORE = 104;
constexpr std::size_t AT_STAGED_AFTER = 136;
constexpr std::size_t AT_HEAD_BRANCH = 168;
constexpr std::size_t AT_HEAD_BEFORE = 184;
constexpr std::size_t AT_HEAD_AFTER = 216;
// The last field, 216 + 32 = 248. Its four bytes end at 252, and whatever remains of the record
// must be zero.
constexpr std::size_t AT_FLAGS = 248;

// Writes the lowest byte first whatever the host's byte order, so 1 is stored as 01 00 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each byte is widened before it is shifted; otherwise it would be promoted to a signed int and a
// high top byte would be shifted into the sign bit. Does no bounds check, so the caller must know
// that at + 4 fits.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

template <std::size_t N>
void put_bytes(std::uint8_t* out, const std::array<std::uint8_t, N>& bytes) {
  std::memcpy(out, bytes.data(), N);
}

// The array's own size sets how much is copied, so the field's type must match the gap between
// offsets. The record's length must have been checked before.
template <std::size_t N>
void get_bytes(std::array<std::uint8_t, N>& into, std::span<const std::uint8_t> record, std::size_t at) {
  std::memcpy(into.data(), record.data() + at, N);
}

// The default argument is evaluated at the call, so the error carries the caller's location and
// not this helper's.
template <class T>
RepositoryResult<T> failed(std::string message, std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(std::move(message), site)));
}

// Adds context to an error that came from below. Callers also return its result directly when the
// operation succeeded, so a success has to pass through unchanged.
template <class T, class E>
RepositoryResult<T> failed(std::expected<T, E>&& result, std::string_view message,
                           std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

// The journal key's value: the record's address, zero when there is none.
boost::asio::awaitable<RepositoryResult<base::Hash>> load_journal_address(const repository::RepositoryContext& context) {
  auto store = context.mutable_store();
  // Without a mutable store there can be no journal, so reading reports none, while storing an
  // address in the same situation is an error.
  if (!store) co_return base::Hash{};
  const keys::StoreKey key = move_journal_key(context.instance_id());
  auto loaded = co_await store->load(context.id(), key.hash, key.kind);
  if (!loaded) co_return std::unexpected(failed(std::move(loaded), "Failed to load move journal").error());
  base::Hash address;
  if (*loaded) std::memcpy(address.bytes.data(), (*loaded)->data(), address.bytes.size());
  co_return address;
}

// Points the key at a record, or marks the journal as gone when the address is zero. The change is
// not flushed here; callers that need it on disk call sync_stores afterwards.
boost::asio::awaitable<RepositoryResult<void>> store_journal_address(const repository::RepositoryContext& context,
                                                                     const base::Hash& address) {
  if (!context.has_write_access()) co_return std::unexpected(LibraryErrorKind::make(error_set::WriteRequired{}));
  auto store = context.mutable_store();
  if (!store) co_return failed<void>("Failed to store move journal: repository has no mutable store");
  const keys::StoreKey key = move_journal_key(context.instance_id());
  storage::MutableValue value{};
  std::memcpy(value.data(), address.bytes.data(), value.size());
  auto stored = co_await store->store(context.id(), key.hash, value, key.kind);
  co_return failed(std::move(stored), "Failed to store move journal");
}

boost::asio::awaitable<RepositoryResult<void>> sync_stores(const repository::RepositoryContext& context,
                                                           std::string_view what) {
  auto flushed = co_await repository::flush_stores(context);
  co_return failed(std::move(flushed), what);
}

// The anchor records at the journal's values after; the branch record only
// when the move changes it (a working copy whose branch came from a legacy
// anchor file keeps it there).
boost::asio::awaitable<RepositoryResult<void>> write_anchor_records(const repository::RepositoryContext& context,
                                                                    const MoveJournal& journal) {
  if (journal.branch_after != journal.branch_before) {
    auto stored = co_await store_current_anchor_branch(context, journal.branch_after);
    if (!stored) co_return failed(std::move(stored), "Failed to serialize current revision anchor");
  }
  auto current = co_await store_current_anchor(context, journal.current_after);
  if (!current) co_return failed(std::move(current), "Failed to serialize current revision anchor");
  // A zero hash stands for nothing staged, so the staged record is removed instead of being stored
  // as zero.
  if (journal.staged_after == base::Hash{}) {
    auto cleared = co_await clear_staged_anchor(context);
    if (!cleared) co_return failed(std::move(cleared), "Failed to rebase staged anchor");
  } else {
    auto staged = co_await store_staged_anchor(context, journal.staged_after);
    if (!staged) co_return failed(std::move(staged), "Failed to rebase staged anchor");
  }
  co_return RepositoryResult<void>{};
}

// The head at the journal's value after: moved from its value before, kept
// when it is there already; BranchAdvanced when another writer holds it.
boost::asio::awaitable<RepositoryResult<void>> move_head(const repository::RepositoryContext& context,
                                                         const MoveJournal& journal) {
  auto head = co_await branch::load_branch_head(context, journal.head_branch);
  const base::Hash found = head ? *head : base::Hash{};
  // Reached when an earlier run already moved the head. Setting it again from the value before
  // would no longer match, so only the last-sync record is brought up to date.
  if (head && found == journal.head_after) {
    co_await branch::store_branch_last_sync(context, journal.head_branch, journal.head_after);
    co_return RepositoryResult<void>{};
  }
  // The value before is handed over as the expected head. A head that could not be loaded also
  // ends up here, so the error returned is the one from this call.
  auto moved = co_await branch::set_branch_head(context, journal.head_branch, journal.head_before, journal.head_after,
                                                true);
  if (!moved) co_return failed(std::move(moved), "Failed to store revision as current branch latest");
  co_await branch::store_branch_last_sync(context, journal.head_branch, journal.head_after);
  co_return RepositoryResult<void>{};
}

// Before and after may be equal, as when a move leaves the staged anchor alone; then just that one
// value is accepted.
bool is_before_or_after(const base::Hash& value, const base::Hash& before, const base::Hash& after) {
  return value == before || value == after;
}

}  // namespace

// The instance is part of the key, so working copies that share a store each have their own
// journal.
keys::StoreKey move_journal_key(const base::InstanceId& instance) { return anchor_key(MOVE_JOURNAL_KEY, instance); }

std::array<std::uint8_t, MOVE_JOURNAL_SIZE> encode_move_journal(const MoveJournal& journal) {
  // Zero-filled at the start, because the parser refuses a record whose bytes after the flags are
  // not zero.
  std::array<std::uint8_t, MOVE_JOURNAL_SIZE> out{};
  std::memcpy(out.data(), JOURNAL_MAGIC, 4);
  put_u32(out.data() + 4, JOURNAL_VERSION);
  put_bytes(out.data() + AT_BRANCH_BEFORE, journal.branch_before.bytes);
  put_bytes(out.data() + AT_BRANCH_AFTER, journal.branch_after.bytes);
  put_bytes(out.data() + AT_CURRENT_BEFORE, journal.current_before.bytes);
  put_bytes(out.data() + AT_CURRENT_AFTER, journal.current_after.bytes);
  put_bytes(out.data() + AT_STAGED_BEFORE, journal.staged_before.bytes);
  put_bytes(out.data() + AT_STAGED_AFTER, journal.staged_after.bytes);
  put_bytes(out.data() + AT_HEAD_BRANCH, journal.head_branch.bytes);
  put_bytes(out.data() + AT_HEAD_BEFORE, journal.head_before.bytes);
  put_bytes(out.data() + AT_HEAD_AFTER, journal.head_after.bytes);
  put_u32(out.data() + AT_FLAGS, journal.move_head ? JOURNAL_MOVE_HEAD : 0);
  return out;
}

std::optional<MoveJournal> parse_move_journal(std::span<const std::uint8_t> record) {
  // Must come first: the reads below use fixed offsets without checking bounds.
  if (record.size() != MOVE_JOURNAL_SIZE) return std::nullopt;
  if (std::memcmp(record.data(), JOURNAL_MAGIC, 4) != 0) return std::nullopt;
  if (get_u32(record, 4) != JOURNAL_VERSION) return std::nullopt;
  const std::uint32_t flags = get_u32(record, AT_FLAGS);
  // An unknown flag could ask for a step this code does not perform, so the whole record is
  // refused. Flags of 0x3, for instance, leave 0x2 after masking and fail.
  if ((flags & ~JOURNAL_MOVE_HEAD) != 0) return std::nullopt;
  for (std::size_t at = AT_FLAGS + 4; at < MOVE_JOURNAL_SIZE; ++at) {
    if (record[at] != 0) return std::nullopt;
  }
  MoveJournal journal;
  get_bytes(journal.branch_before.bytes, record, AT_BRANCH_BEFORE);
  get_bytes(journal.branch_after.bytes, record, AT_BRANCH_AFTER);
  get_bytes(journal.current_before.bytes, record, AT_CURRENT_BEFORE);
  get_bytes(journal.current_after.bytes, record, AT_CURRENT_AFTER);
  get_bytes(journal.staged_before.bytes, record, AT_STAGED_BEFORE);
  get_bytes(journal.staged_after.bytes, record, AT_STAGED_AFTER);
  get_bytes(journal.head_branch.bytes, record, AT_HEAD_BRANCH);
  get_bytes(journal.head_before.bytes, record, AT_HEAD_BEFORE);
  get_bytes(journal.head_after.bytes, record, AT_HEAD_AFTER);
  journal.move_head = (flags & JOURNAL_MOVE_HEAD) != 0;
  return journal;
}

// Runs the move in a fixed order: record, pointer, flush, anchors, head, flush, clear. An early
// return after the pointer is stored leaves the journal in place for recover_interrupted_move to
// finish.
boost::asio::awaitable<RepositoryResult<void>> make_move_current(const repository::RepositoryContext& context,
                                                                 const MoveJournal& journal) {
  // Kept as a named local so that its bytes stay in the coroutine frame until the awaited write is
  // done.
  const auto record = encode_move_journal(journal);
  immutable::WriteOptions options = context.make_write_options();
  options.remote_write = 0;  // the journal is this working copy's own
  auto store = context.revision_store();
  auto written = co_await immutable::write_immutable_block(std::move(store), record, options);
  if (!written) co_return std::unexpected(failed(std::move(written), "Failed to write move journal").error());
  auto pointed = co_await store_journal_address(context, *written);
  if (!pointed) co_return pointed;
  // No anchor may change before this flush; a crash could otherwise leave some records new and
  // some old with no journal to tell which values belong together.
  auto journaled = co_await sync_stores(context, "Failed to make move journal durable");
  if (!journaled) {
    // The journal may or may not have reached the disk; the files are the
    // target's either way, so a journal found later rolls the move forward.
    co_return journaled;
  }
  auto records = co_await write_anchor_records(context, journal);
  if (!records) co_return records;
  // Starts as a success, so a move that leaves the head alone passes the check at the end. A head
  // failure is held back here, as the anchors have already moved and must still be flushed.
  RepositoryResult<void> head;
  if (journal.move_head) head = co_await move_head(context, journal);
  // The records reach the disk before the journal goes.
  auto synced = co_await sync_stores(context, "Failed to make revision anchor durable");
  if (!synced) co_return synced;
  const base::Hash no_journal{};
  // Cleared even when the head could not be moved, so recovery won't try that head again. No flush
  // follows: if the clearing is lost while anchors and head stand at their values after, recovery
  // finds nothing to write and just clears it again.
  auto cleared = co_await store_journal_address(context, no_journal);
  // The head's error takes precedence over a failure to clear the journal.
  if (!head) co_return head;
  co_return cleared;
}

// Returns true only when records were rewritten. False covers no journal, a dropped one, a move
// that had already finished, and a context that cannot write.
boost::asio::awaitable<RepositoryResult<bool>> recover_interrupted_move(const repository::RepositoryContext& context) {
  if (!context.has_write_access() || !context.mutable_store()) co_return false;
  auto address = co_await load_journal_address(context);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (*address == base::Hash{}) co_return false;
  std::optional<MoveJournal> journal;
  {
    const immutable::StoreHandle handle = context.revision_store();
    const immutable::ReadOptions options = context.make_read_options();
    auto read = immutable::read_immutable_block(handle, base::Address{*address, {}}, options, MOVE_JOURNAL_SIZE);
    auto record = co_await std::move(read);
    // An unreadable or malformed record is not fatal: the journal stays empty, the anchors are
    // left as they are, and the pointer is still cleared below. A failure to load the pointer
    // itself does end the call.
    if (!record) {
      base::kestrine_log(LogLevel::Warn, ANCHOR_LOG_TARGET, "Move journal {} not readable, ignoring: {}",
                         base::fmt_hash(*address), record.error().display());
    } else {
      journal = parse_move_journal(*record);
      if (!journal) {
        base::kestrine_log(LogLevel::Warn, ANCHOR_LOG_TARGET, "Move journal {} malformed, ignoring",
                           base::fmt_hash(*address));
      }
    }
  }
  bool rolled = false;
  if (journal) {
    auto current = co_await load_current_anchor(context);
    if (!current) co_return std::unexpected(failed(std::move(current), "Failed to deserialize current revision anchor").error());
    auto staged = co_await load_staged_anchor(context);
    if (!staged) co_return std::unexpected(failed(std::move(staged), "Failed to deserialize staged revision anchor").error());
    // Nothing staged becomes the zero hash, the form the journal uses, so both can be compared
    // directly.
    const base::Hash staged_hash = *staged ? **staged : base::Hash{};
    const bool branch_known =
        current->context == journal->branch_before || current->context == journal->branch_after;
    // Each value is tested on its own, since an interruption can fall between two writes. With
    // current already at its value after and staged still at its value before, the anchors are
    // known but not finished, and the move is rolled forward. One foreign value is enough to show
    // that the working copy has since gone elsewhere.
    const bool anchors_known = branch_known &&
                               is_before_or_after(current->hash, journal->current_before, journal->current_after) &&
                               is_before_or_after(staged_hash, journal->staged_before, journal->staged_after);
    const bool anchors_after = current->context == journal->branch_after &&
                               current->hash == journal->current_after && staged_hash == journal->staged_after;
    bool head_after = true;
    if (journal->move_head) {
      auto head = co_await branch::load_branch_head(context, journal->head_branch);
      // A head that fails to load counts as not moved, so the roll forward runs and move_head
      // decides.
      head_after = head && *head == journal->head_after;
    }
    if (anchors_known && !(anchors_after && head_after)) {
      base::kestrine_log(LogLevel::Info, ANCHOR_LOG_TARGET, "Rolling interrupted move to revision {} forward",
                         base::fmt_hash(journal->current_after));
      auto records = co_await write_anchor_records(context, *journal);
      if (!records) co_return std::unexpected(std::move(records.error()));
      if (journal->move_head) {
        // A head another writer moved since stays theirs.
        auto moved = co_await move_head(context, *journal);
        // Logged only: the anchors are already rewritten, so the call still goes on to drop the
        // journal and returns true.
        if (!moved) {
          base::kestrine_log(LogLevel::Warn, ANCHOR_LOG_TARGET, "Interrupted move left the branch head: {}",
                             moved.error().display());
        }
      }
      rolled = true;
    } else if (!anchors_known) {
      base::kestrine_log(LogLevel::Info, ANCHOR_LOG_TARGET,
                         "Interrupted move to revision {} was left behind by the working copy, dropping its journal",
                         base::fmt_hash(journal->current_after));
    }
  }
  // What the journal named is on disk before the journal goes.
  auto synced = co_await sync_stores(context, "Failed to make recovered revision anchor durable");
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  const base::Hash no_journal{};
  auto cleared = co_await store_journal_address(context, no_journal);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return rolled;
}

}  // namespace kestrine::revision::anchor
