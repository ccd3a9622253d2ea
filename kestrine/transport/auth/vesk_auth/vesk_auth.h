// The client of the server's authentication service (QuorvilAuthApi), the one
// authentication implementation, registered for the auth URL schemes
// "vesk-auth", "https" and "http". Every operation connects anew (at most 5 s)
// and gives its call at most 30 s, so a silent service never holds the
// exchange, and the process-wide lock it runs under, for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"

namespace kestrine::transport::auth {

inline constexpr std::chrono::seconds AUTH_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds AUTH_CALL_DEADLINE{30};
inline constexpr std::string_view AUTH_SCHEMES[] = {"vesk-auth", "https", "http"};

// The text to connect to: "https" URLs unchanged; "http" ones unchanged only
// towards a loopback host (127.x.x.x, ::1, localhost in any case) without user
// information; everything else "https://" and what follows the first "://"
// (or the whole text when there is none).
std::string normalize_auth_url(std::string_view auth_url);
// "quorvil-" and the identifier's 32 lower-case hexadecimal digits.
std::string repository_resource_name(const RepositoryId& id);

struct ResourceAccessToken {
  std::string token;
  std::vector<std::string> acceptable_root_domains;
  std::uint64_t expires_at = 0;
};
struct UserTokenGrant {
  std::string token;
  std::string user_id;
  std::string user_name;
  std::vector<std::string> acceptable_root_domains;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;
};
struct AuthSessionStart {
  std::string session_code;
  std::string login_url;
};
struct UserRecord {
  std::string user_id;
  std::string display_name;
  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

template <class T>
using AuthCall = boost::asio::awaitable<TransportOutcome<T>>;

class AuthImplementation {
 public:
  virtual ~AuthImplementation() = default;
  virtual AuthCall<AuthSessionStart> start_auth_session(std::string auth_url, std::string text) const = 0;
  virtual AuthCall<std::optional<UserTokenGrant>> get_auth_session(std::string auth_url, std::string text_a,
                                                                    std::string text_b) const = 0;
  virtual AuthCall<UserTokenGrant> exchange_external_token_for_user_token(std::string auth_url, std::string text_a,
                                                                          std::string text_b) const = 0;
  virtual AuthCall<void> refresh_authentication() const = 0;
  virtual AuthCall<ResourceAccessToken> exchange_repository_token(std::string auth_url, std::string user_token,
                                                                  RepositoryId repository_id,
                                                                  std::string extra) const = 0;
  virtual AuthCall<ResourceAccessToken> exchange_user_token_for_multiresource_token(std::string auth_url,
                                                                                    std::string user_token,
                                                                                    std::string resource) const = 0;
  virtual AuthCall<std::vector<UserRecord>> get_user_info(std::string auth_url, std::string user_token,
                                                          RepositoryId repository_id,
                                                          std::vector<std::string> user_ids) const = 0;
  virtual AuthCall<std::optional<UserRecord>> get_user_id(std::string auth_url, std::string user_token,
                                                          RepositoryId repository_id, std::string user) const = 0;
};

class VeskAuth final : public AuthImplementation {
 public:
  AuthCall<AuthSessionStart> start_auth_session(std::string auth_url, std::string text) const override;
  AuthCall<std::optional<UserTokenGrant>> get_auth_session(std::string auth_url, std::string text_a,
                                                           std::string text_b) const override;
  AuthCall<UserTokenGrant> exchange_external_token_for_user_token(std::string auth_url, std::string text_a,
                                                                  std::string text_b) const override;
  AuthCall<void> refresh_authentication() const override;
  AuthCall<ResourceAccessToken> exchange_repository_token(std::string auth_url, std::string user_token,
                                                          RepositoryId repository_id,
                                                          std::string extra) const override;
  AuthCall<ResourceAccessToken> exchange_user_token_for_multiresource_token(std::string auth_url,
                                                                            std::string user_token,
                                                                            std::string resource) const override;
  AuthCall<std::vector<UserRecord>> get_user_info(std::string auth_url, std::string user_token,
                                                  RepositoryId repository_id,
                                                  std::vector<std::string> user_ids) const override;
  AuthCall<std::optional<UserRecord>> get_user_id(std::string auth_url, std::string user_token,
                                                  RepositoryId repository_id, std::string user) const override;
};

// The registry: the default registrations run once, before the first look-up.
void register_auth_implementation(std::string scheme, std::shared_ptr<const AuthImplementation> implementation);
// By the text before the first "://", exact bytes.
TransportOutcome<std::shared_ptr<const AuthImplementation>> find_auth_implementation(std::string_view auth_url);

// The limit of one authentication call (tests shorten it).
std::chrono::milliseconds auth_call_deadline();
void set_auth_call_deadline(std::chrono::milliseconds deadline);

}  // namespace kestrine::transport::auth
