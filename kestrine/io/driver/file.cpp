/*
 * Checks open options and turns them into the flags and mode of an open(2) call, refusing
 * contradictory ones before the system is asked, and closes a descriptor when its handle is
 * destroyed.
 */
#include "kestrine/io/driver/file.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrine::io {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenRequest, IoError> overlapped_open_options(const IoOpenOptions& o) {
  if ((o.create || o.create_new || o.truncate) && !o.write) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                           "creating or truncating a file requires write or append access"));
  }
  if (!o.read && !o.write) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "must specify at least one of read, write, or append access"));
  }
  OpenRequest r;
  r.flags = O_CLOEXEC | (o.read && o.write ? O_RDWR : o.write ? O_WRONLY : O_RDONLY);
  // create_new outranks create and truncate, which are not looked at here: O_EXCL fails on an
  // existing name, so there is never old content to empty.
  if (o.create_new) {
    // A final link is not followed.
    r.flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  } else {
    if (o.create) r.flags |= O_CREAT;
    if (o.truncate) r.flags |= O_TRUNC;
  }
  if (o.no_follow) r.flags |= O_NOFOLLOW;
  r.share_mode = o.share_mode.value_or(7);
  r.mode = o.mode.value_or(0666);
  return r;
}

}  // namespace kestrine::io
