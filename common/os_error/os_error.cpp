/*
 * Turns errno numbers into text, kinds and yes/no answers. The functions that take an error code
 * first check its category, so a number is read as an errno only when it comes from the generic or
 * system category. Codes of other categories give their own message, the uncategorized kind, or
 * false. The texts are built on one description function, and the functions for the last error
 * read errno directly, so they belong straight after the failed call, before anything else can
 * change it.
 */
#include "common/os_error/os_error.h"

#include <errno.h>
#include <string.h>

namespace vellumo::common {
namespace {

// Categories compare by object identity, so a library's own category does not match here even when
// its numbers overlap errno values.
bool is_errno_category(const std::error_code& error) noexcept {
  return error.category() == std::generic_category() || error.category() == std::system_category();
}

// 0 stands for "not an errno". No errno constant is 0, so the classifiers below, which compare
// this result with such constants, answer false for a foreign category and for a success code.
int errno_of(const std::error_code& error) noexcept { return is_errno_category(error) ? error.value() : 0; }

}  // namespace

std::string os_error_description(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* description = ::strerror_r(errnum, buffer, sizeof buffer);
  // The text is copied into the returned string here, while `buffer` is still alive; returning the
  // pointer itself could leave it dangling.
  return description != nullptr ? description : "Unknown error";
}

// The number is added even when the system has no text for it: with glibc, 9999 gives "Unknown
// error 9999 (os error 9999)".
std::string os_error_text(int errnum) {
  std::string text = os_error_description(errnum);
  text += " (os error ";
  text += std::to_string(errnum);
  text += ')';
  return text;
}

// A foreign category's number is not an errno, so it gets no "(os error N)" suffix.
std::string os_error_text(const std::error_code& error) {
  if (is_errno_category(error)) return os_error_text(error.value());
  return error.message();
}

// errno is read as the argument, before the formatter runs, so allocations made while building the
// text cannot alter the number reported.
std::string last_os_error_text() { return os_error_text(errno); }

// The value stays the errno itself, so the code can go back through the overloads here:
// os_error_code(ENOENT) gives the kind not_found and makes is_not_found true.
std::error_code os_error_code(int errnum) noexcept { return {errnum, std::generic_category()}; }

std::error_code last_os_error() noexcept { return os_error_code(errno); }

// Maps by the errno names, so the numbers may differ between architectures. The result is coarser
// than the number; keep the errno or its text where the exact cause matters.
OsErrorKind os_error_kind(int errnum) noexcept {
  switch (errnum) {
    case E2BIG: return OsErrorKind::argument_list_too_long;
    case EADDRINUSE: return OsErrorKind::addr_in_use;
    case EADDRNOTAVAIL: return OsErrorKind::addr_not_available;
    case EBUSY: return OsErrorKind::resource_busy;
    case ECONNABORTED: return OsErrorKind::connection_aborted;
    case ECONNREFUSED: return OsErrorKind::connection_refused;
    case ECONNRESET: return OsErrorKind::connection_reset;
    case EDEADLK: return OsErrorKind::deadlock;
    case EDQUOT: return OsErrorKind::quota_exceeded;
    case EEXIST: return OsErrorKind::already_exists;
    case EFBIG: return OsErrorKind::file_too_large;
    case EHOSTUNREACH: return OsErrorKind::host_unreachable;
    case EINTR: return OsErrorKind::interrupted;
    case EINVAL: return OsErrorKind::invalid_input;
    case EISDIR: return OsErrorKind::is_a_directory;
    case ELOOP: return OsErrorKind::filesystem_loop;
    case ENOENT: return OsErrorKind::not_found;
    case ENOMEM: return OsErrorKind::out_of_memory;
    case ENOSPC: return OsErrorKind::storage_full;
    case ENOSYS: return OsErrorKind::unsupported;
    case EMLINK: return OsErrorKind::too_many_links;
    case ENAMETOOLONG: return OsErrorKind::invalid_filename;
    case ENETDOWN: return OsErrorKind::network_down;
    case ENETUNREACH: return OsErrorKind::network_unreachable;
    case ENOTCONN: return OsErrorKind::not_connected;
    case ENOTDIR: return OsErrorKind::not_a_directory;
    case ENOTEMPTY: return OsErrorKind::directory_not_empty;
    case EPIPE: return OsErrorKind::broken_pipe;
    case EROFS: return OsErrorKind::read_only_filesystem;
    case ESPIPE: return OsErrorKind::not_seekable;
    case ESTALE: return OsErrorKind::stale_network_file_handle;
    case ETIMEDOUT: return OsErrorKind::timed_out;
    case ETXTBSY: return OsErrorKind::executable_file_busy;
    case EXDEV: return OsErrorKind::crosses_devices;
    case EINPROGRESS: return OsErrorKind::in_progress;
    case EMFILE: return OsErrorKind::too_many_open_files;
    case EIO: return OsErrorKind::input_output_error;
    // Both refusals share one kind, the same pair that is_access_denied accepts.
    case EACCES:
    case EPERM: return OsErrorKind::permission_denied;
    case EAGAIN: return OsErrorKind::would_block;
#if EWOULDBLOCK != EAGAIN
    // Where both names have one number, as on Linux, this label would repeat the one above and
    // fail to compile, so it is built only where they differ.
    case EWOULDBLOCK: return OsErrorKind::would_block;
#endif
    // Takes 0 and every errno without a label above, such as EBADF.
    default: return OsErrorKind::uncategorized;
  }
}

// The category is checked before the number is looked up: value 2 of a foreign category must not
// turn into not_found just because ENOENT is 2.
OsErrorKind os_error_kind(const std::error_code& error) noexcept {
  if (!is_errno_category(error)) return OsErrorKind::uncategorized;
  return os_error_kind(error.value());
}

// The views point at string literals, so they stay valid for the whole run. The switch has no
// default label, which lets a compiler with switch warnings on point out an enumerator added
// without a name.
std::string_view os_error_kind_name(OsErrorKind kind) noexcept {
  switch (kind) {
    case OsErrorKind::not_found: return "NotFound";
    case OsErrorKind::permission_denied: return "PermissionDenied";
    case OsErrorKind::connection_refused: return "ConnectionRefused";
    case OsErrorKind::connection_reset: return "ConnectionReset";
    case OsErrorKind::host_unreachable: return "HostUnreachable";
    case OsErrorKind::network_unreachable: return "NetworkUnreachable";
    case OsErrorKind::connection_aborted: return "ConnectionAborted";
    case OsErrorKind::not_connected: return "NotConnected";
    case OsErrorKind::addr_in_use: return "AddrInUse";
    case OsErrorKind::addr_not_available: return "AddrNotAvailable";
    case OsErrorKind::network_down: return "NetworkDown";
    case OsErrorKind::broken_pipe: return "BrokenPipe";
    case OsErrorKind::already_exists: return "AlreadyExists";
    case OsErrorKind::would_block: return "WouldBlock";
    case OsErrorKind::not_a_directory: return "NotADirectory";
    case OsErrorKind::is_a_directory: return "IsADirectory";
    case OsErrorKind::directory_not_empty: return "DirectoryNotEmpty";
    case OsErrorKind::read_only_filesystem: return "ReadOnlyFilesystem";
    case OsErrorKind::filesystem_loop: return "FilesystemLoop";
    case OsErrorKind::stale_network_file_handle: return "StaleNetworkFileHandle";
    case OsErrorKind::invalid_input: return "InvalidInput";
    case OsErrorKind::invalid_data: return "InvalidData";
    case OsErrorKind::timed_out: return "TimedOut";
    case OsErrorKind::write_zero: return "WriteZero";
    case OsErrorKind::storage_full: return "StorageFull";
    case OsErrorKind::not_seekable: return "NotSeekable";
    case OsErrorKind::quota_exceeded: return "QuotaExceeded";
    case OsErrorKind::file_too_large: return "FileTooLarge";
    case OsErrorKind::resource_busy: return "ResourceBusy";
    case OsErrorKind::executable_file_busy: return "ExecutableFileBusy";
    case OsErrorKind::deadlock: return "Deadlock";
    case OsErrorKind::crosses_devices: return "CrossesDevices";
    case OsErrorKind::too_many_links: return "TooManyLinks";
    case OsErrorKind::invalid_filename: return "InvalidFilename";
    case OsErrorKind::argument_list_too_long: return "ArgumentListTooLong";
    case OsErrorKind::interrupted: return "Interrupted";
    case OsErrorKind::unsupported: return "Unsupported";
    case OsErrorKind::unexpected_eof: return "UnexpectedEof";
    case OsErrorKind::out_of_memory: return "OutOfMemory";
    case OsErrorKind::in_progress: return "InProgress";
    case OsErrorKind::too_many_open_files: return "TooManyOpenFiles";
    case OsErrorKind::input_output_error: return "InputOutputError";
    case OsErrorKind::other: return "Other";
    case OsErrorKind::uncategorized: return "Uncategorized";
  }
  // Reached only by a value cast from outside the enumerators; without it the function would run
  // off its end, which is undefined.
  return "Uncategorized";
}

// Wider than the not_found kind: ENOTDIR means that something earlier in the path is not a folder,
// so the path cannot exist either. os_error_kind keeps the two apart as not_found and
// not_a_directory.
bool is_not_found(const std::error_code& error) noexcept {
  const int e = errno_of(error);
  return e == ENOENT || e == ENOTDIR;
}

bool is_access_denied(const std::error_code& error) noexcept {
  const int e = errno_of(error);
  return e == EACCES || e == EPERM;
}

bool is_refused(const std::error_code& error) noexcept { return errno_of(error) == ECONNREFUSED; }

// Groups three kinds that os_error_kind reports separately. EPIPE belongs here because it is what
// a write reports once the other end is gone.
bool is_reset(const std::error_code& error) noexcept {
  const int e = errno_of(error);
  return e == ECONNRESET || e == ECONNABORTED || e == EPIPE;
}

// Covers two kinds, resource_busy and executable_file_busy.
bool is_busy(const std::error_code& error) noexcept {
  const int e = errno_of(error);
  return e == EBUSY || e == ETXTBSY;
}

// Only ETIMEDOUT counts. A socket receive timeout set with SO_RCVTIMEO reports EAGAIN on Linux and
// so falls under is_would_block.
bool is_timed_out(const std::error_code& error) noexcept { return errno_of(error) == ETIMEDOUT; }

// Comparing with both names is harmless where they are equal, unlike the switch labels above.
bool is_would_block(const std::error_code& error) noexcept {
  const int e = errno_of(error);
  return e == EAGAIN || e == EWOULDBLOCK;
}

bool is_already_exists(const std::error_code& error) noexcept { return errno_of(error) == EEXIST; }

bool is_interrupted(const std::error_code& error) noexcept { return errno_of(error) == EINTR; }

}  // namespace vellumo::common
