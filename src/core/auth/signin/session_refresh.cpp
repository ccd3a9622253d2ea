#include "src/core/auth/signin/session_refresh.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "common/async/one_shot.h"
#include "common/async/semaphore.h"
#include "src/core/auth/signin/signin_session.h"

namespace vellumo::core::auth::signin {

namespace {

using RefreshOutcome = std::expected<void, AuthError>;

common::async::AsyncMutex& session_refresh_lock() {
  static common::async::AsyncMutex lock;
  return lock;
}

asio::awaitable<void> run_token_refresh(common::async::MutexGuard guard, SigninContext context,
                                        std::shared_ptr<secret_store::SecretStore> store, std::string refresh_token,
                                        common::async::OneShotSender<RefreshOutcome> done) {
  auto request_refresh_awaitable = request_refresh(context, std::move(refresh_token));
  auto answer = co_await std::move(request_refresh_awaitable);
  RefreshOutcome outcome;
  if (!answer) {
    outcome = std::unexpected(std::move(answer.error()));
  } else {
    outcome = store_refreshed_session(*store, *answer, context.listeners);
  }
  guard.release();
  done.send(std::move(outcome));
}

bool is_denied(const AuthError& error) {
  return error.kind == AuthErrorKind::no_auth_code || error.kind == AuthErrorKind::session_expired;
}

}  // namespace

asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> request_refresh(SigninContext context,
                                                                                 std::string refresh_token) {
  nlohmann::json body = nlohmann::json::object();
  body["refresh_token"] = std::move(refresh_token);
  auto url = trimmed_project_url(context.settings) + std::string(kRefreshPath);
  auto post_json_with_retry_awaitable = post_json_with_retry(*context.client, SupabaseOp::refresh, true, std::move(url),
                                                             context.settings.api_key, std::move(body), context.retry);
  auto answer = co_await std::move(post_json_with_retry_awaitable);
  if (!answer) co_return std::unexpected(AuthError::network_error(std::move(answer.error())));
  if (auto refused = classify_auth_config_rejection(answer->status, answer->body)) co_return std::unexpected(*refused);
  if (answer->status >= 200 && answer->status <= 299) {
    auto token = read_token_response(answer->body);
    if (!token) {
      co_return std::unexpected(AuthError::of(
          AuthErrorKind::token_exchange, unreadable_answer_text("parse refresh response", token.error(), answer->body)));
    }
    co_return std::move(*token);
  }
  auto status_error = supabase_status_error(SupabaseOp::refresh, answer->attempts, answer->status, answer->body);
  if (is_refresh_rejected(answer->status, answer->body)) {
    co_return std::unexpected(AuthError::of(AuthErrorKind::session_expired, status_error.message));
  }
  co_return std::unexpected(AuthError::network_error(std::move(status_error)));
}

asio::awaitable<std::expected<void, AuthError>> refresh_stored_session(SigninContext context,
                                                                       std::shared_ptr<secret_store::SecretStore> store) {
  auto first = load_refresh_token(*store);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto guard = co_await session_refresh_lock().lock();
  auto second = load_refresh_token(*store);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (*second != *first) co_return std::expected<void, AuthError>{};
  auto [sender, receiver] = common::async::make_one_shot<RefreshOutcome>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_token_refresh(std::move(guard), std::move(context), std::move(store), std::move(*second),
                                   std::move(sender)),
                 asio::detached);
  auto outcome = co_await receiver.wait();
  if (!outcome) co_return std::unexpected(AuthError::of(AuthErrorKind::token_exchange, std::string(kRefreshTaskLost)));
  co_return std::move(*outcome);
}

nlohmann::ordered_json to_json(const RefreshResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  out["denied"] = result.denied;
  if (result.net_error_kind) out["netErrorKind"] = *result.net_error_kind;
  return out;
}

asio::awaitable<RefreshResult> refresh_session_token(SigninContext context,
                                                     std::shared_ptr<const secret_store::SecretStoreState> state) {
  auto store = open_secret_store(*state);
  if (!store) co_return RefreshResult{false, store.error(), false, std::nullopt};
  auto refresh_stored_session_awaitable = refresh_stored_session(std::move(context), *store);
  auto outcome = co_await std::move(refresh_stored_session_awaitable);
  if (outcome) co_return RefreshResult{true, std::nullopt, false, std::nullopt};
  const bool denied = is_denied(outcome.error());
  const auto kind = outcome.error().net_error_kind();
  const auto text = auth_error_text(outcome.error());
  spdlog::warn("[auth] session refresh failed (denied={}, net_error_kind={}): {}", denied ? "true" : "false",
               kind.value_or("none"), text);
  co_return RefreshResult{false, text, denied, kind};
}

}  // namespace vellumo::core::auth::signin
