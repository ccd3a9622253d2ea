// The I/O error value of Kestrine's file layer: an error kind, the errno of a
// failed system call (0 when the error was made by the library itself) and,
// for the library's own refusals, a fixed text.
#pragma once

#include <cstdint>
#include <string>

namespace kestrine::io {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  TimedOut,
  Interrupted,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  DirectoryNotEmpty,
  IsADirectory,
  NotADirectory,
  ResourceBusy,
  OutOfMemory,
  Other,
};

class IoError {
 public:
  IoError() = default;
  // An error of a failed system call; the kind is derived from the errno.
  static IoError from_errno(int code);
  // The errno left by the last failed call on this thread.
  static IoError last_os_error();
  // An error made by the library itself, with its text.
  static IoError custom(IoErrorKind kind, std::string text);

  IoErrorKind kind() const { return kind_; }
  // The errno of a system failure, 0 for the library's own errors.
  int raw_os_error() const { return os_code_; }
  bool has_os_error() const { return os_code_ != 0; }
  // "<description> (os error N)" for system failures, the fixed text otherwise.
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  std::string text_;
};

IoErrorKind kind_of_errno(int code);

// Nothing stands at the path the failed call named: it is missing
// (NotFound), or a component above it is no folder (NotADirectory, as for a
// path below a file). For the callers to whom both mean "not there"; a
// caller that must tell a path below a file from a missing one asks kind().
bool is_absent(const IoError& error);

// The refusal of a path holding a NUL byte (kind invalid input): every driver
// operation that takes a path gives it before any system call, because the
// system would see the path cut short at the NUL ("root/..\0x" as "root/..").
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

// The kind's own description, used when an error has no text of its own.
const char* describe_kind(IoErrorKind kind);

}  // namespace kestrine::io
