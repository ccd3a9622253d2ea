// Feeds arbitrary bytes to the merge carry reader: it must stay inside the
// blob and keep only UTF-8 repository paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/text/utf8.h"
#include "kestrine/revision/commit/commit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto carry = kestrine::revision::commit::parse_merge_carry(std::span<const std::uint8_t>(data, size));
  if (!carry) return 0;
  if (size < kestrine::revision::commit::MERGE_CARRY_HEADER_SIZE) std::abort();
  for (const auto& path : carry->paths) {
    if (!vellumo::common::text::is_valid_utf8(path.text())) std::abort();
  }
  (void)kestrine::revision::commit::carry_matches(*carry, carry->second_parent, carry->first_parent);
  return 0;
}
