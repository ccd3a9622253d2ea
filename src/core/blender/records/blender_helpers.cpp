/*
 * Turns installer I/O errors into debug texts of a fixed form and reads a major.minor version out
 * of folder names. ArchiveStagingError either wraps a whole IoError or keeps just a kind, and its
 * variant decides which member counts. blender_version_from_components tries
 * blender_folder_version on the components in order and stops at the first that reads as a
 * version.
 */
#include "src/core/blender/records/blender_helpers.h"

#include "common/text/utf8.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vellumo::core::blender::records {

IoError IoError::from_errno(int errnum) {
  return IoError{common::os_error_kind(errnum), errnum, common::os_error_description(errnum)};
}

namespace {
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Quotes and backslashes get a backslash in front, so an inner quote cannot be taken for the
    // closing one; other characters, line feeds included, pass through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

std::string IoError::debug_text() const {
  // This tests that a number is present, not its value, so a stored 0 takes the "Os" form too.
  if (os_code) {
    return "Os { code: " + std::to_string(*os_code) + ", kind: " +
           std::string(common::os_error_kind_name(kind)) + ", message: " + quoted(message) + " }";
  }
  return "Custom { kind: " + std::string(common::os_error_kind_name(kind)) + ", error: " + quoted(message) + " }";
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

// Relies on the member defaults: a default-built error already has the verification variant.
ArchiveStagingError ArchiveStagingError::verification() { return ArchiveStagingError{}; }

std::string ArchiveStagingError::debug_text() const {
  switch (variant) {
    case Variant::source:
      return "Source(" + source_error.debug_text() + ")";
    case Variant::destination:
      return "Destination(" + std::string(common::os_error_kind_name(destination_kind)) + ")";
    case Variant::verification:
      break;
  }
  return "Verification";
}

namespace {

// An unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  // from_chars refuses a plus sign, so one is dropped here; "++4" still fails, at the digit check
  // below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "4294967296" is one past the largest value and gives nothing.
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
    // Folds ASCII capitals by hand, so the process locale has no effect on the match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBlender[i]) return std::nullopt;
  }
  std::string_view rest = name.substr(kBlender.size());
  // Release archives unpack to "blender-4.2.3-linux-x64": one "-" after the name counts as a blank.
  if (rest.starts_with('-')) rest.remove_prefix(1);
  while (!rest.empty() && is_white_space(rest.front())) rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view major_text = rest.substr(0, dot);
  std::string_view minor_text = rest.substr(dot + 1);
  // "4.2.3-linux-x64" gives the minor text "2", while "4.2 LTS" gives "2 LTS", which read_u32
  // refuses.
  minor_text = minor_text.substr(0, minor_text.find('.'));
  const auto major = read_u32(major_text);
  const auto minor = read_u32(minor_text);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> blender_version_from_components(
    const std::vector<std::string>& components) {
  for (const auto& component : components) {
    // A component that is not valid UTF-8 is passed over and the search goes on with the next one.
    if (!vellumo::common::text::is_valid_utf8(component)) continue;
    if (auto version = blender_folder_version(component)) return version;
  }
  return std::nullopt;
}

}  // namespace vellumo::core::blender::records
