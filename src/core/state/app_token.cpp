#include "src/core/state/app_token.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace vellumo::core::state {

std::string generate_app_token() {
  static_assert(kAppTokenAlphabet.size() == 62);
  // The largest multiple of 62 that fits a byte: bytes at or above it are drawn again.
  constexpr unsigned kLimit = 256 - 256 % 62;  // 248
  std::string token;
  token.reserve(kAppTokenLength);
  std::array<unsigned char, 64> bytes{};
  while (token.size() < kAppTokenLength) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      std::fputs("the system's secure random generator failed\n", stderr);
      std::exit(101);
    }
    for (const unsigned char byte : bytes) {
      if (byte >= kLimit) continue;
      token.push_back(kAppTokenAlphabet[byte % 62]);
      if (token.size() == kAppTokenLength) break;
    }
  }
  return token;
}

}  // namespace vellumo::core::state
