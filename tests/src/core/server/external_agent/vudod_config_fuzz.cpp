// Feeds arbitrary config.toml texts to the Vudod entry edits: they never fail hard, and an edit
// they accept reads back with the entry set (or gone) and is stable when done again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/external_agent/external_setup.h"

namespace agents = vellumo::core::server::external_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  if (auto added = agents::with_vudod_entry(config, 1337, "token")) {
    auto again = agents::with_vudod_entry(*added, 1337, "token");
    if (!again || *again != *added) std::abort();
    if (!agents::without_vudod_entry(*added)) std::abort();
  }
  if (auto removed = agents::without_vudod_entry(config)) {
    auto again = agents::without_vudod_entry(*removed);
    if (!again || *again != *removed) std::abort();
  }
  return 0;
}
