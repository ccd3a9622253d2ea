// Arbitrary bytes through the line assembler, split into reads by the input itself: the lines
// are the same whatever the reads, nothing handed on is longer than the bound (a redaction that
// lengthens what it masks included), and a UTF-8 stream gives UTF-8 lines.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/line_assembler.h"
#include "common/text/utf8.h"

using vellumo::common::text::LineAssembler;

namespace {

// Every "pw" and every private-key marker becomes a label longer than itself, and "k:" takes the
// rest of the text.
std::string lengthening_redaction(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("k:")) return out + "k: [REDACTED]";
    if (text.substr(i).starts_with("pw")) {
      out += "[REDACTED:pw]";
      ++i;
    } else if (text.substr(i).starts_with("-----")) {
      out += "[REDACTED:marker]";
      i += 4;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view text, std::size_t bound, std::size_t read_size) {
  LineAssembler assembler(&lengthening_redaction, bound);
  std::vector<std::string> lines;
  const auto emit = [&](std::string_view line) {
    if (line.size() > std::max<std::size_t>(bound, 16)) std::abort();
    lines.emplace_back(line);
  };
  for (std::size_t at = 0; at < text.size(); at += read_size) {
    assembler.feed(text.substr(at, read_size), emit);
  }
  assembler.finish(emit);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bound = 8 + data[0] % 64;
  const std::size_t read_size = 1 + data[1] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto whole = lines_of(text, bound, text.size() + 1);
  if (lines_of(text, bound, read_size) != whole) std::abort();
  if (lines_of(text, bound, 1) != whole) std::abort();
  if (vellumo::common::text::is_valid_utf8(text)) {
    for (const auto& line : whole) {
      if (!vellumo::common::text::is_valid_utf8(line)) std::abort();
    }
  }
  return 0;
}
