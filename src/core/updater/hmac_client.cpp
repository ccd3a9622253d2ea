#include "src/core/updater/hmac_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "common/text/hex.h"

#ifndef VELLUMO_UPDATE_SIGNING_KEY
#error "the build names the update signing key"
#endif

namespace vellumo::core::updater {

namespace {
constexpr std::string_view kSigningKey = VELLUMO_UPDATE_SIGNING_KEY;
static_assert(kSigningKey.size() == 37, "the update signing key is 37 characters");
}  // namespace

std::string_view update_signing_key() { return kSigningKey; }

std::string sign_update_request(std::string_view key, std::string_view session, std::string_view time,
                                std::string_view id) {
  std::string message;
  message.reserve(session.size() + time.size() + id.size() + 2);
  message.append(session).append(":").append(time).append(":").append(id);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty key is still a key: OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string request_timestamp(const common::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Before the epoch no Unix time text exists; the service then sees time zero.
  if (since.count() < 0 || seconds < 0) return "0";
  return std::to_string(seconds);
}

std::string random_request_id() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a working random generator no request id can be trusted to be fresh.
    std::abort();
  }
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SignedHeaders build_signed_headers(std::string_view key, std::string_view session, std::string_view client_version,
                                   const common::Clock& clock) {
  SignedHeaders headers;
  headers.client_session = std::string(session);
  headers.request_time = request_timestamp(clock);
  headers.request_id = random_request_id();
  headers.request_token = sign_update_request(key, session, headers.request_time, headers.request_id);
  headers.client_version = std::string(client_version);
  return headers;
}

std::vector<std::pair<std::string, std::string>> signed_header_pairs(const SignedHeaders& headers) {
  return {{"X-Client-Session", headers.client_session},
          {"X-Request-Token", headers.request_token},
          {"X-Request-Time", headers.request_time},
          {"X-Request-Id", headers.request_id},
          {"X-Client-Version", headers.client_version}};
}

}  // namespace vellumo::core::updater
