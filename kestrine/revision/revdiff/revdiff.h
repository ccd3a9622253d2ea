// The three-way revision diff: what a source revision changed since a common
// base, set against what a target revision changed since the same base. Paths
// that only the source changed are single changes; paths both changed are
// conflict pairs, unless the two sides ended at the same content or the
// histories show that one side already merged the other's last change.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::revdiff {

using error_set::LibraryErrorKind;
using stream::NodeChange;

inline constexpr std::string_view REVDIFF_LOG_TARGET = "kestrine_revision::revision";

// Two changes of one path: the source side's (incoming) first, the target
// side's (local) second.
using realize::ConflictPair;

// One entry of a three-way diff.
using DiffEntry = std::variant<NodeChange, ConflictPair>;

// The change's own path: the from path of a `Delete`, the to path otherwise.
const paths::RepoPath& change_path(const NodeChange& change);

// Takes out of `changes` every move whose from path another change also names,
// together with that change, and appends each such couple to `pairs` (flags 6
// on both). A pure move (same content on both sides) colliding with a change
// that is no deletion drops that change and pairs nothing.
void pair_moved_changes(std::vector<NodeChange>& changes, std::vector<ConflictPair>& pairs);

// A filter that excludes everything but the paths the changes touch (a move's
// from path too); none, after a warning, when a path cannot be re-included.
std::optional<filter::PathFilter> build_target_filter(const std::vector<NodeChange>& changes);

struct DiffRevisionsOptions {
  // More source-side changes than this fail the diff (Oversized).
  std::optional<std::uint64_t> source_change_limit;
  std::uint8_t rule_options = 0;
  // The filter the target side is diffed under (a merge diffs under an
  // unfiltered context and hands the working copy's filter in here); empty:
  // the context's own.
  repository::FilterShare target_filter;
};

using DiffSender = vellumo::common::async::Channel<DiffEntry>;

// Diffs base→source under `context` and base→target under a copy of it that
// judges paths by the target filter (both started at once), pairs the paths
// both sides changed, drops the pairs the histories resolve, then sends every
// single change and every remaining pair. A closed channel ends the diff with
// "3-way diff receiver dropped". The channel is left open.
boost::asio::awaitable<std::expected<void, LibraryErrorKind>> diff_revisions(
    std::shared_ptr<repository::RepositoryContext> context, state::RevisionStateHandle base,
    state::RevisionStateHandle source, state::RevisionStateHandle target, DiffRevisionsOptions options,
    DiffSender sender);

}  // namespace kestrine::revision::revdiff
