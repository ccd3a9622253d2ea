// Whether a file still holds the conflict markers a text merge wrote into it.
//
// A marker line begins with "<<<<<<< ", "||||||| " or ">>>>>>> " (seven marker
// characters and a space); a line is the text between line feeds, one
// carriage return at its end dropped. The separator "=======" is not a
// marker: a resolved Markdown or reStructuredText file may well underline a
// heading with it. A file is read in chunks of 64 KiB and given up on at its
// first line that is not UTF-8 (it counts as binary); a file that starts
// with a UTF-16 byte-order mark is decoded chunk by chunk and then scanned
// the same way. Memory stays at one chunk and a few bytes of the line under
// way, however long the file or its lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/driver.h"

namespace kestrine::revision::commit {

inline constexpr std::size_t CONFLICT_SCAN_CHUNK = 0x10000;

enum class LineVerdict : std::uint8_t { Marker, NotMarker, NotText };

// The line's first 8 bytes are one of the three marker prefixes.
bool starts_with_conflict_marker(std::string_view line);
// One line without its line feed: one trailing carriage return dropped, the
// rest not UTF-8 is NotText, else Marker or NotMarker.
LineVerdict line_verdict(std::string_view line);
// Whether some line of a decoded text is a marker line.
bool text_has_conflict_marker(std::string_view text);

// Reads `length` bytes at `offset` of the file being scanned.
using ConflictChunkReader = std::function<io::IoTask<io::SharedBytes>(std::uint64_t offset, std::uint64_t length)>;
// The scan of a file of `size` bytes through `read`, in reads of `chunk`
// bytes (an even number, at least 2); a failed read is the error.
boost::asio::awaitable<io::IoResult<bool>> scan_conflict_markers(std::uint64_t size, const ConflictChunkReader& read,
                                                                 std::size_t chunk = CONFLICT_SCAN_CHUNK);

// The scan of the file at `path`. A file that cannot be opened (missing, a
// folder, not a regular file) holds no markers; a failed read is the error.
boost::asio::awaitable<io::IoResult<bool>> file_has_conflict_markers(std::filesystem::path path);

}  // namespace kestrine::revision::commit
