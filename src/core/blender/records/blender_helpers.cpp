#include "src/core/blender/records/blender_helpers.h"

#include "common/text/utf8.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vellumo::core::blender::records {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "NotFound";
    case IoErrorKind::permission_denied: return "PermissionDenied";
    case IoErrorKind::connection_refused: return "ConnectionRefused";
    case IoErrorKind::connection_reset: return "ConnectionReset";
    case IoErrorKind::host_unreachable: return "HostUnreachable";
    case IoErrorKind::network_unreachable: return "NetworkUnreachable";
    case IoErrorKind::connection_aborted: return "ConnectionAborted";
    case IoErrorKind::not_connected: return "NotConnected";
    case IoErrorKind::addr_in_use: return "AddrInUse";
    case IoErrorKind::addr_not_available: return "AddrNotAvailable";
    case IoErrorKind::network_down: return "NetworkDown";
    case IoErrorKind::broken_pipe: return "BrokenPipe";
    case IoErrorKind::already_exists: return "AlreadyExists";
    case IoErrorKind::would_block: return "WouldBlock";
    case IoErrorKind::not_a_directory: return "NotADirectory";
    case IoErrorKind::is_a_directory: return "IsADirectory";
    case IoErrorKind::directory_not_empty: return "DirectoryNotEmpty";
    case IoErrorKind::read_only_filesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::filesystem_loop: return "FilesystemLoop";
    case IoErrorKind::stale_network_file_handle: return "StaleNetworkFileHandle";
    case IoErrorKind::invalid_input: return "InvalidInput";
    case IoErrorKind::invalid_data: return "InvalidData";
    case IoErrorKind::timed_out: return "TimedOut";
    case IoErrorKind::write_zero: return "WriteZero";
    case IoErrorKind::storage_full: return "StorageFull";
    case IoErrorKind::not_seekable: return "NotSeekable";
    case IoErrorKind::quota_exceeded: return "QuotaExceeded";
    case IoErrorKind::file_too_large: return "FileTooLarge";
    case IoErrorKind::resource_busy: return "ResourceBusy";
    case IoErrorKind::executable_file_busy: return "ExecutableFileBusy";
    case IoErrorKind::deadlock: return "Deadlock";
    case IoErrorKind::crosses_devices: return "CrossesDevices";
    case IoErrorKind::too_many_links: return "TooManyLinks";
    case IoErrorKind::invalid_filename: return "InvalidFilename";
    case IoErrorKind::argument_list_too_long: return "ArgumentListTooLong";
    case IoErrorKind::interrupted: return "Interrupted";
    case IoErrorKind::unsupported: return "Unsupported";
    case IoErrorKind::unexpected_eof: return "UnexpectedEof";
    case IoErrorKind::out_of_memory: return "OutOfMemory";
    case IoErrorKind::in_progress: return "InProgress";
    case IoErrorKind::too_many_open_files: return "TooManyOpenFiles";
    case IoErrorKind::input_output_error: return "InputOutputError";
    case IoErrorKind::other: return "Other";
    case IoErrorKind::uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

IoErrorKind io_error_kind_from_errno(int errnum) {
  switch (errnum) {
    case E2BIG: return IoErrorKind::argument_list_too_long;
    case EADDRINUSE: return IoErrorKind::addr_in_use;
    case EADDRNOTAVAIL: return IoErrorKind::addr_not_available;
    case EBUSY: return IoErrorKind::resource_busy;
    case ECONNABORTED: return IoErrorKind::connection_aborted;
    case ECONNREFUSED: return IoErrorKind::connection_refused;
    case ECONNRESET: return IoErrorKind::connection_reset;
    case EDEADLK: return IoErrorKind::deadlock;
    case EDQUOT: return IoErrorKind::quota_exceeded;
    case EEXIST: return IoErrorKind::already_exists;
    case EFBIG: return IoErrorKind::file_too_large;
    case EHOSTUNREACH: return IoErrorKind::host_unreachable;
    case EINTR: return IoErrorKind::interrupted;
    case EINVAL: return IoErrorKind::invalid_input;
    case EISDIR: return IoErrorKind::is_a_directory;
    case ELOOP: return IoErrorKind::filesystem_loop;
    case ENOENT: return IoErrorKind::not_found;
    case ENOMEM: return IoErrorKind::out_of_memory;
    case ENOSPC: return IoErrorKind::storage_full;
    case ENOSYS: return IoErrorKind::unsupported;
    case EMLINK: return IoErrorKind::too_many_links;
    case ENAMETOOLONG: return IoErrorKind::invalid_filename;
    case ENETDOWN: return IoErrorKind::network_down;
    case ENETUNREACH: return IoErrorKind::network_unreachable;
    case ENOTCONN: return IoErrorKind::not_connected;
    case ENOTDIR: return IoErrorKind::not_a_directory;
    case ENOTEMPTY: return IoErrorKind::directory_not_empty;
    case EPIPE: return IoErrorKind::broken_pipe;
    case EROFS: return IoErrorKind::read_only_filesystem;
    case ESPIPE: return IoErrorKind::not_seekable;
    case ESTALE: return IoErrorKind::stale_network_file_handle;
    case ETIMEDOUT: return IoErrorKind::timed_out;
    case ETXTBSY: return IoErrorKind::executable_file_busy;
    case EXDEV: return IoErrorKind::crosses_devices;
    case EINPROGRESS: return IoErrorKind::in_progress;
    case EMFILE: return IoErrorKind::too_many_open_files;
    case EIO: return IoErrorKind::input_output_error;
    case EACCES:
    case EPERM: return IoErrorKind::permission_denied;
    case EAGAIN: return IoErrorKind::would_block;
    default: return IoErrorKind::uncategorized;
  }
}

IoError IoError::from_errno(int errnum) {
  return IoError{io_error_kind_from_errno(errnum), errnum, std::strerror(errnum)};
}

namespace {
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

std::string IoError::debug_text() const {
  if (os_code) {
    return "Os { code: " + std::to_string(*os_code) + ", kind: " +
           std::string(io_error_kind_name(kind)) + ", message: " + quoted(message) + " }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(kind)) + ", error: " + quoted(message) + " }";
}

ArchiveStagingError ArchiveStagingError::source(IoError error) {
  ArchiveStagingError out;
  out.variant = Variant::source;
  out.source_error = std::move(error);
  return out;
}

ArchiveStagingError ArchiveStagingError::destination(IoErrorKind kind) {
  ArchiveStagingError out;
  out.variant = Variant::destination;
  out.destination_kind = kind;
  return out;
}

ArchiveStagingError ArchiveStagingError::verification() { return ArchiveStagingError{}; }

std::string ArchiveStagingError::debug_text() const {
  switch (variant) {
    case Variant::source:
      return "Source(" + source_error.debug_text() + ")";
    case Variant::destination:
      return "Destination(" + std::string(io_error_kind_name(destination_kind)) + ")";
    case Variant::verification:
      break;
  }
  return "Verification";
}

namespace {

// An unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_folder_version(std::string_view name) {
  if (name.ends_with(".app")) name.remove_suffix(4);
  constexpr std::string_view kBlender = "blender";
  if (name.size() < kBlender.size()) return std::nullopt;
  for (std::size_t i = 0; i < kBlender.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBlender[i]) return std::nullopt;
  }
  std::string_view rest = name.substr(kBlender.size());
  while (!rest.empty() && is_white_space(rest.front())) rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view major_text = rest.substr(0, dot);
  std::string_view minor_text = rest.substr(dot + 1);
  minor_text = minor_text.substr(0, minor_text.find('.'));
  const auto major = read_u32(major_text);
  const auto minor = read_u32(minor_text);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_version_from_components(
    const std::vector<std::string>& components) {
  for (const auto& component : components) {
    if (!vellumo::common::text::is_valid_utf8(component)) continue;
    if (auto version = blender_folder_version(component)) return version;
  }
  return std::nullopt;
}

}  // namespace vellumo::core::blender::records
