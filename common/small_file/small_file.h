// A small file read whole under a bound: settings, manifests, records of a few kilobytes that a
// damaged or hostile copy could make as large as it likes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vellumo::common {

struct SmallFileError {
  enum class Kind {
    cannot_open,  // `os_error` says why; a FIFO, socket or device is refused with EINVAL
    cannot_read,  // `os_error` says why (EISDIR for a folder)
    too_large,    // the file holds more than the bound
  };
  Kind kind = Kind::cannot_open;
  int os_error = 0;
};

// The bytes of `path` when it holds at most `max_bytes`. The text grows as bytes arrive, so the
// bound is never allocated up front, and a file that grows while it is read is still cut off at
// the bound. Only a regular file (or a folder, which fails to read) is opened: nothing waits on a
// writer that never comes.
std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// The system's text for the error ("No such file or directory (os error 2)"), or "file too large".
std::string small_file_error_text(const SmallFileError& error);

}  // namespace vellumo::common
