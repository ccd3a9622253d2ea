#include "src/core/auth/signin/upstream_sign_out.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "common/async/race.h"
#include "src/core/auth/session_revocation.h"
#include "src/core/auth/signin/session_refresh.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::auth::signin {

namespace {

asio::awaitable<SignOutOutcome> log_out(SigninContext context, std::string access_token, bool refreshed) {
  utils::http_client::Request request;
  request.method = "POST";
  request.url = trimmed_project_url(context.settings) + std::string(kLogoutPath);
  request.headers = {{"apikey", context.settings.api_key}, {"Authorization", "Bearer " + access_token}};
  request.timeout = kSignOutLimit;
  auto send_awaitable = context.client->send(std::move(request));
  auto response = co_await std::move(send_awaitable);
  if (!response) {
    co_return SignOutOutcome{SignOutOutcomeKind::failed, false,
                             "logout network " + std::string(classify_net_error(response.error()))};
  }
  const long status = response->status;
  if (status >= 200 && status <= 299) co_return SignOutOutcome{SignOutOutcomeKind::signed_out, refreshed, {}};
  if (status == 401 || status == 403 || status == 404) co_return SignOutOutcome{SignOutOutcomeKind::already_ended, false, {}};
  co_return SignOutOutcome{SignOutOutcomeKind::failed, false, "logout status=" + std::to_string(status)};
}

std::uint64_t unix_seconds(const common::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string refresh_failure_text(const AuthError& error) {
  if (error.kind == AuthErrorKind::auth_config_invalid) return "refresh auth_config_invalid";
  if (error.kind == AuthErrorKind::network && error.net) {
    if (error.net->http_status) return "refresh status=" + std::to_string(*error.net->http_status);
    if (error.net->net_error_kind) return "refresh network " + *error.net->net_error_kind;
    return "refresh network";
  }
  return "refresh error";
}

asio::awaitable<SignOutOutcome> sign_out_upstream(SigninContext context, std::optional<std::string> access_token,
                                                  std::optional<std::string> refresh_token, std::uint64_t now_seconds) {
  if (access_token && !token_is_live(*access_token, now_seconds)) access_token.reset();
  if (access_token) {
    auto log_out_awaitable = log_out(std::move(context), std::move(*access_token), false);
    co_return co_await std::move(log_out_awaitable);
  }
  if (!refresh_token) co_return SignOutOutcome{SignOutOutcomeKind::skipped, false, {}};
  auto request_refresh_awaitable = request_refresh(context, std::move(*refresh_token));
  auto refreshed = co_await std::move(request_refresh_awaitable);
  if (!refreshed) {
    if (refreshed.error().kind == AuthErrorKind::session_expired) {
      co_return SignOutOutcome{SignOutOutcomeKind::already_ended, false, {}};
    }
    co_return SignOutOutcome{SignOutOutcomeKind::failed, false, refresh_failure_text(refreshed.error())};
  }
  auto log_out_awaitable_2 = log_out(std::move(context), std::move(refreshed->access_token), true);
  co_return co_await std::move(log_out_awaitable_2);
}

void log_sign_out_outcome(const SignOutOutcome& outcome) {
  switch (outcome.kind) {
    case SignOutOutcomeKind::signed_out:
      spdlog::info("[supabase-auth] session signed out upstream: refreshed={}", outcome.refreshed ? "true" : "false");
      return;
    case SignOutOutcomeKind::already_ended:
      spdlog::info("[supabase-auth] sign_out: session already ended upstream");
      return;
    case SignOutOutcomeKind::skipped:
      spdlog::info("[supabase-auth] sign_out skipped: no live credential");
      return;
    case SignOutOutcomeKind::failed:
    case SignOutOutcomeKind::timed_out: {
      const std::string text = outcome.kind == SignOutOutcomeKind::failed ? outcome.failure : std::string("timeout");
      spdlog::warn("[supabase-auth] sign_out_failed: {}", text);
      logging::report_handled_warning("supabase_auth", "sign_out_failed", text);
      return;
    }
  }
}

void start_upstream_sign_out(asio::any_io_executor executor, SigninContext context,
                             std::optional<std::string> access_token, std::optional<std::string> refresh_token,
                             const common::Clock& clock) {
  if (!access_token && !refresh_token) return;
  auto task = [](SigninContext context, std::optional<std::string> access, std::optional<std::string> refresh,
                 const common::Clock& clock) -> asio::awaitable<void> {
    const auto now = unix_seconds(clock);
    auto sign_out_upstream_awaitable = sign_out_upstream(std::move(context), std::move(access), std::move(refresh),
                                                         now);
    auto outcome = co_await common::async::with_timeout(
        clock, kSignOutLimit, std::move(sign_out_upstream_awaitable));
    log_sign_out_outcome(outcome ? *outcome : SignOutOutcome{SignOutOutcomeKind::timed_out, false, {}});
  };
  asio::co_spawn(executor, task(std::move(context), std::move(access_token), std::move(refresh_token), clock),
                 asio::detached);
}

std::function<void(const std::optional<std::string>&, const std::optional<std::string>&)> make_upstream_sign_out_listener(
    asio::any_io_executor executor, SigninContext context) {
  return [executor, context](const std::optional<std::string>& access, const std::optional<std::string>& refresh) {
    start_upstream_sign_out(executor, context, access, refresh);
  };
}

}  // namespace vellumo::core::auth::signin
