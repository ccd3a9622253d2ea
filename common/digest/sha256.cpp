#include "common/digest/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/openssl/default_provider.h"
#include "common/text/hex.h"

namespace vellumo::common::digest {
namespace {

// SHA-256 of the default provider (held for the life of the process), fetched once: one method
// look-up per process instead of one per digest.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = [] {
    openssl::hold_default_provider();
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  // Without the default provider nothing here can work; a digest that silently came out empty
  // would be taken for a real one.
  if (method == nullptr) std::abort();
  return method;
}

std::string hex_prefix(const unsigned char* digest, std::size_t length, std::size_t prefix_bytes) {
  const std::size_t kept = std::min({prefix_bytes, length, SHA256_BYTES});
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), kept));
}

}  // namespace

std::string sha256_hex(std::string_view bytes, std::size_t prefix_bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr) != 1) std::abort();
  return hex_prefix(digest.data(), length, prefix_bytes);
}

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, sha256_method(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->md); }

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->md, data, size) != 1) std::abort();
}

std::string Sha256::hex(std::size_t prefix_bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1) std::abort();
  return hex_prefix(digest.data(), length, prefix_bytes);
}

}  // namespace vellumo::common::digest
