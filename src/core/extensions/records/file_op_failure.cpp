/*
 * Maps errno values to a small fixed set of failure classes and renders a failure as a single
 * line. The class words returned here go straight into that line, so changing one changes the text
 * that text() gives.
 */
#include "src/core/extensions/records/file_op_failure.h"

#include <cerrno>

namespace vellumo::core::extensions::records {

std::string_view file_op_error_kind_name(FileOpErrorKind kind) {
  switch (kind) {
    case FileOpErrorKind::access_denied: return "access_denied";
    case FileOpErrorKind::sharing_violation: return "sharing_violation";
    case FileOpErrorKind::lock_violation: return "lock_violation";
    case FileOpErrorKind::not_found: return "not_found";
    case FileOpErrorKind::already_exists: return "already_exists";
    case FileOpErrorKind::invalid_input: return "invalid_input";
    case FileOpErrorKind::other: break;
  }
  return "other";
}

FileOpErrorKind file_op_error_kind_from_errno(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM: return FileOpErrorKind::access_denied;
    case EBUSY:
    case ETXTBSY: return FileOpErrorKind::sharing_violation;
    // On Linux EAGAIN is the same number as EWOULDBLOCK, so it lands here too and a separate case
    // for it would not compile.
    case EWOULDBLOCK: return FileOpErrorKind::lock_violation;
    case ENOENT:
    case ENOTDIR: return FileOpErrorKind::not_found;
    case EEXIST: return FileOpErrorKind::already_exists;
    case EINVAL: return FileOpErrorKind::invalid_input;
    default: return FileOpErrorKind::other;
  }
}

std::string FileOpFailure::text() const {
  // The first attempt is no retry: 4 attempts give retry_count=3. Zero is kept apart because 0u -
  // 1 would wrap to 4294967295.
  const unsigned retries = attempt_count == 0 ? 0u : static_cast<unsigned>(attempt_count) - 1;
  return "io_error_kind=" + std::string(file_op_error_kind_name(io_error_kind)) +
         " os_error_code=" + (os_error_code ? "Some(" + std::to_string(*os_error_code) + ")" : std::string("None")) +
         " attempt_count=" + std::to_string(attempt_count) + " retry_count=" + std::to_string(retries);
}

}  // namespace vellumo::core::extensions::records
