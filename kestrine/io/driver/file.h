// Open options, the shared file handle record and the open file.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "kestrine/io/driver/io_error.h"

namespace kestrine::io {

struct IoOpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;
  bool truncate = false;
  // The Windows FILE_SHARE_* set; kept for callers, with no effect on Linux.
  std::optional<std::uint32_t> share_mode;
  // Permission bits of a file this open creates (before the umask); 0666 when not given.
  std::optional<std::uint32_t> mode;
  // A final symbolic link is refused (O_NOFOLLOW) instead of followed.
  bool no_follow = false;
};

// A file written afresh: opened for writing, created when missing, emptied when present.
inline IoOpenOptions write_options() {
  IoOpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  return options;
}
// A file opened for reading only.
inline IoOpenOptions read_options() {
  IoOpenOptions options;
  options.read = true;
  return options;
}

// The system open request made of IoOpenOptions.
struct OpenRequest {
  int flags = 0;  // open(2) flags, O_CLOEXEC always included
  std::uint32_t share_mode = 7;
  std::uint32_t mode = 0666;  // creation mode
};

// The step of a write through a temporary name (`write_made_then_rename`) that failed.
enum class ReplaceStep : std::uint8_t { Open, Write, Sync, Rename };
struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Open;
  IoError error;
};

// Builds the open request; refuses creation or truncation without write access,
// and options with neither read nor write.
std::expected<OpenRequest, IoError> overlapped_open_options(const IoOpenOptions& options);

// One open descriptor shared by the open file and every transfer in flight on
// it; closed when the last holder lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using FileHandleRef = std::shared_ptr<FileHandle>;

class IoDriver;

// An open file: the driver it was opened through (so it keeps the back end it
// was opened with) and its shared handle.
struct IoFile {
  std::shared_ptr<IoDriver> driver;
  FileHandleRef handle;
};

}  // namespace kestrine::io
