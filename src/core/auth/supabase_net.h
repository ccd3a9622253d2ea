// The request layer between the sign-in code and the sign-in service: the retrying JSON POST,
// the classification of transport failures, and the error record the sign-in commands carry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::auth {

namespace asio = boost::asio;

enum class SupabaseOp : std::uint8_t { signup = 0, refresh = 1, password_grant = 2, recover = 3 };
std::string_view supabase_op_name(SupabaseOp op);

inline constexpr std::uint32_t kSupabaseMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kSupabaseBackoffs[] = {std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(1500)};
inline constexpr std::chrono::milliseconds kSupabaseJitterMax{200};
inline constexpr std::chrono::seconds kSupabaseRefreshBudget{13};
inline constexpr std::chrono::seconds kSupabaseBudget{45};
inline constexpr std::chrono::seconds kSupabaseAttemptCap{14};
inline constexpr std::chrono::seconds kSupabaseRetryReserve{8};
inline constexpr std::chrono::seconds kSupabaseConnectTimeout{8};

struct SupabaseNetError {
  std::string message;
  std::optional<std::string> net_error_kind;
  std::optional<std::uint16_t> http_status;
  std::uint32_t attempts = 1;
  SupabaseOp endpoint = SupabaseOp::signup;
};

struct SupabaseAnswer {
  std::string body;
  std::uint16_t status = 0;
  std::uint32_t attempts = 1;
};

// The transport classification word of an HTTP client error.
std::string_view classify_net_error(const utils::http_client::Error& error);
// A failure while the connection was being established.
bool is_connect_failure(const utils::http_client::Error& error);

// "supabase {op} returned {code reason}: {body}", the body through the token redactor.
SupabaseNetError supabase_status_error(SupabaseOp op, std::uint32_t attempts, std::uint16_t status, std::string_view body);
// The standard reason phrase, or "<unknown status code>".
std::string_view canonical_reason(std::uint16_t status);

// The seams of the retry: the elapsed time, the pause between attempts and the jitter.
struct RetryEnvironment {
  const common::Clock* clock = &common::system_clock();
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // default: a timer
  std::function<std::chrono::milliseconds()> jitter;                      // default: 0..200 ms
};

asio::awaitable<std::expected<SupabaseAnswer, SupabaseNetError>> post_json_with_retry(
    utils::http_client::HttpClient& client, SupabaseOp op, bool connect_failures_only, std::string url,
    std::string api_key, nlohmann::json body, RetryEnvironment environment = {});

}  // namespace vellumo::core::auth
