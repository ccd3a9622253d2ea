// What the credential tests share: a private temporary folder, an environment that points the
// token store into it, a runtime to run the store's coroutines on, and a log recorder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/credential/token_store.h"

namespace kestrine::credential::testing {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kcred-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path = fs::canonical(made);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A fixed environment: the listed variables, nothing else.
inline Environment environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// OpenSSL frees the random generators of a thread when that thread ends, but only
// until its own exit-time clean-up has run. The runtime's threads use them (key
// generation), and the runtime ends at exit: so OpenSSL is initialised first, which
// makes its clean-up run after the runtime's threads have ended (with an option it
// has not done yet: a call asking for nothing returns before registering anything).
inline base::Runtime& test_runtime() {
  static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  static base::Runtime runtime({"credential-test", "kcred-t-", 2, 4, std::chrono::milliseconds(500), nullptr});
  (void)openssl_ready;
  return runtime;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return test_runtime().handle().block_on(std::move(task));
}

struct LogRecord {
  std::uint32_t level;
  std::string target;
  std::string message;
};

// Records the library's log records while it lives.
class LogRecorder {
 public:
  LogRecorder() { base::set_host_log_callback(&LogRecorder::record, this); }
  ~LogRecorder() { base::set_host_log_callback(nullptr, nullptr); }
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool contains(std::uint32_t level, const std::string& message) {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }
  bool any_contains(const std::string& text) {
    for (const auto& r : records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void record(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* self) {
    auto* recorder = static_cast<LogRecorder*>(self);
    std::lock_guard lock(recorder->mutex_);
    recorder->records_.push_back({level, std::string(target, target_len), std::string(message, message_len)});
  }
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
inline unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace kestrine::credential::testing
