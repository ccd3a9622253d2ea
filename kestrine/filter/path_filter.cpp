/*
 * Decides whether a path is excluded by the ignore rules or the view rules, and tells a registered
 * sink about exclusions. A verdict is carried from folder to child: match_step takes the parent's
 * last deciding rule and its excluded state and returns the child's. A tree walk passes each
 * folder's verdict into the match functions, while filter_decision starts from a lone path and
 * obtains the parent's verdict through evaluate_path. That method fills the filter's cache without
 * a lock, so it needs exclusive use of the filter. When both lists reject the same step, ignore is
 * the reason given.
 */
#include "kestrine/filter/path_filter.h"

#include <mutex>

#include "kestrine/base/memory/reused_room.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/paths/path_components.h"

namespace kestrine::filter {

namespace {

// Guards the sink below. Both functions that touch it take this lock first.
std::mutex sink_mutex;
FilterExcludeSink& exclude_sink() {
  static FilterExcludeSink sink;
  return sink;
}

// The root has no name for a pattern to match, so it keeps the verdict it was given and its
// subtree is not pruned.
bool is_root(std::string_view folded) { return folded.empty() || folded == "."; }

// The parent verdict must belong to the folder holding this path, since match_step resumes from
// its index when that folder is excluded. Depth counts the path's own components, 3 for "a/b/c",
// and rules with a greater min_depth are passed over.
ListVerdict step(const PatternList& list, const ListVerdict& parent, std::string_view folded, bool is_dir,
                 std::uint32_t depth) {
  if (list.empty() || is_root(folded)) return parent;
  auto r = match_step(list, parent.index, parent.excluded, folded, paths::path_file_name(folded), is_dir, depth);
  return ListVerdict{r.index, r.excluded};
}

// Expects the verdict of the folder itself, not of its parent, because must_prune compares that
// rule index with the inclusions lying along the folder's path.
FilterDecision folded_subtree_decision(const PathFilter& filter, const FilterVerdict& verdict, std::string_view folded,
                                       std::uint8_t flags) {
  if ((flags & kConsultIgnore) && list_excludes_subtree(filter.ignore(), verdict.ignore, folded)) {
    return FilterDecision::ExcludedByIgnore;
  }
  if (flags & kConsultView) {
    return list_excludes_subtree(filter.view(), verdict.view, folded) ? FilterDecision::ExcludedByView
                                                                       : FilterDecision::Included;
  }
  return FilterDecision::Included;
}

}  // namespace

// A mask of 0 consults neither list and so counts as empty.
bool PathFilter::is_empty(std::uint8_t which) const {
  if ((which & kConsultIgnore) && !ignore_.empty()) return false;
  if ((which & kConsultView) && !view_.empty()) return false;
  return true;
}

// Treats the last component as a folder too, so a rule ending in '/' can match it. Callers with a
// file should evaluate its parent here and match the file separately.
FilterVerdict PathFilter::evaluate_path(std::string_view folded) {
  if (folded.empty()) return {};
  // Packs both rule counts into one number: 8 ignore and 3 view rules give 0x800000003. Adding a
  // rule to either list changes it and drops verdicts reached under the shorter list.
  std::uint64_t stamp = (static_cast<std::uint64_t>(ignore_.patterns.size()) << 32) | view_.patterns.size();
  if (stamp != stamp_) {
    cache_.clear();
    stamp_ = stamp;
  }
  std::string key(folded);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  FilterVerdict v;
  auto walk = paths::path_components(folded, paths::ComponentKind::Directory);
  while (auto item = walk.next()) {
    if (item->component.empty()) continue;
    ++v.depth;
    // For "build/out" the first round matches "build" at depth 1, and the second matches
    // "build/out" with segment "out" at depth 2, starting from the first round's verdict.
    auto i = match_step(ignore_, v.ignore.index, v.ignore.excluded, item->subpath, item->component, true, v.depth);
    auto w = match_step(view_, v.view.index, v.view.excluded, item->subpath, item->component, true, v.depth);
    v.ignore = {i.index, i.excluded};
    v.view = {w.index, w.excluded};
  }
  cache_.emplace(std::move(key), v);
  return v;
}

std::expected<PathFilter, std::string> build_working_copy_filter(const std::filesystem::path& ignore_file,
                                                                 const std::filesystem::path& view_file) {
  // A file that cannot be opened parses as an empty list, so a working copy without an ignore file
  // still gets the built-in exclusions. Errors come from rules the parser rejects.
  auto ignore = parse_filter_file(ignore_file, true);
  if (!ignore) return std::unexpected(ignore.error());
  // Later rules override earlier ones, so adding these after the file's rules keeps an inclusion
  // there from bringing them back. add_exclusion does not fold case, so they must be written in
  // lower case.
  for (const char* builtin : {".quorvil", ".kestrine", "*~mine", "*~theirs", "*~base", "*.~kestrinetemp"}) {
    add_exclusion(*ignore, builtin);
  }
  auto view = parse_filter_file(view_file, true);
  if (!view) return std::unexpected(view.error());
  return PathFilter(std::move(*ignore), std::move(*view));
}

std::expected<PathFilter, std::string> load_working_copy_filter(const std::filesystem::path& root,
                                                                const std::filesystem::path& dot_dir) {
  std::filesystem::path ignore = root / ".kestrineignore";
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as absent and selects the second
  // name.
  if (!std::filesystem::exists(ignore, ec)) ignore = root / ".quorvilignore";
  return build_working_copy_filter(ignore, dot_dir / "view");
}

void set_filter_exclude_sink(FilterExcludeSink sink) {
  std::lock_guard g(sink_mutex);
  exclude_sink() = std::move(sink);
}

FilterVerdict filter_matches(PathFilter& filter, const paths::RepoPath& path) {
  if (filter.is_empty(kConsultIgnore | kConsultView)) return {};
  return filter.evaluate_path(path.folded_text());
}

FilterVerdict filter_parent_matches(PathFilter& filter, const paths::RepoPath& path) {
  if (filter.is_empty(kConsultIgnore | kConsultView)) return {};
  return filter.evaluate_path(paths::parent_text_or_empty(path.folded_text()));
}

ListVerdict list_step(const PatternList& list, const ListVerdict& parent, const paths::RepoPath& path, bool is_dir) {
  auto folded = path.folded_text();
  return step(list, parent, folded, is_dir, static_cast<std::uint32_t>(paths::count_path_components(folded)));
}

bool list_excludes_subtree(const PatternList& list, const ListVerdict& verdict, std::string_view folded) {
  if (is_root(folded)) return false;
  return must_prune(list, verdict.index, verdict.excluded, folded);
}

FilterDecision subtree_decision(const PathFilter& filter, const FilterVerdict& verdict, const paths::RepoPath& path,
                                std::uint8_t flags) {
  return folded_subtree_decision(filter, verdict, path.folded_text(), flags);
}

bool subtree_is_open(const PathFilter& filter, const FilterVerdict& verdict, const paths::RepoPath& path,
                     std::uint8_t flags) {
  return subtree_decision(filter, verdict, path, flags) == FilterDecision::Included;
}

namespace {

// The match of a path given by its lower-cased text alone: the rules read
// nothing else of it.
MatchResult match_folded_rules(const PathFilter& filter, const FilterVerdict& parent, std::string_view folded,
                               bool is_dir, std::uint8_t flags) {
  // Starting from the parent's verdict passes the state of a list that flags leaves out on to the
  // children unchanged.
  MatchResult r{parent, FilterDecision::Included};
  const auto depth = static_cast<std::uint32_t>(paths::count_path_components(folded));
  if (flags & kConsultIgnore) {
    r.verdict.ignore = step(filter.ignore(), parent.ignore, folded, is_dir, depth);
    if (r.verdict.ignore.excluded) r.decision = FilterDecision::ExcludedByIgnore;
  }
  if (flags & kConsultView) {
    r.verdict.view = step(filter.view(), parent.view, folded, is_dir, depth);
    // The view verdict is stored even when ignore has already decided, because children continue
    // from both.
    if (r.verdict.view.excluded && r.decision == FilterDecision::Included) r.decision = FilterDecision::ExcludedByView;
  }
  if (!folded.empty()) r.verdict.depth = depth;
  // For a folder the caller learns whether it may skip the subtree.
  if (is_dir) r.decision = folded_subtree_decision(filter, r.verdict, folded, flags);
  return r;
}

}  // namespace

MatchResult match_path_rules_quiet(const PathFilter& filter, const FilterVerdict& parent, const paths::RepoPath& path,
                                   bool is_dir, std::uint8_t flags) {
  return match_folded_rules(filter, parent, path.folded_text(), is_dir, flags);
}

MatchResult match_entry_rules(const PathFilter& filter, const FilterVerdict& parent, const paths::RepoPath& folder,
                              std::string_view name, bool is_dir, std::uint8_t flags) {
  // A name the listing never hands out is joined as a path would be.
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return match_path_rules(filter, parent, paths::path_join_frozen(folder, name), is_dir, flags);
  }
  // The entry's lower-cased text, as its joined path would hold it, laid out
  // in the thread's own buffer: nothing suspends while it is read. Where
  // AddressSanitizer watches the heap, each match lays it out in a string of
  // its own; where it is compiled in, the room past the text (an earlier,
  // longer path's, or what the string grew) is poisoned while the matchers
  // read it (reused_room.h), so their reads are checked against its size.
  struct Text {
    std::string text;
    // Runs before the string is destroyed, so its memory is not released while part of it is still
    // poisoned.
    ~Text() { base::open_room(text); }
  };
  thread_local Text kept;
  Text own;
  std::string& folded = base::address_sanitizer_watches_heap() ? own.text : kept.text;
  // The previous match left the spare room closed, and the writes below may extend into it.
  base::open_room(folded);
  folded.assign(folder.folded_text());
  // The root's text is empty, so its entries get no leading slash: "Src" with "A.txt" gives
  // "src/a.txt", the root with "A.txt" just "a.txt".
  if (!folder.text().empty()) folded.push_back('/');
  paths::lowercase_push(folded, name);
  base::close_room(folded);
  MatchResult r = match_folded_rules(filter, parent, folded, is_dir, flags);
  // Comes after the last read of the shared buffer, so a sink that matches another entry on this
  // thread may overwrite it.
  if (r.excluded()) report_filter_exclusion(paths::path_join_frozen(folder, name), r.decision);
  return r;
}

MatchResult match_path_rules(const PathFilter& filter, const FilterVerdict& parent, const paths::RepoPath& path,
                             bool is_dir, std::uint8_t flags) {
  MatchResult r = match_path_rules_quiet(filter, parent, path, is_dir, flags);
  report_filter_exclusion(path, r.decision);
  return r;
}

MatchResult match_path_rules_unless(bool skip, bool quiet, const PathFilter& filter, const FilterVerdict& parent,
                                    const paths::RepoPath& path, bool is_dir, std::uint8_t flags) {
  // A skipped match returns a blank verdict, not the parent's.
  if (skip) return MatchResult{};
  return quiet ? match_path_rules_quiet(filter, parent, path, is_dir, flags)
               : match_path_rules(filter, parent, path, is_dir, flags);
}

FilterDecision filter_decision(PathFilter& filter, const paths::RepoPath& path, bool is_dir, std::uint8_t flags,
                               bool reinclude_check) {
  if (filter.is_empty(flags)) return FilterDecision::Included;
  std::string_view folded = path.folded_text();
  if (is_root(folded)) return FilterDecision::Included;
  std::string_view parent = paths::parent_text_or_empty(folded);
  FilterVerdict pv = filter.evaluate_path(parent);
  // A closed parent settles the answer before the path's own rules are tried. Both lists are
  // checked for the parent first, so a view that closes the parent is reported even where an
  // ignore rule matches the path itself.
  if ((flags & kConsultIgnore) && list_excludes_subtree(filter.ignore(), pv.ignore, parent)) {
    return FilterDecision::ExcludedByIgnore;
  }
  if ((flags & kConsultView) && list_excludes_subtree(filter.view(), pv.view, parent)) {
    return FilterDecision::ExcludedByView;
  }
  auto depth = static_cast<std::uint32_t>(paths::count_path_components(folded));
  auto judge = [&](const PatternList& list, const ListVerdict& from) {
    ListVerdict v = step(list, from, folded, is_dir, depth);
    // With reinclude_check a folder counts as excluded just when no later inclusion could apply
    // beneath it; otherwise its own verdict decides.
    if (reinclude_check && is_dir) return list_excludes_subtree(list, v, folded);
    return v.excluded;
  };
  if ((flags & kConsultIgnore) && judge(filter.ignore(), pv.ignore)) return FilterDecision::ExcludedByIgnore;
  if ((flags & kConsultView) && judge(filter.view(), pv.view)) return FilterDecision::ExcludedByView;
  return FilterDecision::Included;
}

bool path_is_filtered_out(PathFilter& filter, const paths::RepoPath& path, bool is_dir, std::uint8_t flags) {
  return filter_decision(filter, path, is_dir, flags, true) != FilterDecision::Included;
}

// Follows one list from the top and stops at the first pruned component, returning that
// component's verdict. The stop can also fall on the path's last component, so stopped_early does
// not prove that an ancestor was pruned.
WalkResult walk_list_to_path(const PatternList& list, const paths::RepoPath& path, bool is_dir) {
  std::string_view folded = path.folded_text();
  if (is_root(folded)) return {};
  WalkResult r;
  auto walk = paths::path_components(folded, is_dir ? paths::ComponentKind::Directory : paths::ComponentKind::File);
  while (auto item = walk.next()) {
    auto s = match_step(list, r.verdict.index, r.verdict.excluded, item->subpath, item->component,
                        item->kind == paths::ComponentKind::Directory, static_cast<std::uint32_t>(item->depth));
    r.verdict = {s.index, s.excluded};
    if (must_prune(list, s.index, s.excluded, item->subpath)) {
      r.stopped_early = true;
      return r;
    }
  }
  return r;
}

bool report_filter_exclusion(const paths::RepoPath& path, FilterDecision decision) {
  if (decision == FilterDecision::Included) return false;
  // The sink is copied under the lock and called after its release, so it may itself replace the
  // sink without deadlock. A call already under way can therefore still reach the old sink after a
  // replacement.
  FilterExcludeSink sink;
  {
    std::lock_guard g(sink_mutex);
    sink = exclude_sink();
  }
  if (sink) sink(static_cast<std::uint8_t>(decision), path.text());
  // True means the path was excluded, whether or not a sink was there to hear of it.
  return true;
}

}  // namespace kestrine::filter
