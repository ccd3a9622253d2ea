/*
 * Sends HTTP requests to a running local server and checks how the plugin call and managed plugin
 * routes prepare a call, pass it to a fake Blender extension and word the answer. The fixture
 * joins the parts: the routes read plugins from a temporary folder and credentials from an
 * in-memory store, and share one Blender connection whose port is the fake's. Commands that reach
 * the fake are recorded, so a test can tell a refusal before the bridge from a failure after it.
 * Tests about waiting put the connection on a manual clock, wait until the expected timers are
 * registered, and only then advance it.
 */
#include "src/core/plugins/route/plugin_call_route.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock/clock.h"
#include "platform/webview/webview.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/core/logging/handled_report.h"
#include "src/core/plugins/install/plugin_signature.h"
#include "src/core/server/local_server_startup.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/src/core/server/server_test_support.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;
using Fake = tests::fakes::FakeBlenderExtension;
using Json = nlohmann::json;
using server::testing::Answer;
using tests::archive::TempFolder;
using tests::plugins::write_files;

// The current time in seconds as the routes see it. Token expiries are written relative to it, and
// it stays fixed even when a test advances the manual clock.
constexpr std::uint64_t kNow = 1'000'000;
using namespace std::chrono_literals;

// The lines the default logger writes while it lives (readable from any thread). Each capturing
// logger is kept for the whole run: a server thread may still hold it after the swap back.
class LogLines {
 public:
  // The logger is fully set up and stored in the kept list before it becomes the default, so no
  // thread can pick it up half configured or outlive it.
  LogLines()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
        logger_(std::make_shared<spdlog::logger>("route-capture", sink_)),
        previous_(spdlog::default_logger()) {
    // Only the message itself is formatted, without time or level, so a test can compare a whole
    // line with the expected text.
    logger_->set_pattern("%v");
    logger_->set_level(spdlog::level::debug);
    {
      static std::mutex mutex;
      static std::vector<std::shared_ptr<spdlog::logger>> kept;
      std::lock_guard lock(mutex);
      kept.push_back(logger_);
    }
    spdlog::set_default_logger(logger_);
  }
  // Puts back the logger found at construction, so two of these must end in the reverse order of
  // their creation.
  ~LogLines() { spdlog::set_default_logger(previous_); }
  // Returns the matching lines oldest first, with the line ending the formatter adds removed. The
  // ring holds 4096 entries, so a count taken here is exact only while fewer lines than that were
  // logged.
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> lines;
    for (auto& line : sink_->last_formatted()) {
      if (line.find(part) == std::string::npos) continue;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(std::move(line));
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Waits (real time, bounded) until `ready` holds.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 10s) {
  // The limit runs on the real steady clock and not on a test's manual clock, so a condition that
  // never comes true still ends the wait. The condition is tried at least once, even with a limit
  // of zero.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// With the default wait of zero this is a plain poll. A small wait gives a server thread real time
// to answer wrongly early, which is how the tests show that a call is still pending.
template <typename Future>
bool is_ready(const Future& future, std::chrono::milliseconds wait = 0ms) {
  return future.wait_for(wait) == std::future_status::ready;
}

// The commands the fake was given: recorded on the fake's threads, read by the test.
class SeenCommands {
 public:
  void push_back(const Json& command) {
    std::lock_guard hold(mutex_);
    commands_.push_back(command);
  }
  void clear() {
    std::lock_guard hold(mutex_);
    commands_.clear();
  }
  std::size_t size() const {
    std::lock_guard hold(mutex_);
    return commands_.size();
  }
  bool empty() const { return size() == 0; }
  // Returns a copy, since a reference into the vector could be invalidated by a later push from a
  // fake thread once the lock is gone. An index past the end throws.
  Json operator[](std::size_t index) const {
    std::lock_guard hold(mutex_);
    return commands_.at(index);
  }
  // Needs at least one recorded command, because back() on an empty vector is undefined.
  Json back() const {
    std::lock_guard hold(mutex_);
    return commands_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> commands_;
};

// The secret store the routes are given: read and written on the server's threads and by the
// test.
class TestSecrets {
 public:
  // The value is copied out under the lock. A missing key gives nullopt, which stays distinct from
  // a stored empty string; get() merges the two.
  std::optional<std::string> find(const std::string& key) const {
    std::lock_guard hold(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::string get(const std::string& key) const { return find(key).value_or(""); }
  bool contains(const std::string& key) const { return find(key).has_value(); }
  void set(const std::string& key, std::string value) {
    std::lock_guard hold(mutex_);
    values_[key] = std::move(value);
  }
  void erase(const std::string& key) {
    std::lock_guard hold(mutex_);
    values_.erase(key);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Gives each test its own plugin folder, fake extension, shared link, secret store and server.
// Tests may replace the server, or link and server together, while the fake and the stored secrets
// stay. The route callbacks hold a pointer to the fixture, so servers have to be gone before its
// members are, which TearDown sees to.
class PluginCallRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    server::detail::reset_plugin_warnings();
    // The fake starts first because its port is needed for the connection settings below.
    fake.start();
    // The tool name selects the behaviour: fail, drop the connection, never reply, wait for the
    // test, reply late, or echo the arguments. The command is recorded before the choice, so one
    // that gets no reply still counts as delivered.
    fake.set_handler("plugin_call", [this](const Json& command) {
      seen.push_back(command);
      // The text carries a made-up token so that a test can see whether the route passed it on or
      // replaced it.
      if (command["params"]["tool"] == "explode")
        return Fake::Action::reply({{"status", "error"}, {"message", "boom: token abc"}, {"error", "boom: token abc"}});
      if (command["params"]["tool"] == "reset") return Fake::Action::close();
      if (command["params"]["tool"] == "hang") return Fake::Action::silent();
      if (command["params"]["tool"] == "block") {
        // Holds this fake thread until the test or TearDown fulfils the promise. A shared future
        // is used because it can be waited on more than once.
        released.wait();
        return Fake::Action::reply({{"status", "success"}, {"result", {{"blocked", true}}}});
      }
      if (command["params"]["tool"] == "slow") {
        auto action = Fake::Action::reply({{"status", "success"}, {"result", {}}});
        // Longer than the one-second deadline of the test that uses it, so the reply comes too
        // late.
        action.delay = std::chrono::milliseconds(2500);
        return action;
      }
      return Fake::Action::reply({{"status", "success"}, {"result", {{"echo", command["params"]["args"]}}}});
    });
    blender::BlenderConnection settings;
    settings.port = fake.port();
    connection = std::make_shared<blender::SharedBlenderConnection>(true, settings);
    const std::string handler = R"("handler":"handler.py")";
    // Three plugins cover the credential cases: plain needs nothing, demo needs the secret
    // API_KEY, and conn needs a stored connection whose token is handed over as ROBLOX.
    write_files(root() / "plain", {{"plugin.json", R"({"id":"plain",)" + handler + "}"}, {"handler.py", "x"}});
    write_files(root() / "demo", {{"plugin.json", R"({"id":"demo",)" + handler + R"(,"secret":{"name":"API_KEY"}})"},
                                  {"handler.py", "x"}});
    write_files(root() / "conn", {{"plugin.json", R"({"id":"conn",)" + handler +
                                                      R"(,"connection":{"name":"ROBLOX","label":"Roblox","provider":"roblox"}})"},
                                  {"handler.py", "x"}});
    start_server();
  }
  // The order matters: first unblock the fake's handler, then expire the manual timers, then
  // collect the answers of the request threads, and only then stop the servers and the fake.
  // Stopping a server earlier would cut off calls whose answers are still awaited.
  void TearDown() override {
    // A promise can be fulfilled only once, and a second set_value throws, so a test that releases
    // it itself has to clear this flag.
    if (release_pending) release.set_value();
    // Ends every wait of a call still running on the manual clock (also after a failed check).
    manual_clock.advance(std::chrono::hours(1));
    for (auto& answer : pending) EXPECT_TRUE(is_ready(answer, 10s));
    second_server.reset();
    // The stream kept for reuse is dropped while the server whose calls used it still exists, as
    // serve() does before it replaces a server.
    connection->kept_stream.reset();
    server.reset();
    fake.stop();
  }
  // The shared link on `clock` (managed operations on or off), and a server over it.
  void use_clock(const common::Clock& clock, bool managed, std::uint16_t port,
                 std::chrono::nanoseconds deadline = kPluginCallDeadline,
                 std::chrono::seconds time_limit = kPluginCallDeadline) {
    blender::BlenderConnection settings;
    settings.port = port;
    server.reset();
    // The link is replaced before route_state() runs, because that copies the current connection
    // pointer into the new routes. Called the other way round, the routes would stay on the old
    // link and its clock.
    connection = std::make_shared<blender::SharedBlenderConnection>(managed, settings, clock);
    server::ServerContext context;
    auto state = route_state(deadline);
    // The retry budget is set apart from the deadline, so a test can choose which of the two ends
    // a call. With a deadline of 60 s and a limit of 10 s, it is the budget.
    state.bridge_time_limit = time_limit;
    context.handlers = route_handlers_with_plugins(server::RouteHandlers{}, std::move(state));
    serve(std::move(context));
  }
  // A plain call waiting for its reply holds the link; on the manual clock it then waits on
  // exactly three things: its deadline, its attempt's share of the budget and the reply limit.
  static constexpr std::size_t kHolderWaits = 3;
  // True once the fake has the command, the link is locked and the three timers are registered.
  // Advancing the clock before that point would let a timer start late, and the times a test
  // counts on would be off.
  bool holder_settled(const common::ManualClock& clock) {
    return fake.wait_for("plugin_call", 1) && eventually([&] {
             return connection->lock.is_locked() && clock.waiting_count() == kHolderWaits;
           });
  }
  // A request on its own thread. The fixture keeps a copy of the answer, so that a test that stops
  // early does not wait for it before the tear-down has ended the calls.
  std::shared_future<Answer> post_async(const std::string& path, const std::string& body, std::uint16_t port = 0) {
    if (port == 0) port = server->port;
    // Port, path and body are captured by value because the request thread can outlive the
    // caller's arguments. The port is settled before the thread starts, so a later change of
    // server does not affect it.
    auto answer = std::async(std::launch::async, [port, path, body] {
                    return server::testing::http1(port, "POST", path, {{"content-type", "application/json"}}, body);
                  }).share();
    pending.push_back(answer);
    return answer;
  }
  fs::path root() const { return temp.path() / "plugins"; }
  void start_server(std::chrono::nanoseconds deadline = kPluginCallDeadline) {
    server::ServerContext context;
    context.handlers = route_handlers_with_plugins(server::RouteHandlers{}, route_state(deadline));
    serve(std::move(context));
  }
  void serve(server::ServerContext context) {
    // Stream and old server go before the new server is built, so two servers made by this method
    // never use the link at once.
    connection->kept_stream.reset();
    server.reset();
    server = std::make_unique<server::testing::RunningServer>(std::move(context));
  }
  // Builds the routes' dependencies around the fixture. The connection pointer is copied as it is
  // now, while the callbacks refer to the fixture and see later changes of secrets and
  // token_reply.
  PluginRouteState route_state(std::chrono::nanoseconds deadline = kPluginCallDeadline) {
    PluginRouteState state;
    state.connection = connection;
    state.plugins_root = root();
    state.secret_reader = [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
      return secrets.find(std::string(key));
    };
    // Read, write and erase, in this order, over the same store as secret_reader. A token
    // refreshed by one call is therefore what the next call and the test itself find.
    state.connection_store = ConnectionStore{
        [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
          return secrets.find(std::string(key));
        },
        [this](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
          secrets.set(std::string(key), std::string(value));
          return {};
        },
        [this](std::string_view key) -> std::expected<void, std::string> {
          secrets.erase(std::string(key));
          return {};
        }};
    state.post_form = [this](std::string url, std::vector<std::pair<std::string, std::string>> form)
        -> asio::awaitable<std::expected<FormReply, std::string>> {
      // Keeps the URL with the first and third form values, which the refresh test reads as the
      // grant type and the refresh token. The form's order is thus part of the expectation, and a
      // form of fewer than three fields throws.
      refreshes.push_back(url + " " + form.at(0).second + " " + form.at(2).second);
      co_return token_reply;
    };
    state.oauth_url = "https://oauth.example";
    state.oauth_client_id = "1234567890123456789";
    state.now_seconds = [] { return kNow; };
    state.bridge_activity_flag = std::make_shared<std::atomic<bool>>(false);
    state.deadline = deadline;
    return state;
  }
  // Blocks the test thread until the answer is there. A call that depends on the manual clock has
  // to go through post_async() instead, since nobody could advance the clock meanwhile.
  Answer post(const std::string& path, const std::string& body) {
    return server::testing::http1(server->port, "POST", path, {{"content-type", "application/json"}}, body);
  }
  // Stores a connection for conn under the key the routes look up. The expiry is an absolute time,
  // so kNow + 60 leaves the token 60 seconds as the routes count them.
  void store_connection(std::uint64_t expires_at) {
    secrets.set("plugin:conn:__connection",
                serialize_stored_connection({"roblox", "old-access", "old-refresh", expires_at, {"openid"}, "7", std::nullopt}));
  }

  TempFolder temp;
  Fake fake;
  blender::SharedConnection connection;
  std::unique_ptr<server::testing::RunningServer> server;
  TestSecrets secrets;
  SeenCommands seen;
  std::vector<std::string> refreshes;
  // The default reply to a token refresh. It brings no new refresh token, which is what lets a
  // test check that the old one is kept.
  std::expected<FormReply, std::string> token_reply = FormReply{200, R"({"access_token":"new-access","expires_in":3600})"};
  logging::ScopedRecordingSink reports;
  // What the "block" tool waits for.
  std::promise<void> release;
  // Has to be declared after the promise, because members are initialised in declaration order and
  // this one takes its future from it.
  std::shared_future<void> released = release.get_future().share();
  bool release_pending = true;
  // The clock of the tests that drive time by hand.
  common::ManualClock manual_clock;
  std::vector<std::shared_future<Answer>> pending;
  // A second server over the same link, for a test that needs another deadline.
  std::unique_ptr<server::testing::RunningServer> second_server;
};

TEST_F(PluginCallRoute, SecretReachesTheExtensionAndErrorsAreHidden) {
  secrets.set("plugin:demo:API_KEY", "s3cret");
  auto answer = post("/v1/plugins/demo", R"({"tool":"render_scene","params":{"width":640}})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The fake echoes the arguments it received, so this proves that the request's params arrived at
  // the extension under args.
  EXPECT_EQ(Json::parse(answer.body)["result"]["echo"]["width"], 640);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["secrets"]["API_KEY"], "s3cret");
  // The route sends the resolved path, so the expected one is resolved too; otherwise a temporary
  // folder reached through a link would compare unequal.
  EXPECT_EQ(seen[0]["params"]["handler_path"], fs::canonical(root() / "demo" / "handler.py").string());
  EXPECT_EQ(seen[0]["params"]["plugin_id"], "demo");

  auto failed = post("/v1/plugins/demo", R"({"tool":"explode","params":{}})");
  EXPECT_EQ(failed.status, 200u);
  // Comparing the whole body shows that message and error are both replaced and that no further
  // field carries the handler's text.
  EXPECT_EQ(Json::parse(failed.body), Json::parse(R"({"status":"error","message":"Plugin call failed","error":"Plugin call failed"})"));
}

TEST_F(PluginCallRoute, WithoutCredentialsNoSecretsKeyAndOwnErrorTexts) {
  post("/v1/plugins/plain", R"({"tool":"go","params":{}})");
  ASSERT_EQ(seen.size(), 1u);
  // Without credentials the key is left out, not sent as an empty object.
  EXPECT_FALSE(seen[0]["params"].contains("secrets"));
  auto failed = post("/v1/plugins/plain", R"({"tool":"explode","params":{}})");
  // The same failure as for demo, but with no secret in play the handler's own text goes through
  // unchanged.
  EXPECT_EQ(Json::parse(failed.body)["message"], "boom: token abc");
}

TEST_F(PluginCallRoute, UncertainDeliveryKeepsItsResultUnderRedaction) {
  secrets.set("plugin:demo:API_KEY", "s3cret");
  // The fake closes the connection after it has received the command, so the route cannot know
  // whether the tool ran. Redaction replaces the message but keeps the structured result, which
  // tells the caller that the outcome is unknown.
  auto answer = post("/v1/plugins/demo", R"({"tool":"reset","params":{}})");
  ASSERT_EQ(answer.status, 200u);
  auto body = Json::parse(answer.body);
  EXPECT_EQ(body["message"], "Plugin call failed");
  EXPECT_EQ(body["result"]["code"], "blender_delivery_uncertain");
  EXPECT_EQ(body["result"]["outcome"], "unknown");
}

TEST_F(PluginCallRoute, RefusalsBeforeTheBridge) {
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string message;
  };
  // Each case fails at a different check: path shape, plugin id, tool name by letter case and by
  // length (49 letters), installation, secret, stored connection. No secret is stored here, which
  // is why demo and conn fail.
  const std::vector<Case> cases = {
      {"/v1/plugins/a/b", R"({"tool":"t","params":{}})", 404, "not_found"},
      {"/v1/plugins/Abc", R"({"tool":"t","params":{}})", 400, "invalid_plugin_id"},
      {"/v1/plugins/plain", R"({"tool":"Bad","params":{}})", 400, "invalid_tool_name"},
      {"/v1/plugins/plain", R"({"tool":")" + std::string(49, 'a') + R"(","params":{}})", 400, "invalid_tool_name"},
      {"/v1/plugins/absent", R"({"tool":"t","params":{}})", 400, "plugin_not_installed"},
      {"/v1/plugins/demo", R"({"tool":"t","params":{}})", 400, "Required secret API_KEY is not configured"},
      {"/v1/plugins/conn", R"({"tool":"t","params":{}})", 400, "Plugin connection needs setup"},
  };
  // The refusals have to be the same over HTTP/1 and HTTP/2, so each case is sent both ways.
  for (const bool h2 : {false, true}) {
    for (const auto& c : cases) {
      auto answer = h2 ? server::testing::curl_h2(server->port, "POST", c.path, {{"content-type", "application/json"}}, c.body)
                       : post(c.path, c.body);
      EXPECT_EQ(answer.status, c.status) << c.path << " h2=" << h2 << " " << answer.body;
      EXPECT_EQ(Json::parse(answer.body)["message"], c.message) << c.path << " h2=" << h2;
    }
  }
  auto array = post("/v1/plugins/plain", R"({"tool":"t","params":[]})");
  EXPECT_EQ(array.status, 400u);
  // Only the prefix is compared, because the rest is detail about the JSON that was rejected.
  EXPECT_TRUE(Json::parse(array.body)["message"].get<std::string>().starts_with("Invalid plugin request JSON: "));
  // Covers the requests above together: not one of them put a command on the bridge.
  EXPECT_TRUE(seen.empty());
}

TEST_F(PluginCallRoute, ConnectionTokenRefreshedOnlyWithinSixtySeconds) {
  // With 61 seconds left the stored token is used as it is. The second half leaves exactly 60,
  // which already triggers a refresh, so the limit is inclusive.
  store_connection(kNow + 61);
  post("/v1/plugins/conn", R"({"tool":"t","params":{}})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["secrets"]["ROBLOX"], "old-access");
  EXPECT_TRUE(refreshes.empty());

  store_connection(kNow + 60);
  post("/v1/plugins/conn", R"({"tool":"t","params":{}})");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0], "https://oauth.example/oauth/v1/token refresh_token old-refresh");
  EXPECT_EQ(seen.back()["params"]["secrets"]["ROBLOX"], "new-access");
  auto stored = parse_stored_connection(secrets.get("plugin:conn:__connection"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "new-access");
  // The reply had no refresh token, so the stored one must survive the rewrite; losing it would
  // make the next refresh impossible.
  EXPECT_EQ(stored->refresh_token, "old-refresh");
  // The reply's lifetime of 3600 seconds is turned into an absolute time by adding it to the
  // routes' current time.
  EXPECT_EQ(stored->expires_at, kNow + 3600);
}

TEST_F(PluginCallRoute, RefusedRefreshTokenDeletesTheStoredConnection) {
  // An expiry of kNow leaves no time at all, so both halves of the test are forced into a refresh.
  store_connection(kNow);
  token_reply = FormReply{400, R"({"error":"invalid_grant"})"};
  auto answer = post("/v1/plugins/conn", R"({"tool":"t","params":{}})");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(Json::parse(answer.body)["message"], "Plugin connection needs setup");
  EXPECT_FALSE(secrets.contains("plugin:conn:__connection"));
  // Stored again because the refused grant above deleted it. A refresh that gets no reply at all
  // is reported as temporary with 503, in contrast to the 400 that asks for a new setup.
  store_connection(kNow);
  token_reply = std::unexpected(std::string("connection refused"));
  auto unavailable = post("/v1/plugins/conn", R"({"tool":"t","params":{}})");
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(Json::parse(unavailable.body)["message"], "Plugin connection is temporarily unavailable");
}

TEST_F(PluginCallRoute, ServerDeadlineAnswersUncertainDelivery) {
  // The tool replies after 2.5 s, so a deadline of 1 s fires after the command was sent and before
  // the reply is there.
  start_server(std::chrono::seconds(1));
  auto answer = post("/v1/plugins/plain", R"({"tool":"slow","params":{}})");
  ASSERT_EQ(answer.status, 200u);
  auto body = Json::parse(answer.body);
  EXPECT_EQ(body["message"], "Plugin call timed out after 1 seconds");
  EXPECT_EQ(body["result"]["delivery"], "submitted");
}

// Which phase the exchange had reached when the deadline fired decides the answer: a call stuck
// in the handshake never wrote its command (a plain failure), one waiting for the reply may have
// run (uncertain delivery, kept under redaction).
TEST_F(PluginCallRoute, DeadlineAnswerFollowsThePhaseReached) {
  // With the secret present, demo gets past preparation and reaches the bridge, so its cases test
  // the deadline and not a missing secret.
  secrets.set("plugin:demo:API_KEY", "s3cret");
  start_server(std::chrono::seconds(1));
  const Json uncertain = {{"code", "blender_delivery_uncertain"}, {"delivery", "submitted"}, {"outcome", "unknown"}};
  struct Case {
    std::string plugin;
    bool handshake_hangs;
    std::string message;
    bool uncertain;
  };
  const std::vector<Case> cases = {
      {"plain", true, "Plugin call timed out after 1 seconds", false},
      {"plain", false, "Plugin call timed out after 1 seconds", true},
      {"demo", true, "Plugin call failed", false},
      {"demo", false, "Plugin call failed", true},
  };
  for (const auto& c : cases) {
    // The flag is copied into the handler because the fake calls it from its own threads. In the
    // hanging case the exchange stops before the plugin command is written.
    fake.set_handler("handshake", [hangs = c.handshake_hangs](const Json&) {
      if (hangs) return Fake::Action::silent();
      return Fake::Action::reply({{"status", "success"}, {"result", {{"protocol", "1.0.0"}}}});
    });
    // Cleared for each case so that the count below covers this call alone.
    seen.clear();
    auto answer = post("/v1/plugins/" + c.plugin, R"({"tool":"hang","params":{}})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto body = Json::parse(answer.body);
    EXPECT_EQ(body["status"], "error");
    EXPECT_EQ(body["message"], c.message) << c.plugin << " " << c.handshake_hangs;
    // Confirms the phase from the fake's side: a hung handshake means no command arrived,
    // otherwise exactly one did.
    EXPECT_EQ(seen.size(), c.handshake_hangs ? 0u : 1u);
    if (c.uncertain) {
      EXPECT_EQ(body["result"], uncertain) << answer.body;
    } else {
      EXPECT_FALSE(body.contains("result")) << answer.body;
    }
  }
}

// A plugin's handler may run longer than the bridge's own reply time-out: during a call the
// bridge waits as long as the route's limit, so the server deadline is what ends a long call.
TEST_F(PluginCallRoute, BridgeWaitsThePluginCallsOwnLimit) {
  // If this 1 s limit still applied during a plugin call, it would end the call before the 2 s
  // deadline and the message would differ.
  connection->settings.response_timeout_secs = 1;
  start_server(std::chrono::seconds(2));
  auto body = Json::parse(post("/v1/plugins/plain", R"({"tool":"hang","params":{}})").body);
  EXPECT_EQ(body["message"], "Plugin call timed out after 2 seconds") << body.dump();
  EXPECT_EQ(body["result"]["delivery"], "submitted");
}

// The route raises the server's one bridge-activity flag (the application's scene-preview flag),
// once the call is prepared and before the exchange; a refused call leaves it alone.
TEST_F(PluginCallRoute, CallRaisesTheServersActivityFlag) {
  platform::webview::Application app(platform::webview::ApplicationConfig{});
  ASSERT_TRUE(blender::register_blender_connection(app));
  auto flag = server::bridge_activity_flag_for(app);
  ASSERT_NE(app.try_state<blender::ScenePreviewFlag>(), nullptr);
  // Both are the same shared object and not merely equal values, so raising the flag in the route
  // is visible to the application.
  EXPECT_EQ(flag, app.try_state<blender::ScenePreviewFlag>()->flag);
  PluginRouteState state = route_state();
  // Replaces the private flag that route_state() creates; otherwise the call would raise one the
  // application never reads.
  state.bridge_activity_flag = flag;
  auto context = server::local_server_context(app, nullptr, route_handlers_with_plugins(server::RouteHandlers{}, state), flag);
  EXPECT_EQ(context.bridge_activity_flag, flag);
  serve(std::move(context));

  // The plugin is missing, so preparation fails and the flag stays down.
  EXPECT_EQ(post("/v1/plugins/absent", R"({"tool":"go","params":{}})").status, 400u);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(post("/v1/plugins/plain", R"({"tool":"go","params":{}})").status, 200u);
  EXPECT_TRUE(flag->load());
  flag->store(false);  // the turn's end takes it back
  EXPECT_EQ(post("/v1/plugins/plain", R"({"tool":"go","params":{}})").status, 200u);
  EXPECT_TRUE(flag->load());
  // Two of the three requests reached the fake; the refused one did not.
  ASSERT_EQ(seen.size(), 2u);
}

// The command travels as a string inside the body, so the digest covers its exact bytes and not a
// re-serialised form. By default the digest is the matching one; a test passes its own to make the
// two disagree.
Json reserve_body(const std::string& key, const std::string& command_json, std::optional<std::string> digest = {}) {
  return {{"action", "reserve"}, {"key", key}, {"command_json", command_json}, {"digest", digest.value_or(sha256_hex(command_json))}};
}

TEST_F(PluginCallRoute, ManagedReserveReplaySubmitAndResult) {
  secrets.set("plugin:demo:API_KEY", "s3cret");
  const std::string command = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"render","params":{"n":2}}})";
  auto first = Json::parse(post("/v1/plugins/demo/managed", reserve_body("k1", command).dump()).body);
  ASSERT_EQ(first["status"], "success") << first.dump();
  const std::string ticket = first["result"]["ticket"];
  // The same key with the same command is a repeat and returns the first ticket. The count of one
  // shows that the extension was not asked to reserve again.
  auto replay = Json::parse(post("/v1/plugins/demo/managed", reserve_body("k1", command).dump()).body);
  EXPECT_EQ(replay["result"]["ticket"], ticket) << replay.dump();
  EXPECT_EQ(fake.reservations(), 1);
  // Only n differs, but that is another command under a key already in use, which is a conflict
  // and not a repeat.
  const std::string other = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"render","params":{"n":3}}})";
  EXPECT_EQ(Json::parse(post("/v1/plugins/demo/managed", reserve_body("k1", other).dump()).body)["message"], "key_conflict");
  auto submitted = Json::parse(post("/v1/plugins/demo/managed", Json{{"action", "submit"}, {"ticket", ticket}}.dump()).body);
  EXPECT_EQ(submitted["status"], "success") << submitted.dump();
  // Reserving twice executed nothing; the single submit accounts for the one execution.
  EXPECT_EQ(fake.executions(), 1);
  auto result = Json::parse(post("/v1/plugins/demo/managed", Json{{"action", "result"}, {"ticket", ticket}}.dump()).body);
  EXPECT_EQ(result["status"], "success") << result.dump();
}

TEST_F(PluginCallRoute, ManagedRefusals) {
  const std::string command = R"({"type":"plugin_call","params":{"plugin_id":"plain","tool":"go","params":{}}})";
  std::string upper = sha256_hex(command);
  // The digest stays correct apart from its letter case, so a refusal can come only from the
  // upper-case form. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wide_key;
  // Each step adds one character of two UTF-8 bytes, giving 200 characters in 400 bytes. It is
  // accepted below while 201 single-byte characters are refused, so the key limit counts
  // characters.
  for (int i = 0; i < 200; ++i) wide_key += "\xc3\xa9";
  // Each entry breaks one rule and keeps the rest valid: digest form, plugin id matching the path,
  // command type, and key length at both ends.
  const std::vector<std::pair<std::string, Json>> invalid = {
      {"upper digest", reserve_body("k", command, upper)},
      {"other plugin", reserve_body("k", R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"go","params":{}}})")},
      {"execute_code", reserve_body("k", R"({"type":"execute_code","params":{"plugin_id":"plain","tool":"go","params":{}}})")},
      {"201 characters", reserve_body(std::string(201, 'k'), command)},
      {"empty key", reserve_body("", command)},
  };
  for (const auto& [name, body] : invalid) {
    auto answer = post("/v1/plugins/plain/managed", body.dump());
    EXPECT_EQ(answer.status, 400u) << name;
    EXPECT_EQ(Json::parse(answer.body)["message"], "invalid_plugin_invocation") << name;
  }
  auto wide = Json::parse(post("/v1/plugins/plain/managed", reserve_body(wide_key, command).dump()).body);
  EXPECT_EQ(wide["status"], "success") << wide.dump();
  // An action the managed route does not offer gets a text of its own, apart from the one for a
  // malformed invocation.
  auto cancel = post("/v1/plugins/plain/managed", R"({"action":"cancel","ticket":"t"})");
  EXPECT_EQ(cancel.status, 400u);
  EXPECT_EQ(Json::parse(cancel.body)["message"], "Invalid managed plugin operation");
  const std::string needs_secret = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"go","params":{}}})";
  auto failed = Json::parse(post("/v1/plugins/demo/managed", reserve_body("k2", needs_secret).dump()).body);
  // The invocation itself is valid, but the secret was never stored. The failure is reported as a
  // managed result with a code, and its message names the missing secret instead of being
  // redacted.
  EXPECT_EQ(failed["result"]["code"], "plugin_preparation_failed") << failed.dump();
  EXPECT_EQ(failed["message"], "Required secret API_KEY is not configured");
}


// The same routes over h2c: a call with its secret, its redacted failure, and the managed
// reserve, submit and result steps.
TEST_F(PluginCallRoute, CallAndManagedStepsOverH2c) {
  secrets.set("plugin:demo:API_KEY", "s3cret");
  auto h2 = [this](const std::string& path, const std::string& body) {
    std::string version;
    // The negotiated version is read back, so a silent fall-back to HTTP/1 would fail the test
    // instead of repeating the earlier ones.
    auto answer = server::testing::curl_h2(server->port, "POST", path, {{"content-type", "application/json"}}, body,
                                           &version);
    EXPECT_EQ(version, "HTTP/2") << path;
    EXPECT_EQ(answer.status, 200u) << path << " " << answer.body;
    EXPECT_EQ(answer.headers["content-type"], "application/json") << path;
    return Json::parse(answer.body);
  };
  auto called = h2("/v1/plugins/demo", R"({"tool":"render_scene","params":{"width":640}})");
  EXPECT_EQ(called["result"]["echo"]["width"], 640) << called.dump();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["secrets"]["API_KEY"], "s3cret");
  EXPECT_EQ(h2("/v1/plugins/demo", R"({"tool":"explode","params":{}})")["message"], "Plugin call failed");

  const std::string command = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"render","params":{"n":2}}})";
  auto reserved = h2("/v1/plugins/demo/managed", reserve_body("h2", command).dump());
  ASSERT_EQ(reserved["status"], "success") << reserved.dump();
  const std::string ticket = reserved["result"]["ticket"];
  EXPECT_EQ(h2("/v1/plugins/demo/managed", Json{{"action", "submit"}, {"ticket", ticket}}.dump())["status"], "success");
  EXPECT_EQ(h2("/v1/plugins/demo/managed", Json{{"action", "result"}, {"ticket", ticket}}.dump())["status"], "success");
  // Counted after the result step as well, so reading the result did not run the command a second
  // time.
  EXPECT_EQ(fake.executions(), 1);
}

// With Blender not running, the call retries its connect after 250 ms, 500 ms, 1 s and then
// every 2 s, and answers the last connect failure once the next wait no longer fits into the
// budget (10 s here: attempts at 0, 0.25, 0.75, 1.75, 3.75, 5.75, 7.75 and 9.75 s).
TEST_F(PluginCallRoute, ConnectRetriesBackOffUntilTheBudget) {
  auto& clock = manual_clock;
  // Nothing listens on this port, so each connect fails at once. The 60 s deadline is far beyond
  // the 10 s budget and cannot be what ends the call.
  use_clock(clock, false, tests::fakes::unused_loopback_port(), 60s, 10s);
  LogLines log;
  auto answer = post_async("/v1/plugins/plain", R"({"tool":"go","params":{}})");
  const std::vector<std::chrono::milliseconds> waits = {250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms, 2000ms};
  const auto start = clock.monotonic_now();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The call's deadline and its back-off are the only waits on the clock while it sleeps.
    ASSERT_TRUE(eventually([&] {
      // Both conditions are needed: the line shows which retry is due, and the two waits show that
      // its timer is registered. Advancing on the line alone could move time before the back-off
      // had started.
      return log.containing("transient Blender connection failure").size() == i + 1 && clock.waiting_count() == 2;
    })) << "retry " << i;
    EXPECT_EQ(log.containing("transient Blender connection failure").back(),
              "[plugins-route] transient Blender connection failure; retrying in " + blender::format_duration(waits[i]));
    EXPECT_FALSE(is_ready(answer));
    // Stopping 1 ms short proves the length of the wait: no answer and no further log line may
    // appear yet. The last millisecond then starts the next attempt.
    clock.advance(waits[i] - 1ms);
    EXPECT_FALSE(is_ready(answer, 20ms));
    EXPECT_EQ(log.containing("transient Blender connection failure").size(), i + 1);
    clock.advance(1ms);
  }
  ASSERT_TRUE(is_ready(answer, 10s));
  auto reply = answer.get();
  // The waits add up to 250 + 500 + 1000 + 4 * 2000 = 9750 ms. Another 2 s would end at 11.75 s,
  // past the 10 s budget, so the call answers without sleeping again.
  EXPECT_EQ(clock.monotonic_now() - start, 9750ms);
  EXPECT_EQ(reply.status, 200u);
  auto body = Json::parse(reply.body);
  EXPECT_EQ(body["status"], "error");
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("Cannot reach Blender at ")) << reply.body;
  // No connection was made, so the command cannot have run and no uncertain result is attached.
  EXPECT_FALSE(body.contains("result"));
  EXPECT_EQ(log.containing("transient Blender connection failure").size(), waits.size());
  EXPECT_EQ(log.containing("[plugins-route] terminal Blender bridge failure: unreachable").size(), 1u);
}

// When a fresh attempt outlasts what is left of the budget, the call answers the budget's own
// text; it is a time-out of the plugin bridge (not the Blender bridge's budget failure). The
// first handshake is closed (a transient failure), the retry's handshake at 0.25 s never answers:
// its own reply limit would end at 3.25 s, the 3-second budget ends first.
TEST_F(PluginCallRoute, SpentBudgetIsAPluginBridgeTimeout) {
  auto& clock = manual_clock;
  // Shared with the handler because it runs on the fake's threads and needs a counter that lives
  // as long as it does.
  auto handshakes = std::make_shared<std::atomic<int>>(0);
  fake.set_handler("handshake", [handshakes](const Json&) {
    return ++*handshakes == 1 ? Fake::Action::close() : Fake::Action::silent();
  });
  use_clock(clock, false, fake.port(), 60s, 3s);
  LogLines log;
  auto answer = post_async("/v1/plugins/plain", R"({"tool":"go","params":{}})");
  ASSERT_TRUE(eventually([&] {
    return log.containing("transient Blender connection failure").size() == 1 && clock.waiting_count() == 2;
  }));
  // Ends the back-off after the first failure, so the second handshake starts at 0.25 s.
  clock.advance(250ms);
  ASSERT_TRUE(fake.wait_for("handshake", 2));
  EXPECT_FALSE(is_ready(answer, 20ms));
  // Brings the time to 250 + 2750 = 3000 ms, exactly the budget and still 250 ms short of the
  // handshake's own reply limit.
  clock.advance(2750ms);
  ASSERT_TRUE(is_ready(answer, 10s));
  auto body = Json::parse(answer.get().body);
  EXPECT_EQ(body["message"], "Plugin bridge retry budget exhausted after 3 seconds") << body.dump();
  EXPECT_FALSE(body.contains("result"));
  // Neither handshake finished, so no command was sent, which is also why the answer has no
  // result.
  EXPECT_EQ(fake.count("plugin_call"), 0);
  EXPECT_EQ(log.containing("[plugins-route] terminal Blender bridge failure: timeout").size(), 1u);
  bool plugin_timeout = false;
  for (const auto& event : reports.events()) {
    if (event.area == "plugin_bridge" && event.failure == "timeout") plugin_timeout = true;
    EXPECT_NE(event.failure, "retry_budget_exhausted") << event.area;
  }
  EXPECT_TRUE(plugin_timeout);
}

// A plain call on a busy bridge waits for it within its deadline instead of answering busy: here
// well past 250 ms and until the holder lets go, then it runs.
TEST_F(PluginCallRoute, PlainCallWaitsForABusyBridge) {
  auto& clock = manual_clock;
  use_clock(clock, false, fake.port(), 30s);
  auto holder = post_async("/v1/plugins/plain", R"({"tool":"block","params":{}})");
  ASSERT_TRUE(holder_settled(clock));
  auto waiting = post_async("/v1/plugins/plain", R"({"tool":"go","params":{"n":1}})");
  ASSERT_TRUE(eventually([&] { return clock.waiting_count() == kHolderWaits + 1; }));  // its deadline
  // Twenty steps of 50 ms make one second, four times the 250 ms after which a managed step gives
  // up, yet far below the 30 s deadline. The short real wait in each step would expose an early
  // busy answer.
  for (int step = 0; step < 20; ++step) {
    clock.advance(50ms);
    EXPECT_FALSE(is_ready(waiting, 2ms)) << step;
  }
  // The second command has not reached the fake, so the call is waiting for the link and not for a
  // reply.
  EXPECT_EQ(fake.count("plugin_call"), 1);
  release.set_value();
  // Tells TearDown that the promise is already fulfilled.
  release_pending = false;
  ASSERT_TRUE(is_ready(holder, 10s));
  EXPECT_EQ(Json::parse(holder.get().body)["result"]["blocked"], true);
  ASSERT_TRUE(is_ready(waiting, 10s));
  auto body = Json::parse(waiting.get().body);
  EXPECT_EQ(body["status"], "success") << body.dump();
  EXPECT_EQ(body["result"]["echo"]["n"], 1);
  EXPECT_EQ(fake.count("plugin_call"), 2);
}

// A deadline that fires while the call still waits for the link answers the deadline's text with
// no result (the command was never written); the holder's own deadline answers uncertain delivery.
TEST_F(PluginCallRoute, DeadlineWhileWaitingForTheBridgeHasNoResult) {
  auto& clock = manual_clock;
  use_clock(clock, false, fake.port(), 30s);
  server::ServerContext short_context;
  // A second server gives the waiting call a 2 s deadline while the holder keeps its 30 s. Both
  // take their routes from the same link, so they compete for one lock.
  short_context.handlers = route_handlers_with_plugins(server::RouteHandlers{}, route_state(2s));
  second_server = std::make_unique<server::testing::RunningServer>(std::move(short_context));
  auto holder = post_async("/v1/plugins/plain", R"({"tool":"hang","params":{}})");
  ASSERT_TRUE(holder_settled(clock));
  auto waiting = post_async("/v1/plugins/plain", R"({"tool":"go","params":{}})", second_server->port);
  ASSERT_TRUE(eventually([&] { return clock.waiting_count() == kHolderWaits + 1; }));  // its deadline
  // Only the waiting call's deadline is reached; the holder, started at the same clock time, still
  // has 28 s left.
  clock.advance(2s);
  ASSERT_TRUE(is_ready(waiting, 10s));
  auto waited = Json::parse(waiting.get().body);
  EXPECT_EQ(waited["message"], "Plugin call timed out after 2 seconds");
  EXPECT_FALSE(waited.contains("result")) << waited.dump();
  EXPECT_FALSE(is_ready(holder, 20ms));
  // Together with the 2 s above this makes the holder's full 30 s.
  clock.advance(28s);
  ASSERT_TRUE(is_ready(holder, 10s));
  auto held = Json::parse(holder.get().body);
  EXPECT_EQ(held["message"], "Plugin call timed out after 30 seconds");
  EXPECT_EQ(held["result"]["delivery"], "submitted") << held.dump();
  // The one command is the holder's, which confirms that the timed-out call never wrote its own.
  EXPECT_EQ(fake.count("plugin_call"), 1);
}

// While a plain call holds the bridge, every managed step answers busy after its 250 ms wait
// for the link, not before.
TEST_F(PluginCallRoute, ManagedStepsAnswerBusyAfter250msWhileAPlainCallHoldsTheBridge) {
  auto& clock = manual_clock;
  // Managed operations are on here, so the managed steps get as far as waiting for the link.
  use_clock(clock, true, fake.port(), 30s);
  auto holder = post_async("/v1/plugins/plain", R"({"tool":"hang","params":{}})");
  ASSERT_TRUE(holder_settled(clock));
  LogLines log;
  const std::string command = R"({"type":"plugin_call","params":{"plugin_id":"plain","tool":"go","params":{}}})";
  // The ticket was never issued. That does not matter, since each step is answered as busy while
  // it waits for the lock, before a ticket could be looked up in the extension.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"reserve lookup", reserve_body("k", command).dump()},
      {"submit", Json{{"action", "submit"}, {"ticket", "t"}}.dump()},
      {"control", Json{{"action", "status"}, {"ticket", "t"}}.dump()},
  };
  for (const auto& [step, body] : steps) {
    auto managed = post_async("/v1/plugins/plain/managed", body);
    ASSERT_TRUE(eventually([&] { return clock.waiting_count() == kHolderWaits + 1; })) << step;  // its lock wait
    // At 249 ms the step must still be waiting, and the next millisecond must end it. The three
    // steps together use 750 ms of the holder's 30 s, so the holder keeps the link throughout.
    clock.advance(249ms);
    EXPECT_FALSE(is_ready(managed, 20ms)) << step;
    clock.advance(1ms);
    ASSERT_TRUE(is_ready(managed, 10s)) << step;
    auto answer = managed.get();
    EXPECT_EQ(answer.status, 200u) << step;
    auto reply = Json::parse(answer.body);
    EXPECT_EQ(reply["message"], "managed_operation_busy") << step << " " << reply.dump();
    EXPECT_EQ(reply["result"]["managed"], true) << step;
    // The log names the step that gave up, so each of the three has to leave exactly one line of
    // its own.
    EXPECT_EQ(log.containing("[plugins-managed] managed_operation_busy (" + step + ": connection mutex timeout)").size(),
              1u)
        << step;
  }
  // Goes past the holder's deadline, of which 29.25 s were left. Its message still gives the
  // configured 30 seconds, not the time that passed.
  clock.advance(30s);
  ASSERT_TRUE(is_ready(holder, 10s));
  EXPECT_EQ(Json::parse(holder.get().body)["message"], "Plugin call timed out after 30 seconds");
  EXPECT_EQ(fake.count("plugin_call"), 1);
}

}  // namespace
}  // namespace vellumo::core::plugins
