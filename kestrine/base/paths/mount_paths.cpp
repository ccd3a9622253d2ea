/*
 * Turns mount paths and names into forms that other interfaces accept. The two path functions
 * refuse bad input with an error, while the text helpers replace what they cannot keep and always
 * return something. A path is resolved on disk only in the first function; the rest work on bytes
 * alone.
 */
#include "kestrine/base/paths/mount_paths.h"

#include "common/text/utf8.h"

#include <climits>
#include <cstdlib>

#include "kestrine/error-set/wrappers.h"

namespace kestrine::base {

namespace {
// The error of an embedded zero byte, as the text conversion reports it.
struct NulError {
  std::size_t position;
  std::string to_string() const {
    return "nul byte found in provided data at position: " + std::to_string(position);
  }
};
}  // namespace

std::expected<std::filesystem::path, error_set::LoneInternal> swfs_mount_paths(
    const std::filesystem::path& path) {
  // A trailing slash leaves an empty filename, so "/mnt/work/" is refused while "/mnt/work"
  // passes.
  const std::filesystem::path name = path.filename();
  // A NUL byte would cut the text the kernel resolves ("..\0/x" is "..").
  if (name.empty() || name == "." || name == ".." || path.native().find('\0') != std::string::npos) {
    return std::unexpected(error_set::traced_error(path.string()));
  }
  if (!path.has_parent_path() && path.is_absolute()) {
    return name;
  }
  const std::filesystem::path parent = path.parent_path();
  char resolved[PATH_MAX];
  // A bare name has the empty path as its parent, which does not resolve.
  if (parent.empty() || ::realpath(parent.c_str(), resolved) == nullptr) {
    return std::unexpected(error_set::traced_error(path.string()));
  }
  // Only the parent's links are followed: with /mnt/link pointing to /data, "/mnt/link/work"
  // becomes "/data/work", even if "work" is itself a link.
  return std::filesystem::path(resolved) / name;
}

std::expected<std::string, error_set::LoneInternal> mount_path_cstring(std::filesystem::path path) {
  std::string text = std::move(path).string();
  // The search has to come before the terminator is appended, or it would find that zero and
  // refuse every path.
  if (auto at = text.find('\0'); at != std::string::npos) {
    std::expected<void, NulError> failed = std::unexpected(NulError{at});
    return std::unexpected(
        error_set::io_context(std::move(failed), "Turning mount path into a CString").error());
  }
  text.push_back('\0');
  return text;
}

void sanitize_chars(std::string_view text, std::string& out) {
  for (char ch : text) {
    // Unsigned, so bytes from 128 up do not compare as negative and fall under the
    // control-character test; UTF-8 sequences pass through intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        out += '_';
        break;
      default:
        out += (c < 32 || c == 127) ? '_' : ch;
    }
  }
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  // Each input byte yields exactly one output byte ("a:b" becomes "a_b"), so this reservation is
  // enough.
  out.reserve(text.size());
  sanitize_chars(text, out);
  return out;
}

std::string decode_utf16_lossy(std::span<const std::uint8_t> bytes, Utf16Order order) {
  using vellumo::common::text::utf16_to_utf8_lossy;
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return utf16_to_utf8_lossy(view, order == Utf16Order::LittleEndian ? vellumo::common::text::Utf16Order::LittleEndian
                                                                     : vellumo::common::text::Utf16Order::BigEndian);
}

}  // namespace kestrine::base
