#include "src/core/plugins/route/plugin_call_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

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

constexpr std::uint64_t kNow = 1'000'000;

class PluginCallRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.start();
    fake.set_handler("plugin_call", [this](const Json& command) {
      seen.push_back(command);
      if (command["params"]["tool"] == "explode")
        return Fake::Action::reply({{"status", "error"}, {"message", "boom: token abc"}, {"error", "boom: token abc"}});
      if (command["params"]["tool"] == "reset") return Fake::Action::close();
      if (command["params"]["tool"] == "hang") return Fake::Action::silent();
      if (command["params"]["tool"] == "slow") {
        auto action = Fake::Action::reply({{"status", "success"}, {"result", {}}});
        action.delay = std::chrono::milliseconds(2500);
        return action;
      }
      return Fake::Action::reply({{"status", "success"}, {"result", {{"echo", command["params"]["args"]}}}});
    });
    blender::BlenderConnection settings;
    settings.port = fake.port();
    connection = std::make_shared<blender::SharedBlenderConnection>(true, settings);
    const std::string handler = R"("handler":"handler.py")";
    write_files(root() / "plain", {{"plugin.json", R"({"id":"plain",)" + handler + "}"}, {"handler.py", "x"}});
    write_files(root() / "demo", {{"plugin.json", R"({"id":"demo",)" + handler + R"(,"secret":{"name":"API_KEY"}})"},
                                  {"handler.py", "x"}});
    write_files(root() / "conn", {{"plugin.json", R"({"id":"conn",)" + handler +
                                                      R"(,"connection":{"name":"ROBLOX","label":"Roblox","provider":"roblox"}})"},
                                  {"handler.py", "x"}});
    start_server();
  }
  void TearDown() override {
    connection->kept_stream.reset();
    server.reset();
    fake.stop();
  }
  fs::path root() const { return temp.path() / "plugins"; }
  void start_server(std::chrono::nanoseconds deadline = kPluginCallDeadline) {
    server::ServerContext context;
    context.handlers = route_handlers_with_plugins(server::RouteHandlers{}, route_state(deadline));
    serve(std::move(context));
  }
  void serve(server::ServerContext context) {
    connection->kept_stream.reset();
    server.reset();
    server = std::make_unique<server::testing::RunningServer>(std::move(context));
  }
  PluginRouteState route_state(std::chrono::nanoseconds deadline = kPluginCallDeadline) {
    PluginRouteState state;
    state.connection = connection;
    state.plugins_root = root();
    state.secret_reader = [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
      auto it = secrets.find(std::string(key));
      if (it == secrets.end()) return std::optional<std::string>{};
      return std::optional<std::string>(it->second);
    };
    state.connection_store = ConnectionStore{
        [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
          auto it = secrets.find(std::string(key));
          if (it == secrets.end()) return std::optional<std::string>{};
          return std::optional<std::string>(it->second);
        },
        [this](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
          secrets[std::string(key)] = std::string(value);
          return {};
        },
        [this](std::string_view key) -> std::expected<void, std::string> {
          secrets.erase(std::string(key));
          return {};
        }};
    state.post_form = [this](std::string url, std::vector<std::pair<std::string, std::string>> form)
        -> asio::awaitable<std::expected<FormReply, std::string>> {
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
  Answer post(const std::string& path, const std::string& body) {
    return server::testing::http1(server->port, "POST", path, {{"content-type", "application/json"}}, body);
  }
  void store_connection(std::uint64_t expires_at) {
    secrets["plugin:conn:__connection"] =
        serialize_stored_connection({"roblox", "old-access", "old-refresh", expires_at, {"openid"}, "7", std::nullopt});
  }

  TempFolder temp;
  Fake fake;
  blender::SharedConnection connection;
  std::unique_ptr<server::testing::RunningServer> server;
  std::map<std::string, std::string> secrets;
  std::vector<Json> seen;
  std::vector<std::string> refreshes;
  std::expected<FormReply, std::string> token_reply = FormReply{200, R"({"access_token":"new-access","expires_in":3600})"};
  logging::ScopedRecordingSink reports;
};

TEST_F(PluginCallRoute, SecretReachesTheExtensionAndErrorsAreHidden) {
  secrets["plugin:demo:API_KEY"] = "s3cret";
  auto answer = post("/v1/plugins/demo", R"({"tool":"render_scene","params":{"width":640}})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["result"]["echo"]["width"], 640);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["secrets"]["API_KEY"], "s3cret");
  EXPECT_EQ(seen[0]["params"]["handler_path"], fs::canonical(root() / "demo" / "handler.py").string());
  EXPECT_EQ(seen[0]["params"]["plugin_id"], "demo");

  auto failed = post("/v1/plugins/demo", R"({"tool":"explode","params":{}})");
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(Json::parse(failed.body), Json::parse(R"({"status":"error","message":"Plugin call failed","error":"Plugin call failed"})"));
}

TEST_F(PluginCallRoute, WithoutCredentialsNoSecretsKeyAndOwnErrorTexts) {
  post("/v1/plugins/plain", R"({"tool":"go","params":{}})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["params"].contains("secrets"));
  auto failed = post("/v1/plugins/plain", R"({"tool":"explode","params":{}})");
  EXPECT_EQ(Json::parse(failed.body)["message"], "boom: token abc");
}

TEST_F(PluginCallRoute, UncertainDeliveryKeepsItsResultUnderRedaction) {
  secrets["plugin:demo:API_KEY"] = "s3cret";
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
  const std::vector<Case> cases = {
      {"/v1/plugins/a/b", R"({"tool":"t","params":{}})", 404, "not_found"},
      {"/v1/plugins/Abc", R"({"tool":"t","params":{}})", 400, "invalid_plugin_id"},
      {"/v1/plugins/plain", R"({"tool":"Bad","params":{}})", 400, "invalid_tool_name"},
      {"/v1/plugins/plain", R"({"tool":")" + std::string(49, 'a') + R"(","params":{}})", 400, "invalid_tool_name"},
      {"/v1/plugins/absent", R"({"tool":"t","params":{}})", 400, "plugin_not_installed"},
      {"/v1/plugins/demo", R"({"tool":"t","params":{}})", 400, "Required secret API_KEY is not configured"},
      {"/v1/plugins/conn", R"({"tool":"t","params":{}})", 400, "Plugin connection needs setup"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["message"], c.message) << c.path;
  }
  auto array = post("/v1/plugins/plain", R"({"tool":"t","params":[]})");
  EXPECT_EQ(array.status, 400u);
  EXPECT_TRUE(Json::parse(array.body)["message"].get<std::string>().starts_with("Invalid plugin request JSON: "));
  EXPECT_TRUE(seen.empty());
}

TEST_F(PluginCallRoute, ConnectionTokenRefreshedOnlyWithinSixtySeconds) {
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
  auto stored = parse_stored_connection(secrets["plugin:conn:__connection"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "new-access");
  EXPECT_EQ(stored->refresh_token, "old-refresh");
  EXPECT_EQ(stored->expires_at, kNow + 3600);
}

TEST_F(PluginCallRoute, RefusedRefreshTokenDeletesTheStoredConnection) {
  store_connection(kNow);
  token_reply = FormReply{400, R"({"error":"invalid_grant"})"};
  auto answer = post("/v1/plugins/conn", R"({"tool":"t","params":{}})");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(Json::parse(answer.body)["message"], "Plugin connection needs setup");
  EXPECT_FALSE(secrets.contains("plugin:conn:__connection"));
  store_connection(kNow);
  token_reply = std::unexpected(std::string("connection refused"));
  auto unavailable = post("/v1/plugins/conn", R"({"tool":"t","params":{}})");
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(Json::parse(unavailable.body)["message"], "Plugin connection is temporarily unavailable");
}

TEST_F(PluginCallRoute, ServerDeadlineAnswersUncertainDelivery) {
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
  secrets["plugin:demo:API_KEY"] = "s3cret";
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
    fake.set_handler("handshake", [hangs = c.handshake_hangs](const Json&) {
      if (hangs) return Fake::Action::silent();
      return Fake::Action::reply({{"status", "success"}, {"result", {{"protocol", "1.0.0"}}}});
    });
    seen.clear();
    auto answer = post("/v1/plugins/" + c.plugin, R"({"tool":"hang","params":{}})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto body = Json::parse(answer.body);
    EXPECT_EQ(body["status"], "error");
    EXPECT_EQ(body["message"], c.message) << c.plugin << " " << c.handshake_hangs;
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
  EXPECT_EQ(flag, app.try_state<blender::ScenePreviewFlag>()->flag);
  PluginRouteState state = route_state();
  state.bridge_activity_flag = flag;
  auto context = server::local_server_context(app, nullptr, route_handlers_with_plugins(server::RouteHandlers{}, state), flag);
  EXPECT_EQ(context.bridge_activity_flag, flag);
  serve(std::move(context));

  EXPECT_EQ(post("/v1/plugins/absent", R"({"tool":"go","params":{}})").status, 400u);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(post("/v1/plugins/plain", R"({"tool":"go","params":{}})").status, 200u);
  EXPECT_TRUE(flag->load());
  flag->store(false);  // the turn's end takes it back
  EXPECT_EQ(post("/v1/plugins/plain", R"({"tool":"go","params":{}})").status, 200u);
  EXPECT_TRUE(flag->load());
  ASSERT_EQ(seen.size(), 2u);
}

Json reserve_body(const std::string& key, const std::string& command_json, std::optional<std::string> digest = {}) {
  return {{"action", "reserve"}, {"key", key}, {"command_json", command_json}, {"digest", digest.value_or(sha256_hex(command_json))}};
}

TEST_F(PluginCallRoute, ManagedReserveReplaySubmitAndResult) {
  secrets["plugin:demo:API_KEY"] = "s3cret";
  const std::string command = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"render","params":{"n":2}}})";
  auto first = Json::parse(post("/v1/plugins/demo/managed", reserve_body("k1", command).dump()).body);
  ASSERT_EQ(first["status"], "success") << first.dump();
  const std::string ticket = first["result"]["ticket"];
  auto replay = Json::parse(post("/v1/plugins/demo/managed", reserve_body("k1", command).dump()).body);
  EXPECT_EQ(replay["result"]["ticket"], ticket) << replay.dump();
  EXPECT_EQ(fake.reservations(), 1);
  const std::string other = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"render","params":{"n":3}}})";
  EXPECT_EQ(Json::parse(post("/v1/plugins/demo/managed", reserve_body("k1", other).dump()).body)["message"], "key_conflict");
  auto submitted = Json::parse(post("/v1/plugins/demo/managed", Json{{"action", "submit"}, {"ticket", ticket}}.dump()).body);
  EXPECT_EQ(submitted["status"], "success") << submitted.dump();
  EXPECT_EQ(fake.executions(), 1);
  auto result = Json::parse(post("/v1/plugins/demo/managed", Json{{"action", "result"}, {"ticket", ticket}}.dump()).body);
  EXPECT_EQ(result["status"], "success") << result.dump();
}

TEST_F(PluginCallRoute, ManagedRefusals) {
  const std::string command = R"({"type":"plugin_call","params":{"plugin_id":"plain","tool":"go","params":{}}})";
  std::string upper = sha256_hex(command);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wide_key;
  for (int i = 0; i < 200; ++i) wide_key += "\xc3\xa9";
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
  auto cancel = post("/v1/plugins/plain/managed", R"({"action":"cancel","ticket":"t"})");
  EXPECT_EQ(cancel.status, 400u);
  EXPECT_EQ(Json::parse(cancel.body)["message"], "Invalid managed plugin operation");
  const std::string needs_secret = R"({"type":"plugin_call","params":{"plugin_id":"demo","tool":"go","params":{}}})";
  auto failed = Json::parse(post("/v1/plugins/demo/managed", reserve_body("k2", needs_secret).dump()).body);
  EXPECT_EQ(failed["result"]["code"], "plugin_preparation_failed") << failed.dump();
  EXPECT_EQ(failed["message"], "Required secret API_KEY is not configured");
}

}  // namespace
}  // namespace vellumo::core::plugins
