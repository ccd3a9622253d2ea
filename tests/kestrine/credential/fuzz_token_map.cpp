// Fuzz entry point: the token map's TOML reader. A document that reads must write, and the
// written text must read back to the same map and write again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrine/credential/token_store.h"

using namespace kestrine::credential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto map = parse_token_map(input);
  if (!map) return 0;
  auto text = render_token_map(*map);
  if (!text) std::abort();
  auto again = parse_token_map(*text);
  if (!again || *again != *map) std::abort();
  auto text_again = render_token_map(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
