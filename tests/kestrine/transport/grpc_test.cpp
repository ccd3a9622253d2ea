#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/transport/grpc/authorization.h"
#include "kestrine/transport/grpc/call.h"
#include "kestrine/transport/grpc/channel.h"
#include "kestrine/transport/grpc/environment_client.h"
#include "kestrine/transport/grpc/metadata.h"
#include "kestrine/proto/environment.grpc.pb.h"
#include "kestrine/transport/grpc/settings.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/tls_material.h"

namespace kestrine::transport {
namespace {

using vellumo::tests::fakes::FakeKestrineRemote;
namespace env = kestrine::environment::v1;

const auto* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new vellumo::tests::fakes::FakeRemoteTlsEnvironment());

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

TEST(GrpcEndpoint, RemoteUrlGivesEndpointAndTls) {
  struct Case {
    std::string remote;
    std::optional<std::string> port;
    std::string text;
    std::string target;
    bool tls;
  };
  const Case cases[] = {
      {"grpcs://h", {}, "https://h/", "h:443", true},
      {"grpc://h", {}, "http://h:41337/", "h:41337", false},
      {"grpc://h:9000/repo?x=1#f", {}, "http://h:9000/", "h:9000", false},
      {"grpcs://user:secret@h:9000/repo", {}, "https://h:9000/", "h:9000", true},
      {"grpcs://h:9000", "8443", "https://h:8443/", "h:8443", true},
      {"grpc://h", "443", "http://h:443/", "h:443", false},
      {"xyzs://h", {}, "https://h/", "h:443", true},
      {"grpc://[::1]:7000", {}, "http://[::1]:7000/", "[::1]:7000", false},
  };
  for (const Case& c : cases) {
    auto endpoint = grpc::grpc_endpoint(c.remote, c.port);
    ASSERT_TRUE(endpoint) << c.remote << ": " << endpoint.error().display();
    EXPECT_EQ(endpoint->text, c.text) << c.remote;
    EXPECT_EQ(endpoint->target, c.target) << c.remote;
    EXPECT_EQ(endpoint->tls, c.tls) << c.remote;
  }
}

TEST(GrpcEndpoint, InvalidRemotesNameTheRemoteWithoutItsPassword) {
  struct Case {
    std::string remote;
    std::optional<std::string> port;
    std::string prefix;
  };
  const Case cases[] = {
      {"grpc://h", "abc", "remote grpc://h is invalid: "},
      {"grpc://h", "70000", "remote grpc://h is invalid: "},
      // A port setting never moves the endpoint to another host.
      {"grpc://h", "@evil.example", "remote grpc://h is invalid: "},
      {"grpc://h", "1/x", "remote grpc://h is invalid: "},
      {"not a url", {}, "remote not a url is invalid: "},
      {"grpcs://user:pass@h", "x", "remote grpcs://h is invalid: "},
      {"kestrines://user:pa/ss@h", "x", "remote kestrines://h is invalid: "},
  };
  for (const Case& c : cases) {
    auto endpoint = grpc::grpc_endpoint(c.remote, c.port);
    ASSERT_FALSE(endpoint) << c.remote;
    EXPECT_TRUE(endpoint.error().is_internal());
    EXPECT_TRUE(endpoint.error().display().starts_with(c.prefix)) << endpoint.error().display();
    EXPECT_EQ(endpoint.error().display().find("pass"), std::string::npos);
  }
}

TEST(GrpcSettings, KeepAliveTexts) {
  using std::chrono::seconds;
  const std::pair<std::optional<std::string>, seconds> cases[] = {
      {std::nullopt, seconds(30)}, {"", seconds(30)},    {"+5", seconds(30)}, {"-1", seconds(30)},
      {"1.5", seconds(30)},        {"5s", seconds(30)},  {"5", seconds(5)},   {"0", seconds(0)},
      {"007", seconds(7)},         {"99999999999999999999", seconds(30)},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<std::string_view> view;
    if (text) view = *text;
    EXPECT_EQ(grpc::keep_alive_setting(view, seconds(30)), expected) << text.value_or("(unset)");
  }
}

TEST(GrpcSettings, UserAgentAndRedaction) {
  EXPECT_EQ(grpc::user_agent_from(std::nullopt, std::nullopt), "kestrine-transport/0.10.1-nightly+0");
  EXPECT_EQ(grpc::user_agent_from(std::nullopt, "tool"), "tool/0.10.1-nightly+0");
  EXPECT_EQ(grpc::user_agent_from("x", "tool"), "x");
  EXPECT_EQ(grpc::user_agent_from("", std::nullopt), "");

  // The program's rule: nothing up to the last "@" that may end a user-info, whatever stands
  // before it (a password holding "/", "?" or "#", a git-style remote), so that no password is
  // ever shown; query and fragment values hashed.
  const std::pair<std::string, std::string> redactions[] = {
      {"grpcs://user:pass@h:1/r", "grpcs://h:1/r"},
      {"grpc://h/a@b", "grpc://b"},
      {"u:p@host:7000", "host:7000"},
      {"kestrines://h", "kestrines://h"},
      {"kestrines://alice:P/W@host", "kestrines://host"},
      {"alice:P/W@host:repo", "host:repo"},
      {"kestrines://alice:P@W@host/r?x=a@b", "kestrines://host/r?x=[hash:7508d8b5018e]"},
      // An "@" past a "?" or "#" a password may hold: all that follows the mark is taken for values.
      {"kestrines://alice:Hunt3r?Tw0Val@host/repo", "kestrines://[hash:ed1b0ea76425]"},
      {"kestrines://alice:Hunt3r#Tw0Val@host/repo", "kestrines://[hash:ed1b0ea76425]"},
      {"alice:Hunt3r?Tw0Val@host:repo", "[hash:f80a559d6df0]"},
      {"kestrines://host/repo?access_token=T0k3n", "kestrines://host/repo?access_token=[hash:15f65f44ef18]"},
      {"Kestrines:\\/\\/alice:PW@host", "Kestrines:\\/\\/host"},
  };
  for (const auto& [remote, shown] : redactions) {
    EXPECT_EQ(grpc::redacted_remote(remote), shown);
  }
}

TEST(GrpcMetadata, BearerBytes) {
  const std::pair<std::string, bool> cases[] = {
      {"abc.def.ghi", true}, {"with space", true}, {"line\nbreak", false},
      {"tab\there", false},  {"caf\xc3\xa9", false}, {"\x7f", false},
  };
  for (const auto& [token, valid] : cases) {
    grpc::CallMetadata metadata;
    auto set = grpc::set_authorization(metadata, token);
    EXPECT_EQ(set.has_value(), valid) << token;
    if (valid) {
      ASSERT_NE(metadata.find("authorization"), nullptr);
      EXPECT_EQ(*metadata.find("authorization"), "Bearer " + token);
    } else {
      EXPECT_EQ(set.error().code, status_code::FAILED_PRECONDITION);
      EXPECT_EQ(set.error().message, "failed to parse metadata value");
      EXPECT_TRUE(metadata.entries().empty());
    }
    // A storage session drops what it cannot send and goes on.
    grpc::CallMetadata storage;
    grpc::storage_call_metadata(storage, grpc::CallSession{"", token, {}});
    EXPECT_EQ(storage.find("authorization") != nullptr, valid) << token;
    EXPECT_NE(storage.find("kestrine-partition-bin"), nullptr);
  }
  grpc::CallMetadata empty;
  EXPECT_TRUE(grpc::set_authorization(empty, ""));
  EXPECT_TRUE(empty.entries().empty());
}

TEST(GrpcMetadata, RepositoryIdentifierKeys) {
  grpc::RepositoryId zero{};
  grpc::CallMetadata none;
  grpc::set_repository_id_metadata(none, zero);
  EXPECT_TRUE(none.entries().empty());

  grpc::RepositoryId id{};
  id[0] = 0xAB;
  id[15] = 0x01;
  grpc::CallMetadata both;
  grpc::set_repository_id_metadata(both, id);
  ASSERT_EQ(both.entries().size(), 2u);
  EXPECT_EQ(*both.find("kestrine-partition-bin"), std::string(reinterpret_cast<const char*>(id.data()), 16));
  EXPECT_EQ(*both.find("quorvil-repository-id-bin"), *both.find("kestrine-partition-bin"));

  grpc::CallMetadata storage;
  grpc::storage_call_metadata(storage, grpc::CallSession{"corr-1", "", zero});
  EXPECT_EQ(storage.find("kestrine-partition-bin")->size(), 16u);
  EXPECT_EQ(*storage.find("x-taldren-correlation-id"), "corr-1");
  EXPECT_EQ(storage.find("authorization"), nullptr);
}

TEST(EnvironmentReplies, WireFieldsBecomeOptionalRecords) {
  env::EnvironmentGetResponse empty;
  auto missing = environment_from_wire(empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "get: No environment config data in response");

  env::EnvironmentGetResponse bare;
  bare.mutable_environment();
  auto nothing = environment_from_wire(bare);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->endpoint);
  EXPECT_FALSE(nothing->config);

  env::EnvironmentGetResponse full;
  full.mutable_environment()->mutable_endpoint()->set_auth_url("http://a");
  full.mutable_environment()->mutable_config()->set_max_query_batch(0);
  auto only_auth = environment_from_wire(full);
  ASSERT_TRUE(only_auth);
  EXPECT_EQ(only_auth->endpoint, (EnvironmentEndpoints{"http://a", {}, {}, {}, {}, {}}));
  EXPECT_EQ(only_auth->config, (EnvironmentServerConfig{}));

  full.mutable_environment()->mutable_config()->set_max_query_batch(64);
  full.mutable_environment()->mutable_config()->set_compression_mode(0);
  auto config = environment_from_wire(full);
  EXPECT_EQ(config->config, (EnvironmentServerConfig{64u, 0}));
}

boost::asio::awaitable<TransportOutcome<EnvironmentReply>> open_and_get(std::string remote) {
  std::weak_ptr<grpc::ChannelOwner> owner;
  auto environment_connection_awaitable = environment_connection(std::move(remote), std::move(owner));
  auto client = co_await std::move(environment_connection_awaitable);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  co_return co_await environment_get(**client);
}

boost::asio::awaitable<std::shared_ptr<EnvironmentClient>> open_client(std::string remote) {
  std::weak_ptr<grpc::ChannelOwner> owner;
  auto environment_connection_awaitable = environment_connection(std::move(remote), std::move(owner));
  auto client = co_await std::move(environment_connection_awaitable);
  if (!client) {
    throw std::runtime_error(client.error().display());
  }
  co_return *client;
}

TEST(EnvironmentClientCalls, PlainAndTlsServersAnswerWithoutCallContext) {
  for (auto security : {FakeKestrineRemote::Security::Plain, FakeKestrineRemote::Security::Tls}) {
    FakeKestrineRemote remote(security);
    auto reply = run(open_and_get(remote.remote_url()));
    ASSERT_TRUE(reply) << reply.error().display();
    ASSERT_TRUE(reply->endpoint);
    EXPECT_EQ(reply->endpoint->auth_url, remote.auth_url());
    ASSERT_EQ(remote.calls("EnvironmentGet"), 1u);
    const auto call = remote.received().front();
    for (const char* key : {"authorization", "kestrine-partition-bin", "quorvil-repository-id-bin",
                            "x-taldren-correlation-id"}) {
      EXPECT_EQ(call.metadata.count(key), 0u) << key;
    }
    auto agent = call.metadata.find("user-agent");
    ASSERT_NE(agent, call.metadata.end());
    EXPECT_TRUE(agent->second.starts_with(grpc::transport_user_agent())) << agent->second;
  }
}

TEST(EnvironmentClientCalls, UnavailableEveryTimeEndsDisconnectedAfterThreeReconnects) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  remote.fail_next(14, "down", 1000);
  auto reply = run(environment_get(*client));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().holds<error_set::Disconnected>()) << reply.error().display();
  EXPECT_EQ(remote.calls("EnvironmentGet"), 3u);
  EXPECT_EQ(client->record()->generation(), 4u);
}

TEST(EnvironmentClientCalls, MaintenanceEndsAtOnceWithoutReconnect) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  remote.fail_next(14, "Server in MAINTENANCE until noon", 10);
  auto reply = run(environment_get(*client));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().holds<error_set::Maintenance>()) << reply.error().display();
  EXPECT_EQ(remote.calls("EnvironmentGet"), 1u);
  EXPECT_EQ(client->record()->generation(), 1u);
}

TEST(EnvironmentClientCalls, ResourceExhaustedIsWaitedOutAndOtherCodesMapped) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  remote.fail_next(8, "busy", 2);
  auto waited = run(environment_get(*client));
  ASSERT_TRUE(waited) << waited.error().display();
  EXPECT_EQ(remote.calls("EnvironmentGet"), 3u);

  remote.fail_next(7, "no", 1);
  auto refused = run(environment_get(*client));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotAuthorized>());
  EXPECT_EQ(client->record()->generation(), 1u);
}

TEST(EnvironmentClientCalls, ManyCallsOnABrokenChannelShareOneReconnect) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  constexpr std::size_t callers = 200;
  remote.hold_until(callers);
  remote.fail_next(14, "broken", static_cast<int>(callers));
  std::vector<std::future<TransportOutcome<EnvironmentReply>>> replies;
  auto executor = base::net_runtime_handle().executor();
  for (std::size_t i = 0; i < callers; ++i) {
    replies.push_back(boost::asio::co_spawn(executor, environment_get(*client), boost::asio::use_future));
  }
  for (auto& reply : replies) {
    auto value = reply.get();
    EXPECT_TRUE(value) << value.error().display();
  }
  EXPECT_EQ(client->record()->generation(), 2u);
  EXPECT_EQ(remote.calls("EnvironmentGet"), 2 * callers);
}

TEST(EnvironmentClientCalls, SilentServerEndsAtTheCallDeadlineWithoutRetry) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  grpc::set_unary_call_deadline(std::chrono::milliseconds(300));
  remote.set_silent(true);
  auto reply = run(environment_get(*client));
  grpc::set_unary_call_deadline(grpc::UNARY_CALL_DEADLINE);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is_internal()) << reply.error().display();
  EXPECT_NE(reply.error().display().find("DEADLINE_EXCEEDED"), std::string::npos);
  EXPECT_EQ(remote.calls("EnvironmentGet"), 1u);
  EXPECT_EQ(client->record()->generation(), 1u);
}

// An environment reply of exactly `size` bytes.
env::Environment environment_of_size(std::size_t size) {
  env::EnvironmentGetResponse reply;
  reply.mutable_environment()->mutable_endpoint()->set_auth_url(std::string(size - 16, 'a'));
  std::string* text = reply.mutable_environment()->mutable_endpoint()->mutable_auth_url();
  while (reply.ByteSizeLong() < size) text->push_back('a');
  while (reply.ByteSizeLong() > size) text->pop_back();
  return reply.environment();
}

boost::asio::awaitable<std::expected<env::EnvironmentGetResponse, RemoteStatus>> raw_environment_call(
    std::shared_ptr<::grpc::Channel> channel) {
  auto stub = std::shared_ptr<env::EnvironmentService::Stub>(env::EnvironmentService::NewStub(channel));
  std::function<void(::grpc::ClientContext*, const env::EnvironmentGetRequest*, env::EnvironmentGetResponse*,
                     std::function<void(::grpc::Status)>)>
      start = [stub](::grpc::ClientContext* context, const env::EnvironmentGetRequest* request,
                     env::EnvironmentGetResponse* response, std::function<void(::grpc::Status)> done) {
        stub->async()->EnvironmentGet(context, request, response, std::move(done));
      };
  env::EnvironmentGetRequest request;
  grpc::CallMetadata metadata;
  auto call = grpc::unary_call<env::EnvironmentGetRequest, env::EnvironmentGetResponse>(
      std::move(start), std::move(request), std::move(metadata));
  auto reply = co_await std::move(call);
  co_return reply;
}

TEST(EnvironmentClientCalls, RepliesUpToThirtyTwoMebibytesAreAccepted) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  constexpr std::size_t limit = 32u << 20;
  remote.set_environment(environment_of_size(limit));
  auto accepted = run(environment_get(*client));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_GT(accepted->endpoint->auth_url->size(), limit - 16);

  // One byte more is the library's own refusal, RESOURCE_EXHAUSTED; the
  // service discipline takes it for what it is (Oversized), not for a server
  // asking to slow down (which would wait minutes for nothing).
  remote.set_environment(environment_of_size(limit + 1));
  auto refused = run(raw_environment_call(client->client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, status_code::RESOURCE_EXHAUSTED);
  const std::size_t calls = remote.calls("EnvironmentGet");
  auto oversized = run(environment_get(*client));
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(oversized.error().holds<error_set::Oversized>()) << oversized.error().display();
  EXPECT_EQ(remote.calls("EnvironmentGet"), calls + 1);
}

TEST(EnvironmentClientCalls, ServerRestartedOnItsPortIsReachedAgainThroughOneReconnect) {
  FakeKestrineRemote remote;
  auto client = run(open_client(remote.remote_url()));
  ASSERT_TRUE(run(environment_get(*client)));
  remote.restart();
  auto again = run(environment_get(*client));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_LE(client->record()->generation(), 2u);
}

TEST(GrpcAuthorizationMetadata, RepositoryCallsCarryTheRepositoryTokenAndIdentifier) {
  SharedAuthorization authorization("h", "user-token", "repo-token");
  auto user = grpc::auth_metadata(authorization);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user->find("authorization"), "Bearer user-token");
  EXPECT_EQ(user->find("kestrine-partition-bin"), nullptr);

  grpc::RepositoryId id{};
  auto zero = grpc::repository_auth_metadata(authorization, id);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero->find("authorization"), "Bearer repo-token");
  EXPECT_EQ(zero->find("kestrine-partition-bin"), nullptr);
  id[3] = 9;
  auto bound = grpc::repository_auth_metadata(authorization, id);
  EXPECT_EQ(bound->find("quorvil-repository-id-bin")->size(), 16u);

  SharedAuthorization broken("h", "", "line\nbreak");
  auto refused = grpc::repository_auth_metadata(broken, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, status_code::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().message, "failed to parse metadata value");

  auto session = grpc::new_grpc_session_client(nullptr, std::make_shared<SharedAuthorization>("h", "", "t"), id);
  auto copy = session;
  copy.calls_in_progress->fetch_add(1);
  EXPECT_EQ(session.calls_in_progress->load(), 1u);
  EXPECT_EQ(grpc::new_grpc_session_client(nullptr, session.authorization, id).calls_in_progress->load(), 0u);
}

TEST(GrpcChannels, OneRecordPerEndpointAndRefusedConnectsAreDisconnected) {
  FakeKestrineRemote remote;
  auto first = run(grpc::grpc_channel(remote.remote_url(), {}, true));
  auto second = run(grpc::grpc_channel(remote.remote_url(), {}, true));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  auto own = run(grpc::grpc_channel(remote.remote_url(), {}, false));
  ASSERT_TRUE(own);
  EXPECT_NE(own->get(), first->get());

  const std::string url = remote.remote_url();
  remote.stop();
  auto refused = run(grpc::grpc_channel(url, {}, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::Disconnected>());
  const auto* context = error_set::newest_context(refused.error().trace());
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->starts_with("gRPC connection to http://127.0.0.1:")) << *context;
}

}  // namespace
}  // namespace kestrine::transport
