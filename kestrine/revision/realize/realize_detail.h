// Pieces shared by the realize sources; not part of the component's interface.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kestrine/revision/realize/realize.h"

namespace kestrine::revision::realize::detail {

// The result with `message` added to its error's context.
template <class T>
RealizeResult<T> context_of(RealizeResult<T> result, std::string_view message,
                            std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

// An internal error carrying `message` and where it arose.
inline LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

// The event code of a change's action: 1 to 4, else 0.
std::uint32_t action_code(stream::NodeChangeAction action);
// One revisionSyncFile event on the running call's relay (none outside a call).
void emit_sync_file(std::string_view path, std::uint64_t size, stream::NodeChangeAction action, bool file);
// The node a change side names, read from the state that holds it.
boost::asio::awaitable<RealizeResult<node::Node>> read_side_node(const stream::NodeChangeState& side);

// Whether the repository's rules ignore `path` (its ignore list alone): what
// of the user's stands there is named as ignored rather than untracked.
bool ignored_by_rules(repository::RepositoryContext& context, const paths::RepoPath& path, bool is_dir);

// InvalidPath for a change list that names the repository's own folder on
// either side, whatever its letter case; checked before anything on disk is
// read or changed.
RealizeResult<void> refuse_own_folder_paths(const ChangeList& changes);

}  // namespace kestrine::revision::realize::detail
