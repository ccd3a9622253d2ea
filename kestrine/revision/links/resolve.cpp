/*
 * Resolves paths that run through links into other repositories, and moves the pins of those
 * links. A link is recorded twice in the state that holds it, as a node flagged Link and as a
 * registry entry; checked_entry accepts it when both name the same identifier, and set_link_pin
 * updates both. check_link_nesting follows a path hop by hop, while the find functions look up a
 * single link. update_staged_links runs once nested states have changed: it serializes them from
 * the deepest outwards and writes each new hash into the state that holds the link.
 */
#include "kestrine/revision/links/resolve.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <source_location>

#include <fmt/format.h>

#include "common/safe_path/safe_path.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/links/resolve_detail.h"

namespace kestrine::revision::links {

namespace detail {

// Control bytes and 0x7F become visible escapes, so a newline turns into the four characters \x0a
// and cannot break up an error message. Bytes from 0x80 upwards pass unchanged, which leaves UTF-8
// text readable.
std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

LibraryErrorKind internal(std::string message, std::source_location site) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

boost::asio::awaitable<LinkResult<ContextHandle>> open_linked_context(const ContextHandle& holding,
                                                                      base::AddressContext id) {
  auto repository = holding->repository();
  // Contexts are opened through the repository of the holding context, so a holder without one
  // ends in an internal error before any lookup.
  if (!repository) co_return std::unexpected(internal("repository context has no repository"));
  auto opened = co_await repository->context(id);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::move(*opened);
}

// Climbs the parent links from the node to node 0, collecting ids leaf first, then walks them
// backwards to build the path from the top down. Node 0 itself has no component, so asking for it
// gives an empty path.
boost::asio::awaitable<LinkResult<paths::RepoPath>> safe_node_path(state::RevisionState& state,
                                                                   std::uint32_t node_id) {
  // No path is longer than the state has slots; a longer walk is a cycle.
  auto slots = co_await state.node_slot_limit();
  if (!slots) co_return std::unexpected(std::move(slots.error()));
  const std::uint64_t limit = *slots;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = node_id; id != 0;) {
    // NO_NODE in the parent chain is a broken hierarchy, unlike 0, which ends the climb normally.
    // The error carries both the node asked for and the id at which the climb stopped.
    if (id == node::NO_NODE || ids.size() >= limit) {
      co_return std::unexpected(
          LibraryErrorKind::make(error_set::InvalidNodeHierarchy{node_id, 0, id}));
    }
    ids.push_back(id);
    auto record = co_await state::get_node(state, id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    id = record->parent;
  }
  paths::RepoPathBuf buffers = paths::new_path_buffers(256);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto name = co_await state::node_name_by_id(state, *it);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // Names come from stored state, so each is checked before it becomes a path component. A
    // rejected name is reported through printable_name, since it may hold control bytes.
    if (!vellumo::common::safe_path::is_safe_name(*name)) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{printable_name(*name)}));
    }
    paths::push_path_component(buffers, *name);
  }
  co_return paths::path_from_buffers(std::move(buffers));
}

}  // namespace detail

namespace {

using detail::internal;
using detail::failure;
using detail::LOG_TARGET;

LibraryErrorKind link_not_found() { return LibraryErrorKind::make(error_set::LinkNotFound{}); }

// An empty side adds no slash: "" and "src" give "src", while "lib" and "src" give "lib/src". The
// path walk relies on this when its outer or inner part is still empty.
std::string join_texts(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string joined(first);
  joined += '/';
  joined += second;
  return joined;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required, because std::tolower is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_zero(const base::AddressContext& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The registry entry of (link, node) in `state`, checked against the node: an
// entry whose node is no link node of its identifier counts as no entry.
boost::asio::awaitable<LinkResult<state::LinkEntry>> checked_entry(state::RevisionState& state,
                                                                  base::AddressContext link, std::uint32_t node) {
  auto found = co_await state::find_link_entry(state, link, node);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(link_not_found());
  auto record = co_await state::get_node(state, node);
  // A node that cannot be read is reported as LinkNotFound as well, so the caller does not see the
  // read error here, unlike a failure of the entry lookup above.
  if (!record || (record->flags & node::flags::Link) == 0 || record->address.context != link) {
    co_return std::unexpected(link_not_found());
  }
  co_return **found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry payloads.

std::vector<state::LinkEntry> decode_link_registry(std::span<const std::uint8_t> bytes) {
  // The division rounds down, so bytes after the last whole entry are left out. Copying into a
  // vector of entries means the input span needs no particular alignment, and the empty case skips
  // memcpy because the pointers may then be null.
  std::vector<state::LinkEntry> entries(bytes.size() / sizeof(state::LinkEntry));
  if (!entries.empty()) std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(state::LinkEntry));
  return entries;
}

// Entries that share an id must share a signature. With id A, signature S at node 5 present, A/S
// at node 9 is appended, A/S at node 5 changes nothing, and A with another signature fails with
// "Link divergence" before the registry is touched.
LinkResult<void> add_registry_entry(std::vector<state::LinkEntry>& registry, state::LinkEntry entry) {
  entry.reserved = 0;
  for (state::LinkEntry& present : registry) {
    if (present.id != entry.id) continue;
    if (present.signature != entry.signature) return std::unexpected(internal("Link divergence"));
    if (present.local_node == entry.local_node) {
      present.signature = entry.signature;
      return {};
    }
  }
  registry.push_back(entry);
  return {};
}

// ---------------------------------------------------------------------------
// The path walk.

boost::asio::awaitable<LinkResult<LinkWalk>> check_link_nesting(ContextHandle root, state::RevisionStateHandle walk_state,
                                                                state::RevisionStateHandle compare_state,
                                                                std::uint32_t start_node, std::string start_path,
                                                                paths::RepoPath path,
                                                                base::AddressContext default_branch) {
  // The root counts as visited from the start, so a link leading back to it is caught as a cycle
  // just like a repeated link.
  std::vector<base::AddressContext> visited{root->id()};
  LinkWalk walk;
  ContextHandle repository = root;
  state::RevisionStateHandle walked = std::move(walk_state);
  // Two states are carried side by side: walked decides which nodes the path meets, compared
  // supplies the signatures recorded in the hops. Without a compare state, both start out as the
  // same state.
  state::RevisionStateHandle compared = compare_state ? std::move(compare_state) : walked;
  base::AddressContext branch = default_branch;
  std::uint32_t current = start_node;
  std::uint32_t walk_start = start_node;
  std::string outer = std::move(start_path);
  std::string inner;

  paths::RepoPath rest = std::move(path);
  while (!rest.empty()) {
    const std::string component(rest.next_component());
    // inner is the path within the current repository and outer is everything up to the last link
    // crossed. For "a/lib/src/x" with a link at "a/lib" and an empty start path, the walk ends
    // with outer "a/lib" and inner "src/x".
    inner = join_texts(inner, component);
    auto child = co_await state::find_child_by_hash(*walked, current, fsutil::folded_name_hash(component));
    if (!child) {
      // A missing child is a normal end of the walk, so a path that does not exist yet can still
      // be split at its links. The rest of the path is appended to inner unresolved; other errors
      // are returned.
      if (!child.error().holds<error_set::NodeNotFound>()) co_return failure(std::move(child), "Invalid path");
      inner = join_texts(inner, rest.text());
      break;
    }
    current = *child;
    // A path that names the link itself therefore stays in the holding repository: "a/lib" alone
    // produces no hop and leaves inner as "a/lib".
    if (rest.empty()) break;  // the last component is never entered
    auto record = co_await state::get_node(*walked, current);
    if (!record) co_return failure(std::move(record), "Invalid path");
    if ((record->flags & node::flags::Link) == 0) continue;

    const base::AddressContext link = record->address.context;
    // Checked before the new hop is added, so a walk holds at most MAX_LINK_HOPS hops.
    if (walk.hops.size() >= MAX_LINK_HOPS) co_return std::unexpected(internal("Maximum link nesting depth exceeded"));
    if (std::find(visited.begin(), visited.end(), link) != visited.end()) {
      co_return std::unexpected(internal("Cyclic link nesting detected"));
    }
    visited.push_back(link);

    auto entry = co_await checked_entry(*walked, link, current);
    if (!entry) co_return failure(std::move(entry), "Failed to find link");
    LinkHop hop;
    hop.repository = repository;
    hop.state = walked;
    hop.link = link;
    // An entry with an all-zero branch takes the branch of the level around it, which is the
    // default branch at the root or the branch of the previous hop.
    hop.branch = is_zero(entry->branch) ? branch : entry->branch;
    hop.signature = entry->signature;
    hop.node = current;
    auto compared_entry = co_await state::find_link_entry(*compared, link, current);
    // The compare state's signature replaces the walked one when it lists the same link at the
    // same node. If the lookup fails or finds nothing, the walked entry's signature stays.
    if (compared_entry && *compared_entry) hop.signature = (*compared_entry)->signature;

    auto linked = co_await detail::open_linked_context(repository, link);
    if (!linked) co_return failure(std::move(linked), "Failed deserializing state");
    // The hash in the link node gives the next walked state and the hop's signature gives the next
    // compared state. The two may differ, so both are read from the linked repository.
    auto pointed = co_await state::read_state_data(**linked, record->address.hash);
    if (!pointed) co_return failure(std::move(pointed), "Failed deserializing state");
    auto pinned = co_await state::read_state_data(**linked, hop.signature);
    if (!pinned) co_return failure(std::move(pinned), "Failed deserializing state");

    // The branch must be taken out before the hop is moved into the list, since the next level may
    // inherit it.
    branch = hop.branch;
    walk.hops.push_back(std::move(hop));
    repository = std::move(*linked);
    walked = std::move(*pointed);
    compared = std::move(*pinned);
    // The walk goes on at the node the link points to inside the linked repository, which need not
    // be its root. start_node keeps that id so that inner_path can be read relative to it.
    current = walk_start = record->child;
    outer = join_texts(outer, inner);
    inner.clear();
  }
  walk.repository = std::move(repository);
  walk.walked_state = std::move(walked);
  walk.pinned_state = std::move(compared);
  walk.outer_path = std::move(outer);
  walk.inner_path = std::move(inner);
  walk.start_node = walk_start;
  co_return walk;
}

// ---------------------------------------------------------------------------
// Finding links.

boost::asio::awaitable<LinkResult<LinkAtPath>> find_link_at_path(ContextHandle context, state::RevisionStateHandle state,
                                                                 paths::RepoPath path) {
  auto resolving = state::resolve_path(state, context, 0, path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    if (resolved.error().holds<error_set::NodeNotFound>()) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{std::string(path.text())}));
    }
    co_return failure(std::move(resolved), "Invalid path");
  }
  // A path that resolves without reaching a real node gets the same InvalidPath as one that was
  // not found.
  if (!node::is_real_node(resolved->node)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{std::string(path.text())}));
  }
  LinkAtPath found;
  found.holding = context;
  found.holding_state = state;
  // Resolution may have crossed links, and node ids mean something only within their own state.
  // The repository and state where the path ended are therefore opened before the record is read;
  // otherwise the id would be looked up in the wrong state.
  if (resolved->repository != context->id()) {
    auto holding = co_await detail::open_linked_context(context, resolved->repository);
    if (!holding) co_return failure(std::move(holding), "Failed deserializing state");
    auto holding_state = co_await state::read_state_data(**holding, resolved->state);
    if (!holding_state) co_return failure(std::move(holding_state), "Failed deserializing state");
    found.holding = std::move(*holding);
    found.holding_state = std::move(*holding_state);
  }
  auto record = co_await state::get_node(*found.holding_state, resolved->node);
  if (!record) co_return failure(std::move(record), "Failed deserializing state");
  if ((record->flags & node::flags::Link) == 0) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::NotALink{std::string(path.text())}));
  }
  auto linked = co_await detail::open_linked_context(found.holding, record->address.context);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  auto entry = co_await checked_entry(*found.holding_state, record->address.context, resolved->node);
  if (!entry) co_return failure(std::move(entry), "Failed to find link");
  found.node = resolved->node;
  found.record = *record;
  found.entry = *entry;
  found.linked = std::move(*linked);
  co_return found;
}

// Unlike find_link_at_path, this stays within the given context and treats absence as an ordinary
// answer. A missing path, a node that belongs to another repository and a node that is no link all
// give an empty optional, while other failures are still errors.
boost::asio::awaitable<LinkResult<std::optional<LinkNodeAt>>> find_link_node_at_path(ContextHandle context,
                                                                                     state::RevisionStateHandle state,
                                                                                     paths::RepoPath path) {
  auto resolving = state::resolve_path(state, context, 0, path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    if (resolved.error().holds<error_set::NodeNotFound>()) co_return std::optional<LinkNodeAt>{};
    co_return failure(std::move(resolved), "Failed resolving link path");
  }
  if (!node::is_real_node(resolved->node) || resolved->repository != context->id()) {
    co_return std::optional<LinkNodeAt>{};
  }
  auto record = co_await state::get_node(*state, resolved->node);
  if (!record) co_return failure(std::move(record), "Failed deserializing state");
  if ((record->flags & node::flags::Link) == 0) co_return std::optional<LinkNodeAt>{};
  co_return std::optional<LinkNodeAt>(LinkNodeAt{resolved->node, *record});
}

boost::asio::awaitable<LinkResult<paths::RepoPath>> link_node_source_path(state::RevisionState& state,
                                                                          std::uint32_t node) {
  auto path = co_await detail::safe_node_path(state, node);
  if (!path) co_return failure(std::move(path), "Failed resolving link node");
  co_return std::move(*path);
}

// The link node's hash selects the state in the linked repository, and its child id is the mounted
// node there. A child of 0 gives an empty path, meaning the link mounts from the top.
boost::asio::awaitable<LinkResult<paths::RepoPath>> resolve_link_source_path(ContextHandle linked,
                                                                            node::Node link_node) {
  auto pinned = co_await state::read_state_data(*linked, link_node.address.hash);
  if (!pinned) co_return failure(std::move(pinned), "Failed deserializing state");
  co_return co_await link_node_source_path(**pinned, link_node.child);
}

bool source_paths_overlap(std::string_view a, std::string_view b) {
  const std::string la = lower(a);
  const std::string lb = lower(b);
  // Equal paths do not count as overlapping, so the same source may be mounted more than once.
  // This test must come before the empty check, or two empty paths would be reported as a clash.
  if (la == lb) return false;
  if (la.empty() || lb.empty()) return true;
  const std::string& shorter = la.size() < lb.size() ? la : lb;
  const std::string& longer = la.size() < lb.size() ? lb : la;
  // A shared prefix is enough only at a component boundary: "Src" overlaps "src/lib", but "src"
  // and "srcs" do not. The index is in range because the paths differ, so a matching prefix means
  // that longer really is longer.
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}

// Compares the candidate with the other mounts of the same linked repository in the holding state.
// The entry at node is skipped, so a link being changed does not clash with itself.
boost::asio::awaitable<LinkResult<void>> check_source_path_overlap(state::RevisionStateHandle holding,
                                                                   ContextHandle linked, paths::RepoPath candidate,
                                                                   std::uint32_t node) {
  auto list = co_await holding->link_list(false);
  if (!list) co_return failure(std::move(list), "Failed to list links");
  for (const state::LinkEntry& entry : *list) {
    if (entry.id != linked->id() || entry.local_node == node) continue;
    auto record = co_await state::get_node(*holding, entry.local_node);
    if (!record) {
      base::kestrine_log(base::LogLevel::Debug, LOG_TARGET, " Skipping unresolvable link node {}", entry.local_node);
      continue;
    }
    // An unreadable node is passed over above, but a readable one that does not match its registry
    // entry stops the check with LinkNotFound.
    if ((record->flags & node::flags::Link) == 0 || record->address.context != entry.id) {
      co_return failure(LinkResult<void>(std::unexpected(link_not_found())), "Failed to find link");
    }
    auto resolving = resolve_link_source_path(linked, *record);
    auto source = co_await std::move(resolving);
    if (!source) co_return std::unexpected(std::move(source.error()));
    if (!source_paths_overlap(candidate.text(), source->text())) continue;
    auto mounted = co_await detail::safe_node_path(*holding, entry.local_node);
    if (!mounted) co_return failure(std::move(mounted), "Failed resolving link node");
    auto shown = [](std::string_view text) { return text.empty() ? std::string("/") : std::string(text); };
    co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidArguments{
        fmt::format("source path {} overlaps the link already mounted at {} from source path {}",
                    shown(candidate.text()), shown(mounted->text()), shown(source->text()))}));
  }
  co_return LinkResult<void>{};
}

// ---------------------------------------------------------------------------
// Pins.

boost::asio::awaitable<LinkResult<void>> set_link_pin(state::RevisionState& state, std::uint32_t node,
                                                      base::AddressContext link, base::Hash hash,
                                                      base::AddressContext branch) {
  // The entry first: a pin written to the node alone would leave node and
  // registry disagreeing.
  auto entry = co_await checked_entry(state, link, node);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto record = co_await state::get_node(state, node);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Starting from the stored address keeps its context, which checked_entry compares with the link
  // identifier; only the hash changes.
  base::Address address = record->address;
  address.hash = hash;
  auto written = co_await state::update_node_content(state, node, record->size, address);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto updated = co_await state::update_link_entry(state, link, node, hash, branch);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return LinkResult<void>{};
}

namespace {

// The link identifier alone is not enough, since one repository can be linked from several holders
// or at several nodes of one holder.
bool same_item(const StagedLinkItem& a, const StagedLinkItem& b) {
  return a.link == b.link && a.holding == b.holding && a.node == b.node;
}

// The number of steps from an item to the root through the crossed items;
// a chain longer than a walk can cross, or one that never reaches the root,
// is a cycle.
LinkResult<std::size_t> item_depth(const base::AddressContext& root, const std::vector<StagedLinkItem>& items,
                                   const StagedLinkItem& item) {
  // With A held by the root and B held by A, A has depth 0 and B has depth 1. A holder that is not
  // itself a listed link leaves no way to the root, so it is an error rather than an early stop.
  std::size_t steps = 0;
  base::AddressContext holding = item.holding;
  while (holding != root) {
    if (steps >= MAX_LINK_HOPS) return std::unexpected(internal("Cyclic link nesting detected"));
    auto parent = std::find_if(items.begin(), items.end(), [&](const StagedLinkItem& i) { return i.link == holding; });
    if (parent == items.end()) return std::unexpected(internal("Cyclic link nesting detected"));
    holding = parent->holding;
    ++steps;
  }
  return steps;
}

}  // namespace

boost::asio::awaitable<LinkResult<void>> update_staged_links(ContextHandle root, state::RevisionStateHandle staged,
                                                             state::RevisionStateHandle current,
                                                             std::vector<StagedLinkItem> items) {
  const base::AddressContext root_id = root->id();
  std::vector<StagedLinkItem> list;
  for (const StagedLinkItem& item : items) {
    // Unchanged items are left out here but stay in items, where the steps below look up holders.
    // If nothing changed, no state is written.
    if (item.changed) list.push_back(item);
  }
  if (list.empty()) co_return LinkResult<void>{};
  // Close upwards: every holder of a listed item is listed. Only items of
  // the run are added, each once, so the list stays bounded.
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The loop goes by index because list grows while it runs, so holders added at the end are
    // visited in turn. If only B changed and A holds B, A is appended after B.
    if (list[i].holding == root_id) continue;
    const base::AddressContext holding = list[i].holding;
    auto parent = std::find_if(items.begin(), items.end(), [&](const StagedLinkItem& c) { return c.link == holding; });
    if (parent == items.end()) continue;
    const bool present = std::any_of(list.begin(), list.end(), [&](const StagedLinkItem& l) { return same_item(l, *parent); });
    if (!present) list.push_back(*parent);
  }
  std::vector<std::pair<std::size_t, StagedLinkItem>> ordered;
  for (StagedLinkItem& item : list) {
    // Depths are counted through items, not list, because the entries of list are moved away one
    // by one in this loop.
    auto depth = item_depth(root_id, items, item);
    if (!depth) co_return std::unexpected(std::move(depth.error()));
    ordered.emplace_back(*depth, std::move(item));
  }
  // Serializing a nested state yields the hash its holder must record, so inner states have to be
  // finished first. If A holds B, B is written and pinned in A's state before A is serialized and
  // pinned in staged.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  for (auto& [depth, item] : ordered) {
    state::RevisionStateHandle holding_state = staged;
    if (item.holding != root_id) {
      const base::AddressContext holding = item.holding;
      auto parent = std::find_if(items.begin(), items.end(), [&](const StagedLinkItem& c) { return c.link == holding; });
      // The lookup cannot fail here, because item_depth has already found each holder on the way
      // to the root in this same list.
      holding_state = parent->state;
    }
    auto entry = co_await state::find_link_entry(*holding_state, item.link, item.node);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (!*entry) co_return std::unexpected(link_not_found());
    base::Hash parent_signature = (*entry)->signature;
    // For links held by the root, the signature in current takes precedence when it is listed
    // there, so the parent is what current pins even if staged already carries another pin. Nested
    // links use the entry of their holder's state.
    if (item.holding == root_id && current) {
      auto in_current = co_await state::find_link_entry(*current, item.link, item.node);
      if (in_current && *in_current) parent_signature = (*in_current)->signature;
    }
    base::kestrine_log(base::LogLevel::Debug, LOG_TARGET, "Setting link parent to {}", base::fmt_hash(parent_signature));
    // Parent and revision number are set before serializing, so that the state is written with
    // them and the returned hash matches.
    item.state->set_parent(parent_signature, 0);
    item.state->set_revision_number(0);
    auto serializing = state::serialize_state(item.state);
    auto written = co_await std::move(serializing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The hash goes into the holder's state while the entry's branch is kept. The root's own state
    // is changed here but not serialized.
    auto pinned = co_await set_link_pin(*holding_state, item.node, item.link, *written, (*entry)->branch);
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
    // A link whose pin moved is a staged change of its holder: commit walks
    // to it (and into the linked repository) only through staged marks. A
    // link staged already (an added one) keeps its marks.
    if (*written != (*entry)->signature) {
      auto record = co_await state::get_node(*holding_state, item.node);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if ((record->flags & node::flags::Staged) == 0) {
        auto marking = state::update_node_flags(*holding_state, item.node, node::flags::StagedModify, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return std::unexpected(std::move(marked.error()));
      }
    }
    base::kestrine_log(base::LogLevel::Debug, LOG_TARGET, "Updating link node hash: node={}, old_hash={}, new_hash={}",
                       item.node, base::fmt_hash((*entry)->signature), base::fmt_hash(*written));
  }
  co_return LinkResult<void>{};
}

void emit_path_ignored(std::string_view path) {
  api::KestrinePathIgnoreEventData data{};
  data.path = base::KestrineString::make(path);
  // The event is sent when there is a current call with a relay. Otherwise it is built and handed
  // straight to release_event, so it does not outlive the function.
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    api::KestrineEvent event = api::make_event(data);
    api::release_event(event);
  }
}

// The reused flag travels in the event next to the branch, so a receiver can tell an existing
// branch from a new one. Delivery follows the same two routes as in emit_path_ignored.
void emit_link_branch_create(std::string_view text, base::AddressContext link_repository, base::AddressContext branch,
                             base::Hash revision, bool reused) {
  api::KestrineLinkBranchCreateEventData data{};
  data.linkPath = base::KestrineString::make(text);
  data.linkRepository = link_repository;
  data.branch = branch;
  data.revision = revision;
  data.reused = reused;
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    api::KestrineEvent event = api::make_event(data);
    api::release_event(event);
  }
}

}  // namespace kestrine::revision::links
