// Telemetry through the real program, each peer a fake on loopback: a handled report from the
// front end reaches the error-report sink redacted; the start's "app_start" device event and
// bootstrap log snapshot reach the services API; a finished turn's own span is exported there;
// a password sign-in sends the "login" device event and links the installation to the user, and
// the sign-out clears that link's session.
#include <signal.h>

#include "tests/fakes/error_report_sink/fake_error_report_sink.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "tests/fakes/signin/fake_signin_service.h"
#include "tests/src/app/e2e/e2e_harness.h"

namespace {

using vellumo::tests::fakes::FakeErrorReportSink;
using vellumo::tests::fakes::FakeServicesApi;
using vellumo::tests::fakes::FakeSigninService;

constexpr const char* kAnonKey = "anon-key-telemetry";

// The device events the services fake received, by their `event_type`, in arrival order.
std::vector<std::string> device_event_types(FakeServicesApi& services) {
  std::vector<std::string> types;
  for (const auto& request : services.requests_to(FakeServicesApi::kDeviceEventsPath)) {
    const auto body = json::parse(request.body, nullptr, false);
    types.push_back(body.is_object() ? body.value("event_type", std::string("?")) : std::string("?"));
  }
  return types;
}

TEST_F(VellumoEndToEnd, TelemetryReachesItsPeersThroughTheRealProgram) {
  FakeServicesApi services;
  FakeErrorReportSink sink;
  FakeSigninService signin(kAnonKey);
  signin.answer(FakeSigninService::kPasswordGrant, 200,
                R"({"access_token":"u1/s1.access-telemetry","refresh_token":"refresh-telemetry","expires_in":3600})");
  auto env = automation_environment();
  env["VELLUMO_SENTRY_DSN"] = sink.dsn();
  env["VELLUMO_SERVICES_API_BASE_URL"] = services.base_url();
  env["VELLUMO_API_BASE_URL"] = services.base_url();
  env["VELLUMO_SIGNIN_URL"] = signin.base_url();
  env["VELLUMO_SIGNIN_ANON_KEY"] = kAnonKey;
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  // The start's device event and its bootstrap log snapshot.
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kDeviceEventsPath, 1, std::chrono::seconds(30)));
  EXPECT_EQ(device_event_types(services).front(), "app_start");
  EXPECT_TRUE(services.wait_for_requests_to(FakeServicesApi::kLogsInstallationPath, 1, std::chrono::seconds(30)));

  // A handled report from the front end, its e-mail redacted before it leaves.
  auto captured = connection->call(
      1, "capture_handled_sentry_error",
      {{"input", {{"area", "Secret Store"}, {"failure", "Init Failed!"}, {"detail", "user a@b.co"}}}});
  ASSERT_TRUE(captured && (*captured)["ok"] == true) << (captured ? captured->dump() : "");
  bool found = false;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!found && Clock::now() < until) {
    for (const auto& envelope : sink.envelopes()) {
      const std::string event = envelope.event.dump();
      EXPECT_EQ(event.find("a@b.co"), std::string::npos) << event;
      if (event.find("[REDACTED:email]") != std::string::npos && event.find("init_failed") != std::string::npos)
        found = true;
    }
    if (!found) sink.wait_for(sink.envelopes().size() + 1, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(found) << "no redacted report reached the sink";
  EXPECT_TRUE(sink.violations().empty());

  // A turn's start and finish export the turn's own span.
  auto started = connection->call(2, "start_turn_trace", {{"turnId", "turn-telemetry"}});
  ASSERT_TRUE(started && (*started)["result"].is_string()) << (started ? started->dump() : "");
  EXPECT_EQ((*started)["result"].get<std::string>().size(), 64u);
  auto finished = connection->call(
      3, "finish_turn_trace",
      {{"input",
        {{"turnId", "turn-telemetry"},
         {"status", "error"},
         {"events", json::array({{{"name", "submitted"}, {"epochMs", 1700000000000.5}}})},
         {"prompt", "p"}}}});
  ASSERT_TRUE(finished && (*finished)["result"].is_null()) << (finished ? finished->dump() : "");
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kTracesPath, 1, std::chrono::seconds(30)));
  const auto exported = services.requests_to(FakeServicesApi::kTracesPath);
  const auto payload = json::parse(exported.front().body, nullptr, false);
  ASSERT_TRUE(payload.is_object()) << exported.front().body;
  const auto& resource = payload["resourceSpans"][0];
  EXPECT_EQ(resource["resource"]["attributes"][0]["value"]["stringValue"], "vellumo-webview");
  const auto& span = resource["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["name"], "user.turn");
  EXPECT_EQ(span["status"]["code"], 2);
  EXPECT_EQ(span["events"][0]["timeUnixNano"], "1700000000000000000");
  EXPECT_EQ(span["attributes"][0]["value"]["stringValue"], "turn-telemetry");

  // A password sign-in that stored its session sends "login".
  auto signed_in = connection->call(4, "signin_with_password", {{"email", "artist@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(signed_in && (*signed_in)["result"]["ok"] == true) << (signed_in ? signed_in->dump() : "");
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kDeviceEventsPath, 2, std::chrono::seconds(30)));
  EXPECT_EQ(device_event_types(services), (std::vector<std::string>{"app_start", "login"}));
  EXPECT_EQ(signin.requests_to(FakeSigninService::kPasswordGrant).size(), 1u);
  // The same sign-in links this installation to the user within seconds, with the new session.
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kLinkEmailPath, 1, std::chrono::seconds(10)))
      << "the sign-in never reached the link coordinator";
  const auto linked = services.requests_to(FakeServicesApi::kLinkEmailPath).front();
  EXPECT_EQ(linked.method, "POST");
  EXPECT_EQ(linked.header("authorization"), "Bearer u1/s1.access-telemetry");
  EXPECT_TRUE(linked.header("x-install-id").has_value());

  // A sign-out clears the coordinator's session: nothing more is linked for it.
  auto signed_out = connection->call(5, "clear_session_token", json::object());
  ASSERT_TRUE(signed_out && !signed_out->contains("error")) << (signed_out ? signed_out->dump() : "");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  const std::string log = read_file(log_file());
  EXPECT_NE(log.find("event=success status=linked reason=terminal_success attempt=1"), std::string::npos);
  EXPECT_NE(log.find("event=wait status=cleared reason=session_cleared attempt=0"), std::string::npos);
  EXPECT_EQ(services.requests_to(FakeServicesApi::kLinkEmailPath).size(), 1u);
  for (const std::string& secret : {std::string("access-telemetry"), std::string("refresh-telemetry")})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
}

}  // namespace
