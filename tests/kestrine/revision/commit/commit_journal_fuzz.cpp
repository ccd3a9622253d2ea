// Feeds arbitrary bytes to the commit journal reader: a record it accepts is
// exactly one the writer gives back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kestrine/revision/commit/commit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto journal = kestrine::revision::commit::parse_commit_journal(std::span<const std::uint8_t>(data, size));
  if (!journal) return 0;
  if (size > kestrine::revision::commit::COMMIT_JOURNAL_MAX_SIZE) std::abort();
  const auto again = kestrine::revision::commit::encode_commit_journal(*journal);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
