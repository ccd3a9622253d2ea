// Arbitrary bytes through the reader of the spellings of a character drawn as nothing: no
// spelling runs past the text or past its bound, a run inside a name is made of spellings and
// never longer than its bound allows, and folding them out keeps every other byte in its order
// (and leaves a text that holds none as it is).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/invisible_spellings.h"
#include "common/text/utf8.h"

using namespace vellumo::common::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t length = invisible_spelling_length(text, at);
    if (length > text.size() - at || length > kLongestInvisibleSpelling) std::abort();
    const std::size_t run = invisible_run_inside_name(text, at);
    if (run > text.size() - at || run > kLongestInvisibleRun * kLongestInvisibleSpelling) std::abort();
    if (run != 0 && length == 0) std::abort();
  }
  const std::string folded = without_invisible_characters_of_names(text);
  if (folded.size() > text.size()) std::abort();
  // What is kept is a subsequence of the text.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < folded.size(); ++at) {
    if (text[at] == folded[kept]) ++kept;
  }
  if (kept != folded.size()) std::abort();
  if (holds_invisible_character_of_name(text) != (folded != text)) std::abort();
  // A valid UTF-8 text stays one: raw characters go whole, spellings are ASCII.
  if (is_valid_utf8(text) && !is_valid_utf8(folded)) std::abort();
  return 0;
}
