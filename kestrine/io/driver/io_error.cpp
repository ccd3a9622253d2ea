/*
 * Makes error values from an errno or from the library's own kind and text, and turns them back
 * into words. The shared os_error code classifies an errno and supplies its text; here its classes
 * are folded into IoErrorKind, on which callers such as is_absent decide.
 */
#include "kestrine/io/driver/io_error.h"

#include <cerrno>

#include "common/os_error/os_error.h"

namespace kestrine::io {

IoErrorKind kind_of_errno(int code) {
  using vellumo::common::OsErrorKind;
  switch (vellumo::common::os_error_kind(code)) {
    case OsErrorKind::not_found:
      return IoErrorKind::NotFound;
    case OsErrorKind::not_a_directory:
      return IoErrorKind::NotADirectory;
    case OsErrorKind::permission_denied:
      return IoErrorKind::PermissionDenied;
    case OsErrorKind::already_exists:
      return IoErrorKind::AlreadyExists;
    case OsErrorKind::would_block:
      return IoErrorKind::WouldBlock;
    case OsErrorKind::timed_out:
      return IoErrorKind::TimedOut;
    case OsErrorKind::interrupted:
      return IoErrorKind::Interrupted;
    // A bad name and a bad argument become one kind; raw_os_error() still tells them apart where
    // their errno differs.
    case OsErrorKind::invalid_input:
    case OsErrorKind::invalid_filename:
      return IoErrorKind::InvalidInput;
    case OsErrorKind::directory_not_empty:
      return IoErrorKind::DirectoryNotEmpty;
    case OsErrorKind::is_a_directory:
      return IoErrorKind::IsADirectory;
    case OsErrorKind::resource_busy:
    case OsErrorKind::executable_file_busy:
      return IoErrorKind::ResourceBusy;
    case OsErrorKind::out_of_memory:
      return IoErrorKind::OutOfMemory;
    case OsErrorKind::unsupported:
      return IoErrorKind::Unsupported;
    // Classes without a case of their own end here, but from_errno keeps the errno, so the message
    // stays specific. InvalidData, UnexpectedEof and WriteZero never come from an errno.
    default:
      return IoErrorKind::Other;
  }
}

bool is_absent(const IoError& error) {
  return error.kind() == IoErrorKind::NotFound || error.kind() == IoErrorKind::NotADirectory;
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = kind_of_errno(code);
  e.os_code_ = code;
  return e;
}

// Call it straight after the failure: another call in between, such as a close during cleanup, may
// overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// The errno stays 0, which is how has_os_error() and to_string() recognize the library's own
// errors.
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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return "other error";
}

// The errno comes first, then the text, then the kind: custom(InvalidInput, "") reads "invalid
// input parameter".
std::string IoError::to_string() const {
  if (os_code_ != 0) return vellumo::common::os_error_text(os_code_);
  if (!text_.empty()) return text_;
  return describe_kind(kind_);
}

}  // namespace kestrine::io
