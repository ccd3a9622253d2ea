/*
 * Both public functions share one byte-by-byte escaper and differ in the form passed for control
 * characters and in who adds the quotes: the JSON caller must supply its own.
 */
#include "common/text/escaped.h"

#include <cstdio>

namespace vellumo::common::text {
namespace {

enum class ControlForm { Json, Braced };

void append_escaped(std::string& out, std::string_view value, ControlForm form) {
  for (const char c : value) {
    // Unsigned, so bytes of 0x80 and above do not turn negative where char is signed and pass for
    // control characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const bool control = byte < 0x20 || (form == ControlForm::Braced && byte == 0x7F);
        if (!control) {
          out += c;
          break;
        }
        char escape[12];
        std::snprintf(escape, sizeof escape, form == ControlForm::Json ? "\\u%04x" : "\\u{%x}",
                      static_cast<unsigned>(byte));
        out += escape;
      }
    }
  }
}

}  // namespace

std::string json_string_text(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  append_escaped(out, value, ControlForm::Json);
  return out;
}

std::string quoted_with_escapes(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 10);
  out += '"';
  append_escaped(out, value, ControlForm::Braced);
  out += '"';
  return out;
}

}  // namespace vellumo::common::text
