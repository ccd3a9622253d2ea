#include "src/core/auth/supabase_net.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::auth {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(SupabaseNetTest, AnyStatusIsAnAnswerAfterOneAttempt) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{500, "Internal Server Error", {}, "{\"e\":1}"}; });
  boost::asio::io_context io;
  auto client = utils::http_client::HttpClient::create(io.get_executor());
  auto answer = run(io, post_json_with_retry(*client, SupabaseOp::signup, false, server.base_url() + "/auth/v1/signup",
                                             "anon-key", nlohmann::json{{"email", "a@b.c"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->attempts, 1u);
  EXPECT_EQ(answer->body, "{\"e\":1}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/v1/signup");
  EXPECT_EQ(requests[0].headers["apikey"], "anon-key");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"email", "a@b.c"}}));
}

TEST(SupabaseNetTest, RefusedConnectionsAreRetriedWithTheirBackOffs) {
  std::string url;
  { FakeHttpServer closed([](const FakeRequest&) { return FakeResponse{}; }); url = closed.base_url(); }
  boost::asio::io_context io;
  auto client = utils::http_client::HttpClient::create(io.get_executor());
  std::vector<std::chrono::milliseconds> pauses;
  RetryEnvironment environment;
  environment.sleep = [&](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
    pauses.push_back(delay);
    co_return;
  };
  environment.jitter = [] { return std::chrono::milliseconds(200); };
  auto answer = run(io, post_json_with_retry(*client, SupabaseOp::password_grant, true, url + "/auth/v1/token",
                                             "anon-key", nlohmann::json::object(), environment));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().attempts, 3u);
  EXPECT_EQ(answer.error().net_error_kind, std::optional<std::string>("connect_refused"));
  EXPECT_EQ(answer.error().message.rfind("HTTP send: ", 0), 0u);
  EXPECT_FALSE(answer.error().http_status);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700), std::chrono::milliseconds(1700)}));
}

TEST(SupabaseNetTest, StatusErrorTextNamesTheOperationAndRedactsTheBody) {
  auto error = supabase_status_error(SupabaseOp::refresh, 1, 400, "{\"access_token\":\"at-secret\",\"msg\":\"bad\"}");
  EXPECT_EQ(error.message, "supabase refresh returned 400 Bad Request: {\"access_token\":\"[REDACTED]\",\"msg\":\"bad\"}");
  EXPECT_EQ(error.http_status, std::optional<std::uint16_t>(400));
  EXPECT_FALSE(error.net_error_kind);
  EXPECT_EQ(supabase_status_error(SupabaseOp::signup, 2, 599, "").message, "supabase signup returned 599 <unknown status code>: ");
  // Every registered code has its phrase, not only the common ones.
  EXPECT_EQ(supabase_status_error(SupabaseOp::signup, 1, 405, "").message, "supabase signup returned 405 Method Not Allowed: ");
  EXPECT_EQ(supabase_status_error(SupabaseOp::signup, 1, 412, "").message, "supabase signup returned 412 Precondition Failed: ");
}

}  // namespace
}  // namespace vellumo::core::auth
