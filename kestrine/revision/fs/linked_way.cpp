// The walk from a working tree's root that never goes through a link.
#include "kestrine/revision/fs/linked_way.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "common/os_error/os_error.h"
#include "common/unique_fd/unique_fd.h"

namespace kestrine::revision::fs {

namespace {

std::string link_target_at(int folder, const std::string& name) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t read = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size() - 1);
  if (read < 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(read));
}

// The names of `path`, or none where it is not walkable (walkable_path).
std::optional<std::vector<std::string>> components_of(std::string_view path) {
  if (paths::plain_path_refusal(path)) return std::nullopt;
  std::vector<std::string> components;
  for (std::size_t at = 0;;) {
    const std::size_t end = path.find('/', at);
    components.emplace_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return components;
    at = end + 1;
  }
}

io::IoError refused_path(std::string_view path) {
  const std::optional<std::string_view> refusal = paths::plain_path_refusal(path);
  return io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(refusal.value_or(NOT_A_PATH_BELOW_THE_ROOT)));
}

// The root opened as the folder every walk starts from (a link to a folder
// there is the user's way to the tree, and followed); an error naming it where it does not open.
io::IoResult<vellumo::common::UniqueFd> open_root(const std::filesystem::path& root) {
  vellumo::common::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder) return folder;
  const int code = errno;
  return std::unexpected(io::IoError::custom(
      io::kind_of_errno(code),
      "the working tree's root " + root.string() + " does not open as a folder: " + vellumo::common::os_error_text(code)));
}

// A folder on the way that could not be looked in (not missing, not a link, not something else than a folder).
io::IoError not_looked_in(const std::string& reached) {
  const int code = errno;
  return io::IoError::custom(io::kind_of_errno(code),
                             reached + " could not be looked at on the way: " + vellumo::common::os_error_text(code));
}

}  // namespace

bool walkable_path(std::string_view path) { return !paths::plain_path_refusal(path); }

io::IoResult<std::optional<LinkOnWay>> link_on_way_blocking(const std::filesystem::path& root, std::string_view path,
                                                            bool itself) {
  using Found = std::optional<LinkOnWay>;
  // Refused before anything is looked at: no name of it climbs above the root or starts anew from the top.
  const std::optional<std::vector<std::string>> components = components_of(path);
  if (!components) return std::unexpected(refused_path(path));
  const std::size_t walked = itself ? components->size() : components->size() - 1;
  auto opened = open_root(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  vellumo::common::UniqueFd folder = std::move(*opened);
  std::string reached;
  for (std::size_t i = 0; i < walked; ++i) {
    const std::string& name = (*components)[i];
    if (!reached.empty()) reached += '/';
    reached += name;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing there, or something not a folder above it: the way ends.
      if (errno == ENOENT || errno == ENOTDIR) return Found();
      return std::unexpected(not_looked_in(reached));
    }
    if (S_ISLNK(st.st_mode)) return Found(LinkOnWay{reached, link_target_at(folder.get(), name)});
    if (!S_ISDIR(st.st_mode)) return Found();
    if (i + 1 == walked) return Found();  // the last one looked at: nothing is opened through it
    vellumo::common::UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int code = errno;
      // Swapped for a link between the look and the opening: still a link on the way.
      if ((code == ELOOP || code == ENOTDIR) && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Found(LinkOnWay{reached, link_target_at(folder.get(), name)});
      }
      // Gone, or something else than a folder there now: the way ends.
      if (code == ENOENT || code == ENOTDIR || code == ELOOP) return Found();
      errno = code;
      return std::unexpected(not_looked_in(reached));
    }
    folder = std::move(next);
  }
  return Found();
}

io::IoResult<std::optional<vellumo::common::UniqueFd>> open_folder_above_blocking(const std::filesystem::path& root,
                                                                                  std::string_view path) {
  using Opened = std::optional<vellumo::common::UniqueFd>;
  const std::optional<std::vector<std::string>> components = components_of(path);
  if (!components) return std::unexpected(refused_path(path));
  auto opened = open_root(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  vellumo::common::UniqueFd folder = std::move(*opened);
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    vellumo::common::UniqueFd next(
        ::openat(folder.get(), (*components)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link (ELOOP, or ENOTDIR for one to something else), something
      // else there, or nothing: no folder to reach through it.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return Opened();
      return std::unexpected(io::IoError::last_os_error());
    }
    folder = std::move(next);
  }
  return Opened(std::move(folder));
}

}  // namespace kestrine::revision::fs
