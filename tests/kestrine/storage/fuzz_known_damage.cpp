// Fuzz entry: the record of damaged payloads read from arbitrary bytes. What
// it keeps is bounded, holds no duplicate and writes back to text that reads
// as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrine/storage/known_damage.h"

using namespace kestrine::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = KnownDamage::decode(text);
  if (entries.size() > MAX_KNOWN_DAMAGE) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[i] == entries[j]) std::abort();
    }
  }
  if (KnownDamage::decode(KnownDamage::encode(entries)) != entries) std::abort();
  return 0;
}
