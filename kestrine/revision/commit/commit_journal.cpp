// Making a committed revision current in one durable step, and rolling an
// interrupted one forward.
//
// The branch head, the current anchor and the staged anchor are records in
// different buckets of the mutable store, and the store writes its buckets
// one by one: after a crash any mix of them can be on disk. So before any of
// them is written, the commit stores a journal record naming every value it
// is about to write next to the values it replaces, and syncs the stores.
// After the records are written the stores are synced again and the journal
// cleared. Whoever finds a journal (the next commit, a merge, a repository
// open) rolls it forward: once one record shows the new revision, the others
// are made to follow; when none does, the commit never became visible and
// the journal is dropped.
#include <cstring>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::commit {
namespace {

using base::LogLevel;
using detail::failed;

constexpr std::uint8_t JOURNAL_MAGIC[4] = {'K', 'C', 'J', 'R'};
constexpr std::uint32_t JOURNAL_VERSION = 1;
constexpr std::uint32_t JOURNAL_VERSION_LINK_HEADS = 2;
constexpr std::uint32_t JOURNAL_LAST_SYNC = 0x1;
constexpr std::uint32_t JOURNAL_CLEAR_CARRY = 0x2;
constexpr std::uint32_t JOURNAL_KNOWN_FLAGS = JOURNAL_LAST_SYNC | JOURNAL_CLEAR_CARRY;

// Field offsets of the journal record.
constexpr std::size_t AT_BRANCH = 8;
constexpr std::size_t AT_PREVIOUS_HEAD = 24;
constexpr std::size_t AT_REVISION = 56;
constexpr std::size_t AT_CURRENT_BEFORE = 88;
constexpr std::size_t AT_STAGED_BEFORE = 120;
constexpr std::size_t AT_STAGED_AFTER = 152;
constexpr std::size_t AT_LAST_SYNC = 184;
constexpr std::size_t AT_FLAGS = 216;
constexpr std::size_t AT_LINK_HEAD_COUNT = COMMIT_JOURNAL_SIZE;
constexpr std::size_t AT_LINK_HEADS = COMMIT_JOURNAL_SIZE + 8;
// Field offsets within one linked head.
constexpr std::size_t HEAD_BRANCH = 16;
constexpr std::size_t HEAD_PREVIOUS = 32;
constexpr std::size_t HEAD_REVISION = 64;

void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_hash(std::uint8_t* out, const base::Hash& hash) { std::memcpy(out, hash.bytes.data(), hash.bytes.size()); }

base::Hash get_hash(std::span<const std::uint8_t> bytes, std::size_t at) {
  base::Hash hash;
  std::memcpy(hash.bytes.data(), bytes.data() + at, hash.bytes.size());
  return hash;
}

storage::MutableValue value_of(const base::Hash& hash) {
  storage::MutableValue value{};
  std::memcpy(value.data(), hash.bytes.data(), value.size());
  return value;
}

template <class T>
CommitResult<T> internal_error(std::string message, std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(std::move(message), site)));
}

// The journal key's value: the record's address, zero when there is none.
boost::asio::awaitable<CommitResult<base::Hash>> load_journal_address(const repository::RepositoryContext& context) {
  auto store = context.mutable_store();
  if (!store) co_return base::Hash{};
  const keys::StoreKey key = commit_journal_key(context.instance_id());
  auto loaded = co_await store->load(context.id(), key.hash, key.kind);
  if (!loaded) co_return failed(std::move(loaded), "Failed to load commit journal");
  if (!*loaded) co_return base::Hash{};
  base::Hash address;
  std::memcpy(address.bytes.data(), (*loaded)->data(), address.bytes.size());
  co_return address;
}

boost::asio::awaitable<CommitResult<void>> store_journal_address(const repository::RepositoryContext& context,
                                                                 const base::Hash& address) {
  if (!context.has_write_access()) co_return std::unexpected(LibraryErrorKind::make(error_set::WriteRequired{}));
  auto store = context.mutable_store();
  if (!store) co_return internal_error<void>("Failed to store commit journal: repository has no mutable store");
  const keys::StoreKey key = commit_journal_key(context.instance_id());
  auto stored = co_await store->store(context.id(), key.hash, value_of(address), key.kind);
  if (!stored) co_return failed(std::move(stored), "Failed to store commit journal");
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> sync_stores(const repository::RepositoryContext& context,
                                                       std::string_view what) {
  auto flushed = co_await repository::flush_stores(context);
  if (!flushed) co_return failed(std::move(flushed), what);
  co_return CommitResult<void>{};
}

// The branch head at the journal's revision: moved from the previous head,
// or, when it is there already, its status and history written again (the
// move may have reached the disk without them).
boost::asio::awaitable<CommitResult<void>> move_head(const repository::RepositoryContext& context,
                                                     const CommitJournal& journal) {
  auto moved = co_await branch::set_branch_head(context, journal.branch, journal.previous_head, journal.revision, false);
  if (moved) co_return CommitResult<void>{};
  if (!moved.error().holds<error_set::BranchAdvanced>()) {
    co_return failed(std::move(moved), "Failed to store current branch latest");
  }
  auto head = co_await branch::load_branch_head(context, journal.branch);
  if (!head || *head != journal.revision) co_return failed(std::move(moved), "Failed to store current branch latest");
  auto again = co_await branch::set_branch_head(context, journal.branch, journal.revision, journal.revision, false);
  if (!again) co_return failed(std::move(again), "Failed to store current branch latest");
  co_return CommitResult<void>{};
}

// Every record but the head: the anchors, the last sync point and the carry.
boost::asio::awaitable<CommitResult<void>> write_anchor_records(const repository::RepositoryContext& context,
                                                                const CommitJournal& journal) {
  auto anchored = co_await anchor::store_current_anchor(context, journal.revision, anchor::CommitJournalUse::Keep);
  if (!anchored) co_return failed(std::move(anchored), "Failed to serialize current revision anchor");
  if (journal.staged_after == base::Hash{}) {
    // Nothing staged is left: a failure to say so is dropped, as the staged
    // state then still names the committed tree's parent and the next
    // commit's checks refuse it rather than losing anything.
    (void)co_await anchor::clear_staged_anchor(context);
  } else {
    auto staged = co_await anchor::store_staged_anchor(context, journal.staged_after);
    if (!staged) co_return failed(std::move(staged), "Failed to serialize staged anchor");
  }
  if (journal.store_last_sync) co_await branch::store_branch_last_sync(context, journal.branch, journal.last_sync);
  if (journal.clear_merge_carry) {
    auto store = context.mutable_store();
    if (store) {
      const keys::StoreKey key = merge_carry_key();
      const storage::MutableValue empty_value{};
      auto cleared = co_await store->store(context.id(), key.hash, empty_value, key.kind);
      if (!cleared) {
        auto wrapped = failed(std::move(cleared), "Failed to clear merge dirty-tracking key");
        co_return failed(CommitResult<void>(std::move(wrapped)), "Failed reading merge dirty-tracking carry");
      }
    }
  }
  co_return CommitResult<void>{};
}

constexpr std::string_view LINK_HEAD_FAILED = "Failed to store current branch latest";

boost::asio::awaitable<CommitResult<std::shared_ptr<repository::RepositoryContext>>> linked_repository(
    const repository::RepositoryContext& context, base::AddressContext id) {
  const std::shared_ptr<repository::Repository> holder = context.repository();
  auto opening = holder->context(id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::move(*opened);
}

// A linked branch's head; a branch with none yet (BranchNotFound) has the zero head.
boost::asio::awaitable<CommitResult<base::Hash>> linked_head(const repository::RepositoryContext& linked,
                                                             base::AddressContext branch) {
  auto head = co_await branch::load_branch_head(linked, branch);
  if (head) co_return *head;
  if (head.error().holds<error_set::BranchNotFound>()) co_return base::Hash{};
  co_return failed(std::move(head), "loading branch latest");
}

// Before the holding head moves: every linked head still stands where its
// link commit found it (or already at its revision). A head another instance
// moved since refuses the commit (BranchAdvanced) while nothing is visible.
boost::asio::awaitable<CommitResult<void>> check_link_heads(const repository::RepositoryContext& context,
                                                            const std::vector<LinkHeadMove>& moves) {
  for (const LinkHeadMove& move : moves) {
    auto linked = co_await linked_repository(context, move.repository);
    if (!linked) co_return failed(std::move(linked), LINK_HEAD_FAILED);
    auto head = co_await linked_head(**linked, move.branch);
    if (!head) co_return failed(std::move(head), LINK_HEAD_FAILED);
    if (*head == move.previous_head || *head == move.revision) continue;
    CommitResult<void> advanced = std::unexpected(LibraryErrorKind::make(error_set::BranchAdvanced{}));
    co_return failed(std::move(advanced), LINK_HEAD_FAILED);
  }
  co_return CommitResult<void>{};
}

// Where the anchors stand against a journal.
enum class AnchorSide { Before, Partial, After, Elsewhere };

AnchorSide anchor_side(const CommitJournal& journal, const base::Address& current, const base::Hash& staged) {
  if (current.context != journal.branch) return AnchorSide::Elsewhere;
  const bool current_before = current.hash == journal.current_before;
  const bool current_after = current.hash == journal.revision;
  const bool staged_before = staged == journal.staged_before;
  const bool staged_after = staged == journal.staged_after;
  if (current_after && staged_after) return AnchorSide::After;
  if (current_before && staged_before) return AnchorSide::Before;
  if ((current_after && staged_before) || (current_before && staged_after)) return AnchorSide::Partial;
  return AnchorSide::Elsewhere;
}

}  // namespace

keys::StoreKey commit_journal_key(const base::InstanceId& instance) {
  return anchor::anchor_key(anchor::COMMIT_JOURNAL_KEY, instance);
}

std::vector<std::uint8_t> encode_commit_journal(const CommitJournal& journal) {
  const std::size_t heads = journal.link_heads.size();
  std::vector<std::uint8_t> out(heads == 0 ? COMMIT_JOURNAL_SIZE : AT_LINK_HEADS + heads * COMMIT_JOURNAL_LINK_HEAD_SIZE);
  std::memcpy(out.data(), JOURNAL_MAGIC, 4);
  put_u32(out.data() + 4, heads == 0 ? JOURNAL_VERSION : JOURNAL_VERSION_LINK_HEADS);
  std::memcpy(out.data() + AT_BRANCH, journal.branch.bytes.data(), journal.branch.bytes.size());
  put_hash(out.data() + AT_PREVIOUS_HEAD, journal.previous_head);
  put_hash(out.data() + AT_REVISION, journal.revision);
  put_hash(out.data() + AT_CURRENT_BEFORE, journal.current_before);
  put_hash(out.data() + AT_STAGED_BEFORE, journal.staged_before);
  put_hash(out.data() + AT_STAGED_AFTER, journal.staged_after);
  put_hash(out.data() + AT_LAST_SYNC, journal.last_sync);
  std::uint32_t flags = 0;
  if (journal.store_last_sync) flags |= JOURNAL_LAST_SYNC;
  if (journal.clear_merge_carry) flags |= JOURNAL_CLEAR_CARRY;
  put_u32(out.data() + AT_FLAGS, flags);
  if (heads != 0) {
    put_u32(out.data() + AT_LINK_HEAD_COUNT, static_cast<std::uint32_t>(heads));
    std::uint8_t* at = out.data() + AT_LINK_HEADS;
    for (const LinkHeadMove& move : journal.link_heads) {
      std::memcpy(at, move.repository.bytes.data(), move.repository.bytes.size());
      std::memcpy(at + HEAD_BRANCH, move.branch.bytes.data(), move.branch.bytes.size());
      put_hash(at + HEAD_PREVIOUS, move.previous_head);
      put_hash(at + HEAD_REVISION, move.revision);
      at += COMMIT_JOURNAL_LINK_HEAD_SIZE;
    }
  }
  return out;
}

std::optional<CommitJournal> parse_commit_journal(std::span<const std::uint8_t> record) {
  if (record.size() < COMMIT_JOURNAL_SIZE) return std::nullopt;
  if (std::memcmp(record.data(), JOURNAL_MAGIC, 4) != 0) return std::nullopt;
  const std::uint32_t version = get_u32(record, 4);
  std::size_t heads = 0;
  if (version == JOURNAL_VERSION) {
    if (record.size() != COMMIT_JOURNAL_SIZE) return std::nullopt;
  } else if (version == JOURNAL_VERSION_LINK_HEADS) {
    if (record.size() < AT_LINK_HEADS || get_u32(record, AT_LINK_HEAD_COUNT + 4) != 0) return std::nullopt;
    heads = get_u32(record, AT_LINK_HEAD_COUNT);
    // The count is checked before the size it implies is computed.
    if (heads == 0 || heads > MAX_JOURNAL_LINK_HEADS) return std::nullopt;
    if (record.size() != AT_LINK_HEADS + heads * COMMIT_JOURNAL_LINK_HEAD_SIZE) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::uint32_t flags = get_u32(record, AT_FLAGS);
  if ((flags & ~JOURNAL_KNOWN_FLAGS) != 0 || get_u32(record, AT_FLAGS + 4) != 0) return std::nullopt;
  CommitJournal journal;
  std::memcpy(journal.branch.bytes.data(), record.data() + AT_BRANCH, journal.branch.bytes.size());
  journal.previous_head = get_hash(record, AT_PREVIOUS_HEAD);
  journal.revision = get_hash(record, AT_REVISION);
  journal.current_before = get_hash(record, AT_CURRENT_BEFORE);
  journal.staged_before = get_hash(record, AT_STAGED_BEFORE);
  journal.staged_after = get_hash(record, AT_STAGED_AFTER);
  journal.last_sync = get_hash(record, AT_LAST_SYNC);
  journal.store_last_sync = (flags & JOURNAL_LAST_SYNC) != 0;
  journal.clear_merge_carry = (flags & JOURNAL_CLEAR_CARRY) != 0;
  // A journal that moves nothing is not one a commit writes.
  if (journal.revision == base::Hash{} || journal.revision == journal.current_before) return std::nullopt;
  journal.link_heads.reserve(heads);
  for (std::size_t i = 0; i < heads; ++i) {
    const std::size_t at = AT_LINK_HEADS + i * COMMIT_JOURNAL_LINK_HEAD_SIZE;
    LinkHeadMove move;
    std::memcpy(move.repository.bytes.data(), record.data() + at, move.repository.bytes.size());
    std::memcpy(move.branch.bytes.data(), record.data() + at + HEAD_BRANCH, move.branch.bytes.size());
    move.previous_head = get_hash(record, at + HEAD_PREVIOUS);
    move.revision = get_hash(record, at + HEAD_REVISION);
    if (move.revision == base::Hash{} || move.revision == move.previous_head) return std::nullopt;
    journal.link_heads.push_back(move);
  }
  return journal;
}

boost::asio::awaitable<CommitResult<void>> move_link_heads(const repository::RepositoryContext& context,
                                                           const std::vector<LinkHeadMove>& moves) {
  for (const LinkHeadMove& move : moves) {
    auto linked = co_await linked_repository(context, move.repository);
    if (!linked) co_return failed(std::move(linked), LINK_HEAD_FAILED);
    auto head = co_await linked_head(**linked, move.branch);
    if (!head) co_return failed(std::move(head), LINK_HEAD_FAILED);
    if (*head != move.revision && *head != move.previous_head) {
      base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                         "Linked repository {} branch {} moved to {} meanwhile; leaving it there, not at {}",
                         base::fmt_context(move.repository), base::fmt_context(move.branch), base::fmt_hash(*head),
                         base::fmt_hash(move.revision));
      continue;
    }
    // A head already there is written again: its move may have reached the
    // disk without its status and history.
    auto moved = co_await branch::set_branch_head(**linked, move.branch, *head, move.revision, false);
    if (!moved) co_return failed(std::move(moved), LINK_HEAD_FAILED);
  }
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> write_commit_journal(const repository::RepositoryContext& context,
                                                                const CommitJournal& journal) {
  const auto record = encode_commit_journal(journal);
  immutable::WriteOptions options = context.make_write_options();
  options.remote_write = 0;  // the journal is this working copy's own
  auto store = context.revision_store();
  auto written = co_await immutable::write_immutable_block(std::move(store), record, options);
  if (!written) co_return failed(std::move(written), "Failed to write commit journal");
  auto stored = co_await store_journal_address(context, *written);
  if (!stored) co_return stored;
  co_return co_await sync_stores(context, "Failed to make commit journal durable");
}

boost::asio::awaitable<CommitResult<std::optional<CommitJournal>>> load_commit_journal(
    const repository::RepositoryContext& context) {
  auto address = co_await load_journal_address(context);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (*address == base::Hash{}) co_return std::optional<CommitJournal>();
  const immutable::StoreHandle handle = context.revision_store();
  const immutable::ReadOptions options = context.make_read_options();
  auto read = immutable::read_immutable_defragmented(handle, base::Address{*address, {}}, options,
                                                     std::uint64_t{COMMIT_JOURNAL_MAX_SIZE});
  auto record = co_await std::move(read);
  if (!record) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Commit journal {} not readable, ignoring: {}",
                       base::fmt_hash(*address), record.error().display());
    co_return std::optional<CommitJournal>();
  }
  auto journal = parse_commit_journal(*record);
  if (!journal) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Commit journal {} malformed, ignoring",
                       base::fmt_hash(*address));
  }
  co_return journal;
}

boost::asio::awaitable<CommitResult<void>> make_commit_current(const repository::RepositoryContext& context,
                                                               const CommitJournal& journal) {
  if (journal.link_heads.size() > MAX_JOURNAL_LINK_HEADS) {
    co_return internal_error<void>(fmt::format("Failed to store current branch latest: {} linked repositories "
                                               "committed at once, at most {}",
                                               journal.link_heads.size(), MAX_JOURNAL_LINK_HEADS));
  }
  auto journaled = co_await write_commit_journal(context, journal);
  if (!journaled) {
    // The journal may or may not have reached the disk; a journal whose
    // records never moved is dropped by whoever finds it.
    const base::Hash no_journal{};
    (void)co_await store_journal_address(context, no_journal);
    co_return journaled;
  }
  auto linked = co_await check_link_heads(context, journal.link_heads);
  if (!linked) {
    const base::Hash no_journal{};
    (void)co_await store_journal_address(context, no_journal);
    co_return linked;
  }
  auto head = co_await branch::set_branch_head(context, journal.branch, journal.previous_head, journal.revision, false);
  if (!head) {
    // Nothing of this commit is visible: the journal goes with it.
    const base::Hash no_journal{};
    (void)co_await store_journal_address(context, no_journal);
    co_return failed(std::move(head), "Failed to store current branch latest");
  }
  // The linked heads follow only a head that moved: a crash before it
  // leaves them where no pin is lost, a crash after it is rolled forward.
  // A linked repository's store may write its records out at any moment, so
  // this head is on disk before any of them moves.
  if (!journal.link_heads.empty()) {
    auto head_synced = co_await sync_stores(context, "Failed to make committed revision durable");
    if (!head_synced) co_return head_synced;
  }
  auto link_heads = co_await move_link_heads(context, journal.link_heads);
  if (!link_heads) co_return link_heads;
  auto records = co_await write_anchor_records(context, journal);
  if (!records) co_return records;
  // The records reach the disk before the journal is cleared: a journal that
  // is gone must never leave a head the anchors have not followed.
  auto synced = co_await sync_stores(context, "Failed to make committed revision durable");
  if (!synced) co_return synced;
  const base::Hash no_journal{};
  co_return co_await store_journal_address(context, no_journal);
}

boost::asio::awaitable<CommitResult<bool>> recover_interrupted_commit(const repository::RepositoryContext& context) {
  if (!context.has_write_access() || !context.mutable_store()) co_return false;
  auto found = co_await load_commit_journal(context);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto address = co_await load_journal_address(context);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (!*found) {
    // An unreadable or malformed journal names nothing to roll forward.
    if (*address != base::Hash{}) {
      const base::Hash no_journal{};
      auto dropped = co_await store_journal_address(context, no_journal);
      if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    }
    co_return false;
  }
  const CommitJournal& journal = **found;
  auto current = co_await anchor::load_current_anchor(context);
  if (!current) co_return failed(std::move(current), "Failed to deserialize current revision anchor");
  auto staged = co_await anchor::load_staged_anchor(context);
  if (!staged) co_return failed(std::move(staged), "Failed to deserialize staged revision anchor");
  const base::Hash staged_hash = *staged ? **staged : base::Hash{};
  auto head = co_await branch::load_branch_head(context, journal.branch);
  const bool head_moved = head && *head == journal.revision;
  const bool head_before = head && *head == journal.previous_head;
  const AnchorSide side = anchor_side(journal, *current, staged_hash);

  bool roll_forward = false;
  switch (side) {
    case AnchorSide::After:
    case AnchorSide::Partial:
      roll_forward = true;
      break;
    case AnchorSide::Before:
      // Only the head shows the commit, or nothing does.
      roll_forward = head_moved;
      break;
    case AnchorSide::Elsewhere:
      // The working copy has moved on since: the journal is stale.
      break;
  }
  // A journal whose records all show the commit already has nothing left to write.
  if (roll_forward && side == AnchorSide::After && head_moved) roll_forward = false;
  if (roll_forward) {
    base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET,
                       "Rolling interrupted commit of revision {} forward on branch {}", base::fmt_hash(journal.revision),
                       base::fmt_context(journal.branch));
    if (head_moved || head_before) {
      auto moved = co_await move_head(context, journal);
      if (!moved) co_return std::unexpected(std::move(moved.error()));
    }
    auto link_heads = co_await move_link_heads(context, journal.link_heads);
    if (!link_heads) co_return std::unexpected(std::move(link_heads.error()));
    auto records = co_await write_anchor_records(context, journal);
    if (!records) co_return std::unexpected(std::move(records.error()));
  } else if (side == AnchorSide::After && head_moved) {
    // Every record of the working copy shows the commit; the linked heads,
    // written before the anchors, may not all have reached the disk.
    auto link_heads = co_await move_link_heads(context, journal.link_heads);
    if (!link_heads) co_return std::unexpected(std::move(link_heads.error()));
  } else if (side == AnchorSide::Before) {
    base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET,
                       "Interrupted commit of revision {} never became current, dropping its journal",
                       base::fmt_hash(journal.revision));
  }
  // What the journal named is on disk before the journal goes.
  auto synced = co_await sync_stores(context, "Failed to make recovered revision durable");
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  const base::Hash no_journal{};
  auto cleared = co_await store_journal_address(context, no_journal);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return roll_forward;
}

}  // namespace kestrine::revision::commit
