/*
 * Checks names, joins them to a root, and decides whether one path lies inside another. The
 * joining functions are lexical: they refuse a bad component instead of repairing it, and compare
 * normalised paths without looking at links. The containment tests resolve both paths through the
 * file system first and then compare whole components, so links are taken into account there.
 */
#include "common/safe_path/safe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vellumo::common::safe_path {
namespace fs = std::filesystem;

bool is_safe_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Plain char may be signed, and then the bytes of a UTF-8 letter would be negative and fail
    // the test below 0x20; the cast lets them through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string_view to_text(SafePathError error) noexcept {
  switch (error) {
    case SafePathError::unsafe_name: return "unsafe path component";
    case SafePathError::absolute_path: return "absolute path not allowed";
    case SafePathError::escapes_root: return "path escapes its root";
  }
  return "unsafe path component";
}

// The check must come before the join: `/` on paths drops the left side when the right side is
// absolute, and a safe name holds no "/".
std::expected<fs::path, SafePathError> join_name(const fs::path& root, std::string_view name) {
  if (!is_safe_name(name)) return std::unexpected(SafePathError::unsafe_name);
  return root / fs::path(std::string(name));
}

std::expected<fs::path, SafePathError> join_under(const fs::path& root, std::string_view relative) {
  // Without this, the leading "/" would only yield an empty component, and "/etc" would be joined
  // as "etc".
  if (!relative.empty() && relative.front() == '/') return std::unexpected(SafePathError::absolute_path);
  fs::path result = root;
  std::size_t start = 0;
  // The bound is inclusive so that an empty text or a trailing "/" gives one last empty component,
  // which is skipped. For "a/b" the starts are 0 and 2, then 4 ends the loop.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    if (!component.empty()) {
      if (!is_safe_name(component)) return std::unexpected(SafePathError::unsafe_name);
      result /= fs::path(std::string(component));
    }
    start = end + 1;
  }
  // Components are safe names, so the result stays below the root; check anyway, lexically.
  const fs::path normal_root = normalize_absolute(root);
  // Both sides are normalised the same way, so a root written with ".." or as a relative path
  // still matches its own prefix. The normal forms serve only this comparison; the caller gets the
  // root as written.
  const fs::path normal_result = normalize_absolute(result);
  auto r = normal_root.begin();
  auto p = normal_result.begin();
  for (; r != normal_root.end(); ++r, ++p) {
    if (p == normal_result.end() || *p != *r) return std::unexpected(SafePathError::escapes_root);
  }
  return result;
}

fs::path normalize_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  // When the current folder cannot be determined, the path is taken as lying below "/", so the
  // result is still absolute.
  if (ec) absolute = fs::path("/") / path;
  std::vector<fs::path> parts;
  for (const auto& part : absolute.relative_path()) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      // A ".." at the top has nothing to remove and is dropped: "/a/b/../../../c" gives "/c".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path result = absolute.root_path();
  if (result.empty()) result = "/";
  for (const auto& part : parts) result /= part;
  return result;
}

namespace {

// The target of the link at `path`, or nothing when it cannot be read.
std::optional<std::string> read_link(const fs::path& path, std::size_t size_hint) {
  // readlink cuts a long target without an error. The extra byte tells the cases apart: a result
  // shorter than the buffer is complete, a full buffer may be cut and is read again at double
  // size. Links under /proc can report size 0, so the hint may be too small.
  std::string target(size_hint + 1, '\0');
  while (true) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() >= kMaxLinkTargetBytes) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// Collected first and inserted as one block, since pushing them to the front one by one would
// reverse them. The root is left out, so the caller must handle an absolute path itself.
void push_front_components(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

}  // namespace

bool has_nul_byte(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

fs::path canonicalize_existing(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = fs::path("/") / path;
  // Walk the components in order, as the kernel does: a link is replaced by its target before
  // the components after it are looked at, so a ".." after a link leaves the link's target,
  // not the folder that holds the link.
  std::deque<std::string> pending;
  // With "/a/link/../f" and link pointing to "/b/c", pending becomes b, c, "..", f and resolved
  // goes back to "/"; the walk then gives "/b/f", where lexical removal would give "/a/f".
  push_front_components(pending, absolute);
  fs::path resolved = "/";
  std::size_t links_followed = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The parent of "/" is "/", so extra ".." components stay at the root.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path candidate = resolved / part;
    struct stat facts {};
    // The NUL test comes first because lstat would see only the part before the NUL. lstat reports
    // on the link itself, where stat would follow it. The count ends a link that points to itself:
    // after the limit its name is kept as written.
    if (!has_nul_byte(part) && links_followed < kMaxLinksFollowed && ::lstat(candidate.c_str(), &facts) == 0 &&
        S_ISLNK(facts.st_mode)) {
      if (auto target = read_link(candidate, static_cast<std::size_t>(facts.st_size))) {
        ++links_followed;
        const fs::path target_path(*target);
        push_front_components(pending, target_path);
        // For a relative target resolved stays as it is: it still names the folder holding the
        // link, which is where such a target starts.
        if (target_path.is_absolute()) resolved = "/";
        continue;
      }
    }
    // An entry that is not a link, or one that does not exist (yet): taken as written.
    resolved = std::move(candidate);
  }
  return resolved;
}

namespace {

// True when `inner`'s components begin with all of `outer`'s; `equal` tells whether they are the same.
bool starts_with(const fs::path& inner, const fs::path& outer, bool& equal) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  // Written only when the prefix matched, so callers must set `equal` beforehand and read it only
  // after a true result.
  equal = (i == inner.end());
  return true;
}

}  // namespace

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  bool equal = false;
  return starts_with(canonicalize_existing(inner), canonicalize_existing(outer), equal);
}

bool is_strictly_inside(const fs::path& inner, const fs::path& outer) {
  bool equal = false;
  // `&&` evaluates left to right, so `equal` is filled in before it is read.
  return starts_with(canonicalize_existing(inner), canonicalize_existing(outer), equal) && !equal;
}

}  // namespace vellumo::common::safe_path
