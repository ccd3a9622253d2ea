// The walk from a working tree's root that never goes through a link.
#include "kestrine/revision/fs/linked_way.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "common/unique_fd/unique_fd.h"

namespace kestrine::revision::fs {

namespace {

std::string link_target_at(int folder, const std::string& name) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t read = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size() - 1);
  if (read < 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(read));
}

std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> components;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) components.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return components;
}

}  // namespace

std::optional<LinkOnWay> link_on_way_blocking(const std::filesystem::path& root, std::string_view path, bool itself) {
  const std::vector<std::string> components = components_of(path);
  const std::size_t walked = itself ? components.size() : (components.empty() ? 0 : components.size() - 1);
  vellumo::common::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  std::string reached;
  for (std::size_t i = 0; i < walked; ++i) {
    const std::string& name = components[i];
    if (!reached.empty()) reached += '/';
    reached += name;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return LinkOnWay{reached, link_target_at(folder.get(), name)};
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (i + 1 == walked) return std::nullopt;  // the last one looked at: nothing is opened through it
    vellumo::common::UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Swapped for a link between the look and the opening: still a link on the way.
      if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return LinkOnWay{reached, link_target_at(folder.get(), name)};
      }
      return std::nullopt;
    }
    folder = std::move(next);
  }
  return std::nullopt;
}

io::IoResult<std::optional<vellumo::common::UniqueFd>> open_folder_above_blocking(const std::filesystem::path& root,
                                                                                  std::string_view path) {
  using Opened = std::optional<vellumo::common::UniqueFd>;
  const std::vector<std::string> components = components_of(path);
  if (components.empty()) return Opened();
  vellumo::common::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(io::IoError::last_os_error());
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    vellumo::common::UniqueFd next(
        ::openat(folder.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
