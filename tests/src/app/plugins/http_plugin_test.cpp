/*
 * Drives the HTTP plug-in through its commands against real loopback servers. A request is opened
 * with `fetch`, which checks it and answers with an id; `fetch_send` performs it, and
 * `fetch_read_body` or `fetch_cancel` finishes it under the same id. The fixture replaces the
 * clock, the limits and the lookup of the peer's owner, so timeouts, bounds and foreign servers
 * can be tested without long waits or a second user. What the fake server recorded is the evidence
 * of what was really sent, next to the plug-in's own answers.
 */
#include "src/app/http_plugin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/async/runtime.h"
#include "tests/fakes/http_server/fake_http_server.h"
#include "tests/src/app/plugins/plugin_call.h"

namespace vellumo::app {
namespace {

using testing::call_plugin;
using testing::start_plugin_call;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;
using Json = nlohmann::json;

// Built once and kept for the whole run, so the reference given to each plug-in stays valid. The
// dereference assumes that the build succeeds.
const gen::ResolvedPermissions& permissions() {
  static const gen::ResolvedPermissions built = *gen::build_resolved_permissions();
  return built;
}

// The "main" window's grants name scope 3.
const std::vector<std::uint64_t> kMainScopes{3};

// Puts the extra keys beside the address: url "u" with {"method": "post"} becomes {"clientConfig":
// {"url": "u", "method": "post"}}. An extra key named "url" would replace the address.
Json config(std::string url, Json extra = Json::object()) {
  Json client = {{"url", std::move(url)}};
  for (auto& [key, value] : extra.items()) client[key] = value;
  return {{"clientConfig", client}};
}

// Turns the body's list of numbers back into bytes; zero and values above 127 survive, so [104,
// 105, 0] becomes "hi" and a NUL, three characters long.
std::string bytes_text(const Json& list) {
  std::string text;
  for (const auto& byte : list) text.push_back(static_cast<char>(byte.get<int>()));
  return text;
}

class HttpPluginTest : public ::testing::Test {
 protected:
  // Takes the limits as a parameter because they are fixed once the plug-in is built; a derived
  // fixture passes its own.
  explicit HttpPluginTest(HttpFetchLimits limits = {}) {
    HttpPluginEnvironment environment;
    environment.clock = &clock;
    environment.limits = limits;
    // Reads `peer_owner` at each call instead of copying it, so a test can change the owner after
    // the plug-in exists. It is atomic because the lookup may run on a runtime thread.
    environment.peer_uid = [this](const platform::net::SocketEnd&, const platform::net::SocketEnd&) {
      return std::optional<uid_t>(peer_owner.load());
    };
    plugin = http_plugin(permissions(), runtime.executor(), std::move(environment));
  }
  // fetch then fetch_send; the send's answer.
  testing::PluginAnswer send(const Json& args, std::uint64_t* rid_out = nullptr) {
    // A refusal by `fetch` is returned as it is and leaves `rid_out` unwritten; a failure in
    // `fetch_send` comes after the id was stored, so the caller can still ask about that request.
    auto opened = call_plugin(plugin, "fetch", args, kMainScopes);
    if (!opened.ok) return opened;
    const auto rid = opened.value.get<std::uint64_t>();
    if (rid_out) *rid_out = rid;
    return call_plugin(plugin, "fetch_send", {{"rid", rid}});
  }
  // The plug-in is given a pointer to this clock, the runtime's executor and a callback into the
  // fixture. Being declared last, `plugin` is destroyed first, while all of these still exist.
  common::ManualClock clock;
  // Who the loopback peer belongs to, as the plug-in is told.
  std::atomic<uid_t> peer_owner{::getuid()};
  common::async::Runtime runtime{2, "http-plugin-test"};
  platform::webview::Plugin plugin;
};

TEST_F(HttpPluginTest, ARequestTheScopeAllowsRoundTripsWithItsHeadersAndBody) {
  FakeHttpServer server([](const FakeRequest& request) {
    FakeResponse response;
    response.status = 201;
    response.reason = "Created";
    response.headers["x-reply"] = "yes";
    // The explicit length of 2 keeps the NUL, which would otherwise end the string, and so tests a
    // body that is not text.
    response.body = std::string("got:") + request.body + std::string("\0\xff", 2);
    return response;
  });
  std::uint64_t rid = 0;
  // The method goes in as "post" and must arrive as "POST"; the bytes 104 and 105 are "hi".
  auto sent = send(config(server.base_url() + "/items?q=1",
                          {{"method", "post"},
                           {"headers", Json::array({Json::array({"X-One", "1"}), Json::array({"content-type", "text/plain"})})},
                           {"data", Json::array({104, 105})}}),
                   &rid);
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  EXPECT_EQ(sent.value["status"], 201);
  EXPECT_EQ(sent.value["statusText"], "Created");
  EXPECT_EQ(sent.value["url"], server.base_url() + "/items?q=1");
  EXPECT_EQ(sent.value["rid"], rid);
  // Searches the whole list, since the server may add headers of its own and their order doesn't
  // matter here.
  EXPECT_NE(std::ranges::find(sent.value["headers"], Json::array({"x-reply", "yes"})), sent.value["headers"].end());
  auto body = call_plugin(plugin, "fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(body.ok);
  // Eight bytes: four of "got:", two of "hi", then the NUL and 0xff.
  EXPECT_EQ(bytes_text(body.value), std::string("got:hi\0\xff", 8));
  EXPECT_FALSE(call_plugin(plugin, "fetch_read_body", {{"rid", rid}}).ok) << "a body is read once";

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/items?q=1");
  EXPECT_EQ(requests[0].headers["x-one"], "1");
  EXPECT_EQ(requests[0].body, "hi");
}

TEST_F(HttpPluginTest, RequestsOutsideTheScopeOrMalformedAreRefusedBeforeAnythingIsSent) {
  // Counts the requests that reach the server; zero at the end shows that the refusals came before
  // any sending.
  std::atomic<int> seen{0};
  FakeHttpServer server([&](const FakeRequest&) {
    ++seen;
    return FakeResponse{};
  });
  const std::string url = server.base_url() + "/";
  auto header = [](std::string name, std::string value) {
    return Json{{"headers", Json::array({Json::array({std::move(name), std::move(value)})})}};
  };
  struct Case {
    const char* name;
    Json args;
    std::vector<std::uint64_t> scopes;
  };
  // Each row departs from an acceptable request in one respect, so its refusal can be put down to
  // that. 256, for example, is the first number that no longer fits a byte.
  const Case cases[] = {
      {"another scheme", config("ftp://127.0.0.1/"), kMainScopes},
      {"a file address", config("file:///etc/passwd"), kMainScopes},
      {"credentials in the address", config("http://user:pw@127.0.0.1/"), kMainScopes},
      {"no scope at all", config(url), {}},
      {"a header that frames the message", config(url, header("Content-Length", "0")), kMainScopes},
      {"the host header", config(url, header("Host", "internal")), kMainScopes},
      {"a line break in a value", config(url, header("x-a", "1\r\nx-b: 2")), kMainScopes},
      {"a header name that is not a token", config(url, header("x a", "1")), kMainScopes},
      {"a method that is not a token", config(url, {{"method", "GET /x"}}), kMainScopes},
      {"CONNECT", config(url, {{"method", "connect"}}), kMainScopes},
      {"data that is not bytes", config(url, {{"data", Json::array({256})}}), kMainScopes},
      {"an over-long address", config(url + std::string(9000, 'a')), kMainScopes},
      {"no client configuration", Json{{"url", url}}, kMainScopes},
  };
  for (const auto& c : cases) {
    auto answer = call_plugin(plugin, "fetch", c.args, c.scopes);
    EXPECT_FALSE(answer.ok) << c.name;
  }
  EXPECT_EQ(call_plugin(plugin, "fetch", config("ftp://x/"), kMainScopes).value,
            "url not allowed on the configured scope: ftp://x/");
  EXPECT_EQ(seen.load(), 0);
  // An id that was not handed out is an error answer, not a crash or a wait.
  EXPECT_FALSE(call_plugin(plugin, "fetch_send", {{"rid", 999}}).ok);
}

TEST_F(HttpPluginTest, RedirectsAreFollowedOnlyToAllowedAddressesAndCredentialsStayWithTheirOrigin) {
  std::string other_base;
  // Both servers listen at the same time, so they differ in port, which is enough to make this one
  // another origin.
  FakeHttpServer other([](const FakeRequest&) { return FakeResponse{200, "OK", {}, "other"}; });
  FakeHttpServer server([&](const FakeRequest& request) {
    FakeResponse response;
    if (request.target == "/start") {
      response.status = 302;
      response.headers["location"] = "/next";
    } else if (request.target == "/away") {
      response.status = 307;
      response.headers["location"] = other.base_url() + "/there";
    } else if (request.target == "/ftp") {
      response.status = 301;
      response.headers["location"] = "ftp://127.0.0.1/file";
    } else {
      response.body = "arrived " + request.method;
    }
    return response;
  });
  // Adds the credential to the given settings, replacing any "headers" entry already there.
  auto authorised = [](Json extra = Json::object()) {
    extra["headers"] = Json::array({Json::array({"authorization", "Bearer secret"})});
    return extra;
  };
  std::uint64_t rid = 0;
  // Two steps in one call: the 302 from /start leads to /next, which falls into the last branch
  // and echoes the method it saw. The data is given as text here, where the round-trip test gave a
  // list of bytes.
  auto followed = send(config(server.base_url() + "/start", authorised({{"method", "POST"}, {"data", "x"}})), &rid);
  ASSERT_TRUE(followed.ok) << followed.value.dump();
  EXPECT_EQ(followed.value["url"], server.base_url() + "/next");
  EXPECT_EQ(bytes_text(call_plugin(plugin, "fetch_read_body", {{"rid", rid}}).value), "arrived GET");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer secret") << "same origin";
  EXPECT_EQ(requests[1].body, "") << "a POST answered with 302 goes on as GET without its body";

  auto away = send(config(server.base_url() + "/away", authorised()));
  ASSERT_TRUE(away.ok) << away.value.dump();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u) << "not sent on to another origin";

  // The first address is allowed, so `fetch` succeeds and the refusal comes from `fetch_send`,
  // once the redirect's target is known and checked against the scope.
  auto refused = send(config(server.base_url() + "/ftp"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "url not allowed on the configured scope: ftp://127.0.0.1/file");

  // With no redirects permitted the 302 itself is the answer, and it counts as a success.
  auto unfollowed = send(config(server.base_url() + "/start", {{"maxRedirections", 0}}));
  ASSERT_TRUE(unfollowed.ok);
  EXPECT_EQ(unfollowed.value["status"], 302);
}

TEST_F(HttpPluginTest, ALoopbackServerOfAnotherUserGetsNothing) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "OK", {}, "secret"}; });
  // Any uid other than the test's own will do; the server itself still runs as the same user.
  peer_owner = ::getuid() + 1;
  auto refused = send(config(server.base_url() + "/", {{"headers", Json::array({Json::array({"authorization", "t"})})}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(server.requests().empty()) << "not a byte of the request reached the stranger";
  // Repeating the request with the right owner shows that the owner caused the refusal, and the
  // count of one shows that the first attempt left no trace.
  peer_owner = ::getuid();
  EXPECT_TRUE(send(config(server.base_url() + "/")).ok);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpRedirects, LocationsResolveAgainstTheAnsweringAddress) {
  // The base has a port, a nested path and a query, so each row shows which parts are kept:
  // "sibling" replaces "c" and drops "?x=1", while "?y=2" keeps the path and replaces just the
  // query.
  const std::string base = "http://h.example:8080/a/b/c?x=1";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://o.example/p", "https://o.example/p"},
      {"//o.example/p", "http://o.example/p"},
      {"/root", "http://h.example:8080/root"},
      {"sibling", "http://h.example:8080/a/b/sibling"},
      {"?y=2", "http://h.example:8080/a/b/c?y=2"},
      {"", std::nullopt},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(resolve_redirect(base, location), expected) << location;
}

class SmallHttpPluginTest : public HttpPluginTest {
 protected:
  // Static because it runs before the base class is constructed, when no member of the object may
  // be used yet.
  static HttpFetchLimits small() {
    HttpFetchLimits limits;
    limits.response_body_bytes = 1000;
    limits.open_requests = 2;
    limits.request_body_bytes = 10;
    return limits;
  }
  SmallHttpPluginTest() : HttpPluginTest(small()) {}
};

TEST_F(SmallHttpPluginTest, BodiesAndOpenRequestsAreBounded) {
  FakeHttpServer server([](const FakeRequest& request) {
    // /big is one byte over the limit of 1000 and any other target exactly at it, so both sides of
    // the edge are tested.
    return FakeResponse{200, "OK", {}, std::string(request.target == "/big" ? 1001 : 1000, 'b')};
  });
  std::uint64_t rid = 0;
  ASSERT_TRUE(send(config(server.base_url() + "/fits"), &rid).ok);
  EXPECT_EQ(call_plugin(plugin, "fetch_read_body", {{"rid", rid}}).value.size(), 1000u);
  auto big = send(config(server.base_url() + "/big"), &rid);
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.value, "response body larger than 1000 bytes");
  EXPECT_FALSE(call_plugin(plugin, "fetch_read_body", {{"rid", rid}}).ok) << "a failed request is forgotten";
  // Eleven bytes against a limit of ten, refused already by `fetch`.
  EXPECT_FALSE(call_plugin(plugin, "fetch", config(server.base_url(), {{"data", std::string(11, 'd')}}), kMainScopes).ok);

  // None of the earlier requests may still hold a place: the first was read, /big failed and the
  // last was refused. Both of these therefore fit the limit of two, and the third doesn't.
  auto first = call_plugin(plugin, "fetch", config(server.base_url()), kMainScopes);
  auto second = call_plugin(plugin, "fetch", config(server.base_url()), kMainScopes);
  ASSERT_TRUE(first.ok && second.ok);
  auto third = call_plugin(plugin, "fetch", config(server.base_url()), kMainScopes);
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(third.value, "too many open requests (at most 2)");
  EXPECT_TRUE(call_plugin(plugin, "fetch_cancel", {{"rid", first.value}}).ok);
  // The cancel freed one place and this request takes it, so two are open again.
  EXPECT_TRUE(call_plugin(plugin, "fetch", config(server.base_url()), kMainScopes).ok);
  // Requests never sent are forgotten once their time has passed.
  clock.advance(HttpFetchLimits{}.unread_body_time + std::chrono::milliseconds(1));
  // Both places have to be free for these two calls to succeed. The advance can use the default
  // limits because `small()` leaves `unread_body_time` alone.
  EXPECT_TRUE(call_plugin(plugin, "fetch", config(server.base_url()), kMainScopes).ok);
  EXPECT_TRUE(call_plugin(plugin, "fetch", config(server.base_url()), kMainScopes).ok);
}

TEST_F(HttpPluginTest, ASilentPeerTimesOutOnTheClockAndACancelEndsTheWait) {
  // Declared before the server, so they outlive the handler that waits on them.
  std::promise<void> first_release, second_release;
  std::shared_future<void> releases[] = {first_release.get_future().share(), second_release.get_future().share()};
  std::atomic<int> arrived{0};
  FakeHttpServer server([&](const FakeRequest&) {
    // Each arrival takes its own number: 0 and 1 wait for their release, and later ones would be
    // answered at once.
    const int index = arrived++;
    if (index < 2) releases[index].wait();
    return FakeResponse{};
  });
  auto wait_for_arrivals = [&](int count) {
    // Waits in real time, at most 2000 × 5 ms or about 10 s, and returns the count so that a
    // failed check shows how far it got.
    for (int i = 0; i < 2000 && arrived.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return arrived.load();
  };

  auto opened = call_plugin(plugin, "fetch", config(server.base_url() + "/slow"), kMainScopes);
  ASSERT_TRUE(opened.ok);
  // Started without waiting for the answer, as this thread has to move the clock while the request
  // hangs.
  auto pending = start_plugin_call(plugin, "fetch_send", {{"rid", opened.value}});
  ASSERT_EQ(wait_for_arrivals(1), 1);
  // Real time alone must not end the request: the manual clock stands still, so after 50 ms there
  // is still no answer.
  EXPECT_EQ(pending.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(HttpFetchLimits{}.total_time);
  auto timed_out = pending.get();
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.value, "request timed out after 120000 ms");
  EXPECT_FALSE(call_plugin(plugin, "fetch_read_body", {{"rid", opened.value}}).ok);
  first_release.set_value();

  auto again = call_plugin(plugin, "fetch", config(server.base_url() + "/hang"), kMainScopes);
  ASSERT_TRUE(again.ok);
  auto hanging = start_plugin_call(plugin, "fetch_send", {{"rid", again.value}});
  ASSERT_EQ(wait_for_arrivals(2), 2);
  // The cancel is a call with its own answer, and the hanging send must also get one, well before
  // any timeout since the clock isn't moved again.
  EXPECT_TRUE(call_plugin(plugin, "fetch_cancel", {{"rid", again.value}}).ok);
  auto cancelled = hanging.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "request cancelled");
  second_release.set_value();
}

}  // namespace
}  // namespace vellumo::app
