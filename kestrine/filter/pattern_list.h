// The filter engine: ignore-file style pattern lists (later patterns override
// earlier ones, a leading '!' re-includes), the inclusion prefix tree that lets
// a tree walk skip excluded folders, the glob matcher and the per-path verdict.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrine::filter {

inline constexpr const char* kInclusionStartsWithGlobstar =
    "filter inclusions cannot start with ** as that will force traversal of the entire revision tree";
inline constexpr const char* kOnlyInclusionsWarning =
    "Filter only has inclusions but no exclusions, this will not have any effect - did you forget to exclude all?";

struct FilterPattern {
  std::string text;
  std::uint32_t min_depth = 1;
  bool inclusion = false;
  bool dir_only = false;
  bool basename = false;     // matched against the last path segment only
  bool derived = false;      // the "<pattern>/**" twin added after an inclusion
  bool literal = false;      // compared for equality, not glob-matched

  friend bool operator==(const FilterPattern&, const FilterPattern&) = default;
};

// One node of the inclusion prefix tree.
struct PrefixNode {
  std::vector<std::pair<std::string, std::unique_ptr<PrefixNode>>> children;  // in insertion order
  std::int64_t max_literal = -1;
  std::int64_t max_glob_below = -1;
  PrefixNode* child(std::string_view name) const;
};

struct PatternList {
  std::vector<FilterPattern> patterns;
  PrefixNode root;
  std::int64_t max_root_glob = -1;  // highest inclusion whose first segment is a glob
  bool empty() const { return patterns.empty(); }
};

struct ParsedPattern {
  std::string text;
  bool basename = false;
  bool dir_only = false;
};

ParsedPattern parse_pattern(std::string_view line);
std::uint32_t pattern_min_depth(std::string_view text, bool basename);
bool is_literal_pattern(std::string_view text);
std::size_t path_segment_count(std::string_view text);
// Whole-subject glob match: '*' within a segment, '**' across segments, '?' one
// character, [...] a class, '\' escapes. Case-sensitive.
bool glob_match(std::string_view pattern, std::string_view subject);

// Appends an exclusion (also the global exclusion "**" of a target filter).
void add_exclusion(PatternList& list, std::string_view line);
// Registers an inclusion's literal prefix in the tree under index i.
void add_literal_prefix(PatternList& list, std::string_view text, std::int64_t index);
std::expected<void, std::string> add_inclusion(PatternList& list, std::string_view line);

// Reads a filter file; a missing or unreadable file is an empty list, a line
// that is not UTF-8 ends the reading quietly.
// With `lower_case`, every rule is lower-cased, so that it judges the lower-cased
// path texts of a working copy without regard to letter case.
std::expected<PatternList, std::string> parse_filter_file(const std::filesystem::path& path,
                                                          bool lower_case = false);
// The same over text already in memory.
std::expected<PatternList, std::string> parse_filter_text(std::string_view text, bool lower_case = false);

struct StepResult {
  std::uint32_t index = 0;
  bool excluded = false;
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

// Continues a list's verdict from the parent's to one more path prefix.
StepResult match_step(const PatternList& list, std::uint32_t last_index, bool excluded, std::string_view prefix,
                      std::string_view segment, bool is_dir, std::uint32_t depth);
// The path is excluded and no later inclusion can match anything below it.
bool must_prune(const PatternList& list, std::uint32_t last_index, bool excluded, std::string_view path);
bool path_pruned(const PatternList& list, std::string_view path);

}  // namespace kestrine::filter
