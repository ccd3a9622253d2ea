// A path as the *at system calls take it. The kernel takes at most
// kLongestPathArgument bytes in one path argument, while a working tree may
// hold deeper files than that below its root (a repository path alone may be
// that long, and the commit's walk reads such files relative to the folders
// it opened). A path that fits is passed whole, relative to the current
// folder (AT_FDCWD): one call, as before. A longer one is reached through its
// parent folder, opened piece by piece (O_PATH), each piece shorter than the
// limit and relative to the folder opened before it, so that the call names
// only the last component. Links among the folders are followed as the kernel
// follows them in a whole path: callers that refuse links walk the path
// themselves first.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "kestrine/io/driver/io_error.h"

namespace kestrine::io {

// PATH_MAX less its terminating NUL.
inline constexpr std::size_t kLongestPathArgument = 4095;

class PathAt {
 public:
  // A path holding a NUL byte is refused (kNulInPathText). A long path whose
  // folders cannot be opened answers that open's error (ENOENT, ENOTDIR, ...)
  // as the whole path's call would.
  static std::expected<PathAt, IoError> of(const std::filesystem::path& path);
  PathAt(PathAt&& other) noexcept;
  PathAt& operator=(PathAt&&) = delete;
  PathAt(const PathAt&) = delete;
  ~PathAt();

  // AT_FDCWD, or the descriptor of the long path's parent folder.
  int folder() const { return folder_; }
  // The whole path, or the long path's last component.
  const char* name() const { return name_.c_str(); }
  // Whether the path was reached through its parent folder.
  bool through_folder() const { return owned_; }

 private:
  PathAt(int folder, bool owned, std::string name) : folder_(folder), owned_(owned), name_(std::move(name)) {}
  int folder_;
  bool owned_;
  std::string name_;
};

// The folder at `path` (long or not) opened as `open_flags` ask (O_DIRECTORY
// and O_CLOEXEC added): the descriptor, or the open's error.
std::expected<int, IoError> open_folder_at(const std::filesystem::path& path, int open_flags);

// Makes the folder at `path` and every missing folder above it, however long
// the path (each made relative to the folder above it); a folder already
// there is no error, anything else there is.
std::expected<void, IoError> create_folders_at(const std::filesystem::path& path);

}  // namespace kestrine::io
