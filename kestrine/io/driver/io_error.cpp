#include "kestrine/io/driver/io_error.h"

#include <cerrno>
#include <cstring>

namespace kestrine::io {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
    case ENAMETOOLONG:
      return IoErrorKind::InvalidInput;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTDIR:
      // Windows reports a missing parent folder as "not found"; so do we.
      return IoErrorKind::NotFound;
    case EBUSY:
    case ETXTBSY:
      return IoErrorKind::ResourceBusy;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EOPNOTSUPP:
    case ENOSYS:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = kind_of_errno(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

const char* describe_kind(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::ResourceBusy: return "resource busy";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

std::string IoError::to_string() const {
  if (os_code_ != 0) {
    char buf[256];
    const char* msg = strerror_r(os_code_, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(os_code_) + ")";
  }
  if (!text_.empty()) return text_;
  return describe_kind(kind_);
}

}  // namespace kestrine::io
