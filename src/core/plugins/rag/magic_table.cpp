/*
 * Guesses a MIME type from the leading bytes of a file. The path entry point fills a buffer of up
 * to `kSniffBytes` and hands it to the matcher, which tries the fixed signatures, then the zip,
 * compound file, RIFF and ISO media helpers, then the bitmap and PE checks, and markup last. The
 * first rule that answers wins, so the order of the table and of the calls is part of the result.
 * The helpers share no state: each takes a view of the same head and returns none to pass it on.
 */
#include "src/core/plugins/rag/magic_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "common/text/ascii.h"
#include "common/unique_fd/unique_fd.h"

namespace vellumo::core::plugins::rag {

namespace {

using namespace std::string_view_literals;

// One fixed signature: `magic` at `offset`.
struct Signature {
  // Counted from the start of the file: 257 for tar, whose marker sits inside its header block, 0
  // for the others.
  std::size_t offset;
  // The literals need their `sv` suffix so that zero bytes count: "II*\0"sv is four bytes long,
  // where a plain C string would end after three.
  std::string_view magic;
  std::string_view mime;
};

// Signatures tried in order before the container and markup rules.
constexpr std::array kSignatures{
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "II*\0"sv, "image/tiff"sv},
    Signature{0, "MM\0*"sv, "image/tiff"sv},
    Signature{0, "\0\0\1\0"sv, "image/x-icon"sv},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"sv},
    Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
    Signature{0, "BZh"sv, "application/x-bzip2"sv},
    Signature{0, "\xfd" "7zXZ\0"sv, "application/x-xz"sv},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"sv},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"sv},
    Signature{257, "ustar"sv, "application/x-tar"sv},
    Signature{0, "\x7f" "ELF"sv, "application/x-executable"sv},
    Signature{0, "\0asm"sv, "application/wasm"sv},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"sv},
    Signature{0, "{\\rtf"sv, "application/rtf"sv},
    Signature{0, "%!PS"sv, "application/postscript"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "MThd"sv, "audio/midi"sv},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/x-matroska"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "glTF"sv, "model/gltf-binary"sv},
};

// The size is compared with `offset` first, so the subtraction cannot wrap, and a signature
// running past the end simply does not match. In a head of 260 bytes, "ustar" at 257 has 3 bytes
// left where 5 are needed, so the answer is false.
bool has_at(std::string_view head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset && head.size() - offset >= magic.size() && head.substr(offset, magic.size()) == magic;
}

// Low byte first. Nothing is checked here: the caller must know that `at + 1` lies inside `bytes`.
// The casts keep a byte of 0x80 or more from being sign-extended. Bytes 0x0a 0x01 give 10 + 256 =
// 266.
std::uint16_t read_u16_le(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The kind of a RIFF container (WEBP, WAVE, AVI).
std::optional<std::string> riff_type(std::string_view head) {
  if (!has_at(head, 0, "RIFF")) return std::nullopt;
  // Bytes 4 to 7 hold the chunk's length, so the form's name is compared at 8.
  if (has_at(head, 8, "WEBP")) return "image/webp";
  if (has_at(head, 8, "WAVE")) return "audio/wav";
  if (has_at(head, 8, "AVI ")) return "video/x-msvideo";
  return std::nullopt;
}

// ISO media files: a "ftyp" box at offset 4.
std::optional<std::string> iso_media_type(std::string_view head) {
  // The length test guarantees that the four brand bytes at 8 to 11 are there before they are
  // taken.
  if (!has_at(head, 4, "ftyp") || head.size() < 12) return std::nullopt;
  const std::string_view brand = head.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heif";
  if (brand == "qt  ") return "video/quicktime";
  if (brand == "M4A ") return "audio/mp4";
  // A brand not named above still counts as MP4, so the "ftyp" box alone is enough to end the
  // search.
  return "video/mp4";
}

// A zip archive: the names of the local headers inside the head decide between the office
// formats; anything else is a plain zip.
std::optional<std::string> zip_type(std::string_view head) {
  if (!has_at(head, 0, "PK\x03\x04"sv)) return std::nullopt;
  // An OpenDocument file starts with an uncompressed "mimetype" member holding its type.
  if (has_at(head, 30, "mimetype")) {
    // The member's data is expected at 38: 30 bytes of fixed header and 8 of the name. Only a
    // prefix is compared, so a longer type that begins this way gets the shorter one's name.
    if (has_at(head, 38, "application/vnd.oasis.opendocument.spreadsheet")) {
      return "application/vnd.oasis.opendocument.spreadsheet";
    }
    if (has_at(head, 38, "application/vnd.oasis.opendocument.text")) return "application/vnd.oasis.opendocument.text";
    if (has_at(head, 38, "application/vnd.oasis.opendocument.presentation")) {
      return "application/vnd.oasis.opendocument.presentation";
    }
    if (has_at(head, 38, "application/epub+zip")) return "application/epub+zip";
  }
  // Every local header signature in the head names a member; a member below one of the office
  // folders names the format.
  std::size_t at = 0;
  while (true) {
    at = head.find("PK\x03\x04"sv, at);
    // The fixed part of a local header is 30 bytes, so past this test the name's length at 26 and
    // 27 can be read. A header cut off by the end of the head ends the search.
    if (at == std::string_view::npos || head.size() - at < 30) break;
    const std::size_t name_length = read_u16_le(head, at + 26);
    const std::size_t name_at = at + 30;
    // A name cut off by the end of the head is passed over, not compared in part.
    if (head.size() - name_at >= name_length) {
      const std::string_view name = head.substr(name_at, name_length);
      if (name.starts_with("word/")) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
      if (name.starts_with("xl/")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
      if (name.starts_with("ppt/")) {
        return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
      }
    }
    // Moves past this signature only, as the member's size is not read. Without the step, `find`
    // would return the same place for ever.
    at += 4;
  }
  // Also the answer when the office folders first appear beyond the bytes looked at.
  return "application/zip";
}

// Spells the name in UTF-16LE, each character followed by a zero byte, so "Book" becomes eight
// bytes. The search covers the whole head and does not parse the directory.
bool contains_utf16(std::string_view head, std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return head.find(wide) != std::string_view::npos;
}

// A compound file (the legacy office formats): the stream names in its directory decide.
std::optional<std::string> compound_file_type(std::string_view head) {
  if (!has_at(head, 0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv)) return std::nullopt;
  if (contains_utf16(head, "WordDocument")) return "application/msword";
  // Both names need their own test: the comparison respects case, and "Workbook" has a small b, so
  // it does not contain "Book".
  if (contains_utf16(head, "Workbook") || contains_utf16(head, "Book")) return "application/vnd.ms-excel";
  if (contains_utf16(head, "PowerPoint Document")) return "application/vnd.ms-powerpoint";
  return "application/x-ole-storage";
}

// Markup: the first tag after white space (and a UTF-8 byte-order mark).
std::optional<std::string> markup_type(std::string_view head) {
  if (head.starts_with("\xef\xbb\xbf"sv)) head.remove_prefix(3);
  std::size_t at = 0;
  while (at < head.size() && common::text::is_ascii_space(head[at])) ++at;
  const std::string_view rest = head.substr(at);
  // The byte after the name must be seen: "<b" matches "<b>" but not "<br>", where an 'r' follows.
  // A name that ends exactly at the end of the head is no match.
  const auto starts_with_tag = [rest](std::string_view tag) {
    if (rest.size() < tag.size() || !common::text::iequals(rest.substr(0, tag.size()), tag)) return false;
    // The tag's name ends at white space or '>'.
    if (rest.size() == tag.size()) return false;
    const char next = rest[tag.size()];
    return next == '>' || common::text::is_ascii_space(next);
  };
  for (const std::string_view tag : {"<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv, "<script"sv, "<iframe"sv,
                                     "<h1"sv, "<div"sv, "<font"sv, "<table"sv, "<title"sv, "<style"sv, "<p"sv,
                                     "<br"sv, "<b"sv, "<a"sv}) {
    if (starts_with_tag(tag)) return "text/html";
  }
  // The declaration alone does not tell SVG from other XML, so "<svg" is searched for in the first
  // 1024 bytes from here, wherever it stands in them.
  if (rest.starts_with("<?xml")) {
    if (rest.substr(0, std::min<std::size_t>(rest.size(), 1024)).find("<svg") != std::string_view::npos) {
      return "image/svg+xml";
    }
    return "text/xml";
  }
  if (starts_with_tag("<svg")) return "image/svg+xml";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mime_type_of_head(std::string_view head) {
  head = head.substr(0, std::min(head.size(), kSniffBytes));
  for (const Signature& signature : kSignatures) {
    if (has_at(head, signature.offset, signature.magic)) return std::string(signature.mime);
  }
  if (auto type = zip_type(head)) return type;
  if (auto type = compound_file_type(head)) return type;
  if (auto type = riff_type(head)) return type;
  if (auto type = iso_media_type(head)) return type;
  // Two letters are weak evidence, so the 14-byte file header must be complete and its reserved
  // bytes at 6 to 9 zero.
  if (has_at(head, 0, "BM") && head.size() >= 14 && head[6] == '\0' && head[7] == '\0' && head[8] == '\0' &&
      head[9] == '\0') {
    return "image/bmp";
  }
  if (has_at(head, 0, "MZ") && head.size() >= 64) {
    // The 64 bytes tested above make this field readable. An offset that points past the head
    // makes `has_at` false, and the search goes on to markup.
    const std::uint16_t low = read_u16_le(head, 60);
    if (has_at(head, low, "PE\0\0"sv)) return "application/vnd.microsoft.portable-executable";
  }
  return markup_type(head);
}

std::optional<std::string> sniff_mime_type(const std::filesystem::path& path) {
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string head(kSniffBytes, '\0');
  std::size_t filled = 0;
  // `read` may give fewer bytes than asked for, so it is repeated until the buffer is full or the
  // file ends. An interrupted call is tried again.
  while (filled < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Drops the zero filling, so that a short file is not matched against bytes it does not have.
  head.resize(filled);
  return mime_type_of_head(head);
}

}  // namespace vellumo::core::plugins::rag
