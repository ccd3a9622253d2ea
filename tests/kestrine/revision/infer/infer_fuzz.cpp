// Feeds arbitrary bytes to the content sniffer and the text test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/revision/infer/infer.h"

using namespace kestrine::revision::infer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const bool text = is_text_content(bytes);
  if (text && (size == 0 || has_package_tag(bytes))) std::abort();
  // Text in full is never a package, and never holds a NUL byte.
  if (is_text_in_full(bytes) && (has_package_tag(bytes) || std::find(bytes.begin(), bytes.end(), 0) != bytes.end())) {
    std::abort();
  }
  (void)sniff_content_type(bytes);
  return 0;
}
