// Decoding never crashes, and whatever it accepts encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64/base64.h"

using vellumo::common::Base64Alphabet;
using vellumo::common::Base64Padding;

// Optional padding is left out because "Zg" and "Zg==" both decode to "f" under it, so no single
// encoding could match every accepted text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
    if (auto bytes = vellumo::common::base64_decode(text, alphabet, Base64Padding::required)) {
      // Padding is switched on to match the decoding policy. A decoder that took "Zh==" would get
      // "Zg==" back here and abort.
      if (vellumo::common::base64_encode(*bytes, alphabet, true) != text) std::abort();
    }
    if (auto bytes = vellumo::common::base64_decode(text, alphabet, Base64Padding::forbidden)) {
      if (vellumo::common::base64_encode(*bytes, alphabet, false) != text) std::abort();
    }
  }
  return 0;
}
