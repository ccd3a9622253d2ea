// First-parent history of revisions: whether one revision lies on the line
// back from another, where two lines first share a revision, and the revision
// of a branch that carries a given number.
//
// Lines come from the history a remote keeps cached for a revision; with no
// remote (the only case so far) the cache lists nothing and every line is
// walked locally through the revision states.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::history {

using error_set::LibraryErrorKind;
template <class T>
using HistoryResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view BRANCH_LOG_TARGET = "kestrine_revision::branch";
inline constexpr std::string_view FIND_LOG_TARGET = "kestrine_revision::find";
// No line grows past this many revisions.
inline constexpr std::size_t kMaxHistoryDepth = 500;
// A line built from the local states holds at most this many revisions.
inline constexpr std::size_t kLocalWalkLimit = 100;

struct RevisionPosition {
  base::Hash address;
  std::uint64_t number = 0;
};

// Newest first; each entry the first parent of the one before it.
using HistoryLine = std::vector<base::Hash>;

// A batch of history back from `address`, newest first: up to 100 revisions
// walked through the local store; when a state is missing locally the remote
// is asked for the rest, and without a remote (or when asking fails) the
// batch is empty.
boost::asio::awaitable<HistoryLine> find_in_remote_cache(const repository::RepositoryContext& context,
                                                         base::Hash address);

// One revision as a remote lists it: the state's stored bytes, a value not
// used here, the state's address, and the address of content it names.
struct RemoteRevisionRecord {
  std::vector<std::uint8_t> state;
  std::uint64_t value = 0;
  base::Hash address;
  base::Hash content;
};
// Stores every record that carries a 320-byte state header hashing to its
// address; other records and write failures are passed over. Never fails.
boost::asio::awaitable<void> store_remote_states(const repository::RepositoryContext& context,
                                                 const std::vector<RemoteRevisionRecord>& records);
// The same storing, as the search by number uses it for fetched headers.
inline boost::asio::awaitable<void> cache_state_headers(const repository::RepositoryContext& context,
                                                        const std::vector<RemoteRevisionRecord>& records) {
  return store_remote_states(context, records);
}

// Readies the revision store for a walk back over `length` revisions. Every
// revision costs two reads (header and metadata) at addresses spread evenly
// over the store's groups, so a walk of kWarmWalkLength or more revisions
// touches most groups: they are loaded together up front, not one after
// another as the walk first reaches each. Never fails.
inline constexpr std::uint64_t kWarmWalkLength = 64;
boost::asio::awaitable<void> prepare_history_walk(const repository::RepositoryContext& context, std::uint64_t length);
// Runs `walk` (a walk back over at most `length` revisions) while the store
// gets ready as `prepare_history_walk` does, so that the walk's own reads go
// on meanwhile; both have ended when this returns. The walk's result.
boost::asio::awaitable<HistoryResult<void>> walk_while_store_warms(const repository::RepositoryContext& context,
                                                                  std::uint64_t length,
                                                                  boost::asio::awaitable<HistoryResult<void>> walk);

// The line from `address`: the remote's cached history, or else the revision
// and its first parents read locally (at most 100; an unreadable state ends it).
boost::asio::awaitable<HistoryLine> history_line(const repository::RepositoryContext& context, base::Hash address);
// Grows the line from the remote cache; true when it has ended (nothing more
// is known, or its last revision's number is not above `stop_number`).
boost::asio::awaitable<bool> extend_history_line(const repository::RepositoryContext& context, HistoryLine& line,
                                                 std::uint64_t stop_number);
// The same step under the name the branch code knows it by.
inline boost::asio::awaitable<bool> extend_remote_history(const repository::RepositoryContext& context,
                                                          HistoryLine& line, std::uint64_t stop_number) {
  return extend_history_line(context, line, stop_number);
}

enum class LineWalk { OnLine, NotOnLine, DepthReached };
// Whether `to` lies on the first-parent line back from `from`. Never fails.
boost::asio::awaitable<LineWalk> walk_branch_history(const repository::RepositoryContext& context,
                                                     RevisionPosition from, RevisionPosition to);
// The first revision the lines back from `a` and `b` share, if any. Never fails.
boost::asio::awaitable<std::optional<base::Hash>> find_where_lines_meet(const repository::RepositoryContext& context,
                                                                        base::Hash a, base::Hash b);

// A revision whose state cannot be read, met on a first-parent walk back: where the branch's
// head history puts it (`branch::place_unreadable_head`: heads before it whose states are lost
// too are counted down to one that reads), its number and the revision before it (zero: it was
// the branch's first). None where the head history cannot place it, or the numbers do not fit
// `child_number` (the number of the revision the walk came from, one above the lost one's).
// Only a repository with no remote holds such a state lost: its callers ask.
struct LostRevision {
  std::uint64_t number = 0;
  base::Hash before;
};
boost::asio::awaitable<std::optional<LostRevision>> pass_lost_revision(const repository::RepositoryContext& context,
                                                                       base::AddressContext branch,
                                                                       base::Hash address,
                                                                       std::optional<std::uint64_t> child_number);

struct FindOptions {
  // Steps before the search gives up with "search limit reached"; none: no limit.
  std::optional<std::uint64_t> step_limit;
};
// The revision numbered `number` on the first-parent line back from `start`
// (zero: the branch's head). Fails "no revision found" when the line skips
// the number or ends; a head that cannot be loaded fails "loading branch latest".
boost::asio::awaitable<HistoryResult<base::Hash>> find_revision_by_number(
    const repository::RepositoryContext& context, base::AddressContext branch, base::Hash start,
    std::uint64_t number, FindOptions options = {});

}  // namespace kestrine::revision::history

namespace kestrine::revision::history {

struct StackPoint {
  base::AddressContext branch;
  base::Hash revision;
};
using BranchStack = std::vector<StackPoint>;

struct CommonBranchPoint {
  base::Hash source_point;
  base::Hash target_point;
  base::AddressContext branch;
};

// Where the two stacks (scanned in stored order, first match wins) name a
// common branch: the source's point on the target, else for each point of the
// target stack the source itself or a branch the source stack also names.
std::optional<CommonBranchPoint> find_common_branch_point(base::AddressContext source_branch,
                                                          base::Hash source_revision, const BranchStack& source_stack,
                                                          base::AddressContext target_branch,
                                                          base::Hash target_revision, const BranchStack& target_stack);

// The candidate ancestor the branch points of a common branch give, none when
// the stacks share no branch. Its walks never fail.
boost::asio::awaitable<HistoryResult<std::optional<base::Hash>>> find_branch_point_ancestor(
    const repository::RepositoryContext& context, base::AddressContext source_branch, base::Hash source_revision,
    const BranchStack& source_stack, base::AddressContext target_branch, base::Hash target_revision,
    const BranchStack& target_stack);

// The revision both sides descend from that a three-way comparison uses as its
// base: the branch stacks (or, on one branch, where the lines meet) give a
// candidate, then both sides' merge histories are searched, concurrently, for
// a newer common ancestor.
boost::asio::awaitable<HistoryResult<base::Hash>> find_diff_base(const repository::RepositoryContext& context,
                                                                base::AddressContext source_branch,
                                                                base::Hash source_revision,
                                                                base::AddressContext target_branch,
                                                                base::Hash target_revision);

}  // namespace kestrine::revision::history

namespace kestrine::revision::history {

inline constexpr std::string_view REVISION_LOG_TARGET = "kestrine_revision::revision";

// One line's view of a file: the line's branch, the revision the search
// starts from and the file's node there (none when the file is absent).
struct FileSide {
  base::AddressContext branch;
  state::RevisionStateHandle state;
  std::optional<std::uint32_t> node;
};

struct RevisionMark {
  base::Hash signature;
  std::uint64_t number = 0;
  friend bool operator==(const RevisionMark&, const RevisionMark&) = default;
};

struct ChangeMerged {
  bool merged = false;
  // The last source revision that changed the file (zero when none was found).
  RevisionMark last_modified;
  // The last source revision the target merged for the file (zero when none).
  RevisionMark last_merged;
};

// Whether the last change of `path` on the source line has reached the target
// line through a merge: the source line's last change of the file is found
// (from the source revision's delta block, the file's history field, or by
// walking back to where the file disappeared), then the target's file history
// is walked back to the branch point for a merge whose other parent was
// committed on the source branch. Merged when that merge is at least as new
// as the last change. Read failures are logged and narrow what is found; only
// a parent state that cannot be read while looking for an absent file fails.
boost::asio::awaitable<HistoryResult<ChangeMerged>> check_change_merged(const repository::RepositoryContext& context,
                                                                        const paths::RepoPath& path,
                                                                        const FileSide& source, const FileSide& target,
                                                                        const state::RevisionStateHandle& branch_point);

}  // namespace kestrine::revision::history

namespace kestrine::revision::history {

// Why the remote could not give a history: none configured, or configured but
// not reachable (connection, service client or the query failed).
enum class RemoteHistoryMiss { NoRemote, Unreachable };

// Asks the repository's remote once for the revision history from `start`
// (the first state the local store lacks) on: the remote's records in its
// order. The states among them that carry a verified header are stored
// locally before the records are given.
boost::asio::awaitable<std::expected<std::vector<RemoteRevisionRecord>, RemoteHistoryMiss>>
fetch_remote_state_history(const repository::RepositoryContext& context, base::Hash start);

}  // namespace kestrine::revision::history
