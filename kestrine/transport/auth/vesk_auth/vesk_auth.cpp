#include "kestrine/transport/auth/vesk_auth/vesk_auth.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/types.h"
#include "kestrine/base/url.h"
#include "kestrine/proto/auth.grpc.pb.h"
#include "kestrine/transport/grpc/call.h"
#include "kestrine/transport/grpc/channel.h"
#include "kestrine/transport/grpc/metadata.h"
#include "kestrine/transport/grpc/settings.h"

namespace kestrine::transport::auth {

namespace wire = taldren_quorvil;

namespace {

std::atomic<std::int64_t> call_deadline_ms{std::chrono::milliseconds(AUTH_CALL_DEADLINE).count()};

}  // namespace

std::chrono::milliseconds auth_call_deadline() { return std::chrono::milliseconds(call_deadline_ms.load()); }

void set_auth_call_deadline(std::chrono::milliseconds deadline) { call_deadline_ms.store(deadline.count()); }

namespace {

struct Dialled {
  std::shared_ptr<::grpc::Channel> channel;
  std::string failure;
};

boost::asio::awaitable<TransportOutcome<std::shared_ptr<::grpc::Channel>>> connect_auth_endpoint(
    std::string auth_url) {
  const std::string normalized = normalize_auth_url(auth_url);
  auto parsed = base::parse_url(normalized);
  if (!parsed || !parsed->has_host()) {
    std::string reason = parsed ? std::string("empty host") : parsed.error().to_string();
    co_return std::unexpected(transport_error_internal("invalid auth endpoint: " + reason));
  }
  const bool tls = parsed->scheme() == "https";
  const std::string target =
      fmt::format("{}:{}", parsed->host(), parsed->port_or_known_default().value_or(tls ? 443 : 80));
  auto job = [target, tls]() {
    grpc::keep_grpc_initialised();
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    Dialled dialled;
    dialled.channel = ::grpc::CreateCustomChannel(target, grpc::transport_channel_credentials(tls), args);
    dialled.failure = grpc::wait_channel_ready(dialled.channel, AUTH_CONNECT_TIMEOUT);
    return dialled;
  };
  Dialled dialled;
  try {
    base::RuntimeHandle net = base::net_runtime_handle();
    auto blocking = net.spawn_blocking(std::move(job));
    dialled = co_await std::move(blocking);
  } catch (const std::exception& failure) {
    co_return std::unexpected(transport_error_internal(std::string("auth endpoint connect task: ") + failure.what()));
  }
  if (!dialled.failure.empty()) {
    co_return std::unexpected(transport_error_internal("failed to connect to auth endpoint: " + dialled.failure));
  }
  co_return std::move(dialled.channel);
}

template <class Request, class Response>
using AsyncMethod = void (wire::QuorvilAuthApi::Stub::async_interface::*)(::grpc::ClientContext*, const Request*,
                                                                           Response*,
                                                                           std::function<void(::grpc::Status)>);

// One call: connect, the bearer (when the call carries one), the call under
// its deadline, the status mapped onto the transport's kinds.
template <class Request, class Response>
AuthCall<Response> call_auth(std::string auth_url, Request request, std::optional<std::string> bearer_token,
                             AsyncMethod<Request, Response> method) {
  auto connect_auth_endpoint_awaitable = connect_auth_endpoint(std::move(auth_url));
  auto channel = co_await std::move(connect_auth_endpoint_awaitable);
  if (!channel) {
    co_return std::unexpected(std::move(channel.error()));
  }
  grpc::CallMetadata metadata;
  if (bearer_token) {
    auto value = grpc::bearer_value(*bearer_token);
    if (!value) {
      co_return std::unexpected(transport_error_internal("invalid metadata value: " + value.error().message));
    }
    metadata.insert(grpc::AUTHORIZATION_KEY, std::move(*value));
  }
  auto stub = std::shared_ptr<wire::QuorvilAuthApi::Stub>(wire::QuorvilAuthApi::NewStub(*channel));
  std::function<void(::grpc::ClientContext*, const Request*, Response*, std::function<void(::grpc::Status)>)> start =
      [stub, method](::grpc::ClientContext* context, const Request* sent, Response* received,
                     std::function<void(::grpc::Status)> done) {
        (stub->async()->*method)(context, sent, received, std::move(done));
      };
  auto call = grpc::unary_call<Request, Response>(std::move(start), std::move(request),
                                                  std::move(metadata), auth_call_deadline());
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(transport_error_from_status(std::move(reply.error())));
  }
  co_return std::move(*reply);
}

std::uint64_t not_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

UserTokenGrant grant_of(const wire::UserToken& token) {
  return UserTokenGrant{token.user_token(), token.user_id(), token.user_name(), {}, std::nullopt,
                        not_negative(token.expires_at())};
}

}  // namespace

AuthCall<AuthSessionStart> VeskAuth::start_auth_session(std::string auth_url, std::string text) const {
  wire::StartAuthSessionRequest request;
  request.set_client_name(std::move(text));
  AsyncMethod<wire::StartAuthSessionRequest, wire::StartAuthSessionResponse> method =
      &wire::QuorvilAuthApi::Stub::async_interface::StartAuthSession;
  std::optional<std::string> no_bearer;
  auto step = call_auth(std::move(auth_url), std::move(request), std::move(no_bearer), method);
  auto reply = co_await std::move(step);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return AuthSessionStart{reply->session_code(), reply->login_url()};
}

AuthCall<std::optional<UserTokenGrant>> VeskAuth::get_auth_session(std::string auth_url, std::string text_a,
                                                                   std::string text_b) const {
  wire::GetAuthSessionRequest request;
  request.set_session_code(std::move(text_b));
  request.set_session_secret(std::move(text_a));
  AsyncMethod<wire::GetAuthSessionRequest, wire::GetAuthSessionResponse> method =
      &wire::QuorvilAuthApi::Stub::async_interface::GetAuthSession;
  std::optional<std::string> no_bearer;
  auto step = call_auth(std::move(auth_url), std::move(request), std::move(no_bearer), method);
  auto reply = co_await std::move(step);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if (!reply->has_user_token()) {
    co_return std::optional<UserTokenGrant>{};
  }
  co_return grant_of(reply->user_token());
}

AuthCall<UserTokenGrant> VeskAuth::exchange_external_token_for_user_token(std::string auth_url, std::string text_a,
                                                                          std::string text_b) const {
  wire::ExchangeExternalTokenForUserTokenRequest request;
  request.set_external_token(std::move(text_a));
  request.set_provider(std::move(text_b));
  AsyncMethod<wire::ExchangeExternalTokenForUserTokenRequest, wire::ExchangeExternalTokenForUserTokenResponse>
      method = &wire::QuorvilAuthApi::Stub::async_interface::ExchangeExternalTokenForUserToken;
  std::optional<std::string> no_bearer;
  auto step = call_auth(std::move(auth_url), std::move(request), std::move(no_bearer), method);
  auto reply = co_await std::move(step);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if (!reply->has_user_token()) {
    co_return std::unexpected(transport_error_internal("empty user token in exchange response"));
  }
  co_return grant_of(reply->user_token());
}

AuthCall<void> VeskAuth::refresh_authentication() const {
  co_return std::unexpected(transport_error_not_supported("refresh_authentication"));
}

AuthCall<ResourceAccessToken> VeskAuth::exchange_repository_token(std::string auth_url, std::string user_token,
                                                                  RepositoryId repository_id, std::string) const {
  std::string resource = repository_resource_name(repository_id);
  auto exchange_user_token_for_multiresource_token_awaitable = exchange_user_token_for_multiresource_token(
      std::move(auth_url), std::move(user_token), std::move(resource));
  auto exchanged = co_await std::move(exchange_user_token_for_multiresource_token_awaitable);
  co_return exchanged;
}

AuthCall<ResourceAccessToken> VeskAuth::exchange_user_token_for_multiresource_token(std::string auth_url,
                                                                                    std::string user_token,
                                                                                    std::string resource) const {
  wire::ExchangeUserTokenForMultiresourceTokenRequest request;
  request.add_resources(std::move(resource));
  AsyncMethod<wire::ExchangeUserTokenForMultiresourceTokenRequest,
              wire::ExchangeUserTokenForMultiresourceTokenResponse>
      method = &wire::QuorvilAuthApi::Stub::async_interface::ExchangeUserTokenForMultiresourceToken;
  std::optional<std::string> bearer(std::move(user_token));
  auto step = call_auth(std::move(auth_url), std::move(request), std::move(bearer), method);
  auto reply = co_await std::move(step);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if (!reply->has_token()) {
    co_return std::unexpected(transport_error_internal("empty token in exchange response"));
  }
  co_return ResourceAccessToken{reply->token().user_token(), {}, not_negative(reply->token().expires_at())};
}

AuthCall<std::vector<UserRecord>> VeskAuth::get_user_info(std::string auth_url, std::string user_token,
                                                          RepositoryId repository_id,
                                                          std::vector<std::string> user_ids) const {
  wire::GetUserInfoRequest request;
  request.set_organization(repository_resource_name(repository_id));
  for (auto& id : user_ids) {
    request.add_user_ids(std::move(id));
  }
  AsyncMethod<wire::GetUserInfoRequest, wire::GetUserInfoResponse> method =
      &wire::QuorvilAuthApi::Stub::async_interface::GetUserInfo;
  std::optional<std::string> bearer(std::move(user_token));
  auto step = call_auth(std::move(auth_url), std::move(request), std::move(bearer), method);
  auto reply = co_await std::move(step);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  std::vector<UserRecord> users;
  for (const auto& info : reply->user_info()) {
    users.push_back(UserRecord{info.user_id(), info.display_name()});
  }
  co_return users;
}

AuthCall<std::optional<UserRecord>> VeskAuth::get_user_id(std::string auth_url, std::string user_token,
                                                          RepositoryId repository_id, std::string user) const {
  wire::GetUserIdRequest request;
  request.set_organization(repository_resource_name(repository_id));
  request.set_user_name(std::move(user));
  AsyncMethod<wire::GetUserIdRequest, wire::GetUserIdResponse> method =
      &wire::QuorvilAuthApi::Stub::async_interface::GetUserId;
  std::optional<std::string> bearer(std::move(user_token));
  auto step = call_auth(std::move(auth_url), std::move(request), std::move(bearer), method);
  auto reply = co_await std::move(step);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  if (!reply->has_user_info()) {
    co_return std::optional<UserRecord>{};
  }
  co_return UserRecord{reply->user_info().user_id(), reply->user_info().display_name()};
}

// ---------------------------------------------------------------------------

namespace {

struct AuthRegistry {
  std::once_flag defaults;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const AuthImplementation>, std::less<>> implementations;
};

AuthRegistry& auth_registry() {
  static AuthRegistry* registry = new AuthRegistry();
  return *registry;
}

}  // namespace

void register_auth_implementation(std::string scheme, std::shared_ptr<const AuthImplementation> implementation) {
  AuthRegistry& registry = auth_registry();
  std::shared_ptr<const AuthImplementation> replaced;
  std::lock_guard lock(registry.mutex);
  auto& slot = registry.implementations[std::move(scheme)];
  replaced = std::exchange(slot, std::move(implementation));
}

TransportOutcome<std::shared_ptr<const AuthImplementation>> find_auth_implementation(std::string_view auth_url) {
  AuthRegistry& registry = auth_registry();
  std::call_once(registry.defaults, [] {
    auto vesk = std::make_shared<const VeskAuth>();
    for (std::string_view scheme : AUTH_SCHEMES) {
      register_auth_implementation(std::string(scheme), vesk);
    }
  });
  const std::size_t split = auth_url.find("://");
  if (split == std::string_view::npos) {
    return std::unexpected(
        transport_error_internal(fmt::format("invalid auth URL (missing scheme): '{}'", grpc::redacted_remote(auth_url))));
  }
  const std::string_view scheme = auth_url.substr(0, split);
  std::lock_guard lock(registry.mutex);
  auto found = registry.implementations.find(scheme);
  if (found == registry.implementations.end()) {
    std::string available;
    for (const auto& [name, implementation] : registry.implementations) {
      if (!available.empty()) available += ", ";
      available += name;
    }
    return std::unexpected(transport_error_internal(fmt::format(
        "no authentication implementation registered for scheme '{}' (available: {})", scheme, available)));
  }
  return found->second;
}

}  // namespace kestrine::transport::auth
