#include "kestrine/revision/merge/case_spelling.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"

namespace kestrine::revision::merge::detail {
namespace {

using base::LogLevel;
using stream::NodeChange;
using stream::NodeChangeAction;

bool has_node(std::uint32_t id) { return id != 0 && id != node::NO_NODE; }

bool is_folder(const stream::NodeChangeState& side) {
  return has_node(side.mapping.node) && (side.flags & (node::flags::File | node::flags::Link)) == 0;
}

std::vector<std::string> components_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view component : paths::split_path_components(text)) out.emplace_back(component);
  return out;
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& component : components) {
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

// The lower-cased form of each leading part of a path, shortest first.
std::vector<std::string> folded_prefixes(const std::vector<std::string>& components) {
  std::vector<std::string> out;
  std::string folded;
  for (const std::string& component : components) {
    if (!folded.empty()) folded += '/';
    paths::lowercase_push(folded, component);
    out.push_back(folded);
  }
  return out;
}

// The names a state stores along a path, as far as it holds the path (links
// are not entered).
boost::asio::awaitable<MergeResult<std::vector<std::string>>> stored_names(state::RevisionState& st,
                                                                           const std::vector<std::string>& components) {
  std::vector<std::string> out;
  std::uint32_t at = 0;
  for (const std::string& component : components) {
    auto child = co_await state::find_child_by_hash(st, at, fsutil::folded_name_hash(component));
    if (!child) {
      if (child.error().holds<error_set::NodeNotFound>()) break;
      co_return error_set::with_context<LibraryErrorKind>(MergeResult<std::vector<std::string>>(std::unexpected(std::move(child.error()))),
                                                          "reading the names of the merge");
    }
    auto record = co_await state::get_node(st, *child);
    if (!record) {
      co_return error_set::with_context<LibraryErrorKind>(
          MergeResult<std::vector<std::string>>(std::unexpected(std::move(record.error()))), "reading the names of the merge");
    }
    if ((record->flags & node::flags::Discarded) != 0) break;
    auto name = co_await state::node_name_by_id(st, *child);
    if (!name) {
      co_return error_set::with_context<LibraryErrorKind>(
          MergeResult<std::vector<std::string>>(std::unexpected(std::move(name.error()))), "reading the names of the merge");
    }
    out.push_back(std::move(*name));
    if ((record->flags & (node::flags::File | node::flags::Link)) != 0) break;
    at = *child;
  }
  co_return out;
}

// An incoming change's to path, each name spelled as the working copy spells
// it unless the incoming side changed its case: `base` and `local` are the
// names the common and the current revision store along it. A file (or
// link) both sides named under different spellings keeps the incoming one
// and is a clash; a folder keeps this side's.
std::string spelled_to(const std::vector<std::string>& incoming, const std::vector<std::string>& base,
                       const std::vector<std::string>& local, bool leaf_is_folder, bool& clash) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const std::string& n = incoming[i];
    if (i >= local.size()) {
      out.push_back(n);
      continue;
    }
    const std::string& l = local[i];
    const bool in_base = i < base.size();
    if (n == l || (in_base && n == base[i])) {
      out.push_back(l);
    } else if (in_base && l == base[i]) {
      out.push_back(n);  // re-cased by the incoming side only
    } else if (i + 1 < incoming.size() || leaf_is_folder) {
      out.push_back(l);  // a folder both sides spell otherwise: this side's
    } else {
      out.push_back(n);
      clash = true;
    }
  }
  return joined(out);
}

// A from path: where the working copy holds the names, as it spells them.
std::string spelled_from(const std::vector<std::string>& components, const std::vector<std::string>& local) {
  std::vector<std::string> out = components;
  for (std::size_t i = 0; i < out.size() && i < local.size(); ++i) out[i] = local[i];
  return joined(out);
}

// Whether the incoming change met at another spelling stays a change of
// its own (true) or meets this side's change as a conflict.
// `local_kind_changed`: this side made the name another kind (a deletion
// and an addition there), which no re-casing of the other side follows.
bool follows_without_conflict(const NodeChange& incoming, const NodeChange& local, bool clash, bool local_kind_changed) {
  if (clash) return false;
  if (is_folder(incoming.to) && is_folder(local.to) && !local_kind_changed) return true;
  if (is_case_only_rename(local) && incoming.action != NodeChangeAction::Delete) return true;
  if (is_case_only_rename(incoming) && local.action != NodeChangeAction::Delete && !is_case_only_rename(local) &&
      !local_kind_changed && is_folder(incoming.to) == is_folder(local.to)) {
    return true;
  }
  return false;
}

}  // namespace

bool is_case_only_rename(const NodeChange& change) {
  if (change.action != NodeChangeAction::Move || change.from.mapping.path.empty()) return false;
  const std::string_view from = change.from.mapping.path.text();
  const std::string_view to = change.to.mapping.path.text();
  return from != to && paths::lowercase(from) == paths::lowercase(to) &&
         change.from.address.hash == change.to.address.hash && ((change.from.mode ^ change.to.mode) & 1) == 0;
}

boost::asio::awaitable<MergeResult<void>> follow_local_spelling(state::RevisionState& base,
                                                                state::RevisionState& target,
                                                                const std::vector<NodeChange>& locals,
                                                                std::vector<NodeChange>& changes,
                                                                std::vector<ConflictPair>& conflicts) {
  // The local side's paths by their lower-cased form: a leading part of an
  // incoming path found here under another spelling needs spelling anew.
  std::unordered_map<std::string, std::vector<std::string>> local_texts;
  std::unordered_map<std::string, std::vector<std::size_t>> local_positions;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const NodeChange& local = locals[i];
    const std::string_view at = position_path(local).text();
    local_texts[paths::lowercase(at)].emplace_back(at);
    local_positions[paths::lowercase(at)].push_back(i);
    if (local.action == NodeChangeAction::Move && !local.from.mapping.path.empty()) {
      const std::string_view from = local.from.mapping.path.text();
      local_texts[paths::lowercase(from)].emplace_back(from);
    }
  }
  if (local_texts.empty()) co_return MergeResult<void>{};
  auto spelled_otherwise = [&](const std::vector<std::string>& components) {
    const std::vector<std::string> folded = folded_prefixes(components);
    std::string prefix;
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (!prefix.empty()) prefix += '/';
      prefix += components[i];
      auto found = local_texts.find(folded[i]);
      if (found == local_texts.end()) continue;
      for (const std::string& text : found->second) {
        if (text != prefix) return true;
      }
    }
    return false;
  };

  std::vector<bool> local_met(locals.size(), false);
  std::vector<NodeChange> kept;
  kept.reserve(changes.size());
  for (NodeChange& change : changes) {
    if (change.action == NodeChangeAction::Graft) {
      kept.push_back(std::move(change));
      continue;
    }
    const std::string position_before(position_path(change).text());
    const std::vector<std::string> to_components = components_of(change.to.mapping.path.text());
    const std::vector<std::string> from_components = components_of(change.from.mapping.path.text());
    bool clash = false;
    if (spelled_otherwise(to_components) || spelled_otherwise(from_components)) {
      if (!to_components.empty()) {
        auto in_base = co_await stored_names(base, to_components);
        if (!in_base) co_return std::unexpected(std::move(in_base.error()));
        auto in_target = co_await stored_names(target, to_components);
        if (!in_target) co_return std::unexpected(std::move(in_target.error()));
        const bool leaf_is_folder = is_folder(change.to) || (!has_node(change.to.mapping.node) && is_folder(change.from));
        const std::string to = spelled_to(to_components, *in_base, *in_target, leaf_is_folder, clash);
        if (to != change.to.mapping.path.text()) change.to.mapping.path = paths::path_from_str(to);
      }
      if (!from_components.empty()) {
        auto in_target = co_await stored_names(target, from_components);
        if (!in_target) co_return std::unexpected(std::move(in_target.error()));
        const std::string from = spelled_from(from_components, *in_target);
        if (from != change.from.mapping.path.text()) change.from.mapping.path = paths::path_from_str(from);
      }
      if (position_path(change).text() != position_before) {
        base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Change of {} follows this side's spelling {}",
                           position_before, position_path(change).text());
      }
    }
    // A change of this side at the same name under another spelling: the
    // three-way diff, which pairs equal spellings, did not meet them.
    std::optional<std::size_t> met;
    bool local_kind_changed = false;
    auto positions = local_positions.find(paths::lowercase(position_before));
    if (positions != local_positions.end()) {
      local_kind_changed = positions->second.size() > 1;
      for (std::size_t index : positions->second) {
        if (!local_met[index] && position_path(locals[index]).text() != position_before) met = index;
      }
    }
    if (met && !follows_without_conflict(change, locals[*met], clash, local_kind_changed)) {
      local_met[*met] = true;
      base::kestrine_log(LogLevel::Info, MERGE_LOG_TARGET, "Merge conflict of {} and {}, one name in two spellings",
                         position_path(change).text(), position_path(locals[*met]).text());
      conflicts.push_back(ConflictPair{std::move(change), locals[*met]});
      continue;
    }
    kept.push_back(std::move(change));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const NodeChange& a, const NodeChange& b) { return position_path(a).text() < position_path(b).text(); });
  changes = std::move(kept);
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const ConflictPair& a, const ConflictPair& b) {
    return position_path(a.local).text() < position_path(b.local).text();
  });
  co_return MergeResult<void>{};
}

}  // namespace kestrine::revision::merge::detail
