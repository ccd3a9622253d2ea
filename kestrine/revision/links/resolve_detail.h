// What the link sources share: the log target, a traced internal error, the
// context of a linked repository derived from its holder, and the path of a
// node built with every name checked. Internal to the links component.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/links/resolve.h"

namespace kestrine::revision::links::detail {

inline constexpr std::string_view LOG_TARGET = "kestrine_revision::link";

LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current());

// The error of `result` as the library's, with `message` as its context at the caller's site.
template <class T, class S>
std::unexpected<LibraryErrorKind> failure(std::expected<T, S>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

// A name with its control bytes written as "\xNN", for messages.
std::string printable_name(std::string_view name);

// The linked repository's context, through `Repository::context` of the holder.
boost::asio::awaitable<LinkResult<ContextHandle>> open_linked_context(const ContextHandle& holding,
                                                                      base::AddressContext id);

// The path of `node` from the state's root: the walk up is bounded by the
// state's slot count (a parent cycle or a node not below the root is
// InvalidNodeHierarchy) and a name that is no safe path component ("", ".",
// "..", '/', '\', NUL or another control byte) is InvalidPath.
boost::asio::awaitable<LinkResult<paths::RepoPath>> safe_node_path(state::RevisionState& state, std::uint32_t node);

}  // namespace kestrine::revision::links::detail
