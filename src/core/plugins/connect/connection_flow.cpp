#include "src/core/plugins/connect/connection_flow.h"

#include <boost/asio/this_coro.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <limits>

#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/one_shot.h"
#include "common/async/race.h"
#include "common/base64/base64.h"
#include "src/core/auth/signin/oauth_flow.h"
#include "src/core/auth/signin/signin_settings.h"
#include "src/core/plugins/resources/plugin_resources.h"

namespace vellumo::core::plugins {

using records::Json;
using K = ConnectionErrorKind;

namespace {

std::string random_state() {
  std::array<std::uint8_t, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) std::abort();
  auto text = base64url_32(random);
  OPENSSL_cleanse(random.data(), random.size());
  return text;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string join_ports(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (const auto port : ports) {
    if (!out.empty()) out += ", ";
    out += std::to_string(port);
  }
  return out;
}

struct Precondition {
  ConnectionDeclaration declaration;
  ConnectionStore store;
};

// The checks shared by start and disconnect, in their order; the message of the first that fails.
std::expected<Precondition, std::string> check_preconditions(const ConnectionFlowContext& context,
                                                             const std::string& id) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  if (!context.plugins_root) return std::unexpected(context.plugins_root.error());
  auto installed = resolve_installed_plugin(*context.plugins_root, id);
  if (!installed) return std::unexpected(std::string("Plugin is not installed or its manifest is invalid"));
  if (!installed->connection) return std::unexpected(std::string("Plugin does not declare a connection"));
  if (!context.store) return std::unexpected(std::string("Secure storage failed to initialize. Restart Vellumo."));
  return Precondition{*installed->connection, *context.store};
}

Json error_answer(const PluginConnectionError& error) {
  Json out = Json::object();
  out["code"] = std::string(connection_error_code(error.kind));
  out["message"] = connection_error_text(error);
  return out;
}

}  // namespace

std::string base64url_32(const std::array<std::uint8_t, 32>& bytes) {
  return common::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<auth::signin::CancelSignal> ConnectionCancel::register_connection_cancel() {
  auto signal = std::make_shared<auth::signin::CancelSignal>();
  std::lock_guard lock(mutex_);
  signal_ = signal;
  return signal;
}

void ConnectionCancel::clear_connection_cancel() {
  std::lock_guard lock(mutex_);
  signal_.reset();
}

void ConnectionCancel::cancel_plugin_connection() {
  std::shared_ptr<auth::signin::CancelSignal> signal;
  {
    std::lock_guard lock(mutex_);
    signal.swap(signal_);
  }
  if (signal) signal->fire();
}

std::string build_redirect_uri(const OAuthProvider& provider, std::uint16_t port) {
  return "http://" + provider.redirect_host + ":" + std::to_string(port) + provider.callback_path;
}

std::string build_plugin_authorize_url(const OAuthProvider& provider, std::string_view redirect_uri,
                                       std::string_view challenge, std::string_view state) {
  using auth::signin::percent_encode;
  std::string scopes;
  for (const auto& scope : provider.scopes) {
    if (!scopes.empty()) scopes += ' ';
    scopes += scope;
  }
  return provider.authorize_endpoint + "?response_type=code&client_id=" + percent_encode(provider.client_id) +
         "&redirect_uri=" + percent_encode(redirect_uri) + "&scope=" + percent_encode(scopes) +
         "&code_challenge=" + percent_encode(challenge) + "&code_challenge_method=S256&state=" + percent_encode(state);
}

asio::awaitable<std::expected<Json, Json>> start_plugin_connection(ConnectionFlowContext context, std::string id) {
  auto checked = check_preconditions(context, id);
  if (!checked) {
    Json out = Json::object();
    out["code"] = "connection_precondition_failed";
    out["message"] = checked.error();
    co_return std::unexpected(std::move(out));
  }
  const ConnectionDeclaration declaration = checked->declaration;
  const ConnectionStore store = checked->store;

  std::shared_ptr<auth::signin::CancelSignal> signal;
  std::shared_ptr<auth::signin::CallbackListener> server;
  auto finish = [&] {
    if (server) server->abort();
    if (signal && context.cancel) context.cancel->clear_connection_cancel();
  };
  auto fail = [&](PluginConnectionError error) {
    finish();
    warn_plugin_store_once(connection_error_code(error.kind), id);
    return std::unexpected(error_answer(error));
  };

  auto provider = lookup_oauth_provider(declaration.provider, context.oauth_url, context.oauth_client_id);
  if (!provider) co_return fail({K::provider_unsupported, {}});
  if (!context.post_form) co_return fail({K::token_exchange_failed, {}});
  if (!context.cancel) context.cancel = std::make_shared<ConnectionCancel>();
  signal = context.cancel->register_connection_cancel();

  auto pkce = auth::signin::generate_pkce_pair();
  const std::string state = random_state();
  auto bound = auth::signin::bind_loopback_listener_on(provider->callback_ports);
  if (!bound) co_return fail({K::loopback_bind_failed, join_ports(provider->callback_ports)});
  const std::string redirect_uri = build_redirect_uri(*provider, bound->port);
  const std::string url = build_plugin_authorize_url(*provider, redirect_uri, pkce.challenge, state);

  auto [sender, receiver] = common::async::make_one_shot<PluginCallbackOutcome>();
  struct Slot {
    std::mutex mutex;  // "callback sender lock"
    std::optional<common::async::OneShotSender<PluginCallbackOutcome>> sender;
  };
  auto slot = std::make_shared<Slot>();
  slot->sender.emplace(std::move(sender));
  // Named, not a temporary of the co_await expression below (g++ 12 destroys those twice).
  auth::signin::LoopbackHandler handler = [slot, path = provider->callback_path, state](std::string_view target) {
    auto handled = handle_oauth_callback_request(target, path, state);
    if (handled.outcome) {
      std::optional<common::async::OneShotSender<PluginCallbackOutcome>> taken;
      {
        std::lock_guard lock(slot->mutex);
        taken.swap(slot->sender);
      }
      if (taken) taken->send(std::move(*handled.outcome));
    }
    return handled.answer;
  };
  const auto executor = co_await asio::this_coro::executor;
  server = auth::signin::spawn_loopback_server(executor, *bound, std::move(handler));
  slot.reset();

  auto opener = context.open_browser ? context.open_browser : auth::signin::open_in_default_browser;
  if (!opener(url)) co_return fail({K::browser_open_failed, {}});

  auto cancelled = [&] { return signal->fired(); };
  auto race = common::async::biased_race(std::move(cancelled), signal->wait(),
                                         receiver.wait_for(*context.clock, kConnectionCallbackLimit));
  auto waited = co_await std::move(race);
  if (waited.signalled) co_return fail({K::cancelled, {}});
  if (!waited.value) co_return fail({K::callback_invalid, {}});
  if (!*waited.value) {
    co_return fail({(*waited.value).error() == common::async::AsyncError::timed_out ? K::timeout : K::callback_invalid, {}});
  }
  auto outcome = std::move(**waited.value);
  if (!outcome) co_return fail(outcome.error());

  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("client_id", provider->client_id);
  form.emplace_back("code", std::move(*outcome));
  form.emplace_back("code_verifier", pkce.verifier);
  form.emplace_back("redirect_uri", redirect_uri);
  auto posting = context.post_form(provider->token_endpoint, std::move(form));
  auto reply = co_await std::move(posting);
  OPENSSL_cleanse(pkce.verifier.data(), pkce.verifier.size());
  if (!reply) co_return fail({K::temporarily_unavailable, {}});
  auto grant = parse_token_response(reply->status, reply->body, TokenGrantKind::authorization_code);
  if (!grant) co_return fail(grant.error());

  UserInfo user;
  if (context.get_with_bearer) {
    auto getting = context.get_with_bearer(provider->userinfo_endpoint, grant->access_token);
    auto info = co_await std::move(getting);
    if (info) user = parse_userinfo_response(info->status, info->body);
  }
  if (!grant->refresh_token || grant->refresh_token->empty()) co_return fail({K::token_exchange_failed, {}});
  StoredConnection record;
  record.provider = provider->name;
  record.access_token = grant->access_token;
  record.refresh_token = *grant->refresh_token;
  record.expires_at = saturating_add(context.now_seconds ? context.now_seconds() : 0, grant->expires_in);
  record.scopes = grant->scopes.value_or(std::vector<std::string>{});
  record.account_id = user.account_id;
  record.account_name = user.account_name;
  finish();
  signal.reset();
  server.reset();

  const std::string key = *plugin_connection_key(id);
  auto write_job = [store, key, text = serialize_stored_connection(record)] { return store.write(key, text); };
  auto blocking = common::async::run_blocking(std::move(write_job));
  auto written = co_await std::move(blocking);
  if (!written) co_return fail({K::storage_failed, {}});
  co_return core::records::to_json(build_connection_status(declaration, record));
}

asio::awaitable<std::expected<void, std::string>> disconnect_plugin_connection(ConnectionFlowContext context,
                                                                               std::string id) {
  auto checked = check_preconditions(context, id);
  if (!checked) co_return std::unexpected(checked.error());
  const ConnectionStore store = checked->store;
  auto provider = lookup_oauth_provider(checked->declaration.provider, context.oauth_url, context.oauth_client_id);
  const std::string key = *plugin_connection_key(id);

  std::optional<StoredConnection> stored;
  {
    auto lock = connection_lock_for(id);
    auto guard = co_await lock->lock();
    auto read_job = [store, key] { return store.read(key); };
    auto blocking = common::async::run_blocking(std::move(read_job));
    auto text = co_await std::move(blocking);
    if (text && *text) stored = parse_stored_connection(**text);
    auto remove_job = [store, key] { return store.remove(key); };
    auto blocking_2 = common::async::run_blocking(std::move(remove_job));
    if (!co_await std::move(blocking_2)) {
      warn_plugin_store_once("connection_storage_failed", id);
      co_return std::unexpected(std::string("Plugin connection storage is unavailable"));
    }
  }
  if (provider && stored && stored->provider == provider->name && provider->revocation_endpoint) {
    bool revoked = false;
    if (context.post_form) {
      std::vector<std::pair<std::string, std::string>> form;
      form.emplace_back("client_id", provider->client_id);
      form.emplace_back("token", stored->refresh_token);
      form.emplace_back("token_type_hint", "refresh_token");
      auto posting = context.post_form(*provider->revocation_endpoint, std::move(form));
      auto reply = co_await std::move(posting);
      revoked = reply && reply->status >= 200 && reply->status <= 299;
    }
    if (!revoked) warn_plugin_store_once("connection_revoke_failed", id);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vellumo::core::plugins
