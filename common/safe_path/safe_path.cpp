#include "common/safe_path/safe_path.h"

#include <system_error>
#include <vector>

namespace vellumo::common::safe_path {
namespace fs = std::filesystem;

bool is_safe_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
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

std::expected<fs::path, SafePathError> join_name(const fs::path& root, std::string_view name) {
  if (!is_safe_name(name)) return std::unexpected(SafePathError::unsafe_name);
  return root / fs::path(std::string(name));
}

std::expected<fs::path, SafePathError> join_under(const fs::path& root, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::unexpected(SafePathError::absolute_path);
  fs::path result = root;
  std::size_t start = 0;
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
  if (ec) absolute = fs::path("/") / path;
  std::vector<fs::path> parts;
  for (const auto& part : absolute.relative_path()) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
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

fs::path canonicalize_existing(const fs::path& path) {
  const fs::path normal = normalize_absolute(path);
  // Find the longest prefix that exists, canonicalise it, and append the rest.
  std::vector<fs::path> rest;
  fs::path prefix = normal;
  while (true) {
    std::error_code ec;
    fs::path canonical = fs::canonical(prefix, ec);
    if (!ec) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) canonical /= *it;
      return normalize_absolute(canonical);
    }
    if (!prefix.has_relative_path()) return normal;
    rest.push_back(prefix.filename());
    prefix = prefix.parent_path();
  }
}

namespace {

// True when `inner`'s components begin with all of `outer`'s; `equal` tells whether they are the same.
bool starts_with(const fs::path& inner, const fs::path& outer, bool& equal) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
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
  return starts_with(canonicalize_existing(inner), canonicalize_existing(outer), equal) && !equal;
}

}  // namespace vellumo::common::safe_path
