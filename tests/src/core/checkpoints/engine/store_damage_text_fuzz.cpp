// Feeds arbitrary bytes to the reader of the store check's text: a count it gives stands right
// after the opening words (or, of a check that stopped, after where and ", having found ") as at
// most 20 digits; where a stopped check stopped stands between its opening words and that; each address it names is 64 and 32 lower-case hex
// digits that the text holds after a "; " and before a ": ", and none is named twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/text/hex.h"
#include "src/core/checkpoints/kestrine/engine/store_damage_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto found = vellumo::core::checkpoints::kestrine::engine::store_damage_text_of(input);
  const bool opens = input.find("store verification found ") != std::string_view::npos;
  const bool stops = input.find("store verification stopped ") != std::string_view::npos;
  // A whole check's text is always read; one that is neither form never is.
  if (opens && !stops && !found) std::abort();
  if (!opens && !stops && found) std::abort();
  if (!found) return 0;
  if (!found->stopped && !opens) std::abort();
  if (found->stopped && (found->stopped->empty() ||
                         input.find("store verification stopped " + *found->stopped + ", having found ") ==
                             std::string_view::npos)) {
    std::abort();
  }
  const std::string count_opening = found->stopped ? ", having found " : "store verification found ";
  if (found->counted &&
      input.find(count_opening + std::to_string(*found->counted) + " damaged payload(s) ") == std::string_view::npos) {
    std::abort();
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& named : found->named) {
    if (!vellumo::common::text::is_lower_hex(named.first, 64)) std::abort();
    if (!vellumo::common::text::is_lower_hex(named.second, 32)) std::abort();
    if (input.find("; " + named.first + "-" + named.second + ": ") == std::string_view::npos) std::abort();
    if (!seen.insert(named).second) std::abort();
  }
  if (found->named.size() > size / 100 + 1) std::abort();
  return 0;
}
