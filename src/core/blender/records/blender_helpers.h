// Blender installer and process helpers with texts of their own: the archive staging error's
// text form and the Blender version read from folder names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumo::core::blender::records {

// The kinds of an I/O error, with their names in error texts.
enum class IoErrorKind {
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
// "NotFound", "PermissionDenied", ..., "Other", "Uncategorized".
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind of an operating-system error number.
IoErrorKind io_error_kind_from_errno(int errnum);

// An I/O error: its kind, the operating system's error number when it carried one, and its
// message.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::optional<int> os_code;
  std::string message;

  static IoError from_errno(int errnum);
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }`, or
  // `Custom { kind: InvalidData, error: "…" }` for an error without an OS number.
  std::string debug_text() const;
};

// The error of the installer step that copies the extension archive to a staging file.
struct ArchiveStagingError {
  enum class Variant { source, destination, verification };
  Variant variant = Variant::verification;
  IoError source_error;                           // Source: the error itself
  IoErrorKind destination_kind = IoErrorKind::other;  // Destination: only its kind

  static ArchiveStagingError source(IoError error);
  static ArchiveStagingError destination(IoErrorKind kind);
  static ArchiveStagingError verification();
  // "Source(<debug of the error>)", "Destination(<kind name>)", "Verification".
  std::string debug_text() const;
};

// A Blender version read from a folder name: "Blender 4.2", "blender 4.1.1", "Blender4.2",
// "Blender 4.2.app" give (major, minor).
std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_folder_version(std::string_view name);

// The version of the first path component that reads as one (components from the start of the
// path: the root "/" included); nothing when none does.
std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_version_from_components(
    const std::vector<std::string>& components);

}  // namespace vellumo::core::blender::records
