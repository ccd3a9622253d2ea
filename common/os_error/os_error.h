// Operating-system error texts and kinds. One formatter, "<description> (os error N)" with the
// Linux errno, and classifiers that decide on the error's kind, never on a platform's numbers.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vellumo::common {

/// The kind of an I/O error. The names (`os_error_kind_name`) are the usual I/O error kind names,
/// e.g. "NotFound", "PermissionDenied"; the kinds an errno never gives (`invalid_data`,
/// `write_zero`, `unexpected_eof`, `other`) are for errors a caller makes itself.
enum class OsErrorKind {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  host_unreachable,
  network_unreachable,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  network_down,
  broken_pipe,
  already_exists,
  would_block,
  not_a_directory,
  is_a_directory,
  directory_not_empty,
  read_only_filesystem,
  filesystem_loop,
  stale_network_file_handle,
  invalid_input,
  invalid_data,
  timed_out,
  write_zero,
  storage_full,
  not_seekable,
  quota_exceeded,
  file_too_large,
  resource_busy,
  executable_file_busy,
  deadlock,
  crosses_devices,
  too_many_links,
  invalid_filename,
  argument_list_too_long,
  interrupted,
  unsupported,
  unexpected_eof,
  out_of_memory,
  in_progress,
  too_many_open_files,
  input_output_error,
  other,
  uncategorized,
};

/// The system's description of `errnum`, e.g. "No such file or directory" (thread-safe).
std::string os_error_description(int errnum);
/// "<description> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
/// The same for an error code of the generic or system category; other categories give their
/// own message.
std::string os_error_text(const std::error_code& error);
/// The text of the calling thread's current errno.
std::string last_os_error_text();

/// An error code for `errnum` (generic category, so it compares equal to std::errc values).
std::error_code os_error_code(int errnum) noexcept;
/// The error code of the calling thread's current errno.
std::error_code last_os_error() noexcept;

OsErrorKind os_error_kind(int errnum) noexcept;
/// Kind of an error code of the generic or system category; other categories are uncategorized.
OsErrorKind os_error_kind(const std::error_code& error) noexcept;
/// "NotFound", "PermissionDenied", "ConnectionRefused", ..., "QuotaExceeded", ..., "Other",
/// "Uncategorized".
std::string_view os_error_kind_name(OsErrorKind kind) noexcept;

// Classifiers. Each takes an errno value or an error code of the generic/system category.
bool is_not_found(const std::error_code& error) noexcept;        // ENOENT, ENOTDIR
bool is_access_denied(const std::error_code& error) noexcept;    // EACCES, EPERM
bool is_refused(const std::error_code& error) noexcept;          // ECONNREFUSED
bool is_reset(const std::error_code& error) noexcept;            // ECONNRESET, ECONNABORTED, EPIPE
bool is_busy(const std::error_code& error) noexcept;             // EBUSY, ETXTBSY
bool is_timed_out(const std::error_code& error) noexcept;        // ETIMEDOUT
bool is_would_block(const std::error_code& error) noexcept;      // EAGAIN / EWOULDBLOCK
bool is_already_exists(const std::error_code& error) noexcept;   // EEXIST
bool is_interrupted(const std::error_code& error) noexcept;      // EINTR

}  // namespace vellumo::common
