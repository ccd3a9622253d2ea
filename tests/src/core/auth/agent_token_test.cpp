#include "src/core/auth/agent_token.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>

#include "src/core/auth/response_redaction.h"
#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::auth {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

std::string base64url(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string session_token(std::string_view sub, std::string_view session) {
  return base64url("{\"alg\":\"HS256\"}") + "." +
         base64url("{\"sub\":\"" + std::string(sub) + "\",\"session_id\":\"" + std::string(session) + "\"}") +
         ".c2lnbmF0dXJlLXNpZw";
}

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

std::string ok_body(std::string_view token, int expires, std::string_view type = "Bearer",
                    std::string_view extra = "") {
  return "{\"access_token\":\"" + std::string(token) + "\",\"token_type\":\"" + std::string(type) +
         "\",\"expires_in\":" + std::to_string(expires) + ",\"scope\":\"agent:messages\"" + std::string(extra) + "}";
}

struct MintCase {
  const char* name;
  int status;
  std::string body;
  std::expected<std::pair<std::uint64_t, bool>, std::pair<MintError::Kind, std::string>> expected;
};

class RequestScopedTokenTest : public ::testing::TestWithParam<MintCase> {};

TEST_P(RequestScopedTokenTest, AnswersAndChecks) {
  const auto& c = GetParam();
  FakeHttpServer server([&](const FakeRequest&) { return FakeResponse{c.status, "Status", {}, c.body}; });
  boost::asio::io_context io;
  auto client = utils::http_client::HttpClient::create(io.get_executor());
  auto result = run(io, request_scoped_token(*client, "session-abc", server.base_url() + "//"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/auth/scoped-token");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer session-abc");
  EXPECT_EQ(requests[0].headers["x-vellumo-scoped-token-max-ttl"], "900");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_TRUE(server.violations().empty());
  ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name << (result ? "" : result.error().text);
  if (result) {
    EXPECT_EQ(result->expires_in, c.expected->first);
    EXPECT_EQ(result->keep_alive, c.expected->second);
  } else {
    EXPECT_EQ(result.error().kind, c.expected.error().first) << c.name;
    if (!c.expected.error().second.empty()) {
      EXPECT_EQ(result.error().text, c.expected.error().second) << c.name;
    }
  }
}

using K = MintError::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestScopedTokenTest,
    ::testing::Values(
        MintCase{"ok", 200, ok_body("st", 900), std::pair<std::uint64_t, bool>{900, false}},
        MintCase{"lifetime_one", 200, ok_body("st", 1), std::pair<std::uint64_t, bool>{1, false}},
        MintCase{"lifetime_zero", 200, ok_body("st", 0), std::unexpected(std::pair{K::InvalidResponse, std::string("expires_in out of bounds: 0")})},
        MintCase{"lifetime_901", 200, ok_body("st", 901), std::unexpected(std::pair{K::InvalidResponse, std::string("expires_in out of bounds: 901")})},
        MintCase{"lower_case_type", 200, ok_body("st", 60, "bearer"), std::unexpected(std::pair{K::InvalidResponse, std::string("unexpected token_type: bearer")})},
        MintCase{"empty_token_first", 200, ok_body("", 60, "x"), std::unexpected(std::pair{K::InvalidResponse, std::string("empty access_token")})},
        MintCase{"keep_alive", 200, ok_body("st", 60, "Bearer", ",\"desktop_features\":{\"vudod_keep_alive\":true}"), std::pair<std::uint64_t, bool>{60, true}},
        MintCase{"keep_alive_string", 200, ok_body("st", 60, "Bearer", ",\"desktop_features\":{\"vudod_keep_alive\":\"true\"}"), std::pair<std::uint64_t, bool>{60, false}},
        MintCase{"features_array", 200, ok_body("st", 60, "Bearer", ",\"desktop_features\":[]"), std::pair<std::uint64_t, bool>{60, false}},
        MintCase{"not_json", 201, "nope", std::unexpected(std::pair{K::InvalidResponse, std::string()})},
        MintCase{"unauthorized", 401, "x", std::unexpected(std::pair{K::Unauthorized, std::string()})},
        MintCase{"forbidden", 403, "x", std::unexpected(std::pair{K::Unauthorized, std::string()})},
        MintCase{"unavailable", 503, "x", std::unexpected(std::pair{K::Unavailable, std::string()})},
        MintCase{"server_error", 500, "boom", std::unexpected(std::pair{K::Upstream, std::string("services/api returned 500 Internal Server Error: boom")})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestScopedTokenTest, ErrorTextsCarryNoToken) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLXNpZw";
  FakeHttpServer server([&](const FakeRequest&) {
    // The reason phrase the server writes carries a secret as well: the text names the status by
    // its standard phrase.
    return FakeResponse{500, "Oops r-secret-2", {}, "{\"refresh_token\":\"r-secret-1\",\"note\":\"" + secret + "\"}"};
  });
  boost::asio::io_context io;
  auto client = utils::http_client::HttpClient::create(io.get_executor());
  auto result = run(io, request_scoped_token(*client, "session-abc", server.base_url()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.find("r-secret-1"), std::string::npos) << result.error().text;
  EXPECT_EQ(result.error().text.find("r-secret-2"), std::string::npos) << result.error().text;
  EXPECT_EQ(result.error().text.find(secret), std::string::npos) << result.error().text;
  EXPECT_EQ(result.error().text.rfind("services/api returned 500 Internal Server Error: ", 0), 0u);
  EXPECT_EQ(redact_response_body(std::string(700, 'a')).size(), 600u);
}

TEST(RequestScopedTokenTest, RefusedConnectionIsAnUpstreamError) {
  std::string url;
  { FakeHttpServer closed([](const FakeRequest&) { return FakeResponse{}; }); url = closed.base_url(); }
  boost::asio::io_context io;
  auto client = utils::http_client::HttpClient::create(io.get_executor());
  auto result = run(io, request_scoped_token(*client, "s", url));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, K::Upstream);
}

class MinterTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = utils::http_client::HttpClient::create(io_.get_executor()); }
  boost::asio::io_context io_;
  std::shared_ptr<utils::http_client::HttpClient> client_;
};

TEST_F(MinterTest, StoredSessionOfAnotherAccountSendsNothing) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "OK", {}, ok_body("st", 60)}; });
  AgentTokenMinter minter(client_, [] { return std::optional<std::string>(session_token("other", "s1")); }, nullptr,
                          nullptr, server.base_url());
  auto result = run(io_, minter.mint(server::AccountIdentity{"u1", "s1"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), server::MinterError::no_session);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MinterTest, OneRefreshAfterARefusedSessionThenNoThirdRequest) {
  struct Case {
    std::deque<int> statuses;
    std::optional<server::MinterError> expected;
  };
  for (const auto& c : {Case{{401, 200}, std::nullopt}, Case{{401, 401}, server::MinterError::unauthorized},
                        Case{{503}, server::MinterError::service_unavailable}}) {
    auto statuses = c.statuses;
    FakeHttpServer server([&](const FakeRequest&) {
      int status = statuses.front();
      statuses.pop_front();
      return FakeResponse{status, "S", {}, status == 200 ? ok_body("scoped-1", 60) : "no"};
    });
    std::atomic<int> refreshes{0};
    SessionRefresher refresh = [&]() -> boost::asio::awaitable<std::expected<void, MintError>> {
      ++refreshes;
      co_return std::expected<void, MintError>{};
    };
    std::optional<std::string> delivered;
    AgentTokenMinter minter(
        client_, [] { return std::optional<std::string>(session_token("u1", "s1")); }, refresh,
        [&](const ScopedTokenGrant& grant, const server::AccountIdentity&) { delivered = grant.access_token; },
        server.base_url());
    auto result = run(io_, minter.mint(server::AccountIdentity{"u1", "s1"}));
    EXPECT_EQ(server.requests().size(), c.statuses.size());
    EXPECT_EQ(refreshes.load(), c.statuses.front() == 401 ? 1 : 0);
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->access_token, "scoped-1");
      result->accept(server::AccountIdentity{"u1", "s1"});
      EXPECT_EQ(delivered, std::optional<std::string>("scoped-1"));
    }
  }
}

}  // namespace
}  // namespace vellumo::core::auth
