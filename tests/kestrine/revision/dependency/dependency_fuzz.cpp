// Feeds arbitrary bytes to the dependency blob parser: it must stay inside
// the blob and never return more entries than the blob could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/revision/dependency/dependency.h"

using namespace kestrine::revision::dependency;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = read_dependency_blob(std::span<const std::uint8_t>(data, size));
  if (parsed && size >= 16 && parsed->size() > (size - 16) / 8) std::abort();
  return 0;
}
