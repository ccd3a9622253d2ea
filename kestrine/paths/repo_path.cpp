/*
 * Turns user and OS path text into repository paths, and joins, compares and trims them. A
 * RepoPath holds a cased and a lower-cased form of one path, each as a start and an end in a
 * shared buffer, so stepping down or up moves offsets and copies no text. New text is built in a
 * RepoPathBuf and frozen by path_from_buffers. Outside text enters through parse_path, measured
 * against a root, or through repo_path_from_relative; both tidy it first and then run
 * check_repo_path_text.
 */
#include "kestrine/paths/repo_path.h"

#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"

#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>


namespace kestrine::paths {

namespace fs = std::filesystem;
using error_set::InvalidPath;

namespace {

PathError invalid_path(std::string text) { return PathError::make(InvalidPath{std::move(text)}); }

// One source serves the whole process; while it is empty, resolve_user_path asks the OS for the
// current directory.
std::function<std::optional<fs::path>()>& working_directory_source() {
  static std::function<std::optional<fs::path>()> source;
  return source;
}

using vellumo::common::text::is_valid_utf8;
using vellumo::common::text::to_valid_utf8;

// Removes every occurrence of `what`, scanning left to right and going on
// after each removal (one pass, linear in the text).
void remove_all(std::string& s, std::string_view what) {
  std::size_t pos = s.find(what);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(s, from, pos - from);
    from = pos + what.size();
    pos = s.find(what, from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

void collapse_slashes(std::string& s) {
  if (s.find("//") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  s = std::move(out);
}

// Drops every "." piece that has a '/' on both sides: what replacing "/./" by
// "/" until none is left gives, in one pass.
void drop_inner_dot_pieces(std::string& s) {
  std::size_t slash = s.find("/./");
  if (slash == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  out.append(s, 0, slash);
  // From here on: `slash` is the '/' that starts the next piece.
  while (slash != std::string::npos) {
    std::size_t next = s.find('/', slash + 1);
    // Only a dot with a '/' after it goes: "a/./b/." becomes "a/b/.", and normalize_os_path strips
    // the trailing "/." itself.
    bool inner_dot = next == slash + 2 && s[slash + 1] == '.';
    if (!inner_dot) out.append(s, slash, next == std::string::npos ? std::string::npos : next - slash);
    slash = next;
  }
  s = std::move(out);
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view drop_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// Folds in up to two passes. The ASCII loop also ORs the bytes together; if one was above 0x7F and
// the text is valid UTF-8, ICU converts the whole text in place of what the loop wrote. Folding
// can change the length (the Kelvin sign takes three bytes, its lower case "k" one), so the cased
// and folded forms need offsets of their own.
void lowercase_push(std::string& out, std::string_view text) {
  std::size_t before = out.size();
  // `text` must not point into `out`, whose storage may move here.
  out.reserve(before + text.size());
  unsigned char all = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    all |= c;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : ch);
  }
  if ((all & 0x80) == 0) return;
  if (!is_valid_utf8(text)) return;  // already folded: ASCII letters only, other bytes kept
  out.resize(before);
  std::string_view valid = text;
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t wide_len = 0;
  // Each ICU conversion runs twice: without a buffer to learn the length, then into one of that
  // size. The first run reports an overflow through `err`, and ICU functions do nothing when
  // handed a failing code, hence the resets.
  u_strFromUTF8(nullptr, 0, &wide_len, valid.data(), static_cast<std::int32_t>(valid.size()), &err);
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_len, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &err);
  std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, wide.data(), wide_len, "", &err);
  err = U_ZERO_ERROR;
  std::int32_t utf8_len = 0;
  u_strToUTF8(nullptr, 0, &utf8_len, lower.data(), lower_len, &err);
  std::string utf8(static_cast<std::size_t>(utf8_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), utf8_len, nullptr, lower.data(), lower_len, &err);
  out.append(utf8);
}

std::string lowercase(std::string_view text) {
  std::string out;
  lowercase_push(out, text);
  return out;
}

// Gives one piece more than there are slashes, empty ones included: "" gives one empty piece,
// "/a/" gives "", "a" and "". The pieces are views, so the text's storage must outlive them.
std::vector<std::string_view> split_path_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = text.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

PathResult<void> check_os_path_text(std::string_view text) {
  if (holds_nul(text)) return std::unexpected(invalid_path(to_valid_utf8(text)));
  return {};
}

// Looser than plain_path_refusal: the empty text, empty pieces, "." and backslashes pass here.
// ".." is refused only as a whole piece, so "a..b" passes.
PathResult<void> check_repo_path_text(std::string_view text) {
  auto refuse = [&] { return std::unexpected(invalid_path(to_valid_utf8(text))); };
  if (holds_nul(text) || !is_valid_utf8(text) || text.starts_with('/') || text.size() > kMaxPathBytes) return refuse();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    std::string_view piece = text.substr(start, end - start);
    if (piece == ".." || piece.size() > kMaxPathComponentBytes) return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// None means the text is accepted; otherwise the first failing name decides the reason, except
// that the length of the whole text is judged before its names.
std::optional<std::string_view> plain_path_refusal(std::string_view text) {
  static constexpr std::string_view NOT_UTF8 =
      "not a path of plain names below the working tree's root: a name in it is not UTF-8 text";
  static constexpr std::string_view BACKSLASH =
      "not a path of plain names below the working tree's root: a name in it holds a backslash";
  static constexpr std::string_view CONTROL =
      "not a path of plain names below the working tree's root: a name in it holds a control character";
  static constexpr std::string_view NAME_TOO_LONG =
      "not a path of plain names below the working tree's root: a name in it is longer than 255 bytes";
  static constexpr std::string_view PATH_TOO_LONG =
      "not a path of plain names below the working tree's root: it is longer than 4095 bytes";
  // The messages spell the limits out in digits, so changing a constant stops the build until they
  // are reworded.
  static_assert(kMaxPathComponentBytes == 255 && kMaxPathBytes == 4095);
  if (text.empty()) return NOT_A_PATH_OF_PLAIN_NAMES;
  if (text.size() > kMaxPathBytes) return PATH_TOO_LONG;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view name = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!vellumo::common::safe_path::is_safe_name(name)) {
      // Empty, "." or "..", or a NUL the kernel would cut the text at: no name of an entry below the root.
      if (name.empty() || name == "." || name == ".." || holds_nul(name)) return NOT_A_PATH_OF_PLAIN_NAMES;
      // Whatever else is_safe_name refused, beyond the cases above and a backslash, is reported as
      // a control character.
      return name.find('\\') != std::string_view::npos ? BACKSLASH : CONTROL;
    }
    if (!is_valid_utf8(name)) return NOT_UTF8;
    if (name.size() > kMaxPathComponentBytes) return NAME_TOO_LONG;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

RepoPathBuf new_path_buffers(std::size_t capacity) {
  RepoPathBuf b;
  b.cased.reserve(capacity);
  b.folded.reserve(capacity);
  return b;
}

RepoPath::RepoPath() {
  // Every empty path points at one buffer that none of them owns: making,
  // copying and dropping an empty path (which every path built starts as)
  // then changes no count that all threads share. The buffer lives as long
  // as the process.
  static const Buffer* const empty = new Buffer();
  // Aliasing an empty shared_ptr gives a usable pointer without a control block; its use_count()
  // is 0, which path_into_buffers relies on.
  buffer_ = std::shared_ptr<const Buffer>(std::shared_ptr<const Buffer>(), empty);
}

RepoPath empty_path() { return RepoPath(); }

RepoPath path_from_buffers(RepoPathBuf buffers) {
  // Lower-casing keeps '/', so both forms start with the same run of them.
  std::size_t cased_lead = buffers.cased.size() - drop_leading_slashes(buffers.cased).size();
  std::size_t folded_lead = buffers.folded.size() - drop_leading_slashes(buffers.folded).size();
  if (cased_lead != 0) buffers.cased.erase(0, cased_lead);
  if (folded_lead != 0) buffers.folded.erase(0, folded_lead);
  RepoPath p;
  auto buffer = std::make_shared<RepoPath::Buffer>();
  buffer->cased = std::move(buffers.cased);
  buffer->folded = std::move(buffers.folded);
  // The ends are taken before the pointer is moved away below, as `buffer` is null after that.
  p.cased_end_ = buffer->cased.size();
  p.folded_end_ = buffer->folded.size();
  p.buffer_ = std::move(buffer);
  return p;
}

// Looks for neither ".." nor overlong names, so repo_path_from_relative runs its check before
// calling this.
RepoPath path_from_str(std::string_view text) {
  text = drop_leading_slashes(text);
  RepoPathBuf b;
  b.cased = std::string(text);
  lowercase_push(b.folded, text);
  return path_from_buffers(std::move(b));
}

RepoPathBuf path_to_buffers(const RepoPath& path, std::size_t extra_capacity) {
  RepoPathBuf b;
  std::size_t cap = extra_capacity + std::max(path.text().size(), path.folded_text().size()) + 1;
  b.cased.reserve(cap);
  b.folded.reserve(cap);
  b.cased.append(path.text());
  b.folded.append(path.folded_text());
  return b;
}

RepoPathBuf path_into_buffers(RepoPath path) {
  // Only a buffer this path alone owns is taken over: the empty paths' shared
  // buffer has no owner (a count of 0) and is copied like any shared one.
  if (path.buffer_.use_count() == 1 && path.cased_start_ == 0 && path.cased_end_ == path.buffer_->cased.size() &&
      path.folded_start_ == 0 && path.folded_end_ == path.buffer_->folded.size()) {
    // path_from_buffers creates the buffer as a non-const object, so writing through the cast is
    // defined. Emptying it disturbs nobody, as `path` is its sole owner. A caller gets this cheap
    // route only by moving its path in; a copy raises the count.
    auto& buffer = const_cast<RepoPath::Buffer&>(*path.buffer_);
    return RepoPathBuf{std::move(buffer.cased), std::move(buffer.folded)};
  }
  return path_to_buffers(path);
}

// Cuts the first component off both forms and returns its cased spelling: "a/b/c" returns "a" and
// leaves "b/c". The result is a view into the buffer, not a copy.
std::string_view RepoPath::next_component() {
  std::string_view cased = text();
  auto slash = cased.find('/');
  std::string_view component = slash == std::string_view::npos ? cased : cased.substr(0, slash);
  // False for a last component, with or without a trailing slash: "a" and "a/" both leave the path
  // empty.
  if (component.size() + 1 < cased.size()) {
    cased_start_ += component.size() + 1;
    std::string_view folded = folded_text();
    auto fslash = folded.find('/');
    if (fslash != std::string_view::npos) folded_start_ += fslash + 1;
  } else {
    cased_start_ = cased_end_;
    folded_start_ = folded_end_;
  }
  return component;
}

void RepoPath::skip_components(std::size_t count) {
  while (count-- > 0 && !empty()) next_component();
}

void RepoPath::pop_last_component() {
  if (empty()) return;
  std::string_view cased = text();
  auto slash = cased.rfind('/');
  if (slash == std::string_view::npos) {
    cased_end_ = cased_start_;
    folded_end_ = folded_start_;
    return;
  }
  // rfind counts from the start of the view, so the start offset is added back. The shared buffer
  // stays untouched, which lets path_parent shorten its copy without changing the original.
  cased_end_ = cased_start_ + slash;
  auto fslash = folded_text().rfind('/');
  folded_end_ = fslash == std::string_view::npos ? folded_start_ : folded_start_ + fslash;
}

void push_path_component(RepoPathBuf& b, std::string_view text) {
  if (b.cased.empty()) text = drop_leading_slashes(text);
  if (text.empty()) return;
  b.cased.reserve(b.cased.size() + text.size() + 1);
  // Only a missing separator is added; a '/' that the text itself starts with stays, so "a" with
  // "/b" gives "a//b". That is why join_path_texts takes one slash off each side of the seam.
  if (!b.cased.empty() && b.cased.back() != '/') b.cased.push_back('/');
  b.cased.append(text);
  if (!b.folded.empty() && b.folded.back() != '/') b.folded.push_back('/');
  lowercase_push(b.folded, text);
}

RepoPathBuf join_path_texts(std::string_view first, std::string_view second) {
  if (!first.empty() && first.back() == '/') first.remove_suffix(1);
  if (!second.empty() && second.front() == '/') second.remove_prefix(1);
  RepoPathBuf b = new_path_buffers(first.size() + second.size() + 1);
  // The first text is the caller's own start (it may be an absolute folder);
  // the second is below it and never becomes a root of its own.
  if (!first.empty()) {
    b.cased.append(first);
    lowercase_push(b.folded, first);
  }
  if (!second.empty()) push_path_component(b, second);
  return b;
}

RepoPathBuf path_join(const RepoPath& path, std::string_view text) {
  if (path.text().empty()) text = drop_leading_slashes(text);
  // An empty text gives the path as it is, with no '/' added at its end.
  if (text.empty()) return path_to_buffers(path);
  RepoPathBuf b;
  bool sep = !path.text().empty();
  b.cased.reserve(path.text().size() + sep + text.size());
  b.cased.append(path.text());
  if (sep) b.cased.push_back('/');
  b.cased.append(text);
  b.folded.append(path.folded_text());
  if (sep) b.folded.push_back('/');
  lowercase_push(b.folded, text);
  return b;
}

RepoPath path_join_frozen(const RepoPath& path, std::string_view text) {
  return path_from_buffers(path_join(path, text));
}

// Adds no separator, so the last name itself grows: "a/b" with ".tmp" gives "a/b.tmp".
RepoPathBuf path_with_suffix(const RepoPath& path, std::string_view text) {
  if (path.text().empty()) text = drop_leading_slashes(text);
  RepoPathBuf b = path_to_buffers(path, text.size());
  b.cased.append(text);
  lowercase_push(b.folded, text);
  return b;
}

void pop_last_component(RepoPathBuf& b) {
  auto slash = b.cased.rfind('/');
  if (slash == std::string::npos) {
    b.cased.clear();
    b.folded.clear();
    return;
  }
  b.cased.resize(slash);
  auto fslash = b.folded.rfind('/');
  b.folded.resize(fslash == std::string::npos ? 0 : fslash);
}

RepoPath path_parent(const RepoPath& path) {
  RepoPath p = path;
  p.pop_last_component();
  return p;
}

// None means there is no slash, so "a" can be told from "/a", whose parent is the empty text.
// parent_text_or_empty gives the empty text for both.
std::optional<std::string_view> parent_text(std::string_view text) {
  auto slash = text.rfind('/');
  if (text.empty() || slash == std::string_view::npos) return std::nullopt;
  return text.substr(0, slash);
}

std::string_view path_file_name(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string_view path_file_name(const RepoPath& path) { return path_file_name(path.text()); }

// Agrees with the number of pieces split_path_components gives: 1 for the empty text, 2 for "a/".
std::size_t count_path_components(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

std::pair<std::string_view, std::size_t> text_with_component_count(std::string_view text) {
  return {text, count_path_components(text)};
}

std::string_view parent_text_or_empty(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
}

std::string join_texts_with_slash(std::string_view first, std::string_view second) {
  // No slash is put before a lone second text, so normalize_path_list can start its loops from an
  // empty string. An empty second text still gets one: "a" and "" give "a/".
  if (first.empty()) return std::string(second);
  std::string out;
  out.reserve(first.size() + 1 + second.size());
  out.append(first);
  out.push_back('/');
  out.append(second);
  return out;
}

bool path_is_ancestor_or_equal(std::string_view base, std::string_view text) {
  if (base.size() == text.size()) return base == text;
  // Asking for a '/' right after `base` keeps "a/b" from counting as an ancestor of "a/bc". An
  // empty base fails this for "a", so strip_path_prefix handles that case before calling.
  if (base.size() < text.size()) return text[base.size()] == '/' && text.substr(0, base.size()) == base;
  return false;
}

// Compares the cased forms, so letter case counts. None means `path` is not at or below `base`; an
// empty view means the two are equal, or both empty.
std::optional<std::string_view> strip_path_prefix(const RepoPath& path, const RepoPath& base) {
  if (base.empty()) return path.text();
  if (!path_is_ancestor_or_equal(base.text(), path.text())) return std::nullopt;
  std::string_view rest = path.text().substr(base.text().size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

// Works in both directions: "a/b" overlaps "a" and "a/b/c", but not "a/bc". The empty text is the
// root and overlaps everything.
bool paths_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  std::size_t n = std::min(a.size(), b.size());
  std::string_view longer = a.size() >= b.size() ? a : b;
  // A UTF-8 continuation byte at the cut cannot be the '/' the last line asks for, so the answer
  // is known before any text is compared.
  if (longer.size() > n && (static_cast<unsigned char>(longer[n]) & 0xC0) == 0x80) return false;
  if (a.substr(0, n) != b.substr(0, n)) return false;
  return a.size() == b.size() || longer[n] == '/';
}

// The folded forms are compared, so paths that differ only in letter case overlap.
bool paths_overlap(const RepoPath& a, const RepoPath& b) { return paths_overlap(a.folded_text(), b.folded_text()); }

std::size_t common_component_count(std::string_view a, std::string_view b) {
  auto pa = split_path_components(a);
  auto pb = split_path_components(b);
  std::size_t n = 0;
  while (n < pa.size() && n < pb.size() && pa[n] == pb[n]) ++n;
  // "a/b/c" and "a/b/d" give 2; two empty texts give 1, for the empty piece they share.
  return n;
}

int compare_path_texts(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // '/' ranks below every other byte, so what lies in folder "a" sorts before a sibling such as
    // "a-b", although '-' is below '/' in ASCII. The + 1 keeps a zero byte from tying with '/'.
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
    return rank(a[i]) < rank(b[i]) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Lists each path's prefixes from the top down, skipping one that is at or above the entry listed
// last. "a/b" and "a/c" are taken in reverse order and give "a", "a/c", "a/b".
std::vector<RepoPath> ancestor_prefix_walk(std::vector<RepoPath> paths) {
  std::sort(paths.begin(), paths.end(), [](const RepoPath& x, const RepoPath& y) { return x.text() < y.text(); });
  std::vector<RepoPath> out;
  RepoPath previous;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    RepoPath cursor = *it;
    RepoPathBuf acc = new_path_buffers();
    while (!cursor.empty()) {
      push_path_component(acc, cursor.next_component());
      // Overlap holds in both directions, so the size test narrows it to a prefix no longer than
      // the previous entry; a longer one is a new, deeper entry.
      bool covered = paths_overlap(acc.folded, previous.folded_text()) &&
                     acc.cased.size() <= previous.text().size() && !out.empty();
      if (covered) continue;
      // `acc` is copied, not moved, because the loop goes on growing it.
      previous = path_from_buffers(acc);
      out.push_back(previous);
    }
  }
  return out;
}

void normalize_os_path(std::string& text) {
  // Every step is one pass over the text.
  remove_all(text, "\\\\?\\");
  // Both prefixes are matched by their backslashes, so they must go before the conversion to '/'.
  remove_all(text, "\\\\.\\");
  std::replace(text.begin(), text.end(), '\\', '/');
  // Has to come before the dot pieces are dropped: "a//./b" becomes "a/./b" and then "a/b", with
  // no doubled slash left behind.
  collapse_slashes(text);
  drop_inner_dot_pieces(text);
  std::size_t leading = 0;
  while (text.compare(leading, 2, "./") == 0) leading += 2;
  if (leading != 0) text.erase(0, leading);
  while (text.ends_with("/.")) text.resize(text.size() - 2);
  // Most of the work below is for ".." pieces. The rebuild also loses a trailing slash, so "a/"
  // stays as it is while "b/../a/" ends as "a".
  if (text.find("..") == std::string::npos) return;
  bool rooted = text.starts_with('/');
  std::vector<std::string_view> stack;
  for (auto piece : split_path_components(text)) {
    if (piece.empty()) continue;
    if (piece != "..") {
      stack.push_back(piece);
    } else if (stack.empty()) {
      // With nothing left to undo, ".." is kept: "a/../../b" gives "../b". The rooted "/a/../../b"
      // gives "/b", as the leading ".." is skipped further down.
      stack.push_back(piece);
    } else if (stack.size() == 1 && stack[0].size() == 2 && stack[0][1] == ':') {
      // ".." at a drive stays at the drive.
    } else if (stack.back() == "..") {
      stack.push_back(piece);
    } else {
      stack.pop_back();
    }
  }
  // Above the root there is nothing: a rooted text drops its leading "..".
  std::size_t first = 0;
  if (rooted) {
    while (first < stack.size() && stack[first] == "..") ++first;
  }
  std::string joined;
  joined.reserve(text.size() + 1);
  if (rooted) joined.push_back('/');
  for (std::size_t i = first; i < stack.size(); ++i) {
    if (i != first) joined.push_back('/');
    joined.append(stack[i]);
  }
  text = std::move(joined);
}

// `expected` is compared as it stands, so it must already be in normalized form to match.
// `scratch` loses its old content.
bool os_path_matches(std::string_view text, std::string_view expected, std::string& scratch) {
  scratch.assign(text);
  normalize_os_path(scratch);
  return scratch == expected;
}

void set_call_working_directory_source(std::function<std::optional<fs::path>()> source) {
  working_directory_source() = std::move(source);
}

PathResult<fs::path> resolve_user_path(std::string_view text) {
  std::string normalized(text);
  normalize_os_path(normalized);
  fs::path p(normalized);
  if (p.is_absolute()) return p;
  if (auto& source = working_directory_source(); source) {
    // A source that gives none falls through to the process's own directory. Joining does not
    // resolve a leading "..": "../x" below "/a/b" gives "/a/b/../x", which
    // absolute_normalized_text then turns into "/a/x".
    if (auto wd = source()) return *wd / p;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    return std::unexpected(error_set::traced_error_with_context_in<PathError>(
        ec, "getting the current working directory"));
  }
  return cwd / p;
}

PathResult<std::string> absolute_normalized_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes) || holds_nul(bytes)) return std::unexpected(invalid_path(to_valid_utf8(bytes)));
  fs::path p(bytes);
  if (!p.is_absolute()) {
    auto resolved = resolve_user_path(bytes);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    p = std::move(*resolved);
  }
  std::string text = p.native();
  // Checked again because the working directory joined in front was not part of the first check.
  if (!is_valid_utf8(text) || holds_nul(text)) return std::unexpected(invalid_path(to_valid_utf8(text)));
  normalize_os_path(text);
  // Measured after normalizing, so a longer input that shrinks to the limit is accepted.
  if (text.size() > kMaxPathBytes) return std::unexpected(invalid_path(std::move(text)));
  return text;
}

namespace {

// stat follows links, so what counts is the folder reached. If either stat fails the answer is no,
// so a differing spelling of a missing folder does not match.
bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Walks the root's pieces along the front of the absolute path and keeps what follows: root
// "/w/repo" with "/w/repo/src/a" gives "src/a".
PathResult<RepoPath> parse_path(std::string_view root, std::string_view path) {
  // A NUL byte is refused before anything else: the kernel would see the text cut at it.
  if (holds_nul(path) || holds_nul(root)) return std::unexpected(invalid_path(to_valid_utf8(path)));
  // Both texts mean the root here, whatever the working directory is; other relative texts are
  // resolved against that directory.
  if (path.empty() || path == ".") return empty_path();
  auto path_text = absolute_normalized_text(path);
  if (!path_text) return std::unexpected(std::move(path_text.error()));
  auto root_text = absolute_normalized_text(root);
  if (!root_text) return std::unexpected(std::move(root_text.error()));
  std::string_view rest = *path_text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string root_prefix, path_prefix;
  for (auto piece : split_path_components(*root_text)) {
    if (piece.empty()) continue;
    // Once the path runs out, `head` is empty and fails the comparison below, so a folder above
    // the root is refused.
    auto slash = rest.find('/');
    std::string_view head = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    root_prefix.append("/").append(piece);
    path_prefix.append("/").append(head);
    if (head != piece) {
      // Letter case is ignored only where both spellings reach one folder.
      if (lowercase(head) != lowercase(piece) || !same_folder(root_prefix, path_prefix)) {
        return std::unexpected(invalid_path(*path_text));
      }
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string_view trimmed = trim_slashes(rest);
  if (trimmed.empty() || trimmed == ".") return empty_path();
  if (!check_repo_path_text(trimmed)) return std::unexpected(invalid_path(*path_text));
  RepoPathBuf b = new_path_buffers(trimmed.size());
  push_path_component(b, trimmed);
  return path_from_buffers(std::move(b));
}

// False means the text was refused as InvalidPath; a failure of another kind, such as an
// unreadable working directory, answers true.
bool is_path_within_root(std::string_view root, std::string_view path) {
  auto r = parse_path(root, path);
  return r.has_value() || !r.error().holds<InvalidPath>();
}

// With no root to resolve against, ".." is refused here, while parse_path resolves it: "a/../b"
// fails here and is "b" below the working directory there.
PathResult<RepoPath> repo_path_from_relative(std::string_view text) {
  auto refuse = [&] { return std::unexpected(invalid_path(to_valid_utf8(text))); };
  if (holds_nul(text) || !is_valid_utf8(text)) return refuse();
  // A ':' in second place is read as a drive, as in "C:".
  if (text.size() >= 2 && text[1] == ':') return refuse();
  std::string s(trim_slashes(text));
  if (s.find('\\') != std::string::npos || s.find("//") != std::string::npos) {
    std::replace(s.begin(), s.end(), '\\', '/');
    collapse_slashes(s);
  }
  std::size_t leading = 0;
  while (s.compare(leading, 2, "./") == 0) leading += 2;
  if (leading != 0) s.erase(0, leading);
  // Trimming came before the '\' conversion, so a leading '/' may be back.
  if (!check_repo_path_text(drop_leading_slashes(s))) return refuse();
  // "", "/", "." and "./" all end here as the root.
  if (s.empty() || s == ".") return empty_path();
  return path_from_str(s);
}

fs::path absolute_os_path(const fs::path& root, const RepoPath& path) {
  std::string_view text = drop_leading_slashes(path.text());
  // Joining an empty path would add a trailing separator, so the root is returned as it is.
  // Leading slashes are dropped above because an absolute right side would replace the root.
  if (text.empty()) return root;
  return root / fs::path(text);
}

std::vector<RepoPath> normalize_path_list(std::vector<RepoPath> paths) {
  for (const auto& p : paths) {
    // One empty path stands for the root and covers all the others; the result is then empty, as
    // it is for an empty list.
    if (p.empty()) return {};
  }
  std::sort(paths.begin(), paths.end(), [](const RepoPath& a, const RepoPath& b) { return a.text() < b.text(); });
  std::vector<RepoPath> out;
  for (auto& path : paths) {
    RepoPath current = path;
    if (!out.empty()) {
      const RepoPath& last = out.back();
      auto last_folded = split_path_components(last.folded_text());
      auto cur_folded = split_path_components(current.folded_text());
      // Folding keeps each '/', so both forms split into equally many pieces and one index serves
      // them.
      auto last_cased = split_path_components(last.text());
      auto cur_cased = split_path_components(current.text());
      std::size_t shared = std::min(last_folded.size(), cur_folded.size());
      std::size_t matched = 0;
      bool case_differs = false;
      while (matched < shared && last_folded[matched] == cur_folded[matched]) {
        if (last_cased[matched] != cur_cased[matched]) case_differs = true;
        ++matched;
      }
      // The shared folders take the spelling already kept: after "Src/a", "src/b" becomes "Src/b".
      // This comes before the ancestor test, so that after "Src" the same path is found to be
      // covered and skipped.
      if (case_differs) {
        std::string head;
        for (std::size_t i = 0; i < matched; ++i) head = join_texts_with_slash(head, last_cased[i]);
        std::string tail;
        for (std::size_t i = matched; i < cur_cased.size(); ++i) tail = join_texts_with_slash(tail, cur_cased[i]);
        current = path_from_buffers(join_path_texts(head, tail));
      }
      if (path_is_ancestor_or_equal(last.text(), current.text())) continue;
    }
    out.push_back(current);
  }
  // Respelling can break the order: "Src/z" and "src/b" leave the loop as "Src/z", "Src/b".
  std::sort(out.begin(), out.end(), [](const RepoPath& a, const RepoPath& b) { return a.text() < b.text(); });
  return out;
}

// Tries the whole text and then cuts one component a round: "a/b/c", "a/b", "a". The empty prefix
// is reached only from an empty text or one starting with '/'. The number returned counts the
// components of the prefix that matched.
std::optional<std::pair<std::size_t, std::string>> longest_prefix_lookup(const PathTable& table,
                                                                         std::string_view text) {
  if (table.empty()) return std::nullopt;
  std::string_view prefix = text;
  for (;;) {
    if (auto it = table.find(std::string(prefix)); it != table.end()) {
      return std::pair(count_path_components(prefix), it->second);
    }
    auto slash = prefix.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    prefix = prefix.substr(0, slash);
  }
}

MappedPath resolve_mapped_path(std::string_view text, const PathTable& table) {
  auto found = longest_prefix_lookup(table, text);
  std::string mapped = found ? found->second : std::string(text);
  auto shared = std::make_shared<const std::string>(mapped);
  // The join drops one trailing slash and freezing drops the leading ones, so "/x/" gives the path
  // "x", while `shared` keeps the text as it was.
  RepoPath path = path_from_buffers(join_path_texts(*shared, ""));
  return MappedPath{std::string(path.text()), shared, path};
}

}  // namespace kestrine::paths
