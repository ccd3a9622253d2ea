/*
 * Builds a message in one left-to-right pass over the template, so a "{}" inside an argument is
 * not expanded.
 */
#include "kestrine/error-set/wrappers.h"

namespace kestrine::error_set::detail {

std::string fill_template(std::string_view text, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(text.size() + 64);
  auto next = args.begin();
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find("{}", from);
    // Surplus placeholders stay literal: "a {} {}" with only x gives "a x {}".
    if (at == std::string_view::npos || next == args.end()) {
      out.append(text.substr(from));
      break;
    }
    out.append(text.substr(from, at - from));
    out.append(*next++);
    from = at + 2;
  }
  return out;
}

}  // namespace kestrine::error_set::detail
