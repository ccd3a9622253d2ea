// Blender installer and process helpers with texts of their own: the archive staging error's
// text form and the Blender version read from folder names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/os_error/os_error.h"

namespace vellumo::core::blender::records {

// The kinds of an I/O error and their names in error texts are the common ones.
using IoErrorKind = vellumo::common::OsErrorKind;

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
