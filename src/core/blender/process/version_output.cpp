/*
 * Finds the Blender version in captured program text. parse_version_output walks the lines, passes
 * over those that do not fit and returns at the first with a usable major.minor number, read_u32
 * converting each of the two parts. When no line fits, the result is empty.
 */
#include <charconv>

#include "common/text/ascii.h"
#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::process {

namespace {

std::optional<std::uint32_t> read_u32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  // For an unsigned value from_chars takes no sign or leading blank and reports overflow as an
  // error; the end check refuses a text read only in part.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<BlenderVersion> parse_version_output(std::string_view output) {
  constexpr std::string_view kPrefix = "Blender ";
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may have no feed: npos + 1 would wrap to 0 and the loop would read the same
    // text again without end.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::text::trim(line);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    std::size_t word_start = 0;
    while (word_start < rest.size() && common::text::is_ascii_space(rest[word_start])) ++word_start;
    std::size_t word_end = word_start;
    while (word_end < rest.size() && !common::text::is_ascii_space(rest[word_end])) ++word_end;
    std::string_view word = rest.substr(word_start, word_end - word_start);
    if (word.empty()) continue;
    while (word.starts_with('v')) word.remove_prefix(1);
    std::size_t run = 0;
    while (run < word.size() && (word[run] == '.' || (word[run] >= '0' && word[run] <= '9'))) ++run;
    const std::string_view raw = word.substr(0, run);
    const std::size_t first_dot = raw.find('.');
    if (first_dot == std::string_view::npos) continue;
    const std::string_view rest_of_raw = raw.substr(first_dot + 1);
    const auto major = read_u32(raw.substr(0, first_dot));
    // For "4.2.3" the major is "4", rest_of_raw is "2.3" and the minor is "2"; "4." leaves an
    // empty minor, which read_u32 refuses.
    const auto minor = read_u32(rest_of_raw.substr(0, rest_of_raw.find('.')));
    if (!major || !minor) continue;
    return BlenderVersion{std::string(raw), *major, *minor};
  }
  return std::nullopt;
}

}  // namespace vellumo::core::blender::process
