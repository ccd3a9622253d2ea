// The contents the fs tests place in a working file: a text merge's versions
// and a filled content of any size.
#pragma once

#include <cstddef>
#include <string>

namespace kestrine::revision::fs::testing {

// A text merge's three versions: this side edits the first line, the other
// side the last.
inline std::string text_version(bool mine_edit, bool theirs_edit) {
  std::string text;
  for (int line = 1; line <= 10; ++line) {
    if (line == 1 && mine_edit) {
      text += "this side's first line\n";
    } else if (line == 10 && theirs_edit) {
      text += "the other side's last line\n";
    } else {
      text += "line " + std::to_string(line) + "\n";
    }
  }
  return text;
}

// `size` bytes of `fill`, every 97th a letter in turn (so that no two pieces of it are alike).
inline std::string content_of(std::size_t size, char fill) {
  std::string content(size, fill);
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + (i / 97) % 26);
  return content;
}

}  // namespace kestrine::revision::fs::testing
