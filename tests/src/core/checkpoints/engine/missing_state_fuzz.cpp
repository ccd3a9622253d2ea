// Feeds arbitrary bytes to the reader of the revision a library failure names as one whose state
// the store holds no entry for: a revision it names is 64 lower-case hex digits, not all zeros,
// and stands in the text as the hash of such an address with a context of zeros.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/hex.h"
#include "src/core/checkpoints/kestrine/engine/missing_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto revision = vellumo::core::checkpoints::kestrine::engine::revision_of_missing_state(input);
  if (!revision) return 0;
  if (!vellumo::common::text::is_lower_hex(*revision, 64)) std::abort();
  if (revision->find_first_not_of('0') == std::string::npos) std::abort();
  if (input.find("Address not found: " + *revision + "-" + std::string(32, '0')) == std::string_view::npos) std::abort();
  return 0;
}
