#include "kestrine/revision/commit/conflict_markers.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/text/utf8.h"

namespace kestrine::revision::commit {
namespace {

using vellumo::common::text::is_valid_utf8;
using vellumo::common::text::Utf16Order;
using vellumo::common::text::utf16_to_utf8_lossy;

constexpr std::size_t MARKER_PREFIX_SIZE = 8;
constexpr std::array<std::string_view, 3> MARKER_PREFIXES = {"||||||| ", "<<<<<<< ", ">>>>>>> "};

// The length a UTF-8 lead byte announces (1 for anything that is no lead).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Where the complete UTF-8 sequences of `bytes` end: a sequence cut off by
// the end is left for the next piece of the same line.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return sequence_length(byte) > back ? size - back : size;
  }
  return size;
}

// Judges lines fed in pieces, keeping of the line under way only its first
// bytes, whether it is UTF-8 so far, and a sequence cut by a piece's end.
class LineScanner {
 public:
  // The answer once it is known: true at a marker line, false at a line that
  // is not text.
  std::optional<bool> feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const bool line_ends = end != std::string_view::npos;
      const std::string_view piece = bytes.substr(0, line_ends ? end : bytes.size());
      if (!take(piece, line_ends)) return false;
      if (line_ends) {
        const bool marker = starts_with_conflict_marker(prefix_);
        reset();
        if (marker) return true;
        bytes.remove_prefix(end + 1);
      } else {
        bytes = {};
      }
    }
    return std::nullopt;
  }

  // The end of the input: an unfinished last line is judged like any other.
  bool finish() {
    if (!started_) return false;
    if (!take({}, true)) return false;
    return starts_with_conflict_marker(prefix_);
  }

 private:
  // Adds a piece of the current line; false once the line is not UTF-8.
  bool take(std::string_view piece, bool line_ends) {
    if (!piece.empty()) started_ = true;
    if (prefix_.size() < MARKER_PREFIX_SIZE) {
      prefix_.append(piece.substr(0, MARKER_PREFIX_SIZE - prefix_.size()));
    }
    std::string joined;
    std::string_view text = piece;
    if (!pending_.empty()) {
      joined = pending_ + std::string(piece);
      text = joined;
    }
    const std::size_t complete = line_ends ? text.size() : complete_prefix(text);
    // A carriage return ending the line is ASCII: it changes neither the
    // validity nor the first bytes that decide a marker.
    if (!is_valid_utf8(text.substr(0, complete))) return false;
    pending_.assign(text.substr(complete));
    return true;
  }

  void reset() {
    prefix_.clear();
    pending_.clear();
    started_ = false;
  }

  std::string prefix_;
  std::string pending_;
  bool started_ = false;
};

}  // namespace

bool starts_with_conflict_marker(std::string_view line) {
  return std::any_of(MARKER_PREFIXES.begin(), MARKER_PREFIXES.end(),
                     [&](std::string_view prefix) { return line.starts_with(prefix); });
}

LineVerdict line_verdict(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_valid_utf8(line)) return LineVerdict::NotText;
  return starts_with_conflict_marker(line) ? LineVerdict::Marker : LineVerdict::NotMarker;
}

bool text_has_conflict_marker(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (starts_with_conflict_marker(line)) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

boost::asio::awaitable<io::IoResult<bool>> scan_conflict_markers(std::uint64_t size, const ConflictChunkReader& read,
                                                                 std::size_t chunk) {
  LineScanner scanner;
  std::uint64_t offset = 0;
  // UTF-16 input is decoded chunk by chunk: after the 2-byte mark every chunk
  // but the last holds whole code units, and a surrogate pair cut by a
  // chunk's end decodes as two replacement characters, which cannot make or
  // unmake a marker line.
  std::optional<Utf16Order> utf16;
  while (offset < size) {
    const std::uint64_t length = std::min<std::uint64_t>(size - offset, chunk);
    auto op = read(offset, length);
    auto piece = co_await std::move(op);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    std::string_view bytes = piece->text();
    if (offset == 0 && bytes.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(bytes[0]);
      const auto b1 = static_cast<unsigned char>(bytes[1]);
      if (b0 == 0xFF && b1 == 0xFE) utf16 = Utf16Order::LittleEndian;
      if (b0 == 0xFE && b1 == 0xFF) utf16 = Utf16Order::BigEndian;
      if (utf16) bytes.remove_prefix(2);
    }
    offset += length;
    std::optional<bool> answer;
    if (utf16) {
      answer = scanner.feed(utf16_to_utf8_lossy(bytes, *utf16));
    } else {
      answer = scanner.feed(bytes);
    }
    if (answer) co_return *answer;
  }
  co_return scanner.finish();
}

boost::asio::awaitable<io::IoResult<bool>> file_has_conflict_markers(std::filesystem::path path) {
  io::IoOpenOptions options;
  options.read = true;
  auto open = io::open(path, options);
  auto file = co_await std::move(open);
  if (!file) co_return false;
  auto info_op = io::file_metadata(*file);
  auto info = co_await std::move(info_op);
  if (!info) co_return std::unexpected(std::move(info.error()));
  const io::IoFile opened = *file;
  const ConflictChunkReader read = [opened](std::uint64_t offset, std::uint64_t length) {
    return io::read_exact_at(opened, offset, length);
  };
  auto scan = scan_conflict_markers(info->size, read);
  co_return co_await std::move(scan);
}

}  // namespace kestrine::revision::commit
