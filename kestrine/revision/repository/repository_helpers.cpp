/*
 * Settles store settings, takes paths apart, reads filter lines and waits for locks, with no state
 * of its own between calls. A user's path goes through one resolver for both the shared store and
 * the name, but a failure there is an error for the first and only a fallback for the second. The
 * two lock coroutines hand what they obtained to the caller.
 */
#include "kestrine/revision/repository/repository_helpers.h"

#include <system_error>
#include <utility>

#include "common/text/utf8.h"

namespace kestrine::revision::repository {

std::expected<SharedStoreChoice, error_set::InvalidPathError> resolve_shared_store_choice(
    bool automatic, std::uint32_t setting, std::optional<std::string_view> path) {
  if (setting == 0) {
    if (!automatic) return SharedStoreChoice{};
    setting = 1;
  }
  if (setting != 1) return SharedStoreChoice{};
  // A missing and an empty path both mean the default place, so neither reaches the resolver or
  // can fail.
  if (!path || path->empty()) return SharedStoreChoice{true, std::nullopt};
  auto resolved = paths::resolve_user_path(*path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return SharedStoreChoice{true, vellumo::common::text::to_valid_utf8(resolved->string())};
}

std::optional<std::string> derive_repository_name(std::string_view path_bytes) {
  std::filesystem::path path{std::string(path_bytes)};
  // Bytes that are not UTF-8 skip the resolver and stay as given, so a bad byte in a parent folder
  // still allows a name if the last component is valid.
  if (vellumo::common::text::is_valid_utf8(path_bytes)) {
    if (auto resolved = paths::resolve_user_path(path_bytes); resolved && !resolved->empty()) path = *resolved;
  }
  // A trailing separator names the folder before it.
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !vellumo::common::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

boost::asio::awaitable<std::expected<WriteTokenHold, error_set::LibraryErrorKind>> lock_repository_for_write(
    std::filesystem::path repository_path) {
  auto lock_write_token_awaitable = lock_write_token(acquire_write_token(repository_path));
  co_return co_await std::move(lock_write_token_awaitable);
}

StageTarget resolve_stage_layer(const paths::PathTable* table, const paths::RepoPath& path,
                                const std::map<std::string, std::uint32_t, std::less<>>& layers) {
  const std::string_view text = path.text();
  // Goes from the deepest ancestor up, so the innermost layer wins: "a/b/c" tries "a/b", then "a",
  // never the full path. Stopping at slash 0 also keeps slash - 1 from wrapping.
  for (auto slash = text.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = text.rfind('/', slash - 1)) {
    const std::string_view ancestor = text.substr(0, slash);
    auto found = layers.find(ancestor);
    if (found == layers.end()) continue;
    const std::size_t components = paths::count_path_components(ancestor);
    std::string target(ancestor);
    if (table != nullptr) {
      // The lookup may match just a shorter prefix; taking its text then would cut components off
      // the target, so the counts must agree.
      if (auto stored = paths::longest_prefix_lookup(*table, ancestor); stored && stored->first == components) {
        target = stored->second;
      }
    }
    return StageTarget{paths::path_from_str(target), found->second, paths::path_from_str(text.substr(slash + 1))};
  }
  return StageTarget{paths::empty_path(), 0, path};
}

std::optional<std::string> next_filter_line(std::istream& in) {
  std::string line;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Bytes past the limit are dropped but still read, so the next call starts at a real line
    // start.
    if (line.size() < MAX_FILTER_LINE) line.push_back(c);
  }
  // A last line without a line feed is still returned, while "a\n" gives "a" and then none, not an
  // extra empty line.
  if (!any || in.bad()) return std::nullopt;
  return line;
}

boost::asio::awaitable<std::expected<io::FileLockGuard, io::IoError>> acquire_repository_lock(
    std::filesystem::path directory, io::LockClock clock) {
  std::error_code error;
  // Made absolute by text: no link is followed and the folder need not exist.
  std::filesystem::path absolute = std::filesystem::absolute(directory, error);
  if (error) co_return std::unexpected(io::IoError::from_errno(error.value()));
  auto wait_for_file_lock_awaitable = io::wait_for_file_lock(absolute / "lock", std::move(clock));
  co_return co_await std::move(wait_for_file_lock_awaitable);
}

}  // namespace kestrine::revision::repository
