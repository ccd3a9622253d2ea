// Moving a link to another pin on the working copy: the changes between the
// subtrees the two pins show are verified against the working directory and
// written there inside one filesystem operation, then the link node is
// restaged with the new pin and its registry entry follows.
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/links/resolve_detail.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::links {

using base::LogLevel;
using detail::failure;
using detail::LOG_TARGET;

namespace {

// The changes from the old exposed subtree to the new one, below the link path.
boost::asio::awaitable<LinkResult<std::vector<stream::NodeChange>>> load_link_states(
    ContextHandle linked, paths::RepoPath link_path, state::RevisionStateHandle old_state, std::uint32_t old_node,
    state::RevisionStateHandle new_state, std::uint32_t new_node) {
  base::kestrine_log(LogLevel::Debug, LOG_TARGET, "Find link target node");
  auto looking_old = diff::lookup_node_side(linked, old_state, link_path, old_node);
  auto from = co_await std::move(looking_old);
  auto looking_new = diff::lookup_node_side(linked, new_state, link_path, new_node);
  auto to = co_await std::move(looking_new);
  auto diffing = diff::diff_sides_sorted(std::move(from), std::move(to), link_path, linked, 0);
  auto changes = co_await std::move(diffing);
  if (!changes) co_return failure(std::move(changes), "Failed syncing target link");
  co_return std::move(*changes);
}

boost::asio::awaitable<LinkResult<void>> sync_link_changes(ContextHandle holding, fs::ProviderHandle provider,
                                                           state::RevisionStateHandle holding_staged,
                                                           std::vector<stream::NodeChange> changes) {
  if (!changes.empty()) {
    base::kestrine_log(LogLevel::Info, LOG_TARGET, "Verifying {} link changes with local file system", changes.size());
    realize::VerifyRequest verify;
    verify.changes = std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes));
    verify.context = holding;
    verify.provider = provider;
    verify.current = holding_staged;
    auto verifying = realize::verify_changes(std::move(verify));
    auto verified = co_await std::move(verifying);
    if (!verified) co_return failure(std::move(verified), "Failed verifying local file system");
    changes = std::move(*verified);
  }
  base::kestrine_log(LogLevel::Debug, LOG_TARGET, "Realize link changes");
  realize::RealizeSettings settings;
  settings.context = holding;
  settings.provider = provider;
  auto list = std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes));
  auto realizing = realize::realize_changes(std::move(settings), std::move(list));
  auto realized = co_await std::move(realizing);
  if (!realized) co_return failure(std::move(realized), "Failed synchronizing link changes");
  co_return LinkResult<void>{};
}

// The two pins' states of a move and the node of the new one that stands
// where the link's source node stands in the old one. A new pin that lacks
// the source subtree is refused (InvalidPath) before anything changes.
struct MoveSides {
  state::RevisionStateHandle old_state;
  state::RevisionStateHandle new_state;
  std::uint32_t new_source = node::NO_NODE;
};
boost::asio::awaitable<LinkResult<MoveSides>> load_move_sides(const LinkSubtreeMove& move) {
  base::kestrine_log(LogLevel::Debug, LOG_TARGET, "Load link revision states");
  auto reading_old = state::read_state_data(*move.linked, move.old_pin);
  auto old_state = co_await std::move(reading_old);
  if (!old_state) co_return failure(std::move(old_state), "Failed deserializing state");
  auto building = detail::safe_node_path(**old_state, move.link_node.child);
  auto source = co_await std::move(building);
  if (!source) co_return failure(std::move(source), "Failed resolving link node");
  auto reading_new = state::read_state_data(*move.linked, move.new_pin);
  auto new_state = co_await std::move(reading_new);
  if (!new_state) co_return failure(std::move(new_state), "Failed deserializing state");
  auto looking = state::lookup_node(**new_state, 0, *source);
  auto new_source = co_await std::move(looking);
  if (!new_source) {
    if (new_source.error().holds<error_set::NodeNotFound>()) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{std::string(source->text())}));
    }
    co_return failure(std::move(new_source), "Invalid path");
  }
  if (!node::is_real_node(*new_source) && !source->empty()) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{std::string(source->text())}));
  }
  co_return MoveSides{std::move(*old_state), std::move(*new_state), *new_source};
}

// The working files of a move: the changes between the subtrees the two pins
// show, verified and written below the link's folder in one filesystem
// operation of the holding repository.
boost::asio::awaitable<LinkResult<void>> write_link_changes(const LinkSubtreeMove& move,
                                                            state::RevisionStateHandle old_state,
                                                            state::RevisionStateHandle new_state,
                                                            std::uint32_t new_source) {
  auto loading = load_link_states(move.linked, move.link_path, std::move(old_state), move.link_node.child,
                                  std::move(new_state), new_source);
  auto changes = co_await std::move(loading);
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  auto source_of_files = fs::filesystem_source_of(*move.holding);
  auto beginning = source_of_files->begin_operation();
  auto begun = co_await std::move(beginning);
  if (!begun) co_return failure(std::move(begun), fs::START_OPERATION_CONTEXT);
  fs::ProviderHandle provider = std::move(*begun);
  auto syncing = sync_link_changes(move.holding, provider, move.holding_staged, std::move(*changes));
  auto synced = co_await std::move(syncing);
  auto handing = fs::hand_over_written_mtimes(*provider, move.holding->dot_kestrine_folder());
  (void)co_await std::move(handing);
  auto finished = fs::finalize_fs_operation(*provider);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  if (!finished) co_return failure(std::move(finished), fs::FINISH_OPERATION_CONTEXT);
  co_return LinkResult<void>{};
}

}  // namespace

namespace {

// The link at the move's path in the holding staged state must still pin
// what the move starts from, or already pin where it goes (a caller that
// records the new pin before it moves the files: the merge's checkpoint),
// node and registry entry alike: a pin moved meanwhile to anything else (by
// another instance's staging or merge) is refused before the working copy or
// the state changes.
boost::asio::awaitable<LinkResult<void>> check_pin_unmoved(const LinkSubtreeMove& move) {
  auto looking = state::lookup_node(*move.holding_staged, 0, move.link_path);
  auto found = co_await std::move(looking);
  const std::string no_link = fmt::format("No link at {} to sync", move.link_path.text());
  if (!found || !node::is_real_node(*found)) {
    co_return failure(LinkResult<void>(std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}))), no_link);
  }
  auto reading = state::get_node(*move.holding_staged, *found);
  auto record = co_await std::move(reading);
  if (!record) co_return failure(std::move(record), "Invalid path");
  const base::AddressContext linked_id = move.linked->id();
  if ((record->flags & node::flags::Link) == 0 || record->address.context != linked_id) {
    co_return failure(LinkResult<void>(std::unexpected(LibraryErrorKind::make(error_set::LinkNotFound{}))), no_link);
  }
  const auto expected = [&move](const base::Hash& pin) { return pin == move.old_pin || pin == move.new_pin; };
  base::Hash pinned = record->address.hash;
  auto finding = state::find_link_entry(*move.holding_staged, linked_id, *found);
  auto entry = co_await std::move(finding);
  if (!entry) co_return failure(std::move(entry), "Failed to find link");
  if (expected(pinned) && *entry && !expected((*entry)->signature)) pinned = (*entry)->signature;
  if (!expected(pinned)) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
        fmt::format("Link {} was moved to {} meanwhile; its sync from {} is refused", move.link_path.text(),
                    base::fmt_hash(pinned), base::fmt_hash(move.old_pin)))));
  }
  co_return LinkResult<void>{};
}

// The holding repository's staged anchor must still name the state the move
// works on (or the current state, when nothing is staged): a second
// instance that staged meanwhile has its own staged state under the anchor,
// which the move's restaging would replace and whose files it would
// overwrite. Checked before anything is written; a holding repository
// without a staged anchor of its own (a linked one) has nothing to compare.
boost::asio::awaitable<LinkResult<void>> check_staged_anchor_unmoved(const LinkSubtreeMove& move) {
  auto loading = anchor::load_staged_anchor(*move.holding);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return failure(std::move(loaded), "Failed to load staged anchor");
  if (!*loaded || base::is_zero_hash(**loaded)) co_return LinkResult<void>{};
  const base::Hash stored = **loaded;
  const base::Hash worked_on = move.holding_staged->state_address();
  if (stored == worked_on) co_return LinkResult<void>{};
  auto loading_current = anchor::load_current_anchor(*move.holding);
  auto current = co_await std::move(loading_current);
  if (current && current->hash == stored) co_return LinkResult<void>{};
  // A checkpoint its caller stored before the files move (the merge's)
  // already pins the link where the move goes.
  auto reading = state::read_state_data(*move.holding, stored);
  auto stored_state = co_await std::move(reading);
  if (stored_state) {
    auto looking = state::lookup_node(**stored_state, 0, move.link_path);
    auto found = co_await std::move(looking);
    if (found && node::is_real_node(*found)) {
      const base::AddressContext linked_id = move.linked->id();
      auto finding = state::find_link_entry(**stored_state, linked_id, *found);
      auto entry = co_await std::move(finding);
      if (entry && *entry && (*entry)->signature == move.new_pin) co_return LinkResult<void>{};
    }
  }
  co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
      fmt::format("The staged state was changed by another instance (staged {}, expected {}); the sync of link {} is "
                  "refused",
                  base::fmt_hash(stored), base::fmt_hash(worked_on), move.link_path.text()))));
}

}  // namespace

boost::asio::awaitable<LinkResult<std::uint32_t>> resolve_link_subtree(LinkSubtreeMove move) {
  auto checking = check_pin_unmoved(move);
  auto unmoved = co_await std::move(checking);
  if (!unmoved) co_return std::unexpected(std::move(unmoved.error()));
  auto checking_anchor = check_staged_anchor_unmoved(move);
  auto anchor_unmoved = co_await std::move(checking_anchor);
  if (!anchor_unmoved) co_return std::unexpected(std::move(anchor_unmoved.error()));
  auto loading = load_move_sides(move);
  auto sides = co_await std::move(loading);
  if (!sides) co_return std::unexpected(std::move(sides.error()));
  if (!move.skip_working_copy) {
    auto writing = write_link_changes(move, sides->old_state, sides->new_state, sides->new_source);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  node::Node restaged = move.link_node;
  restaged.address.hash = move.new_pin;
  restaged.flags = static_cast<std::uint16_t>(restaged.flags | node::flags::StagedModify);
  auto staging = stage::stage_path_from_node(restaged, move.link_path, move.holding, move.holding_staged,
                                             std::make_shared<stage::StageCounters>(), nullptr, 0);
  auto staged = co_await std::move(staging);
  if (!staged) co_return failure(std::move(staged), "Failed staging the link node");
  // Named: the update keeps a reference to the identifier until it is awaited.
  const base::AddressContext linked_id = move.linked->id();
  auto updating = state::update_link_entry(*move.holding_staged, linked_id, staged->node, move.new_pin, move.branch);
  auto updated = co_await std::move(updating);
  if (!updated) co_return failure(std::move(updated), "Failed to update link");
  co_return staged->node;
}

}  // namespace kestrine::revision::links

namespace kestrine::revision::links {

boost::asio::awaitable<LinkResult<void>> sync_link_working_files(LinkSubtreeMove move) {
  auto loading = load_move_sides(move);
  auto sides = co_await std::move(loading);
  if (!sides) co_return std::unexpected(std::move(sides.error()));
  auto writing = write_link_changes(move, sides->old_state, sides->new_state, sides->new_source);
  co_return co_await std::move(writing);
}

}  // namespace kestrine::revision::links
