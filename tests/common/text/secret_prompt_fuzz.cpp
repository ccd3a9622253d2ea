// The reading of a prompt for a secret on arbitrary bytes, from every start within the text: it
// never crashes, and a prompt it finds ends within its reach, just past a colon that a blank or
// the line's end follows. The same prompt read from a start behind its record's tokens ends there too.
// A password's label ("INFO Password:") is read by the same rules; it may be glued to its answer
// ("Password:S"), its colon then just past a password's word.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text/secret_names.h"

namespace {

// Whether `text` ends with a password's word, in any case, at a blank or a mark before it.
bool ends_with_password_word(std::string_view text) {
  for (const std::string_view word : {"password", "passwd", "passphrase"}) {
    if (text.size() < word.size()) continue;
    const std::string_view tail = text.substr(text.size() - word.size());
    bool same = true;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
      same = same && c == word[i];
    }
    const std::size_t before = text.size() - word.size();
    if (same && (before == 0 || !((text[before - 1] >= 'a' && text[before - 1] <= 'z') ||
                                  (text[before - 1] >= 'A' && text[before - 1] <= 'Z')))) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::common::text;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (std::size_t begin = 0; begin <= line.size(); ++begin) {
    const std::size_t end = secret_prompt_end(line, begin);
    if (end == std::string_view::npos) continue;
    if (end <= begin || end > line.size() || end - begin > kLongestSecretPrompt) __builtin_trap();
    if (line[end - 1] != ':') __builtin_trap();
    if (end < line.size() && line[end] != ' ' && line[end] != '\t') __builtin_trap();
    // Cut right after its colon, the line reads as the same prompt.
    if (secret_prompt_end(line.substr(0, end), begin) != end) __builtin_trap();
  }
  // A password's label, read the same way: never both a prompt and a label from one start.
  for (std::size_t begin = 0; begin <= line.size(); ++begin) {
    const std::size_t end = password_label_end(line, begin);
    if (end == std::string_view::npos) continue;
    if (end <= begin || end > line.size() || end - begin > kLongestSecretPrompt) __builtin_trap();
    if (line[end - 1] != ':') __builtin_trap();
    // (A label may be glued to its answer, "Password:S"; its colon then ends a password's word.)
    if (end < line.size() && line[end] != ' ' && line[end] != '\t' && !ends_with_password_word(line.substr(begin, end - 1 - begin))) {
      __builtin_trap();
    }
    if (password_label_end(line.substr(0, end), begin) != end) __builtin_trap();
    if (secret_prompt_end(line, begin) != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
