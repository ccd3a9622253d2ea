// Scans arbitrary bytes for conflict markers in small chunks and compares the
// answer with a scan of the whole text line by line: cutting the input into
// chunks must never change it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/utf8.h"
#include "kestrine/revision/commit/conflict_markers.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace {

using namespace kestrine::revision::commit;
using vellumo::common::text::Utf16Order;

bool whole_text_answer(std::string_view text) {
  if (text.size() >= 2 && (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))) {
    const Utf16Order order = text[0] == '\xFF' ? Utf16Order::LittleEndian : Utf16Order::BigEndian;
    return text_has_conflict_marker(vellumo::common::text::utf16_to_utf8_lossy(text.substr(2), order));
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    switch (line_verdict(text.substr(0, end))) {
      case LineVerdict::Marker:
        return true;
      case LineVerdict::NotText:
        return false;
      case LineVerdict::NotMarker:
        break;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// The input as a file read in pieces; a read past its end is a fault of the scan.
kestrine::io::IoTask<kestrine::io::SharedBytes> read_piece(const std::string& text, std::uint64_t offset,
                                                           std::uint64_t length) {
  if (offset + length > text.size()) std::abort();
  co_return kestrine::io::SharedBytes::copy_of(std::string_view(text).substr(offset, length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 2 * (1 + data[0] % 8);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const ConflictChunkReader read = [&text](std::uint64_t offset, std::uint64_t length) {
    return read_piece(text, offset, length);
  };
  const bool expected = whole_text_answer(text);
  for (std::size_t size_of_chunk : {chunk, CONFLICT_SCAN_CHUNK}) {
    auto scanned = run_coro(scan_conflict_markers(text.size(), read, size_of_chunk));
    if (!scanned || *scanned != expected) std::abort();
  }
  return 0;
}
