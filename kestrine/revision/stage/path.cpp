/*
 * Stages one path given by the caller. stage_path settles the spelling, applies the path rules and
 * looks at the disk, then takes one of two ways. If nothing stands there, the node is staged as
 * deleted, through stage_linked_deletion when it lies behind a link. Otherwise the components are
 * staged from the top down with stage_entry, each using the node and verdict of the one before,
 * and a directory at the end has its content staged by stage_directory. Context, state and node
 * form one position and move together when the walk enters a link.
 */
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/stage/link_steps.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/stage/stage_errors.h"

namespace kestrine::revision::stage {

using base::LogLevel;
namespace stdfs = std::filesystem;

namespace {

using detail::context_of;
using detail::internal;

// The folder above `full` that stands on disk as a file, looked at from the
// root down; none when every folder above is one, or one is missing or
// cannot be looked at.
boost::asio::awaitable<std::optional<std::string>> file_above(const fs::ProviderHandle& provider,
                                                             const paths::RepoPath& full) {
  // For `a/b/c` this looks at `a` and then `a/b`; the path itself is not looked at. A missing
  // folder ends the search, since nothing further down can be in the way.
  const std::string_view text = full.text();
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    const std::string folder(text.substr(0, at));
    const paths::RepoPath above = paths::path_from_str(folder);
    auto info = co_await provider->node_file_info(above);
    if (!info || info->kind == fs::FileKind::None) co_return std::nullopt;
    if (info->kind == fs::FileKind::File) co_return folder;
  }
  co_return std::nullopt;
}

}  // namespace

// The verdict of a path for its children, and whether the rules exclude the
// path itself or a folder above it, walking the rules from the root.
struct PathVerdict {
  filter::FilterVerdict verdict;
  bool excluded = false;
};
// Matches each leading part in turn: for `a/b/c` that is `a`, `a/b`, `a/b/c`, each with the
// verdict of the part before it. An empty path or no lists gives the default verdict and no
// exclusion.
PathVerdict walk_path_rules(repository::RepositoryContext& context, const paths::RepoPath& path,
                            std::uint8_t lists) {
  PathVerdict result;
  if (path.empty() || lists == 0) return result;
  paths::RepoPath cursor = path;
  paths::RepoPathBuf walked = paths::new_path_buffers();
  while (!cursor.empty()) {
    std::string_view component = cursor.next_component();
    if (component.empty() || component == ".") continue;
    paths::push_path_component(walked, component);
    filter::MatchResult matched =
        context.match_path_rules(result.verdict, paths::path_from_buffers(walked), true, lists);
    if (matched.excluded()) {
      // Exclusion of a folder settles everything below it, so the walk ends here. The verdict
      // stays that of the last part that was not excluded.
      result.excluded = true;
      return result;
    }
    result.verdict = matched.verdict;
  }
  return result;
}

// Three kinds of result need telling apart: empty_node_ref for a path the rules exclude,
// zero_node_ref for a deletion or a missing path ignored by force, and otherwise the node reached
// or the reference stage_entry gave when it yielded no node.
boost::asio::awaitable<StageResult<NodeRef>> stage_path(StagePathRequest r) {
  // 1. The spelling on disk.
  paths::RepoPath path = r.path;
  // If the look-up gives no spelling, the caller's own is kept.
  if (!path.empty()) {
    auto spelled = co_await r.provider->find_case_variation(r.prefix, r.resolved_prefixes.get(), path);
    if (spelled) path = std::move(*spelled);
  }
  // 2. The full path.
  paths::RepoPath full =
      r.prefix.empty() ? path : paths::path_from_buffers(paths::join_path_texts(r.prefix.text(), path.text()));
  // 3, 4. Force and the path rules.
  const bool force = force_setting();
  if (!force && walk_path_rules(*r.context, full, 3).excluded) co_return empty_node_ref();
  // 5. What stands there. A look-up that fails is an error: an unreadable
  // file is never staged as deleted.
  auto info = co_await r.provider->node_file_info(full);
  if (!info) co_return std::unexpected(std::move(info.error()));

  // 6. Deletion.
  if (info->kind == fs::FileKind::None) {
    base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Path not found, staging delete: {}/{}",
                       r.context->working_tree_folder().value_or(stdfs::path("<unset>")).string(), full.text());
    auto resolve_path_awaitable = state::resolve_path(r.state, r.context, r.root_node, path);
    auto resolved = co_await std::move(resolve_path_awaitable);
    // A failed resolve is handled like a missing node, so the outcome depends on force and on what
    // blocks the path, and the resolve error itself is not passed on.
    if (!resolved || resolved->node == node::NO_NODE) {
      base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Path {} does not exist in repository", full.text());
      if (force) {
        base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Non-existing path ignored by force flag");
        co_return zero_node_ref();
      }
      // A path below a file names nothing the tree can hold: the caller's
      // path is wrong, and the answer says which file is in the way.
      auto blocking = co_await file_above(r.provider, full);
      if (blocking) {
        base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Refusing the path {}: {} is a file", full.text(),
                           *blocking);
        co_return std::unexpected(LibraryErrorKind::make(
            error_set::InvalidPath{fmt::format("{} (below {}, which is a file)", full.text(), *blocking)}));
      }
      // Nothing on disk and nothing in the revision: the caller named
      // nothing there is to stage.
      co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{
          fmt::format("{} (neither in the working tree nor in the revision)", full.text())}));
    }
    // A node index has meaning in its own state alone. When the node was found in another
    // repository, its index must not be applied to `r.state`, so the links are crossed first.
    if (resolved->repository != r.context->id()) {
      auto deleting = detail::stage_linked_deletion(r, full, path);
      co_return co_await std::move(deleting);
    }
    base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Path {} exist in repository, stage deletion", full.text());
    auto mark_node_deleted_awaitable = mark_node_deleted(r.context, r.state, full, resolved->node, r.options.node_flags,
                                                         r.counters, r.changed);
    auto deleted = co_await std::move(mark_node_deleted_awaitable);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return zero_node_ref();
  }

  // 7. The walk.
  paths::RepoPathBuf parent_path = paths::path_to_buffers(r.prefix, 64);
  auto tree = r.context->working_tree_path();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  stdfs::path os_path = r.prefix.empty() ? *tree : paths::absolute_os_path(*tree, r.prefix);
  std::uint32_t node = r.root_node;
  // The walk below covers `path` alone, so the rules of the prefix have to be carried in here.
  // With force the walk starts from a default verdict.
  filter::FilterVerdict verdict = force ? filter::FilterVerdict{} : walk_path_rules(*r.context, r.prefix, 3).verdict;

  // 8. The components; a link node moves the walk into the linked repository.
  ContextHandle current_context = r.context;
  StateHandle current_state = r.state;
  paths::RepoPath cursor = path;
  bool last_is_directory = false;
  std::size_t staged_components = 0;
  while (!cursor.empty()) {
    const std::string component(cursor.next_component());
    if (component.empty() || component == ".") continue;
    const bool last = cursor.empty();
    // Something was found at the full path, so the components above it are taken as directories
    // without a look at the disk. The last one uses the information read in step 5.
    fs::FileInfo kind = last ? *info : fs::FileInfo{fs::FileKind::Directory, 2, 0, 0};
    last_is_directory = kind.kind == fs::FileKind::Directory;
    if (last_is_directory) {
      std::optional<std::uint32_t> child;
      // A failed look-up leaves `child` unset, which counts as new and so leads to the marker
      // check below.
      auto found = co_await state::find_child_by_hash(*current_state, node, fsutil::folded_name_hash(component));
      if (found && node::is_real_node(*found)) child = *found;
      auto resolve_child_node_awaitable = resolve_child_node(current_state, child);
      auto fresh = co_await std::move(resolve_child_node_awaitable);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      // A folder that is new to the state must not be a repository of its own: a `.kestrine`
      // directory inside it stops the stage. A folder whose node lacks DirtyAdd passes without
      // this check.
      if (*fresh) {
        auto symlink_metadata_awaitable = r.provider->calls().symlink_metadata(os_path / component / ".kestrine");
        auto marker = co_await std::move(symlink_metadata_awaitable);
        if (marker && marker->is_dir()) {
          co_return std::unexpected(internal(fmt::format("Failed to stage path {}, path is a nested repository",
                                                         (os_path / component).string())));
        }
      }
    }
    // Context and state are those of the current level, while `parent_path` keeps growing from the
    // top of the outer working tree, even after a link was crossed.
    StageEntryRequest request;
    request.name = component;
    request.hint = NodeHint::Unknown;
    request.parent_verdict = verdict;
    request.kind = kind;
    request.provider = r.provider;
    request.context = current_context;
    request.state = current_state;
    request.parent_path = paths::path_from_buffers(parent_path);
    request.parent_node = node;
    request.counters = r.counters;
    request.changed = r.changed;
    request.options = r.options;
    auto stage_entry_awaitable = stage_entry(std::move(request));
    auto staged = co_await std::move(stage_entry_awaitable);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    // Without a node there is nothing to descend into, so the remaining components and the
    // directory content are left out and the reference goes back as it is.
    if (staged->ref.node == 0 || staged->ref.node == node::NO_NODE) co_return staged->ref;
    ++staged_components;
    // The paths grow by the name stored in the node, not by the component asked for, so later
    // steps follow the spelling the state holds.
    auto name = co_await state::node_name_by_id(*current_state, staged->ref.node);
    if (!name) co_return context_of<NodeRef>(std::unexpected(std::move(name.error())), "Failed to resolve node name");
    os_path /= stdfs::path(*name);
    paths::push_path_component(parent_path, *name);
    verdict = staged->verdict;
    auto record = co_await state::get_node(*current_state, staged->ref.node);
    if (!record) {
      co_return context_of<NodeRef>(std::unexpected(std::move(record.error())),
                                    "Node not found in child node list, inconsistent repository state");
    }
    node = staged->ref.node;
    // The link's record belongs to the state being left, so it is read before the switch.
    // Afterwards `node` must be the record's child, the index in the linked state; keeping the
    // link's own index would address an unrelated node there.
    if ((record->flags & node::flags::Link) != 0) {
      auto entering = detail::enter_link(r.changed, current_context, *record, node);
      auto entered = co_await std::move(entering);
      if (!entered) co_return std::unexpected(std::move(entered.error()));
      current_context = std::move(entered->context);
      current_state = std::move(entered->state);
      node = record->child;
    }
  }

  // 9. The directory's content.
  if (!r.options.no_children && (staged_components == 0 || last_is_directory)) {
    StageDirectoryRequest directory;
    directory.path = paths::path_from_buffers(parent_path);
    directory.verdict = verdict;
    directory.provider = r.provider;
    directory.context = current_context;
    directory.state = current_state;
    directory.os_path = os_path;
    directory.counters = r.counters;
    directory.depth = 1;
    directory.changed = r.changed;
    directory.skip_paths = r.skip_paths;
    directory.nested = r.nested;
    directory.options = r.options;
    directory.node = node;
    auto stage_directory_awaitable = stage_directory(std::move(directory));
    auto staged = co_await std::move(stage_directory_awaitable);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
  }
  // Built after the content is staged and from the innermost level: for a path that ends at a
  // link, it names the linked repository and the node the link leads to, not the link node.
  co_return NodeRef{node, current_context->id(), current_state->state_address()};
}

}  // namespace kestrine::revision::stage
