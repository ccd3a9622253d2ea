// Trees whose paths run past what the kernel takes in one call, reached
// folder by folder through descriptors: made, written, read and walked.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd/unique_fd.h"

namespace kestrine::storage::testing {

using vellumo::common::UniqueFd;

// The components of `path` ('/' between them), empty ones kept.
inline std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    out.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

inline UniqueFd open_folder(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder `name` in `folder`, a link at that name not followed.
inline UniqueFd open_folder_at(int folder, const std::string& name) {
  return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder `folders` below `root`, each made where missing when `make`, opened component by
// component; an invalid descriptor (errno telling why) at the first that cannot be opened.
inline UniqueFd open_folders(const std::filesystem::path& root, const std::vector<std::string>& folders, bool make) {
  UniqueFd at = open_folder(root);
  for (const std::string& name : folders) {
    if (make) ::mkdirat(at.get(), name.c_str(), 0755);
    at = open_folder_at(at.get(), name);
    if (!at.valid()) return at;
  }
  return at;
}

// `bytes` written at `path` below `root`, its folders made, however long the path.
inline void write_deep(const std::filesystem::path& root, const std::string& path, const std::string& bytes) {
  std::vector<std::string> parts = path_components(path);
  const std::string name = parts.back();
  parts.pop_back();
  UniqueFd folder = open_folders(root, parts, true);
  ASSERT_TRUE(folder.valid()) << "a folder of " << path.size() << " bytes: " << std::strerror(errno);
  UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid()) << "a name of " << name.size() << " bytes: " << std::strerror(errno);
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Every byte left to read from `fd`.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The entries of the open `folder` (name and d_type), "." and ".." aside.
inline std::vector<std::pair<std::string, unsigned char>> entries_of(int folder) {
  std::vector<std::pair<std::string, unsigned char>> out;
  DIR* dir = ::fdopendir(::dup(folder));
  if (dir == nullptr) return out;
  // The copy shares the folder's read position with `folder`: from the top
  // again, however often the folder was listed before.
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name, e->d_type);
  }
  ::closedir(dir);
  return out;
}

// Every entry below `root` but the repository's own folder at its top, walked through folder
// descriptors: `visit(folder, name, path, type)` is called with the open folder holding the
// entry, its name, its path below `root` ('/' between components) and its d_type, and answers
// whether to go down into it (a folder, opened without following a link).
template <class Visit>
void walk_tree(const std::filesystem::path& root, Visit&& visit) {
  std::vector<std::pair<UniqueFd, std::string>> stack;
  stack.emplace_back(open_folder(root), "");
  while (!stack.empty()) {
    auto [folder, at] = std::move(stack.back());
    stack.pop_back();
    if (!folder.valid()) {
      ADD_FAILURE() << "cannot open the folder of " << at.size() << " bytes "
                    << (at.size() > 256 ? at.substr(0, 256) + "..." : at) << ": " << std::strerror(errno);
      continue;
    }
    for (const auto& [name, type] : entries_of(folder.get())) {
      if (at.empty() && name == ".kestrine") continue;
      const std::string path = at.empty() ? name : at + "/" + name;
      if (visit(folder.get(), name, path, type)) stack.emplace_back(open_folder_at(folder.get(), name), path);
    }
  }
}

}  // namespace kestrine::storage::testing
