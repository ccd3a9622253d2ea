// Arbitrary text to the reading of JSON strings' lines. It never crashes; a redaction that
// changes nothing leaves the text byte for byte as it was (a string is written again only where
// its redaction masked something); a secret's value planted on the line below its key inside a
// JSON string, that string nested one to three levels deep in the strings of records around it,
// its lines broken by any spelling of a break, with the text before and inside it, never comes
// out of the whole outward redaction, the outward guard or a JSON-lines record's redaction.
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

// `text` as the text of a JSON string, its line feeds written `line_break`.
std::string json_string_of(std::string_view text, std::string_view line_break) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += line_break;
    } else if (c == '"' || c == '\\') {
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
  if (redact_json_string_lines(std::string(input), &unchanged, &always) != input) std::abort();
  if (input.size() < 2) return 0;
  const char choice = input[0];
  const std::string_view text = input.substr(1, 96);
  if (text.find('z') != std::string_view::npos) return 0;  // the marker begins with "z"
  // Only a word of the text's letters goes inside the value: one that could end it early (a
  // quote, a line break) is no part of a secret's value.
  std::string word;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'y') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) word += c;
  }
  static constexpr std::string_view kBreaks[] = {"\\n", "\\r\\n", "\\u000a", "\\u2028", "\\u2029", "\xE2\x80\xA8"};
  static constexpr std::string_view kForms[] = {"password: |\n  @\n  @", "password:\n@", "api_key:\n  @",
                                                "passphrase:\n\"@\n@\"", "password: \"@\n  @\""};
  const auto pick = [&](std::size_t count, int shift) { return (static_cast<unsigned char>(choice) >> shift) % count; };
  std::string lines(kForms[pick(std::size(kForms), 0)]);
  for (auto at = lines.find('@'); at != std::string::npos; at = lines.find('@', at)) {
    const std::string value = "zj0q" + word + "Xk7";
    lines.replace(at, 1, value);
    at += value.size();
  }
  std::string record = "{\"log\":\"" + json_string_of(lines, kBreaks[pick(std::size(kBreaks), 3)]) + "\"}";
  const std::size_t levels = 1 + pick(kJsonStringLevels, 6);
  for (std::size_t level = 1; level < levels; ++level) record = "{\"m\":\"" + json_string_of(record, "\\n") + "\"}";
  // The text before the record, on its line: its quotes may pair otherwise than the record's.
  const std::string line = std::string(text.substr(0, text.find_first_of("\r\n"))) + " " + record;
  if (leaks(redact_secrets(line))) std::abort();
  if (leaks(redact_outgoing_text(line))) std::abort();
  if (leaks(redact_jsonl_line(record))) std::abort();
  return 0;
}
