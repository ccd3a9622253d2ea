// The messages file readers over arbitrary bytes: the strict reader succeeds exactly when the
// lenient one reads every line, and both give the same messages then.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/core/threads/threads.h"

namespace {

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/messages-fuzz-XXXXXX";
    static const std::filesystem::path folder = ::mkdtemp(pattern.data());
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
    });
    return folder / "messages.jsonl";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace threads = vellumo::core::threads;
  const auto& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto strict = threads::read_messages_file_strict(path);
  auto lenient = threads::read_messages_file(path, "fuzz");
  if (!lenient) abort();
  if (strict && *strict != *lenient) abort();
  // Appending after whatever is there leaves a file the strict reader reads to its end when
  // the lines before the tail were readable.
  if (strict) {
    if (!threads::append_message_line(path, "fuzz", threads::Json{{"id", "n"}})) abort();
    auto after = threads::read_messages_file_strict(path);
    if (!after || after->size() != strict->size() + 1) abort();
  }
  return 0;
}
