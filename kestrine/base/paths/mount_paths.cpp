#include "kestrine/base/paths/mount_paths.h"

#include <climits>
#include <cstdlib>

#include "kestrine/error-set/wrappers.h"

namespace kestrine::base {

namespace {
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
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
  return std::filesystem::path(resolved) / name;
}

std::expected<std::string, error_set::LoneInternal> mount_path_cstring(std::filesystem::path path) {
  std::string text = std::move(path).string();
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
  out.reserve(text.size());
  sanitize_chars(text, out);
  return out;
}

std::string decode_utf16_lossy(std::span<const std::uint8_t> bytes, Utf16Order order) {
  std::string out;
  out.reserve(bytes.size() / 2 * 3);
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    return order == Utf16Order::LittleEndian ? static_cast<char16_t>(a | (b << 8))
                                             : static_cast<char16_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        const char16_t next = unit(i + 1);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace kestrine::base
