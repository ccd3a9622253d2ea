/*
 * Sends a JSON POST to the sign-in service and repeats it, within a time budget, when the
 * transport fails in a way that allows another try. post_json_with_retry drives the loop, while
 * is_retryable and classify_net_error judge the client's error; the clock, the pause and the
 * jitter come from the RetryEnvironment or from the local defaults. Any complete HTTP response
 * ends the loop as a SupabaseAnswer, whatever its status. The caller therefore has to check the
 * status itself, and can turn a bad one into an error record with supabase_status_error.
 */
#include "src/core/auth/supabase_net.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/auth/response_redaction.h"

namespace vellumo::core::auth {

namespace http = utils::http_client;

namespace {

// Suspends the coroutine without blocking its thread. With use_awaitable a cancelled wait arrives
// as an exception, not as a normal return.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The generator is not synchronised, so each thread seeds and keeps its own. Both ends of the
// range can occur: 0 and 200 ms are valid results.
std::chrono::milliseconds random_jitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> distribution(0, static_cast<int>(kSupabaseJitterMax.count()));
  return std::chrono::milliseconds(distribution(generator));
}

// A connect failure comes before the request is sent, so repeating it cannot run the operation
// twice. With connect_failures_only set, a timeout, a reset or a broken body is final, because the
// service may already have acted on the request.
bool is_retryable(const http::Error& error, bool connect_failures_only) {
  if (is_connect_failure(error)) return true;
  if (connect_failures_only) return false;
  return error.kind == http::ErrorKind::timeout || error.kind == http::ErrorKind::connect_reset ||
         error.kind == http::ErrorKind::body;  // an exchange that broke before any answer
}

}  // namespace

std::string_view supabase_op_name(SupabaseOp op) {
  switch (op) {
    case SupabaseOp::signup: return "signup";
    case SupabaseOp::refresh: return "refresh";
    case SupabaseOp::password_grant: return "password grant";
    case SupabaseOp::recover: return "recover";
  }
  return "signup";
}

bool is_connect_failure(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::dns:
    case http::ErrorKind::connect_refused:
    case http::ErrorKind::connect_timeout:
    case http::ErrorKind::connect_other:
    case http::ErrorKind::tls:
      return true;
    default:
      return false;
  }
}

std::string_view classify_net_error(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::body: return "body";
    case http::ErrorKind::connect_refused: return "connect_refused";
    case http::ErrorKind::connect_reset: return "connect_reset";
    case http::ErrorKind::dns: return "dns";
    case http::ErrorKind::tls: return "tls";
    case http::ErrorKind::timeout: return "timeout";
    case http::ErrorKind::connect_timeout: return "connect_timeout";
    case http::ErrorKind::connect_other: return "connect_other";
    // A cancelled exchange shares its word with unclassified errors, and is_retryable repeats
    // neither.
    case http::ErrorKind::cancelled:
    case http::ErrorKind::other:
      return "other";
  }
  return "other";
}

std::string_view canonical_reason(std::uint16_t status) { return utils::http_client::standard_reason(status); }

// net_error_kind stays empty here because an answer did arrive; the status takes its place.
SupabaseNetError supabase_status_error(SupabaseOp op, std::uint32_t attempts, std::uint16_t status, std::string_view body) {
  SupabaseNetError error;
  error.message = fmt::format("supabase {} returned {} {}: {}", supabase_op_name(op), status, canonical_reason(status),
                              redact_response_body(body));
  error.http_status = status;
  error.attempts = attempts;
  error.endpoint = op;
  return error;
}

asio::awaitable<std::expected<SupabaseAnswer, SupabaseNetError>> post_json_with_retry(
    http::HttpClient& client, SupabaseOp op, bool connect_failures_only, std::string url, std::string api_key,
    nlohmann::json body, RetryEnvironment environment) {
  const auto& clock = *environment.clock;
  auto sleep = environment.sleep ? environment.sleep : timer_sleep;
  auto jitter = environment.jitter ? environment.jitter : random_jitter;
  const auto start = clock.monotonic_now();
  const std::chrono::nanoseconds budget = op == SupabaseOp::refresh ? kSupabaseRefreshBudget : kSupabaseBudget;
  const std::string payload = body.dump();
  for (std::uint32_t attempt = 1;; ++attempt) {
    const auto elapsed = clock.monotonic_now() - start;
    const auto remaining = elapsed >= budget ? std::chrono::nanoseconds(0) : budget - elapsed;
    // Built anew for every attempt, since the send below moves the request away.
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"apikey", api_key}, {"content-type", "application/json"}};
    request.body = payload;
    // A sign-up starts with 45 s left and gets the 14 s cap; a refresh has a 13 s budget, so its
    // first attempt may use all of it.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::nanoseconds>(remaining, kSupabaseAttemptCap));
    // The cast drops fractions of a millisecond, so an almost spent budget would give a limit of
    // zero.
    if (request.timeout.count() == 0) request.timeout = std::chrono::milliseconds(1);
    request.connect_timeout = kSupabaseConnectTimeout;
    auto send_awaitable = client.send(std::move(request));
    auto response = co_await std::move(send_awaitable);
    if (!response) {
      const auto& error = response.error();
      const auto kind = classify_net_error(error);
      // A status on the error means that the response had begun before its body broke. This is
      // final even for a retryable kind, because the service has already handled the request.
      if (error.status) {
        const auto status = static_cast<std::uint16_t>(*error.status);
        spdlog::warn("[auth] supabase {} body read failed after HTTP {} (net_error_kind={}): {}", supabase_op_name(op),
                     status, kind, error.message);
        co_return std::unexpected(SupabaseNetError{"read body: " + error.message, std::string(kind), status, attempt, op});
      }
      std::optional<std::chrono::milliseconds> delay;
      // The first failure waits 500 to 700 ms, the second 1500 to 1700 ms. The third gets no
      // delay, which also keeps the index inside the two-entry table.
      if (attempt < kSupabaseMaxAttempts) delay = kSupabaseBackoffs[attempt - 1] + jitter();
      const auto now_elapsed = clock.monotonic_now() - start;
      // A retry must leave the 8 s reserve after its pause. For a refresh with a 600 ms delay, 0.6
      // + 8 s must fit into 13 s, so the failure has to come within 4.4 s; a refresh that used up
      // its whole limit is not repeated.
      if (delay && is_retryable(error, connect_failures_only) && now_elapsed + *delay + kSupabaseRetryReserve <= budget) {
        spdlog::warn("[auth] supabase {} attempt {}/{} failed (net_error_kind={}), retrying: {}", supabase_op_name(op),
                     attempt, kSupabaseMaxAttempts, kind, error.message);
        co_await sleep(*delay);
        continue;
      }
      spdlog::warn("[auth] supabase {} failed after {} attempt(s) (net_error_kind={}): {}", supabase_op_name(op), attempt,
                   kind, error.message);
      co_return std::unexpected(SupabaseNetError{"HTTP send: " + error.message, std::string(kind), std::nullopt, attempt, op});
    }
    co_return SupabaseAnswer{std::move(response->body), static_cast<std::uint16_t>(response->status), attempt};
  }
}

}  // namespace vellumo::core::auth
