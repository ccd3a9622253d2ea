// What a retried file operation of the built-in extensions' integrity code reports when it
// gives up, and its one-line text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::extensions::records {

// The failure classes, in their numeric order.
enum class FileOpErrorKind : std::uint8_t {
  access_denied = 0,
  sharing_violation = 1,
  lock_violation = 2,
  not_found = 3,
  already_exists = 4,
  invalid_input = 5,
  other = 6,
};
std::string_view file_op_error_kind_name(FileOpErrorKind kind);

// The class of an operating-system error number: permission errors are access_denied, a busy
// file (EBUSY, ETXTBSY) a sharing violation, a held lock (EWOULDBLOCK) a lock violation.
FileOpErrorKind file_op_error_kind_from_errno(int errnum);

struct FileOpFailure {
  FileOpErrorKind io_error_kind = FileOpErrorKind::other;
  std::optional<std::int32_t> os_error_code;
  std::uint16_t attempt_count = 0;

  // "io_error_kind=… os_error_code=Some(…)|None attempt_count=… retry_count=…"
  std::string text() const;
};

}  // namespace vellumo::core::extensions::records
