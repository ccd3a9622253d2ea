// Arbitrary text to the URL reader: it never crashes, and whatever it accepts serialises to a
// text that parses again to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/url/url.h"

using namespace vellumo::common::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = parse_url(input);
  if (!url) return 0;
  const std::string text = serialize_url(*url);
  auto again = parse_url(text);
  if (!again || !(*again == *url) || serialize_url(*again) != text) std::abort();
  return 0;
}
