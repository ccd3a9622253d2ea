/*
 * Names a content type from the leading bytes and decides from it whether the bytes count as text.
 * The lookup goes through the signature table first and falls back to the shell script and markup
 * tests, so a binary match wins over a text one. Both text tests turn package data away before
 * they ask for the type, go on only with no type or one of the three text types, and leave the
 * last word to UTF-8 validation. No state is kept between calls.
 */
#include "kestrine/revision/infer/infer.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text/utf8.h"

namespace kestrine::revision::infer {
namespace {

std::string_view view_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The `sv` literals keep NUL bytes inside `magic`, so "II*\0" is compared over all four bytes
// instead of ending at the NUL.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Fixed byte signatures; the first match wins.
constexpr std::array kSignatures{
    Signature{0, "BLENDER"sv, "application/x-blender"sv},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"sv},
    Signature{0, "\x1F\x8B"sv, "application/gzip"sv},
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "\x76\x2F\x31\x01"sv, "image/x-exr"sv},
    Signature{0, "II*\0"sv, "image/tiff"sv},
    Signature{0, "MM\0*"sv, "image/tiff"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\xFD" "7zXZ\0"sv, "application/x-xz"sv},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"sv},
    Signature{0, "\0asm"sv, "application/wasm"sv},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"sv},
    Signature{8, "WAVE"sv, "audio/x-wav"sv},
    Signature{8, "AVI "sv, "video/x-msvideo"sv},
    Signature{8, "WEBP"sv, "image/webp"sv},
    Signature{4, "ftyp"sv, "video/mp4"sv},
};

// `prefix` must already be lower case, because only the bytes of `text` are folded: "<HTML"
// matches the prefix "<html".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, which would be
    // undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string_view> sniff_text_type(std::string_view text) {
  // Tested before the byte order mark and blanks are dropped, so "#!" counts only at the very
  // first byte.
  if (text.starts_with("#!")) return "text/x-shellscript"sv;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Leading blank space before markup is common.
  std::size_t skip = 0;
  // At most 64 blanks are skipped; markup behind 65 of them is not recognised.
  while (skip < text.size() && skip < 64 && (text[skip] == ' ' || text[skip] == '\t' || text[skip] == '\r' ||
                                             text[skip] == '\n')) {
    ++skip;
  }
  text.remove_prefix(skip);
  if (text.starts_with("<?xml")) return "text/xml"sv;
  for (std::string_view tag : {"<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv, "<title"sv, "<script"sv}) {
    if (starts_with_ci(text, tag)) return "text/html"sv;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) {
  const std::string_view text = view_of(bytes);
  for (const auto& s : kSignatures) {
    // The length test must come first, since substr throws when the offset lies past the end.
    // "ftyp" at offset 4 needs at least 8 bytes.
    if (text.size() >= s.offset + s.magic.size() && text.substr(s.offset, s.magic.size()) == s.magic) {
      // The RIFF family carries its form type at byte 8.
      if (s.offset == 8 && !text.starts_with("RIFF")) continue;
      return s.type;
    }
  }
  return sniff_text_type(text);
}

bool has_package_tag(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const std::array<std::uint8_t, 4> head{bytes[0], bytes[1], bytes[2], bytes[3]};
  return head == std::array<std::uint8_t, 4>{0x9E, 0x2A, 0x83, 0xC1} ||
         head == std::array<std::uint8_t, 4>{0xC1, 0x83, 0x2A, 0x9E};
}

bool is_text_content(std::span<const std::uint8_t> bytes) {
  if (has_package_tag(bytes)) return false;
  if (auto type = sniff_content_type(bytes)) {
    if (*type != "text/html" && *type != "text/x-shellscript" && *type != "text/xml") return false;
  }
  const std::string_view text = view_of(bytes);
  // `k` trailing bytes are left out, 0 to 2 of them: a three-byte character cut after its second
  // byte passes at k = 2. The bound by size means that empty input never enters the loop and that
  // no empty remainder is ever tested.
  const std::size_t n = std::min<std::size_t>(text.size(), 3);
  for (std::size_t k = 0; k < n; ++k) {
    if (vellumo::common::text::is_valid_utf8(text.substr(0, text.size() - k))) return true;
  }
  return false;
}

bool is_text_in_full(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (has_package_tag(bytes)) return false;
  if (auto type = sniff_content_type(bytes)) {
    if (*type != "text/html" && *type != "text/x-shellscript" && *type != "text/xml") return false;
  }
  // NUL is itself valid UTF-8, so the validation below would let it through.
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return false;
  return vellumo::common::text::is_valid_utf8(view_of(bytes));
}

}  // namespace kestrine::revision::infer
