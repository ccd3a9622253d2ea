// SHA-256 through OpenSSL, shared by the application's parts: one digest of some bytes, or one
// over chunks; lower-case hexadecimal results.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vellumo::common::digest {

inline constexpr std::size_t SHA256_BYTES = 32;

// Lower-case hex of the first `prefix_bytes` bytes (at most all 32) of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes, std::size_t prefix_bytes = SHA256_BYTES);

// SHA-256 over chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the digest: lower-case hex of its first `prefix_bytes` bytes (at most all 32).
  std::string hex(std::size_t prefix_bytes = SHA256_BYTES);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vellumo::common::digest
