#include "src/core/auth/kerrowin_listener_start.h"

#include "src/core/auth/agent_config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/pipe/pipe.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"

namespace vellumo::core::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 41337;

// The numbers are stored and compared by callers: each code keeps its place in the table.
TEST(ListenerCodeNames, EveryCodeHasItsTextInTableOrder) {
  const std::string_view listener_codes[] = {"invalid_vudod_home",
                                             "invalid_vudod_process",
                                             "invalid_endpoint",
                                             "invalid_helper_command",
                                             "invalid_provider_destination",
                                             "invalid_runtime_dir",
                                             "invalid_timing",
                                             "invalid_listener_id",
                                             "listener_runtime_unavailable",
                                             "no_session",
                                             "session_changed",
                                             "invalid_launch",
                                             "listener_state_unavailable"};
  for (std::uint8_t code = 0; code < std::size(listener_codes); ++code) {
    EXPECT_EQ(listener_error_code_name(static_cast<ListenerStartError>(code)), listener_codes[code]) << int(code);
  }
  EXPECT_EQ(listener_error_code_name(ListenerStartError::listener_state_unavailable), "listener_state_unavailable");
  const std::string_view refusals[] = {"no_session", "session_changed", "invalid_launch", "no_process"};
  for (std::uint8_t reason = 0; reason < std::size(refusals); ++reason) {
    EXPECT_EQ(server::relay_key_refusal_name(static_cast<server::RelayKeyError>(reason)), refusals[reason]) << int(reason);
  }
}

std::string unique_endpoint() {
  std::random_device random;
  return "\\\\.\\pipe\\vellumo-kerrowin-start-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

class ListenerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vudod-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    std::ofstream(home_ / "config.toml") << "model_provider = \"vellumo\"\n"
                                            "chatgpt_base_url = \"http://127.0.0.1:41337/chatgpt-unsupported\"\n"
                                            "[model_providers.vellumo]\nbase_url = \"http://127.0.0.1:41337/v1\"\n";
    work_.emplace(io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
    authority_ = server::RelayAuth::create(io_.get_executor());
    authority_->set_identity(server::AccountIdentity{"user-1", "session-1"});
    environment_.authority = authority_;
    environment_.local_server_port = kPort;
    environment_.watcher_executor = io_.get_executor();
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    runner_.join();
    fs::remove_all(home_);
  }

  ListenerStartRequest request(std::uint32_t pid, const std::string& endpoint) {
    ListenerStartRequest r;
    r.scoped_token_command.command = KERROWIN_PATH;
    r.scoped_token_command.args = {endpoint};
    r.vudod_home = home_.string();
    r.vudod_pid = pid;
    auto ticket = authority_->launch_ticket();
    if (ticket) r.launch = server::format_launch(*ticket);
    return r;
  }

  fs::path home_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread runner_;
  std::shared_ptr<server::RelayAuth> authority_;
  ListenerEnvironment environment_;
};

TEST_F(ListenerStartTest, RequestChecksInOrder) {
  struct Case {
    std::function<void(ListenerStartRequest&, std::optional<std::uint16_t>&)> change;
    std::optional<ListenerStartError> expected;
  };
  using E = ListenerStartError;
  const std::vector<Case> cases = {
      {[](auto&, auto&) {}, std::nullopt},
      {[](auto& r, auto&) { r.vudod_home = "relative/home"; }, E::invalid_vudod_home},
      {[](auto& r, auto&) { r.vudod_home += " "; }, E::invalid_vudod_home},
      {[](auto& r, auto&) { r.vudod_home += "/../x"; }, E::invalid_vudod_home},
      {[](auto& r, auto&) { r.vudod_home = "/" + std::string(4096, 'a'); }, E::invalid_vudod_home},
      {[](auto& r, auto& port) { r.vudod_pid = 0; port.reset(); }, E::invalid_provider_destination},
      {[](auto&, auto& port) { port = 1338; }, E::invalid_provider_destination},
      {[](auto& r, auto&) { r.vudod_pid = 0; }, E::invalid_vudod_process},
      {[](auto& r, auto&) { r.scoped_token_command.command = "/opt/kerrowin-old.exe"; }, E::invalid_helper_command},
      {[](auto& r, auto&) { r.scoped_token_command.command = "kerrowin.exe"; }, E::invalid_helper_command},
      {[](auto& r, auto&) { r.scoped_token_command.args.push_back("x"); }, E::invalid_endpoint},
      {[](auto& r, auto&) { r.scoped_token_command.refresh_interval_ms = 0; }, E::invalid_timing},
      {[](auto& r, auto&) { r.scoped_token_command.refresh_interval_ms = 900'001; }, E::invalid_timing},
      {[](auto& r, auto&) { r.scoped_token_command.refresh_interval_ms = 900'000; }, std::nullopt},
      {[](auto& r, auto&) { r.scoped_token_command.timeout_ms = 30'001; }, E::invalid_timing},
      {[](auto& r, auto&) { r.scoped_token_command.timeout_ms = 30'000; }, std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    auto r = request(static_cast<std::uint32_t>(::getpid()), unique_endpoint());
    std::optional<std::uint16_t> port = kPort;
    c.change(r, port);
    auto result = validate_listener_request(r, port);
    if (c.expected) {
      ASSERT_FALSE(result) << index;
      EXPECT_EQ(result.error(), *c.expected) << index;
    } else {
      EXPECT_TRUE(result) << index;
    }
    ++index;
  }
}

TEST_F(ListenerStartTest, AConfigurationPastTheReadLimitIsNotRead) {
  const auto r = request(static_cast<std::uint32_t>(::getpid()), unique_endpoint());
  ASSERT_TRUE(validate_listener_request(r, kPort));
  // Still a matching configuration at its start, followed by a long comment.
  std::ofstream(home_ / "config.toml", std::ios::app) << "#" << std::string(kAgentConfigReadLimit, '#') << "\n";
  auto refused = validate_listener_request(r, kPort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ListenerStartError::invalid_provider_destination);
}

// The class of the agent's provider destination is reported once per run, whatever the answer.
TEST_F(ListenerStartTest, TheDestinationClassIsReportedOncePerRun) {
  tests::fakes::FakeErrorReportSink sink;
  logging::error_reports::init_sentry({.install_id = std::string("inst-1"), .dsn_override = sink.dsn()});
  std::ofstream(home_ / "config.toml") << "model_provider = \"a\"\n"
                                          "[model_providers.a]\nbase_url = \"http://127.0.0.1:41337/v1\"\n"
                                          "[model_providers.b]\nbase_url = \"http://127.0.0.1:41337/v1\"\n";
  const auto r = request(static_cast<std::uint32_t>(::getpid()), unique_endpoint());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = validate_listener_request(r, kPort);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ListenerStartError::invalid_provider_destination);
  }
  ASSERT_TRUE(sink.wait_for(1));
  logging::error_reports::shutdown_sentry();
  const auto envelopes = sink.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& event = envelopes[0].event;
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["diagnostic_schema"], "vudod_route_destination_v1");
  EXPECT_EQ(event["tags"]["destination_class"], "multiple_providers");
  EXPECT_EQ(event["message"]["formatted"], "vudod route destination classified");
}

TEST_F(ListenerStartTest, StartServesTheRelayKeyAndStopRevokesIt) {
  KerrowinListenerRegistry registry;
  const auto endpoint = unique_endpoint();
  // The agent: a shell that runs kerrowin when told to, then stays.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t agent = ::fork();
  if (agent == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::string script = std::string("while read line; do '") + KERROWIN_PATH + "' '" + endpoint + "'; echo \"#$?\"; done";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto ask = [&]() {
    EXPECT_EQ(::write(in[1], "go\n", 3), 3);
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      text.push_back(c);
      if (c == '\n' && text.find('#') != std::string::npos) break;
    }
    return text;
  };

  auto started = registry.start_kerrowin_listener(request(static_cast<std::uint32_t>(agent), endpoint), environment_);
  ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
  const auto id = started["listenerId"].get<std::string>();
  EXPECT_EQ(id.size(), 51u);
  EXPECT_EQ(authority_->live_key_count(), 1u);
  // Wait for the socket.
  auto path = platform::pipe::socket_path(endpoint);
  for (int i = 0; i < 500 && !fs::exists(*path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto first = ask();
  ASSERT_NE(first.find("#0"), std::string::npos) << first;
  const auto key = first.substr(0, first.find('\n'));
  EXPECT_TRUE(server::looks_like_relay_key(key)) << key;

  auto stopped = registry.stop_kerrowin_listener(id);
  EXPECT_TRUE(stopped["ok"].get<bool>());
  EXPECT_EQ(authority_->live_key_count(), 0u);
  EXPECT_EQ(registry.size(), 0u);
  auto unknown = registry.stop_kerrowin_listener("vudod-listener-unknown");
  EXPECT_TRUE(unknown["ok"].get<bool>());
  auto malformed = registry.stop_kerrowin_listener("has space");
  EXPECT_EQ(malformed["error"], "invalid_listener_id");

  ::close(in[1]);
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ::close(out[0]);
}

TEST_F(ListenerStartTest, TheKeyIsRevokedWhenTheAgentExits) {
  const auto endpoint = unique_endpoint();
  pid_t agent = ::fork();
  if (agent == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto handle = start_listener_for_agent(request(static_cast<std::uint32_t>(agent), endpoint), environment_);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(authority_->live_key_count(), 1u);
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  // The owner watch looks every 2 s.
  for (int i = 0; i < 100 && authority_->live_key_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(authority_->live_key_count(), 0u);
}

TEST_F(ListenerStartTest, WithoutASessionTheStartGivesNoSession) {
  auto r = request(static_cast<std::uint32_t>(::getpid()), unique_endpoint());
  authority_->set_identity(std::nullopt);
  KerrowinListenerRegistry registry;
  auto started = registry.start_kerrowin_listener(r, environment_);
  EXPECT_FALSE(started["ok"].get<bool>());
  EXPECT_EQ(started["error"], "no_session");
  EXPECT_TRUE(started["listenerId"].is_null());
  environment_.authority = nullptr;
  EXPECT_EQ(registry.start_kerrowin_listener(r, environment_)["error"], "listener_runtime_unavailable");
}

}  // namespace
}  // namespace vellumo::core::auth
