// Signed headers for requests to the release service: who asks, when, a random request id, the
// client's version, and an HMAC-SHA256 over "session:time:id" under the build's signing key.
// The key is a build setting; it never appears in a log line or an error text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"

namespace vellumo::core::updater {

struct SignedHeaders {
  std::string client_session;
  std::string request_token;  // 64 lower-case hex digits
  std::string request_time;   // Unix seconds, decimal
  std::string request_id;     // 64 lower-case hex digits (32 random bytes)
  std::string client_version;
};

// The signing key this build was made with (37 ASCII characters).
std::string_view update_signing_key();

// HMAC-SHA256 of "session:time:id" under `key`, as 64 lower-case hex digits.
std::string sign_update_request(std::string_view key, std::string_view session, std::string_view time,
                                std::string_view id);

// Whole seconds since the Unix epoch on `clock` ("0" for a clock before the epoch).
std::string request_timestamp(const common::Clock& clock = common::system_clock());

// 32 bytes of the cryptographic random generator as 64 lower-case hex digits.
std::string random_request_id();

SignedHeaders build_signed_headers(std::string_view key, std::string_view session, std::string_view client_version,
                                   const common::Clock& clock = common::system_clock());

// X-Client-Session, X-Request-Token, X-Request-Time, X-Request-Id, X-Client-Version, in this order.
std::vector<std::pair<std::string, std::string>> signed_header_pairs(const SignedHeaders& headers);

}  // namespace vellumo::core::updater
