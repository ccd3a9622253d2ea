// The scoped-token mint at the services API, and the agent token provider that the relay-key
// machinery calls for a key's session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/auth/mint_error.h"
#include "src/core/server/relay_auth.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::auth {

namespace asio = boost::asio;

inline constexpr std::string_view kScopedTokenPath = "/v1/auth/scoped-token";
inline constexpr std::string_view kScopedTokenMaxTtlHeader = "x-vellumo-scoped-token-max-ttl";
inline constexpr std::uint64_t kScopedTokenMaxTtlSeconds = 900;
inline constexpr std::chrono::seconds kAuthRequestTimeout{15};

// The built-in services API base URL (the build setting; VELLUMO_SERVICES_API_BASE_URL
// replaces it, so tests point it at a loopback fake).
std::string services_api_base_url();

struct ScopedTokenGrant {
  std::string access_token;
  std::uint64_t expires_in = 0;
  bool keep_alive = false;
};

// One POST to "<base>/v1/auth/scoped-token" with the session token; every check on the answer.
asio::awaitable<std::expected<ScopedTokenGrant, MintError>> request_scoped_token(utils::http_client::HttpClient& client,
                                                                                  std::string session_token,
                                                                                  std::string base_url);

// The stored session token, none when nobody is signed in, or the store's error text.
using SessionTokenLoader = std::function<std::expected<std::optional<std::string>, std::string>()>;
// Refreshes the stored session once (single-flight); success also when another caller did.
using SessionRefresher = std::function<asio::awaitable<std::expected<void, MintError>>()>;

// Called with the access token, its lifetime, the keep-alive flag and the identity when the
// relay stores a minted token.
using DeliveryHook = std::function<void(const ScopedTokenGrant&, const server::AccountIdentity&)>;

// The agent token provider as the relay's minter.
class AgentTokenMinter final : public server::UpstreamMinter {
 public:
  AgentTokenMinter(std::shared_ptr<utils::http_client::HttpClient> client, SessionTokenLoader load,
                   SessionRefresher refresh = nullptr, DeliveryHook on_delivery = nullptr,
                   std::string base_url = services_api_base_url());
  asio::awaitable<std::expected<server::MintedToken, server::MinterError>> mint(server::AccountIdentity identity) override;
  // The same with the mint path's own error.
  asio::awaitable<std::expected<ScopedTokenGrant, MintError>> mint_agent_token(server::AccountIdentity identity);

 private:
  std::expected<std::optional<std::string>, MintError> load_for_key(const server::AccountIdentity& identity);
  std::shared_ptr<utils::http_client::HttpClient> client_;
  SessionTokenLoader load_;
  SessionRefresher refresh_;
  DeliveryHook on_delivery_;
  std::string base_url_;
};

server::MinterError to_minter_error(const MintError& error);

// Logs whether the built-in and the run-time base URLs agree.
void check_services_base_url(std::string_view runtime_base_url, std::string_view built_in = services_api_base_url());

}  // namespace vellumo::core::auth
