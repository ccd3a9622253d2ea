// Arbitrary bytes as the record of the downloads under way: the reader answers its entries or
// the damage, and every entry it answers is an absolute path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/downloads/tasks/transfer_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = vellumo::core::downloads::parse_transfer_journal(text);
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    if (!entry.path.is_absolute() || entry.path.native().find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
