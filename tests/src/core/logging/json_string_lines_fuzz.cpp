// Arbitrary text to the reading of strings' lines. It never crashes; a redaction that changes
// nothing and is never asked for leaves the text byte for byte as it was (a string is written
// again only where it masked something), one always asked for changes it only by masking; a
// secret's value planted on the line below its key inside a string (double or single quoted, a
// bytes literal, after a record's key, "=", "(" or a blank), below a line of free text, after
// escapes JSON has not, that string nested one to five levels deep in the strings of records
// around it, its lines broken by any spelling of a break, with the text before and inside it,
// never comes out of the whole outward redaction, the outward guard or a JSON-lines record's
// redaction where the same lines written out are masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/json_string_lines.h"
#include "src/core/logging/log_redaction.h"

using namespace vellumo::core::logging;

namespace {

std::string unchanged(std::string text) { return text; }
bool always(std::string_view) { return true; }
bool never(std::string_view) { return false; }

// `text` as the text of a string in `quote`s, its line feeds written `line_break`.
std::string string_of(std::string_view text, char quote, std::string_view line_break) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += line_break;
    } else if (c == quote || c == '\\') {
      (out += '\\') += c;
    } else if (byte < 0x20) {
      ((out += "\\u00") += kHex[byte >> 4]) += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool leaks(std::string_view out) { return out.find("zj0q") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (redact_json_string_lines(std::string(input), &unchanged, &never) != input) std::abort();
  // A string left open past a line that leaves a value open is masked from there even when the
  // redaction changes nothing: the text is then masked, never otherwise changed.
  if (const std::string out = redact_json_string_lines(std::string(input), &unchanged, &always);
      out != input && out.find("[REDACTED]") == std::string::npos) {
    std::abort();
  }
  if (input.size() < 2) return 0;
  const char choice = input[0];
  const std::string_view text = input.substr(1, 96);
  if (text.find_first_of("zZ") != std::string_view::npos) return 0;  // the marker begins with "z"
  // Only a word of the text's letters goes inside the value: one that could end it early (a
  // quote, a line break) is no part of a secret's value. The text itself, its line breaks and
  // backslashes dropped (an escape of its own would be read at a level the model does not read
  // it at), is a line of free text before the key's, quotes and all.
  std::string word;
  std::string free_text;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'y') || (c >= 'A' && c <= 'Y') || (c >= '0' && c <= '9')) word += c;
    if (c != '\n' && c != '\r' && c != '\\' && c != '"') free_text += c;
  }
  static constexpr std::string_view kBreaks[] = {"\\n", "\\r\\n", "\\u000a", "\\u2028", "\\u2029", "\xE2\x80\xA8",
                                                 "\\x0a", "\\u{a}", "\\012"};
  static constexpr std::string_view kEscapes[] = {"", "\\x1b[31m", "\\u{1b}[0m", "\\033[1m", "it\\'s", "\\a\\0", "\\q\\U"};
  static constexpr std::string_view kOpenings[] = {"{\"log\":\"", "msg=\"", "err=b'", "(\"", " '", "\""};
  static constexpr std::string_view kForms[] = {"password: |\n  @\n  @", "password:\n@", "api_key:\n  @",
                                                "passphrase:\n\"@\n@\"", "password: \"@\n  @\""};
  const auto pick = [&](std::size_t count, int shift) { return (static_cast<unsigned char>(choice) >> shift) % count; };
  std::string lines(kForms[pick(std::size(kForms), 0)]);
  for (auto at = lines.find('@'); at != std::string::npos; at = lines.find('@', at)) {
    const std::string value = "zj0q" + word + "Xk7";
    lines.replace(at, 1, value);
    at += value.size();
  }
  const bool with_free_text = (choice & 0x40) != 0;
  if (with_free_text) lines = free_text + "\n" + lines;
  // The model: the same lines written out; where it does not mask the value, neither need the
  // strings.
  if (leaks(redact_secrets("start\n" + lines + "\nend\n"))) return 0;
  const std::string_view opening = kOpenings[pick(std::size(kOpenings), 3)];
  const char quote = opening.back();
  const std::string_view line_break = kBreaks[static_cast<unsigned char>(input.back()) % std::size(kBreaks)];
  const std::string_view escapes = kEscapes[(static_cast<unsigned char>(input.back()) / 16) % std::size(kEscapes)];
  std::string record = std::string(opening) + std::string(escapes) + std::string(line_break) +
                       string_of(lines, quote, line_break) + quote + (opening.front() == '{' ? "}" : "");
  const std::size_t levels = 1 + pick(5, 5);
  for (std::size_t level = 1; level < levels; ++level) record = "{\"m\":\"" + string_of(record, '"', "\\n") + "\"}";
  // The text before the record, on its line: its quotes may pair otherwise than the record's.
  const std::string line = std::string(text.substr(0, text.find_first_of("\r\n"))) + " " + record;
  if (leaks(redact_secrets(line))) std::abort();
  if (leaks(redact_outgoing_text(line))) std::abort();
  if (record.front() == '{' && leaks(redact_jsonl_line(record))) std::abort();
  return 0;
}
