// A working copy's anchors: the revision state it was last realized from
// (with the branch that state belongs to) and the state staging has built
// since. Both live in the repository's mutable store under keys derived from
// the working copy's instance identifier, so that several working copies of
// one store keep their own. Older working copies kept them in the files
// `current` and `staged` of the dot directory; those are read as a fallback
// and moved into the store by `migrate_legacy_anchors`.
//
// Only a missing key or a stored zero value counts as an absent record. Any
// other failure to read the store fails the load: a working copy whose
// anchor cannot be read must not look like one standing on the empty state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::anchor {

using AnchorError = error_set::InvalidArgumentsOrWriteRequiredError;
template <class T>
using AnchorResult = std::expected<T, AnchorError>;
using repository::RepositoryContext;

inline constexpr std::string_view KEY_NAMESPACE = "quorvil";
inline constexpr std::string_view ANCHOR_CURRENT_KEY = "anchor-current";
inline constexpr std::string_view ANCHOR_CURRENT_BRANCH_KEY = "anchor-current-branch";
inline constexpr std::string_view ANCHOR_STAGED_KEY = "anchor-staged";
inline constexpr std::string_view LEGACY_CURRENT_FILE = "current";
inline constexpr std::string_view LEGACY_STAGED_FILE = "staged";
inline constexpr std::size_t LEGACY_ANCHOR_SIZE = 48;
inline constexpr std::string_view ANCHOR_LOG_TARGET = "kestrine_revision::instance";
inline constexpr std::string_view MIGRATION_LOG_TARGET = "kestrine_revision::repository";
inline constexpr std::string_view ANCHOR_BRANCH_MISSING = "anchor branch is missing";
inline constexpr std::string_view ANCHOR_FILE_TOO_SHORT = "anchor file ended before the anchor length";

// The mutable-store key of one anchor record of an instance.
keys::StoreKey anchor_key(std::string_view name, const base::InstanceId& instance);

// The current anchor and its branch record each carry a generation, one more at every store: a
// record of its own under a key that shares the anchor key's first two bytes, so that it sits in
// the anchor's own bucket file and is written with it in one step. A witness of the newest
// generation is kept in another group's bucket file, stored only once the anchor's store has
// been synced (`MutableStore::store_after_sync`), so that a crash leaves it behind the anchor at
// worst. An anchor whose generation is below its witness is an older copy of its bucket file
// put back (a backup, a sync client): `RepositoryDamaged` naming that file, never the older
// revision served as current. A witness below its anchor is what a crash or an older copy of the
// witness's own file leaves: the anchor holds, and its next store moves the witness on.
keys::StoreKey anchor_generation_key(std::string_view name, const base::InstanceId& instance);
keys::StoreKey anchor_witness_key(std::string_view name, const base::InstanceId& instance);
inline constexpr std::string_view DAMAGE_OLDER_THAN_WITNESS =
    "an older copy: its generation is below the one the keyed store's witness names";

// What `load_current_anchor` does with a record older than its witness. `Refused`: every caller
// but the two below. `CurrentAllowed`: only the branch record is held against its witness, for a
// look-up relative to the working copy's branch (its newest revision, a number on it), which
// reads nothing of the revision the working copy stands on. `Allowed`: neither is, for
// `branch::reset` on the working copy's branch, the repair its caller makes over an older copy
// once it knows the revision the head goes to (`renew_older_current_anchor`).
enum class OlderAnchor { Refused, CurrentAllowed, Allowed };

// The current anchor: the state hash (zero: the empty state) and, as the
// address context, the branch identifier. "anchor branch is missing" when
// neither the branch record nor a readable legacy `current` file exists. A
// branch record without a current record is the empty state only where the
// working copy surely stands on no revision yet (its branch has no head, one
// of its journals is still to roll forward, a remote is configured, or
// another working copy is registered in the repository);
// otherwise the record is lost: `RepositoryDamaged` ("current anchor").
boost::asio::awaitable<AnchorResult<base::Address>> load_current_anchor(const RepositoryContext& context,
                                                                       OlderAnchor older = OlderAnchor::Refused);
// Where the current anchor record (or its branch record) is older than its witness, takes it as
// it stands: its generation is stored one above the witness's, and the witness follows once a synced flush has
// carried it, so that the next load finds it whole. Said in the log, naming the file; true when
// there was one to renew. Only a caller that has put the branch head where it belongs (the
// reset of the working copy's branch) takes the older record so: the working copy then stands
// behind its head, which its next sync mends.
boost::asio::awaitable<AnchorResult<bool>> renew_older_current_anchor(const RepositoryContext& context);
// The staged state's hash, or none.
boost::asio::awaitable<AnchorResult<std::optional<base::Hash>>> load_staged_anchor(const RepositoryContext& context);

// The key name of the working copy's commit journal: the record a commit
// writes before it moves the head and the anchors, so that a crash between
// those writes can be rolled forward.
inline constexpr std::string_view COMMIT_JOURNAL_KEY = "commit-journal";
// Whether moving the current anchor drops a commit journal left behind: every
// mover but the commit itself does, so that a journal never rolls the working
// copy back onto a revision it has since left.
enum class CommitJournalUse { Drop, Keep };

// WriteRequired without write access (nothing written); a store failure
// carries "failed to store current anchor" / "... current anchor branch" /
// "failed to store staged anchor".
boost::asio::awaitable<AnchorResult<void>> store_current_anchor(const RepositoryContext& context, base::Hash state,
                                                                CommitJournalUse journal = CommitJournalUse::Drop);
boost::asio::awaitable<AnchorResult<void>> store_current_anchor_branch(
    const RepositoryContext& context, base::AddressContext branch, CommitJournalUse journal = CommitJournalUse::Drop);
boost::asio::awaitable<AnchorResult<void>> store_staged_anchor(const RepositoryContext& context, base::Hash state);
boost::asio::awaitable<AnchorResult<void>> clear_staged_anchor(const RepositoryContext& context);

// The first 48 bytes of a legacy anchor file as an address; a shorter file
// fails with an unexpected-end-of-file error.
io::IoTask<base::Address> read_legacy_anchor_file(std::filesystem::path path);

// Moves legacy anchor files into the mutable store (run by a repository
// open with write access, after the instance is registered), flushes the
// stores and removes the files. An unreadable `current`, or a failure to
// store it, fails; `staged` problems and removal failures are logged. A
// repository opened without write access migrates nothing.
boost::asio::awaitable<repository::RepositoryResult<void>> migrate_legacy_anchors(const RepositoryContext& context);

// The states the anchors point at: the current state, the staged state when
// there is one that differs from the current, and the current branch.
struct AnchoredStates {
  state::RevisionStateHandle current;
  state::RevisionStateHandle staged;  // null when nothing is staged
  base::AddressContext branch;
};
boost::asio::awaitable<repository::RepositoryResult<AnchoredStates>> open_anchored_states(
    const RepositoryContext& context);

// Where the working copy's revision state cannot be read (in a repository without a remote,
// which could still deliver it) while the branch's head history names
// the revision and what came before it, puts the stand-in of that revision on `context`
// (`repository::StandInRevision`: numbered and parented as `branch::place_unreadable_head`
// places it, one above the head before it) for the rest of the call, and says so in the log;
// true when it did. A state that reads, or a revision the head history cannot place, leaves the
// context as it is: the call then fails on the state as before.
boost::asio::awaitable<bool> stand_in_unreadable_current(RepositoryContext& context);

// What the stage, the commit and the sync ask before they start, at the cost of a few small reads
// on a healthy repository: `stand_in_unreadable_current`, except that a revision this process has
// already found whole, or committed whole, is not read through again while the repository's
// folder is the same one (device, inode and birth time of its dot directory) and its store has no
// damage on record. Its header, tree and lists of blocks are still read, so that one of those lost
// since stands in as before; a node block lost since fails the stage's own walk, which then runs
// again on the stand-in (`stand_in_after_failure`). A revision committed on top of a remembered one
// from a state this process's own stage built from it is remembered in turn, so that a run of
// turns reads each revision through once at most.
struct CurrentStanding {
  bool stands_in = false;
  // The working copy's revision, when it was taken as whole on what this process remembered
  // rather than read through.
  std::optional<base::Hash> remembered;
  // The working copy's revision when it is whole (read through or remembered).
  std::optional<base::Hash> whole;
};
boost::asio::awaitable<CurrentStanding> stand_in_unless_known_whole(RepositoryContext& context);
// After a stage that started from a copy of `standing`'s whole revision and left `staged`.
void remember_staged(const RepositoryContext& context, const CurrentStanding& standing, const base::Hash& staged);
// After a commit of `staged` on top of `standing`'s whole revision that made `committed` current:
// remembered when `committed` names that revision as its one parent (its header is read).
boost::asio::awaitable<void> remember_committed(const RepositoryContext& context, const CurrentStanding& standing,
                                                const base::Hash& staged, const base::Hash& committed);
// Nothing of the repository is remembered any more: its next check reads through.
void forget_known_whole(const RepositoryContext& context);
// After an operation that failed on `standing`: nothing of the repository is remembered any more,
// and where its revision had been taken as whole on memory alone, it is read through now; true
// when it now stands in and nothing of the failed call moved the working copy's revision or left
// a commit journal, so that the call can run once more on the stand-in without applying twice.
boost::asio::awaitable<bool> stand_in_after_failure(RepositoryContext& context, const CurrentStanding& standing);

}  // namespace kestrine::revision::anchor
