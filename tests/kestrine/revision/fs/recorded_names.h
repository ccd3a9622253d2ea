// The spellings a name of a path a record of writes notes is given in
// turn, and the model of the one rule of plain names that judges them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrine::revision::fs::testing {

// Every spelling a name of a recorded path is given in turn.
struct Spelling {
  std::string name;
  std::string text;
};
inline std::vector<Spelling> spellings() {
  std::vector<Spelling> out = {{"plain", ""},
                               {"empty", ""},
                               {".", "."},
                               {"..", ".."},
                               {"leading /", "/x"},
                               {"NUL", std::string("a\0b", 3)},
                               {"backslash", "a\\b"}};
  for (int byte = 0x01; byte <= 0x20; ++byte) {
    const int c = byte == 0x20 ? 0x7f : byte;
    char name[16];
    std::snprintf(name, sizeof name, "control 0x%02x", c);
    out.push_back({name, std::string("a") + static_cast<char>(c) + "b"});
  }
  out.push_back({"UTF-8: a lone 0xff", "a\xff" "b"});
  out.push_back({"UTF-8: a cut sequence", "a\xc3"});
  out.push_back({"UTF-8: an overlong '/'", "a\xc0\xaf" "b"});
  out.push_back({"UTF-8: a surrogate", "a\xed\xa0\x80" "b"});
  out.push_back({"UTF-8: a lone continuation", "a\x80" "b"});
  out.push_back({"255 bytes", std::string(255, 'n')});
  out.push_back({"256 bytes", std::string(256, 'n')});
  out.push_back({"a trailing blank", "name "});
  return out;
}

// The model of the rule: a path is one of names the working tree can hold below its root where it is not
// empty and every '/'-separated name is not empty, ".", "..", holds no byte below 0x20, no 0x7f and no
// backslash, is UTF-8 text (every sequence whole, shortest, and no surrogate) and at most 255 bytes.
inline bool utf8_text(const std::string& name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                         : lead >= 0xf0 && lead < 0xf5                  ? 4
                                                                        : 0;
    if (length == 0 || i + length > name.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff))) return false;
    if (code >= 0xd800 && code <= 0xdfff) return false;
    i += length;
  }
  return true;
}
inline bool rule_takes(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || !utf8_text(name)) return false;
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f || c == '\\') return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace kestrine::revision::fs::testing
