// A working copy's path filter and the evaluation layer that scans, diffs,
// staging, realize and merges call for each path. Two lists: the ignore rules
// (the ignore file plus the built-in exclusions) and the view rules (the file
// "view" in the dot folder). Paths are judged on their lower-cased text, so
// filters never distinguish letter case.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrine/filter/pattern_list.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::filter {

struct ListVerdict {
  std::uint32_t index = 0;
  bool excluded = false;
  friend bool operator==(const ListVerdict&, const ListVerdict&) = default;
};

struct FilterVerdict {
  std::uint32_t depth = 0;
  ListVerdict ignore;
  ListVerdict view;
  friend bool operator==(const FilterVerdict&, const FilterVerdict&) = default;
};

enum class FilterDecision : std::uint8_t { ExcludedByIgnore = 0, ExcludedByView = 1, Included = 2 };

inline constexpr std::uint8_t kConsultIgnore = 1;
inline constexpr std::uint8_t kConsultView = 2;

class PathFilter {
 public:
  PathFilter() = default;
  PathFilter(PatternList ignore, PatternList view) : ignore_(std::move(ignore)), view_(std::move(view)) {}

  const PatternList& ignore() const { return ignore_; }
  const PatternList& view() const { return view_; }
  PatternList& ignore() { return ignore_; }
  PatternList& view() { return view_; }
  bool is_empty(std::uint8_t which) const;

  // The verdict of a lower-cased path text, cached; cleared when a list's
  // length changes.
  FilterVerdict evaluate_path(std::string_view folded);

 private:
  PatternList ignore_;
  PatternList view_;
  std::uint64_t stamp_ = 0;
  std::unordered_map<std::string, FilterVerdict> cache_;
};

// The ignore file ".kestrineignore" (else ".quorvilignore") at the root, the
// built-in exclusions, and the view file.
std::expected<PathFilter, std::string> build_working_copy_filter(const std::filesystem::path& ignore_file,
                                                                 const std::filesystem::path& view_file);
// The same with the file names of a working copy and its dot folder.
std::expected<PathFilter, std::string> load_working_copy_filter(const std::filesystem::path& root,
                                                                const std::filesystem::path& dot_dir);

// Where exclusions are reported: the running call's event relay. Without a
// sink nothing is reported.
using FilterExcludeSink = std::function<void(std::uint8_t reason, std::string_view path)>;
void set_filter_exclude_sink(FilterExcludeSink sink);

FilterVerdict filter_matches(PathFilter& filter, const paths::RepoPath& path);
FilterVerdict filter_parent_matches(PathFilter& filter, const paths::RepoPath& path);

struct MatchResult {
  FilterVerdict verdict;
  FilterDecision decision = FilterDecision::Included;
  bool excluded() const { return decision != FilterDecision::Included; }
};

// The match of one path against the rules, from its parent's verdict. It reads
// only the rule lists, never the verdict cache, so callers on many threads may
// match at once without a lock while no list changes.
MatchResult match_path_rules(const PathFilter& filter, const FilterVerdict& parent, const paths::RepoPath& path,
                             bool is_dir, std::uint8_t flags);
// The same match of the entry `name` of `folder` (what `match_path_rules`
// gives the path the two make), judged without making that path: only an
// excluded entry, reported, has its path made.
MatchResult match_entry_rules(const PathFilter& filter, const FilterVerdict& parent, const paths::RepoPath& folder,
                              std::string_view name, bool is_dir, std::uint8_t flags);
MatchResult match_path_rules_quiet(const PathFilter& filter, const FilterVerdict& parent, const paths::RepoPath& path,
                                   bool is_dir, std::uint8_t flags);
MatchResult match_path_rules_unless(bool skip, bool quiet, const PathFilter& filter, const FilterVerdict& parent,
                                    const paths::RepoPath& path, bool is_dir, std::uint8_t flags);

FilterDecision filter_decision(PathFilter& filter, const paths::RepoPath& path, bool is_dir, std::uint8_t flags,
                               bool reinclude_check);
bool path_is_filtered_out(PathFilter& filter, const paths::RepoPath& path, bool is_dir, std::uint8_t flags);
FilterDecision subtree_decision(const PathFilter& filter, const FilterVerdict& verdict, const paths::RepoPath& path,
                                std::uint8_t flags);
bool subtree_is_open(const PathFilter& filter, const FilterVerdict& verdict, const paths::RepoPath& path,
                     std::uint8_t flags);

bool list_excludes_subtree(const PatternList& list, const ListVerdict& verdict, std::string_view folded);
ListVerdict list_step(const PatternList& list, const ListVerdict& parent, const paths::RepoPath& path, bool is_dir);

struct WalkResult {
  ListVerdict verdict;
  bool stopped_early = false;
};
WalkResult walk_list_to_path(const PatternList& list, const paths::RepoPath& path, bool is_dir);

bool report_filter_exclusion(const paths::RepoPath& path, FilterDecision decision);

}  // namespace kestrine::filter
