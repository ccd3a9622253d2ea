// Feeds arbitrary bytes to the link registry's decoder and the one-pin rule,
// and arbitrary texts to the source path overlap test: every decoded payload
// holds whole entries only, the registry never holds two pins of one
// repository, and overlap is symmetric and never holds for equal paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kestrine/revision/links/resolve.h"

using namespace kestrine::revision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const auto entries = links::decode_link_registry(bytes);
  if (entries.size() != size / sizeof(state::LinkEntry)) std::abort();
  std::vector<state::LinkEntry> registry;
  for (const state::LinkEntry& entry : entries) (void)links::add_registry_entry(registry, entry);
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (registry[i].reserved != 0) std::abort();
    for (std::size_t j = i + 1; j < registry.size(); ++j) {
      if (registry[i].id == registry[j].id && registry[i].signature != registry[j].signature) std::abort();
      if (registry[i].id == registry[j].id && registry[i].local_node == registry[j].local_node) std::abort();
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = text.substr(cut);
  if (links::source_paths_overlap(a, b) != links::source_paths_overlap(b, a)) std::abort();
  if (links::source_paths_overlap(a, a)) std::abort();
  return 0;
}
