// Verification of a repository's local data: the immutable store's own
// check, then the revision state the anchors point at (the staged state when
// one differs from the current, else the current state). The node tree below
// a starting node is checked against the state's structure, sibling names
// that are equal when letter case is ignored are repaired where that loses
// nothing, and a repaired state is stored as the new staged state when the
// repository may be written.
//
// The stored tree is outside input: the checks walk it on explicit stacks,
// with at most `MAX_VERIFY_TASKS` chain checks running at once, and end every
// loop the stored links could form with an error. Nothing here reads the
// console or waits for a person.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/write_token.h"

namespace kestrine::revision::repository {

inline constexpr std::string_view VERIFY_LOG_TARGET = "kestrine_revision::repository::verify";
inline constexpr std::string_view CASE_REPAIR_LOG_TARGET = "kestrine_revision::state";
// The most child-chain checks of one verification in flight at once.
inline constexpr std::size_t MAX_VERIFY_TASKS = 1000;

// How much of the immutable store a verification reads.
enum class StoreCheck {
  // The store's own check: every payload is read and checked against its hash.
  every_payload,
  // The store's own check is left out: no payload is read. The store's index
  // is still read whole (every put needs the group its address falls in), and
  // the anchors, the tree and the presence of the anchored states' content are
  // checked.
  skipped,
};

// What one verification did.
struct StateVerification {
  // The address of the repaired state stored as the new staged state; 32
  // zero bytes when none was stored.
  base::Hash healed_staged_state;
  // The immutable store's own check.
  std::uint64_t entries_checked = 0;
  std::uint64_t entries_healed = 0;
};

// Verifies the repository behind `context` from the node at `path` (none:
// the root). `heal` reaches only the immutable store's check, which
// `store_check` may leave out (its counts then stay 0). Emits
// `repositoryVerifyStateBegin` at the start and, on success only,
// `repositoryVerifyStateEnd` with the stored repair's address (zero: none).
// A repair is stored only when the context has write access; without it the
// repair is dropped with the state and the result is still success.
//
// Names: two live siblings with byte-identical names are unified (the lower
// node id stays, the other gets a staged delete); two whose names differ only
// in letter case fail with "Name case clash" (the working copy never keeps
// both, so a state holding both is damaged, and choosing which one to lose
// is left to a person), each pair named in a warning.
boost::asio::awaitable<RepositoryResult<StateVerification>> verify_state(
    std::shared_ptr<RepositoryContext> context, std::optional<paths::RepoPath> path, bool heal,
    StoreCheck store_check = StoreCheck::every_payload);

struct VerifyRepositoryRequest {
  // The working tree, or any path inside it: the nearest folder at or above
  // it that holds the dot directory is the repository, and the rest of the
  // path names the node the tree checks start at.
  std::filesystem::path path;
  bool heal = false;
  // The write token of the working tree's path, held by the caller: a repair
  // is stored and the stores are flushed. None: the repository is opened
  // without write access and nothing is written.
  WriteTokenHold write_token;
};

// Finds the repository at or above `request.path`, opens it from its dot
// directory and runs `verify_state` on it. A path with no repository at or
// above it is RepositoryNotFound; a token of another path is InvalidArguments.
boost::asio::awaitable<RepositoryResult<StateVerification>> verify_repository_at_path(
    VerifyRepositoryRequest request);

}  // namespace kestrine::revision::repository
