// Points the library's per-user folders at a folder of the test process's own,
// removed when the process exits, and turns the service off, whatever the
// machine's environment says. Called from an inline constant's initialiser,
// before any test runs; returns true.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vellumo::tests::fakes {

inline bool use_hermetic_library_settings(const char* prefix) {
  // Never destroyed, so the exit handler still finds it.
  static std::string* const folder = new std::string();
  static const pid_t owner = ::getpid();
  *folder = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(folder->data()) != nullptr) {
    ::setenv("KESTRINE_GLOBAL_PATH", folder->c_str(), 1);
    std::atexit([] {
      if (::getpid() != owner) return;  // a forked child leaves its parent's folder alone
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
  }
  ::setenv("KESTRINE_USE_SERVICE", "0", 1);
  return true;
}

}  // namespace vellumo::tests::fakes
