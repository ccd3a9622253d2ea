// Fuzz entry point: filter files and the glob matcher. The input is a filter
// text, a NUL byte, and a path; every pattern of the text is matched against
// the path (and the whole text as one pattern), and the path is walked through
// the list. Nothing may crash, and the matcher must give one answer for one
// question.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrine/filter/pattern_list.h"

using namespace kestrine::filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\0');
  std::string_view text = input.substr(0, split);
  std::string_view path = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (glob_match(text, path) != glob_match(text, path)) std::abort();
  for (bool lower : {false, true}) {
    auto list = parse_filter_text(text, lower);
    if (!list) continue;
    for (const auto& pattern : list->patterns) (void)glob_match(pattern.text, path);
    (void)path_pruned(*list, path);
  }
  return 0;
}
