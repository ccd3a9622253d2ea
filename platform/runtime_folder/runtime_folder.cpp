/*
 * Picks a parent directory from the uid, or for a session from an environment value first, and
 * then creates or accepts one private directory inside it. The public functions all end in
 * `private_folder_in`, which does the creating and checking; the others choose the parent and the
 * name. Nothing is cached, so each call checks the disk again. Once a parent is chosen, a failure
 * inside it is returned as text and no other parent is tried.
 */
#include "platform/runtime_folder/runtime_folder.h"

#include "common/os_error/os_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vellumo::platform::runtime_folder {
namespace {

bool private_folder_of(const std::filesystem::path& path, uid_t uid) {
  struct stat facts {};
  // The mode must match exactly, so 0750 and 0500 both fail. A missing path or a link gives false,
  // which sends the caller to its fallback.
  return ::lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) && facts.st_uid == uid &&
         (facts.st_mode & 0777) == 0700;
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_folder_in(const std::filesystem::path& parent,
                                                                   const std::string& name, uid_t uid) {
  const std::filesystem::path folder = parent / name;
  // EEXIST is let through so that a folder from an earlier start, or from one racing with this
  // one, reaches the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot create the runtime folder {}: {}", folder.string(), common::os_error_text(errno)));
  }
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0) {
    return std::unexpected(
        fmt::format("cannot inspect the runtime folder {}: {}", folder.string(), common::os_error_text(errno)));
  }
  // Only group and other bits count here: 0750 & 0077 leaves 0050 and is refused, while 0500
  // passes.
  if (!S_ISDIR(facts.st_mode) || facts.st_uid != uid || (facts.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format(
        "the runtime folder {} is refused: it must be a folder owned by uid {} with no access for others",
        folder.string(), uid));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> runtime_folder_in(const std::filesystem::path& run_user_folder,
                                                                   const std::filesystem::path& temporary_folder,
                                                                   uid_t uid) {
  if (private_folder_of(run_user_folder, uid)) return private_folder_in(run_user_folder, "vellumo", uid);
  // The uid in the name keeps users apart in a shared folder: uid 1000 gets `vellumo-1000`.
  return private_folder_in(temporary_folder, fmt::format("vellumo-{}", uid), uid);
}

std::expected<std::filesystem::path, std::string> temporary_private_folder() {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error || temporary.empty()) temporary = "/tmp";
  const uid_t uid = ::getuid();
  return private_folder_in(temporary, fmt::format("vellumo-{}", uid), uid);
}

std::expected<std::filesystem::path, std::string> session_runtime_folder_in(const char* xdg_runtime_dir,
                                                                           const std::filesystem::path& run_user_folder,
                                                                           const std::filesystem::path& temporary_folder,
                                                                           uid_t uid) {
  // The null test must come before the index; an empty value then fails the '/' test.
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/' && private_folder_of(xdg_runtime_dir, uid)) {
    return private_folder_in(xdg_runtime_dir, "vellumo", uid);
  }
  return runtime_folder_in(run_user_folder, temporary_folder, uid);
}

std::expected<std::filesystem::path, std::string> session_runtime_folder() {
  const uid_t uid = ::getuid();
  return session_runtime_folder_in(std::getenv("XDG_RUNTIME_DIR"), fmt::format("/run/user/{}", uid), "/tmp", uid);
}

std::expected<std::filesystem::path, std::string> runtime_folder() {
  uid_t uid = ::getuid();
  return runtime_folder_in(fmt::format("/run/user/{}", uid), "/tmp", uid);
}

}  // namespace vellumo::platform::runtime_folder
