// The merges of a sync merge that go through links.
#pragma once

#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/merge/merge.h"

namespace kestrine::revision::merge::detail {

// Why a link was not merged, as `branchMergeLinkSkipped` tells it.
inline constexpr std::uint8_t LINK_SKIPPED_INACCESSIBLE = 1;
inline constexpr std::uint8_t LINK_SKIPPED_NO_CONTENT_DIVERGENCE = 3;

// The single-link mode of a sync merge over the anchored states.
boost::asio::awaitable<MergeResult<base::Hash>> merge_single_link(ContextHandle context, base::AddressContext branch,
                                                                  SyncMergeArguments arguments,
                                                                  anchor::AnchoredStates states);

}  // namespace kestrine::revision::merge::detail
