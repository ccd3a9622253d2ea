// The small pieces the file operations share: names, path groups, layer
// placement, the shared parent folders of stage targets, optional texts.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/text/utf8.h"
#include "kestrine/base/paths/mount_paths.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"

namespace kestrine::revision::file_ops {

// Turns the loose input of the file operations into forms they can rely on: path lists sorted and
// reduced, a path placed against the layers, request numbers and foreign strings made into C++
// values, and a resolved node matched to the repository and state that hold it. Apart from the
// last, which opens repositories and reads states, the pieces work on their arguments alone.
// Several depend on sorted input, so the comparison used in a sort has to fit the step that
// follows it.
std::string file_name_safe(std::string_view text) { return base::sanitize_file_name(text); }

std::optional<PathGroup> normalize_path_group(std::uint64_t group, std::vector<paths::RepoPath> list) {
  if (list.empty()) return std::nullopt;
  const bool has_root = std::any_of(list.begin(), list.end(), [](const paths::RepoPath& p) { return p.empty(); });
  // The root covers every other path, so the rest of the list is dropped.
  if (has_root) return PathGroup{group, {paths::empty_path()}};
  std::stable_sort(list.begin(), list.end(), [](const paths::RepoPath& a, const paths::RepoPath& b) {
    const int folded = paths::compare_path_texts(a.folded_text(), b.folded_text());
    if (folded != 0) return folded < 0;
    return paths::compare_path_texts(a.text(), b.text()) < 0;
  });
  // unique removes neighbours only, so it tests the same two texts the sort orders by. Paths that
  // differ just in letter case, such as "A/x" and "a/x", end up side by side and both stay.
  list.erase(std::unique(list.begin(), list.end(),
                         [](const paths::RepoPath& a, const paths::RepoPath& b) {
                           return a.folded_text() == b.folded_text() && a.text() == b.text();
                         }),
             list.end());
  return PathGroup{group, std::move(list)};
}

namespace {

// The slash test keeps a sibling with the same beginning out: "a/bc" starts with "a/b" but does
// not lie below it. The size test comes first so that the index is in range.
bool starts_below(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

LayerPlacement locate_in_layers(std::string_view path, const std::vector<std::string>& roots) {
  LayerPlacement placement;
  if (path.empty()) {
    // No text comparison is needed for the root: it contains the layers whatever their paths are.
    for (std::size_t i = 0; i < roots.size(); ++i) placement.layers.push_back(i);
    placement.kind = roots.empty() ? LayerPlacement::Kind::Outside : LayerPlacement::Kind::Contains;
    return placement;
  }
  // Inside is tried for all the roots before Contains is considered. With roots "lib" and "lib/x",
  // the path "lib" is Inside layer 0 with an empty remainder, although it also lies above the
  // second. For "lib/x/y" the first match wins too, giving layer 0 and the remainder "x/y".
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots[i];
    if (root.empty()) continue;
    if (path == root || starts_below(path, root)) {
      placement.kind = LayerPlacement::Kind::Inside;
      placement.layer = i;
      placement.remainder = path == root ? std::string() : std::string(path.substr(root.size() + 1));
      return placement;
    }
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!roots[i].empty() && starts_below(roots[i], path)) placement.layers.push_back(i);
  }
  if (!placement.layers.empty()) placement.kind = LayerPlacement::Kind::Contains;
  return placement;
}

// The input must be sorted so that paths sharing a folder are neighbours, because each path is
// compared only with the one before and the one after.
std::vector<paths::RepoPath> collect_parent_directories(const std::vector<paths::RepoPath>& sorted) {
  std::vector<paths::RepoPath> out;
  const auto shared = [&](std::size_t a, std::size_t b) {
    return paths::common_component_count(sorted[a].text(), sorted[b].text());
  };
  for (std::size_t j = 0; j < sorted.size(); ++j) {
    const std::size_t next = j + 1 < sorted.size() ? shared(j, j + 1) : 0;
    const std::size_t prev = j > 0 ? shared(j - 1, j) : 0;
    const std::string_view text = sorted[j].text();
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '/') continue;
      ++depth;  // text[0, i) is the parent folder of this depth
      // Deeper folders are not shared with the next path. One that is shared is added only when
      // the previous path did not share it, so a run lists it once. For "a/b/c", "a/b/d", "a/e"
      // the first path has next 2 and prev 0 and adds "a" and "a/b"; the second has next 1 and
      // prev 2 and adds nothing.
      if (depth > next) break;
      if (depth > prev) out.push_back(paths::path_from_str(text.substr(0, i)));
    }
  }
  std::sort(out.begin(), out.end(), [](const paths::RepoPath& a, const paths::RepoPath& b) {
    return paths::compare_path_texts(a.text(), b.text()) < 0;
  });
  return out;
}

std::vector<paths::RepoPath> unify_stage_targets(std::vector<paths::RepoPath> targets) {
  if (std::any_of(targets.begin(), targets.end(), [](const paths::RepoPath& p) { return p.empty(); })) {
    return {paths::empty_path()};
  }
  // Ordering by folded text first brings spellings of one folder together, which the loop needs
  // because it compares a path with the last kept one alone.
  std::sort(targets.begin(), targets.end(), [](const paths::RepoPath& a, const paths::RepoPath& b) {
    const int folded = paths::compare_path_texts(a.folded_text(), b.folded_text());
    if (folded != 0) return folded < 0;
    return paths::compare_path_texts(a.text(), b.text()) < 0;
  });
  std::vector<paths::RepoPath> kept;
  for (paths::RepoPath& path : targets) {
    if (!kept.empty()) {
      const paths::RepoPath& last = kept.back();
      // Equal to, or below, the kept path without regard to letter case.
      if (paths::path_is_ancestor_or_equal(last.folded_text(), path.folded_text())) continue;
      // The leading components it shares with the kept path, apart from
      // letter case, take the kept spelling.
      const auto last_parts = paths::split_path_components(last.text());
      const auto parts = paths::split_path_components(path.text());
      std::size_t same = 0;
      // Counts the leading components that match without regard to case. With "Src/a.txt" kept,
      // "src/B.txt" gives 1 and is rewritten to "Src/B.txt", so one stage does not name the same
      // folder in two spellings.
      while (same < last_parts.size() && same < parts.size() &&
             paths::lowercase(last_parts[same]) == paths::lowercase(parts[same])) {
        ++same;
      }
      if (same > 0) {
        std::string text;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (i > 0) text.push_back('/');
          text.append(i < same ? last_parts[i] : parts[i]);
        }
        path = paths::path_from_str(text);
      }
    }
    kept.push_back(std::move(path));
  }
  // The loop needed the folded order; the result is ordered by written text alone.
  std::sort(kept.begin(), kept.end(), [](const paths::RepoPath& a, const paths::RepoPath& b) {
    return paths::compare_path_texts(a.text(), b.text()) < 0;
  });
  return kept;
}

stage::StageOptions stage_options_from_request(std::uint32_t case_change, std::uint8_t scan) {
  stage::StageOptions options;
  options.case_change = case_change == 1   ? stage::CaseChange::Keep
                        : case_change == 2 ? stage::CaseChange::Rename
                                           : stage::CaseChange::Error;
  options.node_flags = 0;
  options.file_id = std::nullopt;
  options.scan = scan != 0;
  return options;
}

std::optional<std::string> take_kestrine_string(base::KestrineString& text) {
  std::optional<std::string> out;
  // The text is copied into `out` before the drop below releases the memory it is read from. A
  // null pointer counts as no text, even with a length set.
  if (text.length != 0 && text.pointer != nullptr) out = vellumo::common::text::to_valid_utf8(text.view());
  text.drop();
  return out;
}

boost::asio::awaitable<std::optional<base::Hash>> resolve_state_address(ContextHandle, std::string specifier) {
  // A specifier of any other length gives none rather than an error, so the caller decides what an
  // unknown name means.
  if (specifier.size() != 64) co_return std::nullopt;
  auto hash = base::hash_from_hex(specifier);
  // An all-zero hash is the default value that stands for no address, so it is refused even though
  // it is well-formed hex.
  if (!hash || *hash == base::Hash{}) co_return std::nullopt;
  co_return *hash;
}

namespace detail {

boost::asio::awaitable<FileOpsResult<StateOwner>> state_holding(const ContextHandle& context,
                                                                const state::RevisionStateHandle& state,
                                                                const state::ResolvedNode& resolved) {
  // A node of the context's own repository needs no look-up, so the given handles are shared as
  // they are.
  if (resolved.repository == context->id()) co_return StateOwner{context, state};
  const std::shared_ptr<repository::Repository> repository = context->repository();
  auto opening = repository->context(resolved.repository);
  auto linked = co_await std::move(opening);
  if (!linked) co_return std::unexpected(context_of(std::move(linked), "Failed to open linked repository").error());
  // The state is read through the linked repository's context, since its address belongs to that
  // repository and not to the caller's.
  auto linked_state = co_await state::read_state_data(**linked, resolved.state);
  if (!linked_state) co_return std::unexpected(context_of(std::move(linked_state), "Failed to read linked state").error());
  co_return StateOwner{std::move(*linked), std::move(*linked_state)};
}

}  // namespace detail

}  // namespace kestrine::revision::file_ops
