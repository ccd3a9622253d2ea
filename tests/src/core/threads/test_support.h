// A temporary data folder and a file seam that counts (and can refuse) the moves of atomic writes.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::threads::test {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/threads-test-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
};

class CountingFileOps : public fs_atomic::FileOps {
 public:
  std::atomic<int> renames{0};
  std::atomic<bool> fail_rename{false};
  // Flushes to disk are skipped: the tests look at what is written, not at its durability.
  std::error_code fsync(int) override { return {}; }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (fail_rename) return std::make_error_code(std::errc::no_space_on_device);
    ++renames;
    return FileOps::rename(from, to);
  }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vellumo::core::threads::test
