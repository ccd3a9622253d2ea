#include "common/text/ascii.h"
#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {

std::optional<std::string> first_significant_line(std::string_view text) {
  std::string_view open_quotes;  // the quotes of the documentation string we are in; empty: none
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t start = 0;
    while (start < line.size() && common::text::is_ascii_space(line[start])) ++start;
    line = line.substr(start);
    if (!open_quotes.empty()) {
      if (line.find(open_quotes) != std::string_view::npos) open_quotes = {};
      continue;
    }
    if (line.empty()) continue;
    for (std::string_view quotes : {std::string_view("\"\"\""), std::string_view("'''")}) {
      if (line.starts_with(quotes)) {
        if (line.find(quotes, 3) == std::string_view::npos) open_quotes = quotes;
        break;
      }
    }
    if (line.starts_with("\"\"\"") || line.starts_with("'''")) continue;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace vellumo::core::blender::installer
