// Feeds arbitrary bytes to the specifier grammar: it must answer or refuse,
// and what it answers must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrine/revision/revision_ops/revision_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrine::revision::revision_ops;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_revision_specifier(text);
  if (!parsed) return 0;
  if (parsed->direct && !is_full_signature_text(parsed->base)) std::abort();
  if (parsed->base.size() > text.size()) std::abort();
  if (parsed->direct && !parsed->branch_text.empty()) std::abort();
  return 0;
}
