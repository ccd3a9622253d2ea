// What kind of content a file holds: the signature table of known formats and
// the text test that decides whether a file may be merged line by line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/driver.h"

namespace kestrine::revision::infer {

// Callers hand the first min(size, 4096) bytes of a file to the tests below.
inline constexpr std::size_t kSniffWindow = 4096;

// The content type whose signature starts `bytes`, or none. The only text
// types it answers are "text/html", "text/x-shellscript" and "text/xml";
// everything else it knows is a file format with a signature (scene files,
// zstd and gzip streams, images, archives, media, documents).
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes);

// The first four bytes are the package tag 0x9E2A83C1 in either byte order.
bool has_package_tag(std::span<const std::uint8_t> bytes);

// Not a package, no recognised non-text format, and UTF-8 once at most two
// trailing bytes (a character cut by the end of the window) are ignored.
// Empty content is not text.
bool is_text_content(std::span<const std::uint8_t> bytes);

// Whether whole content may be merged line by line: empty, or no package, no
// recognised non-text format, no NUL byte and UTF-8 to its last byte. Unlike
// the sniff window's test this looks at every byte, so a text whose invalid
// bytes lie past the first 4 KiB is not text here.
bool is_text_in_full(std::span<const std::uint8_t> bytes);

// The text test on the sniff window of the file at `path`.
boost::asio::awaitable<io::IoResult<bool>> is_text_file(std::filesystem::path path);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kestrine::revision::infer
