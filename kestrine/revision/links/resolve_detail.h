// What the link sources share: the log target, a traced internal error, the
// context of a linked repository derived from its holder, and the path of a
// node built with every name checked. Internal to the links component.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "kestrine/revision/links/resolve.h"

namespace kestrine::revision::links::detail {

inline constexpr std::string_view LOG_TARGET = "kestrine_revision::link";

LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current());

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
