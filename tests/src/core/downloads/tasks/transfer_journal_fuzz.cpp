// Arbitrary bytes as the record of the downloads under way: the reader answers the entries that
// read (each an absolute path, with an owner and identity that hold) and tells the others, or
// the damage of the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/downloads/tasks/transfer_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = vellumo::core::downloads::parse_transfer_journal(text);
  if (!journal) return 0;
  if (journal->damaged.size() > vellumo::core::downloads::kDamagedEntriesTold ||
      journal->damaged.size() > journal->damaged_count) {
    std::abort();
  }
  for (const auto& entry : journal->entries) {
    if (!entry.path.is_absolute() || entry.path.native().find('\0') != std::string::npos) std::abort();
    if (entry.owner && (entry.owner->pid == 0 || entry.owner->run.empty())) std::abort();
    if (entry.identity && entry.identity->birth && entry.identity->birth->nanoseconds >= 1000000000) std::abort();
  }
  return 0;
}
