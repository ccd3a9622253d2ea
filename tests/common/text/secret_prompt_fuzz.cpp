// The reading of a prompt for a secret on arbitrary bytes, from every start within the text: it
// never crashes, and a prompt it finds ends within its reach, just past a colon (or a full-width
// one, or another drawn as one) that a blank (a Unicode one, a character drawn as nothing) or the
// line's end follows. The same prompt read from a start behind its record's tokens ends there too.
// A password's label ("INFO Password:") is read by the same rules; it may be glued to its answer
// ("Password:S"), its colon then just past a password's word; its words apart by Unicode blanks too,
// its colon the full-width one, and behind a system log's, a C++ logging library's, a source
// position's or a channel's header, which is read whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/secret_names.h"
#include "common/text/utf8.h"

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

// The length of the colon `text` ends with (":" or one drawn as it, U+FF1A, U+FE55, …), or 0.
std::size_t colon_before(std::string_view text) {
  if (text.ends_with(':')) return 1;
  return vellumo::common::text::drawn_colon_length_before(text);
}

// Whether a blank stands at `at`: a space, a tab, a Unicode blank or a character drawn as nothing.
bool blank_at(std::string_view text, std::size_t at) {
  return text[at] == ' ' || text[at] == '\t' || vellumo::common::text::label_blank_length(text, at) > 0 ||
         vellumo::common::text::invisible_format_character_length(text, at) > 0;
}

// The record's headers a label may stand behind, read whole before it.
constexpr std::string_view kHeaders[] = {"<13>Jan  2 10:00:00 host app[12]: ", "<165>1 2027-01-02T10:00:00Z host app 12 - - ",
                                         "I0102 10:00:00.123456  1234 main.cc:12] ", "app.py:12: ", "local.INFO: ",
                                         "Jan  2 10:00:00 [2001:db8::1] app[12]: ", "C:\\x\\y.py:12: "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::common::text;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (std::size_t begin = 0; begin <= line.size(); ++begin) {
    const std::size_t end = secret_prompt_end(line, begin);
    if (end == std::string_view::npos) continue;
    if (end <= begin || end > line.size() || end - begin > kLongestSecretPrompt) __builtin_trap();
    if (colon_before(line.substr(begin, end - begin)) == 0) __builtin_trap();
    if (end < line.size() && !blank_at(line, end)) __builtin_trap();
    // Cut right after its colon, the line reads as the same prompt.
    if (secret_prompt_end(line.substr(0, end), begin) != end) __builtin_trap();
  }
  // A password's label, read the same way: never both a prompt and a label from one start. Its
  // colon may be the full-width one, a Unicode blank after it.
  for (std::size_t begin = 0; begin <= line.size(); ++begin) {
    const std::size_t end = password_label_end(line, begin);
    if (end == std::string_view::npos) continue;
    if (end <= begin || end > line.size() || end - begin > kLongestSecretPrompt) __builtin_trap();
    const std::size_t colon = colon_before(line.substr(begin, end - begin));
    if (colon == 0) __builtin_trap();
    // (A label may be glued to its answer, "Password:S"; its colon then ends a password's word,
    // as it shows: the characters drawn as nothing aside.)
    if (end < line.size() && !blank_at(line, end) &&
        !ends_with_password_word(without_invisible_format_characters(line.substr(begin, end - colon - begin)))) {
      __builtin_trap();
    }
    if (password_label_end(line.substr(0, end), begin) != end) __builtin_trap();
    if (secret_prompt_end(line, begin) != std::string_view::npos) __builtin_trap();
  }
  // The text behind a record's header: the header's reading stays within it and the reach, and
  // never crashes; a label or a prompt read after it ends as above.
  if (size <= kLongestSecretPrompt) {
    for (const std::string_view header : kHeaders) {
      std::string behind(header);
      behind.append(line);
      // A prompt behind it ends as a prompt does.
      if (const std::size_t prompt = secret_prompt_end(behind, 0); prompt != std::string_view::npos) {
        if (prompt <= header.size() || prompt > behind.size() || prompt > kLongestSecretPrompt) __builtin_trap();
        if (colon_before(std::string_view(behind).substr(0, prompt)) == 0) __builtin_trap();
        if (secret_prompt_end(std::string_view(behind).substr(0, prompt), 0) != prompt) __builtin_trap();
      }
      const std::size_t end = password_label_end(behind, 0);
      if (end == std::string_view::npos) continue;
      if (end <= header.size() || end > behind.size() || end > kLongestSecretPrompt) __builtin_trap();
      if (colon_before(std::string_view(behind).substr(0, end)) == 0) __builtin_trap();
      if (password_label_end(std::string_view(behind).substr(0, end), 0) != end) __builtin_trap();
    }
  }
  return 0;
}
