/*
 * Exchanges the stored session token for a short-lived scoped token at the services API and hands
 * it to the relay. A request enters at mint, goes through mint_agent_token, which loads the
 * session for the key's identity and posts it, and comes back as a grant or a MintError. An
 * unauthorized answer leads to one session refresh and one more attempt. Errors travel as values
 * and lose their detail text in to_minter_error, and the delivery hook waits until the relay
 * accepts the token.
 */
#include "src/core/auth/agent_token.h"

#include "common/text/ascii.h"

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/auth/records/account_records.h"
#include "src/core/auth/response_redaction.h"
#include "src/core/records/records.h"

#ifndef VELLUMO_SERVICES_API_BASE_URL
// The fallback when the build sets no value; a non-empty environment variable of the same name
// takes precedence at run time.
#define VELLUMO_SERVICES_API_BASE_URL "https://api.vellumo.com"
#endif

namespace vellumo::core::auth {

namespace http = utils::http_client;

namespace {

// Returns a view into the argument, which must outlive it. Removing every slash lets a path with a
// leading "/" be appended without doubling it.
std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

std::string services_api_base_url() {
  const char* configured = std::getenv("VELLUMO_SERVICES_API_BASE_URL");
  // A variable set to an empty string counts as unset. AgentTokenMinter keeps the value it was
  // constructed with, so a later change does not reach it.
  return configured != nullptr && *configured != '\0' ? configured : VELLUMO_SERVICES_API_BASE_URL;
}

// The strings are taken by value because the coroutine may run after the caller's temporaries are
// gone; client is a reference and must outlive the whole call.
asio::awaitable<std::expected<ScopedTokenGrant, MintError>> request_scoped_token(http::HttpClient& client,
                                                                                  std::string session_token,
                                                                                  std::string base_url) {
  using Kind = MintError::Kind;
  http::Request request;
  request.method = "POST";
  request.url = std::string(trim_trailing_slashes(base_url)) + std::string(kScopedTokenPath);
  request.headers = {{"Authorization", "Bearer " + session_token},
                     {std::string(kScopedTokenMaxTtlHeader), std::to_string(kScopedTokenMaxTtlSeconds)}};
  request.timeout = kAuthRequestTimeout;
  auto send_awaitable = client.send(std::move(request));
  auto response = co_await std::move(send_awaitable);
  if (!response) {
    // Both cases become Upstream; the prefix tells a failure while reading the answer from one
    // before it.
    if (response.error().kind == http::ErrorKind::body) {
      co_return std::unexpected(MintError{Kind::Upstream, "read body: " + response.error().message});
    }
    co_return std::unexpected(MintError{Kind::Upstream, response.error().message});
  }
  const long status = response->status;
  if (status >= 200 && status < 300) {
    auto decoded = core::records::read_text_or_message<records::ScopedTokenResponse>(response->body);
    if (!decoded) {
      co_return std::unexpected(
          MintError{Kind::InvalidResponse, "error decoding response body: " + redact_response_body(decoded.error())});
    }
    const auto& answer = *decoded;
    if (answer.access_token.empty()) co_return std::unexpected(MintError{Kind::InvalidResponse, "empty access_token"});
    // Token type and scope are compared exactly, so "bearer" in lower case is refused as
    // InvalidResponse.
    if (answer.token_type != "Bearer") {
      co_return std::unexpected(MintError{Kind::InvalidResponse, "unexpected token_type: " + answer.token_type});
    }
    if (answer.scope != "agent:messages") {
      co_return std::unexpected(MintError{Kind::InvalidResponse, "unexpected scope: " + answer.scope});
    }
    // The limit sent in the request header is enforced on the answer too: 1 and 900 pass, 0 and
    // 901 are refused.
    if (answer.expires_in < 1 || answer.expires_in > kScopedTokenMaxTtlSeconds) {
      co_return std::unexpected(
          MintError{Kind::InvalidResponse, fmt::format("expires_in out of bounds: {}", answer.expires_in)});
    }
    co_return ScopedTokenGrant{answer.access_token, answer.expires_in, answer.keep_alive()};
  }
  // Unauthorized is the one kind that makes mint_agent_token refresh the session, so adding a
  // status here also adds a refresh and a retry for it.
  if (status == 401 || status == 403) co_return std::unexpected(MintError{Kind::Unauthorized, {}});
  if (status == 503) co_return std::unexpected(MintError{Kind::Unavailable, {}});
  // The answer's body goes into the text through the report redactor: it must not carry a
  // token into a log or a report.
  co_return std::unexpected(MintError{
      Kind::Upstream,
      fmt::format("services/api returned {}: {}", response->status_text(), redact_response_body(response->body))});
}

server::MinterError to_minter_error(const MintError& error) {
  switch (error.kind) {
    case MintError::Kind::NoSession: return server::MinterError::no_session;
    case MintError::Kind::SecretStoreRead: return server::MinterError::secret_store;
    case MintError::Kind::Unauthorized: return server::MinterError::unauthorized;
    case MintError::Kind::Unavailable: return server::MinterError::service_unavailable;
    // Upstream also covers unexpected HTTP statuses, so a 500 from the service reaches the relay
    // as network.
    case MintError::Kind::Upstream: return server::MinterError::network;
    case MintError::Kind::InvalidResponse: return server::MinterError::parse;
  }
  return server::MinterError::network;
}

// load, refresh and on_delivery may be empty and are tested before use; client is dereferenced
// without a test and must not be null.
AgentTokenMinter::AgentTokenMinter(std::shared_ptr<http::HttpClient> client, SessionTokenLoader load,
                                   SessionRefresher refresh, DeliveryHook on_delivery, std::string base_url)
    : client_(std::move(client)),
      load_(std::move(load)),
      refresh_(std::move(refresh)),
      on_delivery_(std::move(on_delivery)),
      base_url_(std::move(base_url)) {}

// Has three outcomes: an error when the store cannot be read, an empty optional when there is no
// usable session for this identity, or the trimmed token.
std::expected<std::optional<std::string>, MintError> AgentTokenMinter::load_for_key(
    const server::AccountIdentity& identity) {
  // Without a loader the result is the same as nobody being signed in.
  auto stored = load_ ? load_() : std::expected<std::optional<std::string>, std::string>(std::optional<std::string>{});
  if (!stored) return std::unexpected(MintError{MintError::Kind::SecretStoreRead, stored.error()});
  if (!*stored) return std::optional<std::string>{};
  auto token = std::string(common::text::trim(**stored));
  if (token.empty()) return std::optional<std::string>{};
  auto stored_identity = server::session_identity_from_token(token);
  // Stops a key issued for one account from minting with another's session: after a switch from A
  // to B, a request for A gets no token and ends as NoSession.
  if (!stored_identity || *stored_identity != identity) {
    spdlog::warn("[agent-token] mint refused: the stored session is no longer the key's");
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(token));
}

// Members are read again after each suspension, so the minter must stay alive until the coroutine
// finishes.
asio::awaitable<std::expected<ScopedTokenGrant, MintError>> AgentTokenMinter::mint_agent_token(
    server::AccountIdentity identity) {
  auto token = load_for_key(identity);
  if (!token) co_return std::unexpected(token.error());
  if (!*token) co_return std::unexpected(MintError{MintError::Kind::NoSession, {}});
  auto request_scoped_token_awaitable = request_scoped_token(*client_, **token, base_url_);
  auto first = co_await std::move(request_scoped_token_awaitable);
  // Success, any other error, or a missing refresher ends here with the first result unchanged.
  if (first || first.error().kind != MintError::Kind::Unauthorized || !refresh_) co_return first;
  auto refreshed = co_await refresh_();
  if (!refreshed) co_return std::unexpected(refreshed.error());
  // The refresher reports success without returning a token, so the session is loaded again. This
  // also repeats the identity check, since the account may have changed during the wait.
  auto again = load_for_key(identity);
  if (!again) co_return std::unexpected(again.error());
  if (!*again) co_return std::unexpected(MintError{MintError::Kind::NoSession, {}});
  // This result is final even if it is Unauthorized again, which bounds a mint to two requests and
  // one refresh.
  auto request_scoped_token_awaitable_2 = request_scoped_token(*client_, **again, base_url_);
  co_return co_await std::move(request_scoped_token_awaitable_2);
}

asio::awaitable<std::expected<server::MintedToken, server::MinterError>> AgentTokenMinter::mint(
    server::AccountIdentity identity) {
  auto mint_agent_token_awaitable = mint_agent_token(identity);
  auto grant = co_await std::move(mint_agent_token_awaitable);
  if (!grant) co_return std::unexpected(to_minter_error(grant.error()));
  server::MintedToken minted;
  minted.access_token = grant->access_token;
  minted.expires_in = grant->expires_in;
  // Copied to a local so that the closure captures no this and can be called after the minter is
  // gone.
  auto hook = on_delivery_;
  // Keeps its own copy of the grant, because the keep-alive flag has no place among the fields
  // filled above but the hook needs it.
  minted.accept = [hook, grant = *grant](const server::AccountIdentity& who) {
    if (hook) hook(grant, who);
  };
  co_return minted;
}

void check_services_base_url(std::string_view runtime_base_url, std::string_view built_in) {
  // Trailing slashes are ignored on both sides, so base URLs differing only in them agree. A
  // mismatch is logged and changes nothing else.
  if (trim_trailing_slashes(built_in) != trim_trailing_slashes(runtime_base_url)) {
    spdlog::warn(
        "[api-base] SPLIT-BRAIN: token broker (compile-time SERVICES_API_BASE_URL) targets {} but the chat proxy "
        "(runtime VELLUMO_API_BASE_URL) targets {}. Minted tokens will NOT verify at the proxy's api \u2014 expect a "
        "401 storm surfacing as `vudod_other` (#1088).",
        built_in, runtime_base_url);
    return;
  }
  spdlog::info("[api-base] broker (compile-time) and chat proxy (runtime) agree: {}", built_in);
}

}  // namespace vellumo::core::auth
