// A folder for Unix socket paths in tests. A socket's path must stay under 108 bytes, while the
// private folders every test program runs in (private_folders.cpp) sit below TMPDIR, which may be
// long: a folder made here sits directly in /tmp (or in TMPDIR where that is shorter), with a
// unique name of mode 0700, whatever TMPDIR is. The caller removes it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace vellumo::tests {

// A fresh folder "<short base>/<stem>XXXXXX"; empty when none could be made.
inline std::filesystem::path make_socket_folder(const char* stem) {
  std::string base = "/tmp";
  const char* outer = std::getenv("TMPDIR");
  if (outer != nullptr && outer[0] == '/' && std::strlen(outer) < base.size()) base = outer;
  std::string pattern = base + "/" + stem + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::chmod(pattern.c_str(), 0700);
  return pattern;
}

}  // namespace vellumo::tests
