// Letter case in a merge. A state holds one node per name whatever its
// letter case (names are found by their lower-cased form), and the working
// copy's files are spelled as the current revision spells them. A name whose
// case only one side changed is spelled as that side spells it; the other
// side's changes follow it there, so that no second spelling of a name is
// ever written beside the first.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/merge/merge.h"

namespace kestrine::revision::merge::detail {

// Before the merge driver pairs what meets: each incoming change's paths
// are spelled as the working copy spells the names it holds, unless the
// incoming side changed a name's case itself (then its to path keeps the
// new spelling, and its from path the working copy's). An incoming change
// that meets a change of this side at a name differing only in case is then
// one of:
// - no conflict: a name this side only re-cased, changed by the other side
//   (the change is written under this side's spelling); a name the other
//   side only re-cased, changed by this side (the rename takes this side's
//   file); a folder both sides hold (this side's spelling stays and what the
//   other side put inside follows it);
// - a conflict pair: a re-cased name the other side deleted, and two files
//   both sides made (or re-cased) under different spellings; the conflict is
//   realized at this side's spelling, never as a second file.
// `locals` are the changes from the base to the current revision.
boost::asio::awaitable<MergeResult<void>> follow_local_spelling(state::RevisionState& base,
                                                                state::RevisionState& target,
                                                                const std::vector<stream::NodeChange>& locals,
                                                                std::vector<stream::NodeChange>& changes,
                                                                std::vector<ConflictPair>& conflicts);

// Whether the change only re-cases a name: a move within one folded path
// that keeps the content and the executable bit.
bool is_case_only_rename(const stream::NodeChange& change);

}  // namespace kestrine::revision::merge::detail
