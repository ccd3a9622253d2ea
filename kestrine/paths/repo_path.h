// Repository paths: every path the library stores, compares, hashes or shows,
// relative to a working copy's root, '/' between components, no leading or
// trailing '/'. A RepoPath carries its text twice, with its letter case kept
// (the cased form, for display and the disk) and lower-cased (the folded form,
// for every case-insensitive decision). Lower-casing is byte-wise for ASCII and
// full Unicode lower-casing (never case folding) for any other text. Text that
// is not UTF-8 has only its ASCII letters lower-cased and keeps its other bytes,
// so two different undecodable names never fold to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrine/error-set/sets.h"

namespace kestrine::paths {

using PathError = error_set::InvalidPathError;
template <typename T>
using PathResult = std::expected<T, PathError>;

inline constexpr std::size_t kDefaultPathCapacity = 256;
// The longest name one path component can have on disk (NAME_MAX), and the
// longest path text the kernel takes (PATH_MAX less its terminating NUL).
inline constexpr std::size_t kMaxPathComponentBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4095;

// Appends the lower-casing of `text` to `out`.
void lowercase_push(std::string& out, std::string_view text);
std::string lowercase(std::string_view text);

// Checks an operating-system path text before it reaches a system call: a NUL
// byte anywhere is refused (the kernel would see the text cut at it, so that
// "..\0x" names "..").
PathResult<void> check_os_path_text(std::string_view text);
// Checks a repository path text (a RepoPath's text) before it is joined to a
// root: valid UTF-8, no NUL, no leading '/', no ".." component, no component
// longer than a name on disk can be, not longer than a path the kernel takes.
PathResult<void> check_repo_path_text(std::string_view text);

// Why `text` is no path of plain names below a working tree's root, none
// where it is one: not empty, at most kMaxPathBytes, and every '/'-separated
// name of it not empty, "." or "..", UTF-8 text with no backslash and no
// control character (a NUL among them), at most kMaxPathComponentBytes.
// Every write to a working tree names such a path, and a take-back of what
// was written walks to nothing else: a recorded path this refuses is no
// name of an entry the working copy wrote (a damaged record, or one written
// by something else), and nothing is looked at for it. The reason starts
// with NOT_A_PATH_OF_PLAIN_NAMES; where a name is the cause, it tells how.
inline constexpr std::string_view NOT_A_PATH_OF_PLAIN_NAMES =
    "not a path of plain names below the working tree's root";
std::optional<std::string_view> plain_path_refusal(std::string_view text);

// The pieces of a text split at every '/' (empty pieces kept; the empty text
// gives one empty piece).
std::vector<std::string_view> split_path_components(std::string_view text);

// The pair of growable texts a path is assembled in.
struct RepoPathBuf {
  std::string cased;
  std::string folded;
};

RepoPathBuf new_path_buffers(std::size_t capacity = kDefaultPathCapacity);

class RepoPath {
 public:
  RepoPath();  // the empty path (the repository root)

  std::string_view text() const { return {buffer_->cased.data() + cased_start_, cased_end_ - cased_start_}; }
  std::string_view folded_text() const {
    return {buffer_->folded.data() + folded_start_, folded_end_ - folded_start_};
  }
  bool empty() const { return cased_start_ == cased_end_; }

  // The next component from the front (cased form); advances both starts.
  std::string_view next_component();
  void skip_components(std::size_t count);
  // Drops the last component in place; a one-component path becomes empty.
  void pop_last_component();

  friend bool operator==(const RepoPath& a, const RepoPath& b) { return a.text() == b.text(); }
  friend auto operator<=>(const RepoPath& a, const RepoPath& b) { return a.text() <=> b.text(); }

 private:
  friend RepoPath path_from_buffers(RepoPathBuf buffers);
  friend RepoPathBuf path_into_buffers(RepoPath path);
  struct Buffer {
    std::string cased;
    std::string folded;
  };
  std::shared_ptr<const Buffer> buffer_;
  std::size_t cased_start_ = 0, cased_end_ = 0, folded_start_ = 0, folded_end_ = 0;
};

// The builders below never produce a leading '/' (join_path_texts keeps the
// one of its first text, the caller's own start): joined to a root, a path
// always stays below it.
RepoPath path_from_buffers(RepoPathBuf buffers);
// The text as the cased form (leading '/' dropped, nothing else normalised)
// and its lower-casing.
RepoPath path_from_str(std::string_view text);
RepoPath empty_path();
RepoPathBuf path_to_buffers(const RepoPath& path, std::size_t extra_capacity = 0);
RepoPathBuf path_into_buffers(RepoPath path);

// Appends one component (or several, when the text holds '/') to both forms.
void push_path_component(RepoPathBuf& buffers, std::string_view text);
// The second text is appended below the first: with an empty first text its
// leading '/' are dropped, so it never names a root of its own.
RepoPathBuf join_path_texts(std::string_view first, std::string_view second);
RepoPathBuf path_join(const RepoPath& path, std::string_view text);
RepoPath path_join_frozen(const RepoPath& path, std::string_view text);
RepoPathBuf path_with_suffix(const RepoPath& path, std::string_view text);
void pop_last_component(RepoPathBuf& buffers);

RepoPath path_parent(const RepoPath& path);
// The text before the last '/'; none when empty or without '/'.
std::optional<std::string_view> parent_text(std::string_view text);
std::string_view path_file_name(std::string_view text);
std::string_view path_file_name(const RepoPath& path);
std::size_t count_path_components(std::string_view text);
std::pair<std::string_view, std::size_t> text_with_component_count(std::string_view text);
std::string_view parent_text_or_empty(std::string_view text);
std::string join_texts_with_slash(std::string_view first, std::string_view second);
std::optional<std::string_view> strip_path_prefix(const RepoPath& path, const RepoPath& base);
std::vector<RepoPath> ancestor_prefix_walk(std::vector<RepoPath> paths);

bool paths_overlap(std::string_view a, std::string_view b);
bool paths_overlap(const RepoPath& a, const RepoPath& b);  // on the folded forms
bool path_is_ancestor_or_equal(std::string_view base, std::string_view text);
std::size_t common_component_count(std::string_view a, std::string_view b);
// '/' sorts before every other byte.
int compare_path_texts(std::string_view a, std::string_view b);

// Operating-system path texts.
void normalize_os_path(std::string& text);
bool os_path_matches(std::string_view text, std::string_view expected, std::string& scratch);

// The working directory of the running library call, when it carries one. The
// operation layer installs the source; without one, the process's is used.
void set_call_working_directory_source(std::function<std::optional<std::filesystem::path>()> source);

PathResult<std::filesystem::path> resolve_user_path(std::string_view text);
// Refuses a text that is not UTF-8, holds a NUL byte, or is (once absolute)
// longer than the kernel takes.
PathResult<std::string> absolute_normalized_text(std::string_view bytes);
// The path below the root, keeping the user's letter case. Root components
// that differ only in letter case are accepted only where they name the same
// folder on disk (a case-sensitive file system keeps them apart).
PathResult<RepoPath> parse_path(std::string_view root, std::string_view path);
bool is_path_within_root(std::string_view root, std::string_view path);
// Refuses NUL bytes, invalid UTF-8, drive-qualified texts, ".." components and
// over-long names; leading and trailing '/' are trimmed.
PathResult<RepoPath> repo_path_from_relative(std::string_view text);
// The root joined with the path's cased text; a leading '/' of the text is
// dropped, so the result never replaces the root.
std::filesystem::path absolute_os_path(const std::filesystem::path& root, const RepoPath& path);

std::vector<RepoPath> normalize_path_list(std::vector<RepoPath> paths);

using PathTable = std::unordered_map<std::string, std::string>;
// The value of the longest key that is the text or one of its ancestors, with
// that key's component count.
std::optional<std::pair<std::size_t, std::string>> longest_prefix_lookup(const PathTable& table,
                                                                         std::string_view text);
struct MappedPath {
  std::string text;
  std::shared_ptr<const std::string> shared;
  RepoPath path;
};
MappedPath resolve_mapped_path(std::string_view text, const PathTable& table);

}  // namespace kestrine::paths
