/*
 * Runs the browser sign-in from start to finish. It makes a PKCE pair, binds a loopback port,
 * opens the authorize page with the challenge, and waits for the callback to deliver a code. That
 * code and the verifier then go to the token endpoint, and the session that comes back is stored.
 * The secret store is opened first, so a flow that could not save its result never reaches the
 * browser. Failures met after the cancel signal is installed are collected rather than returned at
 * once, so one shared tail does the cleanup.
 */
#include "src/core/auth/signin/oauth_flow.h"

#include "common/os_error/os_error.h"

#include "common/base64/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <cstring>

#include "common/async/race.h"
#include "platform/process/desktop_open.h"
#include "src/core/auth/response_redaction.h"
#include "src/core/auth/signin/oauth_callback.h"
#include "src/core/auth/signin/signin_session.h"

namespace vellumo::core::auth::signin {

namespace {

// The length is passed explicitly because the input is raw bytes: a zero byte among them must not
// end the string early.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  return common::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

PkcePair generate_pkce_pair() {
  unsigned char random[32];
  // RAND_bytes returns 1 only on success. On failure the buffer cannot serve as a secret, so the
  // process ends rather than go on with a guessable verifier.
  if (RAND_bytes(random, sizeof(random)) != 1) {
    spdlog::critical("the process's secure random generator failed");
    std::abort();
  }
  PkcePair pair;
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  pair.verifier = base64url(random, sizeof(random));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash runs over the encoded verifier text, not the 32 raw bytes, because the server repeats
  // it on the text it receives in the exchange.
  SHA256(reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size(), digest);
  pair.challenge = base64url(digest, sizeof(digest));
  // A plain memset on a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(random, sizeof(random));
  return pair;
}

asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> exchange_pkce_code(SigninContext context,
                                                                                    std::string code,
                                                                                    std::string verifier) {
  spdlog::info("[oauth] POST /auth/v1/token?grant_type=pkce");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["auth_code"] = std::move(code);
  body["code_verifier"] = std::move(verifier);
  utils::http_client::Request request;
  request.method = "POST";
  request.url = trimmed_project_url(context.settings) + std::string(kPkceTokenPath);
  request.headers = {{"apikey", context.settings.api_key}, {"content-type", "application/json"}};
  request.body = body.dump();
  request.timeout = kAuthSubsystemTimeout;
  auto send_awaitable = context.client->send(std::move(request));
  auto response = co_await std::move(send_awaitable);
  if (!response) {
    // A body error that carries a status means the server had answered and only reading the body
    // failed. Every other transport error is reported as a send failure.
    if (response.error().kind == utils::http_client::ErrorKind::body && response.error().status) {
      co_return std::unexpected(AuthError::of(AuthErrorKind::token_exchange, "read body: " + response.error().message));
    }
    co_return std::unexpected(AuthError::of(AuthErrorKind::token_exchange, "HTTP send: " + response.error().message));
  }
  const auto status = static_cast<std::uint16_t>(response->status);
  const std::string status_text = std::to_string(status) + " " + std::string(canonical_reason(status));
  spdlog::info("[oauth] token endpoint returned {}", status_text);
  // Checked before the success range, so a recognised configuration rejection wins over the
  // general handling of the status below.
  if (auto refused = classify_auth_config_rejection(status, response->body)) co_return std::unexpected(*refused);
  if (status >= 200 && status <= 299) {
    auto token = read_token_response(response->body);
    if (!token) {
      co_return std::unexpected(AuthError::of(AuthErrorKind::token_exchange,
                                              unreadable_answer_text("parse response", token.error(), response->body)));
    }
    co_return std::move(*token);
  }
  co_return std::unexpected(AuthError::of(AuthErrorKind::token_exchange,
                                          "supabase returned " + status_text + ": " + redact_response_body(response->body)));
}

std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  // The browser must outlive us: the desktop's handler is started detached, reaped by the
  // spawner when it ends.
  return platform::process::open_with_desktop_handler(url);
}

// Both keys are always written; a successful flow gives {"ok":true,"error":null}.
nlohmann::ordered_json to_json(const OauthFlowResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  return out;
}

asio::awaitable<OauthFlowResult> start_oauth_flow(SigninContext context,
                                                  std::shared_ptr<const secret_store::SecretStoreState> state,
                                                  std::shared_ptr<OauthCancel> cancel, std::string provider,
                                                  OauthHooks hooks) {
  auto store = open_secret_store(*state);
  // This error is returned as it stands, without going through the report in `fail`.
  if (!store) co_return OauthFlowResult{false, store.error()};
  auto fail = [](const AuthError& error) {
    report_auth_failure("start_oauth_flow", error);
    return OauthFlowResult{false, auth_error_text(error)};
  };
  // Runs before the cancel signal is installed and the port bound, so returning here leaves
  // nothing to undo.
  if (auto checked = check_oauth_provider(provider); !checked) co_return fail(checked.error());

  auto signal = cancel->install_sign_in_cancel();
  // From here to the tail, each branch records its error in `failure` instead of returning. An
  // early co_return would skip wiping the verifier, aborting the listener and clearing the cancel
  // signal.
  std::optional<AuthError> failure;
  std::shared_ptr<CallbackListener> listener;
  {
    auto pkce = generate_pkce_pair();
    auto bound = bind_loopback_listener();
    if (!bound) {
      failure = AuthError::of(AuthErrorKind::loopback_bind, bound.error());
    } else {
      const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound->port) + "/callback";
      const std::string url =
          build_authorize_url(trimmed_project_url(context.settings), provider, redirect_uri, pkce.challenge);
      auto [sender, receiver] = common::async::make_one_shot<CallbackOutcome>();
      // The listener is started before the browser is opened, so the redirect has something to
      // answer it.
      listener = spawn_callback_listener(co_await asio::this_coro::executor, *bound, std::move(sender));
      auto opened = hooks.open_browser ? hooks.open_browser(url) : open_in_default_browser(url);
      if (!opened) {
        failure = AuthError::of(AuthErrorKind::browser_open, opened.error());
      } else {
        spdlog::info("[oauth] awaiting loopback callback (deadline {}s)", kOauthCallbackLimit.count());
        auto cancelled = [&] { return signal->fired(); };
        auto race = common::async::biased_race(
            std::move(cancelled), signal->wait(), receiver.wait_for(*hooks.clock, kOauthCallbackLimit));
        auto waited = co_await std::move(race);
        if (waited.signalled) {
          // The result is unwrapped layer by layer, and the order of the tests matters: the signal
          // first, then the two optionals whose emptiness counts as a timeout, then the callback's
          // own error. Only after all of them does the triple dereference below reach the code.
          failure = AuthError::of(AuthErrorKind::cancelled);
        } else if (!waited.value || !*waited.value) {
          failure = AuthError::of(AuthErrorKind::timeout);
        } else if (!**waited.value) {
          failure = (**waited.value).error();
        } else {
          spdlog::info("[oauth] loopback returned auth code; exchanging for token");
          auto exchange_pkce_code_awaitable = exchange_pkce_code(context, std::move(***waited.value), pkce.verifier);
          auto answer = co_await std::move(exchange_pkce_code_awaitable);
          if (!answer) {
            failure = answer.error();
          } else {
            spdlog::info("[oauth] token exchange ok; persisting to {}", kSecretStoreName);
            auto stored = store_signed_in_session(**store, *answer, context.listeners);
            if (!stored) {
              failure = stored.error();
            } else {
              spdlog::info("[oauth] persist_tokens ok; flow complete");
            }
          }
        }
      }
    }
    // Reached on success and on each recorded failure; the exchange above still needs the
    // verifier, so the wipe cannot move up.
    OPENSSL_cleanse(pkce.verifier.data(), pkce.verifier.size());
  }
  // Null when the bind failed, as no listener was started then.
  if (listener) listener->abort();
  cancel->clear_sign_in_cancel();
  if (failure) co_return fail(*failure);
  if (hooks.focus_main_window) hooks.focus_main_window();
  co_return OauthFlowResult{true, std::nullopt};
}

}  // namespace vellumo::core::auth::signin
