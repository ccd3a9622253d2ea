// The environment file reader on arbitrary bytes: it never crashes, and every assignment it
// reads, written again by the writer, reads back as the same pair.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/app/claude_code_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : read_environment_assignments(text)) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) continue;
    const auto again = read_environment_assignments(environment_line(name, value));
    if (again.size() != 1 || again[0].first != name || again[0].second != value) __builtin_trap();
  }
  return 0;
}
