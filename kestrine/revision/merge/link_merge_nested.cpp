// The single-link mode for a link that a linked repository holds (the path
// runs through the working copy's link into the repository it shows, and on
// to a link of that one): its new pin is staged in its holder's state, the
// files it shows are written under the working copy's folder for it, and the
// holders are re-pinned deepest first up to the working copy's staged state,
// as a commit re-pins them.
#include <fmt/format.h>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/merge/link_merge.h"

namespace kestrine::revision::merge::detail {
boost::asio::awaitable<MergeResult<NestedLinkWalk>> walk_to_nested_link(ContextHandle context,
                                                                        state::RevisionStateHandle base_state,
                                                                        const links::LinkAtPath& link,
                                                                        paths::RepoPath link_path) {
  // The walk stops before the last component: it ends in the link's holder.
  auto walking = links::check_link_nesting(context, base_state, base_state, 0, std::string(), link_path,
                                           base::AddressContext{});
  auto walked = co_await std::move(walking);
  if (!walked) co_return failure(std::move(walked), fmt::format("link not found: {}", link_path.text()));
  NestedLinkWalk walk{std::move(*walked), {}};
  if (walk.walk.hops.empty() || !walk.walk.repository || walk.walk.repository->id() != link.holding->id()) {
    co_return std::unexpected(LibraryErrorKind(
        error_set::traced_error_owned(fmt::format("Failed resolving the holder of link {}", link_path.text()))));
  }
  // The link's path in its holder: where its node is restaged there.
  auto building = links::link_node_source_path(*walk.walk.walked_state, link.node);
  auto inner = co_await std::move(building);
  if (!inner) co_return failure(std::move(inner), fmt::format("link not found: {}", link_path.text()));
  walk.holder_path = std::move(*inner);
  co_return walk;
}

boost::asio::awaitable<MergeResult<void>> stage_nested_link_pin(NestedLinkPin pin) {
  const std::string link_text(pin.link_path.text());
  const links::LinkWalk& walk = pin.walk.walk;
  // In the holder's state first, in memory: a new pin that lacks the link's
  // source path is refused before any working file changes.
  links::LinkSubtreeMove in_holder{pin.walk.holder_path, pin.link.record, pin.pinned,     pin.new_pin,
                                   pin.link.entry.branch, walk.repository, walk.walked_state, pin.link.linked,
                                   true};
  auto restaging = links::resolve_link_subtree(std::move(in_holder));
  auto restaged = co_await std::move(restaging);
  if (!restaged) co_return failure(std::move(restaged), fmt::format("staging link pin for {}", link_text));

  // The files under the working copy's folder for the link, verified against
  // what its staged state shows there.
  links::LinkSubtreeMove on_disk{pin.link_path, pin.link.record, pin.pinned,     pin.new_pin,
                                 pin.link.entry.branch, pin.context, pin.base_state, pin.link.linked,
                                 false};
  auto writing = links::sync_link_working_files(std::move(on_disk));
  auto written = co_await std::move(writing);
  if (!written) co_return failure(std::move(written), fmt::format("staging link pin for {}", link_text));

  // The merged link is recorded in its holder, whose node identifiers the
  // record names.
  const std::vector<state::LinkMergeEntry> record{state::LinkMergeEntry{*restaged, 0, pin.link.entry}};
  auto recording = state::write_link_merge_state(*walk.walked_state, record);
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return failure(std::move(recorded), "serializing link merge state");

  // Every holder on the way, deepest first, takes the new state of the one
  // below it; the working copy's staged state the outermost.
  std::vector<links::StagedLinkItem> items;
  for (std::size_t i = 0; i < walk.hops.size(); ++i) {
    const links::LinkHop& hop = walk.hops[i];
    const state::RevisionStateHandle entered = i + 1 < walk.hops.size() ? walk.hops[i + 1].state : walk.walked_state;
    items.push_back(links::StagedLinkItem{entered, hop.link, hop.repository->id(), hop.node, i + 1 == walk.hops.size()});
  }
  auto pinning = links::update_staged_links(pin.context, pin.base_state, pin.current, std::move(items));
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return failure(std::move(pinned), fmt::format("staging link pin for {}", link_text));
  co_return MergeResult<void>{};
}

}  // namespace kestrine::revision::merge::detail
