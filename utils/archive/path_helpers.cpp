/*
 * Works on path texts alone, without touching the disk: normalisation keeps a stack of components
 * and joins them again, scheme removal copies the text in two passes.
 */
#include "utils/archive/path_helpers.h"

#include <vector>

namespace vellumo::utils::archive {

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool rooted = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With an empty stack the ".." is simply dropped: "/a/../../b" gives "/b", and "../x" gives
      // "x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return std::filesystem::path(std::move(result));
}

namespace {

// `needle` must not be empty: `from` would never advance and the loop never end.
std::string remove_all(std::string text, std::string_view needle) {
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(needle, from);
    if (at == std::string::npos) break;
    result.append(text, from, at - from);
    from = at + needle.size();
  }
  result.append(text, from, std::string::npos);
  return result;
}

}  // namespace

std::string strip_file_scheme(std::string_view text) {
  return remove_all(remove_all(std::string(text), "file:/"), "file:\\");
}

std::optional<std::string> short_path_name(std::string_view) { return std::nullopt; }

}  // namespace vellumo::utils::archive
