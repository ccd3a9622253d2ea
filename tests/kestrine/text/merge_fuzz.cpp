// Three texts split from the input at its first two 0x01 bytes: the line
// numbers agree with a plain map, the merge never reads outside its texts,
// and a merge where one side kept the base gives the other side unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrine/text/line_numbers.h"
#include "kestrine/text/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_numbers(const std::vector<std::string_view>& base, const std::vector<std::string_view>& side) {
  kestrine::text::LineNumbers numbers(base.size() / 4);
  std::unordered_map<std::string_view, std::uint32_t> reference;
  auto plain = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    for (auto line : lines) {
      out.push_back(reference.try_emplace(line, static_cast<std::uint32_t>(reference.size())).first->second);
    }
    return out;
  };
  const auto base_numbers = numbers.number(base);
  check(base_numbers == plain(base));
  check(numbers.number_like(side, base, base_numbers) == plain(side));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int k = 0; k < 2; ++k) {
    const auto cut = input.find('\x01');
    if (cut == std::string_view::npos) break;
    parts[k] = input.substr(0, cut);
    input.remove_prefix(cut + 1);
  }
  parts[2] = input;
  const auto base = kestrine::text::split_text_lines(parts[0]);
  check_numbers(base, kestrine::text::split_text_lines(parts[1]));
  (void)kestrine::text::merge_with_labels(parts[0], parts[1], parts[2]);
  for (int side = 1; side <= 2; ++side) {
    const auto kept = side == 1 ? kestrine::text::merge_with_labels(parts[0], parts[0], parts[side])
                                : kestrine::text::merge_with_labels(parts[0], parts[side], parts[0]);
    check(!kept.conflicts && kept.text == parts[side]);
  }
  return 0;
}
