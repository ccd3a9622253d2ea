// Connecting a plugin to its outside account: the browser authorization with PKCE and a loopback
// redirect, the code exchanged for tokens and stored, the running flow cancelled, and the stored
// tokens forgotten (and revoked where the provider offers it).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/auth/signin/oauth_callback.h"
#include "src/core/auth/signin/sign_in_cancel.h"
#include "src/core/plugins/connection/plugin_connection.h"
#include "src/core/plugins/route/plugin_call_route.h"

namespace vellumo::core::plugins {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kConnectionCallbackLimit{300};

// The one cancel slot of all connection flows: the flow that starts last owns it.
class ConnectionCancel {
 public:
  std::shared_ptr<auth::signin::CancelSignal> register_connection_cancel();
  void clear_connection_cancel();
  // Takes the signal out of the slot and fires it; nothing when the slot is empty.
  void cancel_plugin_connection();

 private:
  std::mutex mutex_;  // "connection cancel lock"
  std::shared_ptr<auth::signin::CancelSignal> signal_;
};

// "http://{host}:{port}{path}".
std::string build_redirect_uri(const OAuthProvider& provider, std::uint16_t port);
std::string build_plugin_authorize_url(const OAuthProvider& provider, std::string_view redirect_uri,
                                       std::string_view challenge, std::string_view state);

// The outcome of one redirect: the code, or state mismatch / callback invalid.
using PluginCallbackOutcome = std::expected<std::string, PluginConnectionError>;
struct PluginCallbackAnswer {
  auth::signin::CallbackAnswer answer;
  std::optional<PluginCallbackOutcome> outcome;  // none for another path
};
// Answers one request of the plugin callback server for `target` (path and query).
PluginCallbackAnswer handle_oauth_callback_request(std::string_view target, std::string_view callback_path,
                                                   std::string_view expected_state);
const std::string& connection_success_page();
const std::string& connection_failure_page();

// A GET with "Authorization: Bearer {token}": the status and body, or a transport failure's text.
using BearerGetter =
    std::function<asio::awaitable<std::expected<FormReply, std::string>>(std::string url, std::string token)>;

// What the connection commands work with; every outside effect is a seam.
struct ConnectionFlowContext {
  std::expected<std::filesystem::path, std::string> plugins_root = std::unexpected(std::string("plugin store is unavailable"));
  std::optional<ConnectionStore> store;  // none: the secret store is not open
  FormPoster post_form;                  // none: the HTTP object could not be built
  BearerGetter get_with_bearer;
  std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
  std::string oauth_url;
  std::string oauth_client_id;
  std::shared_ptr<ConnectionCancel> cancel;
  const common::Clock* clock = &common::system_clock();
  std::function<std::uint64_t()> now_seconds;
};

// URL-safe Base64 (RFC 4648, "-" and "_") without padding of 32 bytes: always 43 characters.
std::string base64url_32(const std::array<std::uint8_t, 32>& bytes);

// The command start_plugin_connection: the connection status, or {code, message}.
asio::awaitable<std::expected<records::Json, records::Json>> start_plugin_connection(ConnectionFlowContext context,
                                                                                     std::string id);
// The command disconnect_plugin_connection: nothing, or the message.
asio::awaitable<std::expected<void, std::string>> disconnect_plugin_connection(ConnectionFlowContext context,
                                                                               std::string id);

}  // namespace vellumo::core::plugins
