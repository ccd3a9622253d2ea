// The MCP server registry with real children (the fake MCP server): starting, listing, calling,
// cancelling, stopping; lock files; the bridge-port clean-up; the configuration commands.
#include "src/core/mcp/servers/mcp_servers.h"
#include "tests/fakes/mcp_server/fake_remote_mcp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/async/runtime.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/mcp/client/stdio_transport.h"
#include "tests/fakes/http_server/fake_http_server.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns a fresh folder for one test and removes it with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a writable string and not a literal.
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/mcp-servers-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The processes whose group id is `group` (read from /proc), zombies left out.
std::vector<int> group_members(int group) {
  std::vector<int> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes; only names made of digits alone are process
    // ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The second field of stat is the program name in parentheses, and that name may itself hold
    // blanks or parentheses. Searching for the last ")" finds its real end; two characters further
    // on come the state, the parent id and the group id, as in "42 (a) b) S 1 42".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    int pgrp = 0;
    fields >> state >> parent >> pgrp;
    // A killed process that nobody has reaped yet still shows up with state Z. Counting it would
    // make a finished group look alive.
    if (pgrp == group && state != "Z") members.push_back(std::stoi(name));
  }
  return members;
}

// Polls every 10 ms until the group is empty and returns false once the limit has passed. Polling
// is needed because the members of a group disappear some time after the signal, and a grandchild
// is reaped by another process than this one.
bool wait_until_no_group_member(int group, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (group_members(group).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Builds a configuration entry that launches the fake server with the scenario as one JSON
// argument, so each test describes the behaviour of its child in the entry itself.
json fake_entry(json scenario) { return {{"command", FAKE_MCP_SERVER}, {"args", {scenario.dump()}}}; }

// Gives each test its own registry, folders and list of emitted events, with the real clock and a
// real executor. Test bodies run on the main thread and drive the coroutines through block_on, or
// through spawn_future when something has to happen while the coroutine is still waiting.
class McpServersTest : public ::testing::Test {
 protected:
  // As the program does from the start of main: a write to a gone reader is an error value.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  McpServersTest() {
    fs::create_directories(data_folder());
    fs::create_directories(lock_folder());
    rt_ = std::make_shared<McpRuntime>();
    rt_->state = std::make_shared<McpState>();
    rt_->services.executor = runtime_.executor();
    rt_->services.clock = &common::system_clock();
    // Events can arrive from the executor's threads while the test reads them, so the list is
    // guarded by the mutex here and in events().
    rt_->services.emit = [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
      return {};
    };
    rt_->services.data_folder = [this]() -> std::expected<fs::path, std::string> { return data_folder(); };
    rt_->services.lock_folder = [this]() -> std::expected<fs::path, std::string> { return lock_folder(); };
    // The constructor does not create this folder. Package runners such as npx therefore keep
    // their own names unless a test creates the folder and puts the bundled programs into it.
    rt_->services.runtime_folder = temp_.path() / "resources";
  }
  ~McpServersTest() override {
    // Written only when a test changed it: a server started in the background may still read it.
    if (rt_->services.clock != &common::system_clock()) rt_->services.clock = &common::system_clock();
    // The body of the destructor runs before any member is destroyed, so the executor, the folders
    // and the event list still exist while the remaining servers are stopped. Children that a
    // failed assertion left running are ended here as well.
    runtime_.block_on(shutdown_mcp_servers(rt_, ShutdownContext::AppExit));
  }

  fs::path data_folder() const { return temp_.path() / "data"; }
  fs::path lock_folder() const { return temp_.path() / "app-data"; }

  // Returns a copy made under the lock, so the caller can look through it while new events are
  // still being added.
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Reads the recorded process id under the table's own lock and gives 0 when the name has no
  // entry. The runtime and the name are passed as parameters instead of captures, so the coroutine
  // frame holds its own copies of both.
  std::uint32_t pid_of(const std::string& name) {
    return runtime_.block_on([](Runtime rt, std::string name) -> boost::asio::awaitable<std::uint32_t> {
      auto guard = co_await rt->state->server_pids->mutex.lock();
      auto it = rt->state->server_pids->value.find(name);
      co_return it == rt->state->server_pids->value.end() ? 0 : it->second;
    }(rt_, name));
  }

  // Takes the asynchronous lock, because the tests poll this flag while a shutdown is changing it
  // on another thread.
  bool shutting_down() {
    return runtime_.block_on([](Runtime rt) -> boost::asio::awaitable<bool> {
      auto guard = co_await rt->state->shutdown_in_progress->mutex.lock();
      co_return rt->state->shutdown_in_progress->value;
    }(rt_));
  }

  // Whether a call registered its cancellation under `token` (read under the table's lock).
  bool cancellation_registered(const std::string& token) {
    return runtime_.block_on([](Runtime rt, std::string token) -> boost::asio::awaitable<bool> {
      auto guard = co_await rt->state->tool_call_cancellations->mutex.lock();
      co_return rt->state->tool_call_cancellations->value.contains(token);
    }(rt_, token));
  }

  // Writes the setting directly, without a lock. The tests that use it call it before they
  // register a server, so no call or listing is reading the value yet.
  void set_timeout_seconds(std::uint64_t seconds) { rt_->state->settings->value.tool_call_timeout_seconds = seconds; }

  TempFolder temp_;
  // Declared before rt_ and after temp_: members are destroyed in reverse order, so the registry
  // goes first, then the executor, and the folder last.
  common::async::Runtime runtime_{3};
  // This is the registry's shared pointer to McpRuntime, not the executor type of the same name in
  // the line above.
  Runtime rt_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(McpServersTest, AStartedServerIsListedCalledAndStoppedWithNothingOfItsGroupLeft) {
  auto started = runtime_.block_on(start_mcp_server_with_monitor(rt_, "fake", fake_entry({{"grandchild", true}})));
  ASSERT_TRUE(started) << started.error();
  const std::uint32_t pid = pid_of("fake");
  ASSERT_NE(pid, 0u);
  // The recorded process id is used as a group id here: the started server leads its own process
  // group, and its grandchild stays in that group. This is what lets a later stop reach both of
  // them.
  EXPECT_EQ(group_members(static_cast<int>(pid)).size(), 2u);  // the server and its grandchild
  EXPECT_EQ(runtime_.block_on(get_connected_servers(rt_)), std::vector<std::string>{"fake"});
  auto tools = runtime_.block_on(get_tools(rt_));
  ASSERT_EQ(tools.size(), 4u);
  // The listing adds the name of the owning server to each tool. The text is compared as a whole,
  // with the keys in sorted order inside inputSchema.
  EXPECT_EQ(tools[0].dump(), R"({"name":"echo","description":"fake tool echo","inputSchema":{"properties":{},"type":"object"},"server":"fake"})");
  auto echoed = runtime_.block_on(call_tool(rt_, "echo", std::nullopt, json{{"text", "hi"}}, std::nullopt));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], "hi");
  const auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::string, json>{"mcp-update", json{{"server", "fake"}}}));

  // After a manual restart stop the session and the process id are gone, but the entry in
  // active_servers remains, since a restart reads from that table what has to be started again.
  runtime_.block_on(shutdown_mcp_servers(rt_, ShutdownContext::ManualRestart));
  EXPECT_TRUE(wait_until_no_group_member(static_cast<int>(pid)));
  EXPECT_TRUE(runtime_.block_on(get_connected_servers(rt_)).empty());
  EXPECT_EQ(pid_of("fake"), 0u);
  EXPECT_FALSE(rt_->state->shutdown_in_progress->value);
  EXPECT_EQ(rt_->state->active_servers->value.size(), 1u);  // the stop keeps what is meant to run
}

TEST_F(McpServersTest, AFailedStartReportsWhatTheChildWroteAndKeepsItsPid) {
  auto started = runtime_.block_on(
      start_mcp_server_with_monitor(rt_, "broken", fake_entry({{"stderr", "boom"}, {"exit_at_start", 1}})));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to start MCP server broken: boom");
  // A failed start still leaves its process id and its active entry behind, but no monitor:
  // nothing would try to reconnect this server in the background.
  EXPECT_NE(pid_of("broken"), 0u);
  EXPECT_TRUE(rt_->state->active_servers->value.contains("broken"));
  EXPECT_TRUE(rt_->state->monitor_tasks->value.empty());

  // Without args the entry is refused before any process is spawned, so the message speaks of the
  // configuration. In the next case the entry is well formed and it is the spawning that fails.
  auto unlaunchable = runtime_.block_on(start_mcp_server(rt_, "bad", json{{"command", "x"}}));
  ASSERT_FALSE(unlaunchable);
  EXPECT_EQ(unlaunchable.error(), "Failed to extract command args from config for bad");
  auto missing = runtime_.block_on(start_mcp_server(rt_, "missing", json{{"command", "/nonexistent/program"}, {"args", json::array()}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to run command missing: ")) << missing.error();
}

// A failed start names why whatever the server did: what it wrote to its standard error, redacted
// whole; or, when it wrote nothing (or only blanks), its exit status or signal and what it sent
// that the session set aside. The expected texts come from a model of the scenario.
TEST_F(McpServersTest, AFailedStartNamesWhyAndQuotesTheErrorStreamRedacted) {
  // The text for the error stream is kept beside the scenario, because the model below decides on
  // it: blanks alone count as nothing written.
  struct Scenario {
    std::string name;
    json scenario;
    std::string stderr_text;
  };
  std::vector<Scenario> scenarios;
  const std::string secret = "pw-9f3a7c21";
  const std::vector<std::string> error_streams = {"", "  \n\t\n",
                                                  "connecting to postgres://app:" + secret + "@db:5432/prod\n"
                                                  "X-Auth-Token: " + secret + "\n"};
  // Three exit codes with three error streams give nine scenarios; two signals and two unusable
  // replies bring the table to thirteen.
  for (const int code : {1, 3, 42}) {
    for (const auto& text : error_streams) {
      json scenario = {{"exit_at_start", code}};
      if (!text.empty()) scenario["stderr"] = text;
      scenarios.push_back({"exit " + std::to_string(code) + " stderr " + std::to_string(text.size()), scenario, text});
    }
  }
  for (const int signal : {SIGKILL, SIGTERM}) scenarios.push_back({"signal " + std::to_string(signal), {{"kill_at_start", signal}}, ""});
  scenarios.push_back({"wrong id", {{"initialize_reply", "wrong_id"}, {"exit_after_reply", 4}}, ""});
  scenarios.push_back({"too deep", {{"initialize_reply", "too_deep"}, {"exit_after_reply", 5}}, ""});

  // The model: the error stream when it holds more than blanks, else the end and what was sent.
  const auto expected_reason = [&](const Scenario& s) -> std::string {
    if (s.stderr_text.find_first_not_of(" \t\r\n") != std::string::npos) {
      return "connecting to postgres://db:5432/prod\nX-Auth-Token: [REDACTED]\n";
    }
    std::string reason;
    if (s.scenario.contains("kill_at_start")) {
      reason = "the server was ended by signal " + std::to_string(s.scenario["kill_at_start"].get<int>());
    } else {
      // The nested defaults look for the exit code under exit_at_start first and then under
      // exit_after_reply, since each scenario sets just one of them.
      const int code = s.scenario.value("exit_at_start", s.scenario.value("exit_after_reply", 0));
      reason = "the server exited with status " + std::to_string(code);
    }
    reason += " before answering initialize";
    if (s.scenario.value("initialize_reply", "") == "wrong_id") reason += "; the server sent a reply with the id 1001, which no request has";
    // The parser's own message follows the open parenthesis, so the expected text ends there and
    // the comparison below only checks the beginning.
    if (s.scenario.value("initialize_reply", "") == "too_deep") reason += "; the server sent a line that is not JSON (";
    return reason;
  };
  std::printf("%-22s %s\n", "scenario", "answer");
  for (const auto& s : scenarios) {
    auto started = runtime_.block_on(start_mcp_server(rt_, "x", fake_entry(s.scenario)));
    ASSERT_FALSE(started) << s.name;
    const std::string prefix = "Failed to start MCP server x: ";
    ASSERT_TRUE(started.error().starts_with(prefix)) << s.name << ": " << started.error();
    const std::string reason = started.error().substr(prefix.size());
    const std::string expected = expected_reason(s);
    if (expected.ends_with("(")) {
      EXPECT_TRUE(reason.starts_with(expected)) << s.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, expected) << s.name;
    }
    // The two halves of the secret, "pw-9f" and "3a7c21", are searched for separately. A search
    // for the whole string would miss an answer that masks one half and shows the other.
    EXPECT_EQ(started.error().find(secret.substr(0, 5)), std::string::npos) << s.name;
    EXPECT_EQ(started.error().find(secret.substr(5)), std::string::npos) << s.name;
    std::printf("%-22s %s\n", s.name.c_str(), reason.substr(0, reason.find('\n')).c_str());
  }
}

// A failed start whose error stream is still held open (by a process out of the server's group)
// is read to its time limit, and what was read is quoted as a cut text: the partial last line goes
// through the line reader with its last word masked, and the value under every anchor is masked
// (an alias under a secret key may follow in what was not read). The same text from a stream that
// ended is quoted whole: its anchors stay (no alias names them) and its last line is kept.
TEST_F(McpServersTest, AnErrorStreamReadToItsTimeLimitIsQuotedAsACutText) {
  const std::string anchored = "Wq5Zr8Kd3Lp7Nx";
  const std::string halved = "Tj4Hm9Bs2Vc6Ge";
  // The text has no final line feed, so its last line may be cut short when the stream is not read
  // to its end. The first line puts a value under the anchor &pw.
  const std::string text = "common: &pw " + anchored + "\nserver starting\nconnecting with " + halved;
  const fs::path pid_file = temp_.path() / "detached.pid";
  const auto started_at = std::chrono::steady_clock::now();
  // The detached grandchild inherits the error stream and outlives the server, so the stream does
  // not end when the server exits. The grandchild also writes its process id to the file, because
  // it is outside the group that the registry stops.
  auto held = runtime_.block_on(start_mcp_server(
      rt_, "held", fake_entry({{"detached_grandchild", pid_file.string()}, {"stderr", text}, {"exit_at_start", 1}})));
  const auto took = std::chrono::steady_clock::now() - started_at;
  // The process that held the stream is this test's own: ended by its pid.
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  ASSERT_FALSE(held);
  EXPECT_GE(took, kStderrReadLimit);  // the read waited for its limit
  const std::string prefix = "Failed to start MCP server held: ";
  ASSERT_TRUE(held.error().starts_with(prefix)) << held.error();
  EXPECT_EQ(held.error().substr(prefix.size()), "common: &pw [REDACTED]\nserver starting\nconnecting with [REDACTED]");
  // Slides a window of four characters over both values, so that a remaining fragment is found as
  // well. Both are 14 characters long, which gives eleven windows each and lets one loop serve for
  // the two.
  for (std::size_t at = 0; at + 4 <= anchored.size(); ++at) {
    EXPECT_EQ(held.error().find(anchored.substr(at, 4)), std::string::npos) << held.error();
    EXPECT_EQ(held.error().find(halved.substr(at, 4)), std::string::npos) << held.error();
  }
  // The stream ended: the text is whole.
  auto ended = runtime_.block_on(start_mcp_server(rt_, "ended", fake_entry({{"stderr", text}, {"exit_at_start", 1}})));
  ASSERT_FALSE(ended);
  // The same text comes back without any mask, which shows that the masks above are due to the cut
  // and not to the words themselves.
  EXPECT_EQ(ended.error(), "Failed to start MCP server ended: " + text);
}

TEST_F(McpServersTest, ASilentInitializeIsBoundedAndAGrandchildHoldingStderrDoesNotHoldTheFailure) {
  common::ManualClock clock;
  rt_->services.clock = &clock;
  const fs::path record = temp_.path() / "silent.jsonl";
  auto pending = runtime_.spawn_future(start_mcp_server(
      rt_, "silent",
      fake_entry({{"silent_initialize", true}, {"grandchild", true}, {"stderr", "waiting"}, {"record", record.string()}})));
  // The time-out must already be waiting on the manual clock before the clock is moved. Advancing
  // first would start the wait from the later time, and the limit would never be reached.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Advanced once the server has read "initialize" (it has written its standard error by then).
  std::error_code ignored;
  // Polls for at most 1000 * 5 ms = 5 seconds until the record file has content. The error code
  // overload keeps file_size from throwing if the file is not there.
  for (int i = 0; i < 1000 && !(fs::exists(record, ignored) && fs::file_size(record, ignored) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::uint32_t pid = pid_of("silent");
  ASSERT_NE(pid, 0u);
  // Moves the manual clock by the whole limit at once, so the test does not have to wait for it in
  // real time. The wait of ten seconds that follows is real time and only bounds a hang.
  clock.advance(kInitializeLimit);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  // The grandchild still holds the error stream at this point, yet the answer arrives and quotes
  // what was written before the time-out.
  EXPECT_EQ(outcome.error(), "Failed to start MCP server silent: waiting");
  EXPECT_TRUE(wait_until_no_group_member(static_cast<int>(pid)));

  // Silent on its error stream too: the answer names the time-out.
  fs::remove(record);
  auto quiet = runtime_.spawn_future(
      start_mcp_server(rt_, "quiet", fake_entry({{"silent_initialize", true}, {"record", record.string()}})));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  for (int i = 0; i < 1000 && !(fs::exists(record, ignored) && fs::file_size(record, ignored) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  clock.advance(kInitializeLimit);
  ASSERT_EQ(quiet.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto quiet_outcome = quiet.get();
  ASSERT_FALSE(quiet_outcome);
  EXPECT_EQ(quiet_outcome.error(), "Failed to start MCP server quiet: initialize not answered within " +
                                       std::to_string(kInitializeLimit.count()) + " seconds");
  // The manual clock is a local of this test and is gone before the fixture's destructor runs the
  // shutdown, so the system clock has to be put back first.
  rt_->services.clock = &common::system_clock();
}

TEST_F(McpServersTest, AnSseServerThatNeverNamesItsEndpointFailsTheStartWithinTheLimit) {
  common::ManualClock clock;
  rt_->services.clock = &clock;
  tests::fakes::FakeRemoteMcpServer server({.send_endpoint = false});
  const json config = {{"command", ""}, {"args", json::array()}, {"type", "sse"}, {"url", server.base_url() + "/sse"}};
  struct Case {
    std::string name;
    bool activate;
  };
  const std::vector<Case> cases = {{"quiet-start", false}, {"quiet-activate", true}};
  // The same fake server serves both cases and its counter of opened streams keeps growing, so the
  // expected number goes up with each case instead of starting again at one.
  std::size_t streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = runtime_.spawn_future(c.activate ? activate_mcp_server(rt_, c.name, config)
                                                    : start_mcp_server(rt_, c.name, config));
    // The stream is open and its head has arrived; only the "endpoint" event is missing.
    ++streams;
    for (int i = 0; i < 1000 && server.streams_opened() < streams; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.streams_opened(), streams);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The start is still waiting after 100 ms of real time, which shows that only the manual clock
    // can end it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock.advance(kInitializeLimit);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = pending.get();
    ASSERT_FALSE(outcome);
    // Starting and activating give the same text. It names the transport and not the server, and
    // no initialize request is involved, because the endpoint to send one to is not known yet.
    EXPECT_EQ(outcome.error(), "Failed to start SSE transport: endpoint event not received within 60 seconds");
  }
  EXPECT_TRUE(runtime_.block_on(get_connected_servers(rt_)).empty());
  rt_->services.clock = &common::system_clock();
}

TEST_F(McpServersTest, AppExitKillsASlowCloserWhileTheFactoryResetLetsItClose) {
  // The server takes 1000 ms to close. An exit of the program has to be over before that, by
  // killing it, while a factory reset has to last at least as long, by waiting for it.
  for (auto context : {ShutdownContext::AppExit, ShutdownContext::FactoryReset}) {
    SCOPED_TRACE(context == ShutdownContext::AppExit ? "AppExit" : "FactoryReset");
    auto started = runtime_.block_on(start_mcp_server(rt_, "slow-closer", fake_entry({{"close_delay_ms", 1000}})));
    ASSERT_TRUE(started) << started.error();
    const std::uint32_t pid = pid_of("slow-closer");
    std::weak_ptr<platform::process::ChildProcess> child;
    {
      std::lock_guard lock(rt_->state->children_mutex);
      child = rt_->state->children[pid];
    }
    // A steady clock is used for the measurement, since a change of the system time would falsify
    // the duration.
    const auto begun = std::chrono::steady_clock::now();
    runtime_.block_on(shutdown_mcp_servers(rt_, context));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(wait_until_no_group_member(static_cast<int>(pid)));
    if (context == ShutdownContext::AppExit) {
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(1000));
    }
  }
}

// A server that does not react to being asked to close still has to be ended together with its
// grandchild. The second deactivation finds no entry any more and says so.
TEST_F(McpServersTest, ADeafServerIsGoneAfterEveryStop) {
  auto started = runtime_.block_on(start_mcp_server(rt_, "deaf", fake_entry({{"deaf", true}, {"grandchild", true}})));
  ASSERT_TRUE(started) << started.error();
  const std::uint32_t pid = pid_of("deaf");
  auto deactivated = runtime_.block_on(deactivate_mcp_server(rt_, "deaf"));
  ASSERT_TRUE(deactivated) << deactivated.error();
  EXPECT_TRUE(wait_until_no_group_member(static_cast<int>(pid)));
  auto again = runtime_.block_on(deactivate_mcp_server(rt_, "deaf"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Server deaf not found");
}

// A session registered by hand, so that a test controls exactly what runs.
SessionHandle register_fake(common::async::Runtime& runtime, const Runtime& rt, const std::string& name, json scenario) {
  // Spawns the fake server, connects a session over its pipes and writes the result into the
  // servers table only. No process id, active entry or monitor is recorded, so pid_of gives 0 for
  // a name registered this way until something else starts it.
  platform::process::ChildSpec spec;
  spec.program = FAKE_MCP_SERVER;
  spec.args = {scenario.dump()};
  spec.stdin_mode = platform::process::StdioMode::pipe;
  spec.stdout_mode = platform::process::StdioMode::pipe;
  auto child = platform::process::spawn_child(spec);
  // This is EXPECT and not ASSERT because ASSERT needs a function that returns void, and this one
  // returns the handle.
  EXPECT_TRUE(child);
  auto transport = std::make_unique<client::StdioTransport>(runtime.executor(), std::move(child->stdin_pipe),
                                                            std::move(child->stdout_pipe));
  auto session = runtime.block_on(client::McpSession::connect(runtime.executor(), std::move(transport), std::nullopt));
  EXPECT_TRUE(session);
  auto handle = std::make_shared<McpServerSession>();
  handle->session = std::move(*session);
  handle->child = std::make_shared<platform::process::ChildProcess>(std::move(child->process));
  // The table and the caller share the handle. A test that wants the registry to hold the last
  // reference has to reset its own copy.
  rt->state->servers->value[name] = handle;
  return handle;
}

TEST_F(McpServersTest, ASilentListingNeverHoldsUpTheRegistry) {
  // One second bounds the listing of the silent server, so the whole listing ends soon after and
  // still returns what the other server gave.
  set_timeout_seconds(1);
  register_fake(runtime_, rt_, "silent", {{"silent_list", true}});
  register_fake(runtime_, rt_, "good", json::object());
  auto listing = runtime_.spawn_future(get_tools(rt_));
  // Gives the listing time to reach the silent server, so that the request for the names below
  // really runs beside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begun = std::chrono::steady_clock::now();
  auto names = runtime_.block_on(get_connected_servers(rt_));
  // The listing waits for about one second. An answer within 200 ms therefore shows that it does
  // not hold the table's lock while it waits.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200));
  EXPECT_EQ(names.size(), 2u);
  auto tools = listing.get();
  ASSERT_EQ(tools.size(), 4u);  // only the good server's; the silent one stays registered
  EXPECT_EQ(runtime_.block_on(get_connected_servers(rt_)).size(), 2u);
}

TEST_F(McpServersTest, ToolCallOutcomes) {
  set_timeout_seconds(0);  // counts as one second
  register_fake(runtime_, rt_, "a", {{"tools", {"echo", "slow"}}});
  struct Case {
    const char* tool;
    std::optional<std::string> server;
    std::string error;
  };
  // The first two cases fail while the tool is looked up. The third finds "slow", which would need
  // 3000 ms, and is cut off at one second; the message gives the limit in effect, not the
  // configured zero.
  const Case cases[] = {
      {"nope", std::nullopt, "Tool nope not found"},
      {"echo", std::string("b"), "Server 'b' not found"},
      {"slow", std::nullopt, "Tool call 'slow' timed out after 1 seconds"},
  };
  for (const auto& c : cases) {
    auto outcome = runtime_.block_on(call_tool(rt_, c.tool, c.server, json{{"ms", 3000}}, std::nullopt));
    ASSERT_FALSE(outcome) << c.tool;
    EXPECT_EQ(outcome.error(), c.error);
  }
  // With an empty table the same kind of failure gets a longer text, so a user can tell an unknown
  // tool from having no servers at all.
  rt_->state->servers->value.clear();
  auto none = runtime_.block_on(call_tool(rt_, "echo", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Tool echo not found — no MCP servers connected");
}

TEST_F(McpServersTest, CancellingAToolCallByItsToken) {
  register_fake(runtime_, rt_, "a", json::object());
  auto call = runtime_.spawn_future(call_tool(rt_, "slow", std::nullopt, json{{"ms", 5000}}, std::string("t1")));
  // Waits up to a second until the call has entered its token. Cancelling earlier would find no
  // such token and the call would run on.
  for (int i = 0; i < 500 && !cancellation_registered("t1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto cancelled = runtime_.block_on(cancel_tool_call(rt_, "t1"));
  ASSERT_TRUE(cancelled) << cancelled.error();
  auto outcome = call.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Tool call 'slow' was cancelled");
  // The token is taken out of the table once used, so a second cancellation with it is an error
  // and not a silent success.
  auto unknown = runtime_.block_on(cancel_tool_call(rt_, "t1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Cancellation token t1 not found");
}

TEST_F(McpServersTest, AListingThatMeetsAClosedTransportTakesTheServerOut) {
  auto handle = register_fake(runtime_, rt_, "dying", json::object());
  // Terminating and then waiting makes sure that the process is gone and its pipe ends are closed
  // before the listing starts. The listing then meets a closed transport rather than a slow
  // server.
  handle->child->terminate();
  handle->child->wait();
  handle.reset();
  auto tools = runtime_.block_on(get_tools(rt_));
  EXPECT_TRUE(tools.empty());
  EXPECT_TRUE(runtime_.block_on(get_connected_servers(rt_)).empty());
  const auto seen = events();
  // Taking a server out during a listing announces itself once, under the fixed name
  // "tools-refresh" and not under the name of the server.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, (json{{"server", "tools-refresh"}}));
  EXPECT_TRUE(runtime_.block_on(get_tools_for_servers(rt_, {})).empty());
}

// Polls (real time, at most 10 s) until `predicate` holds.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The test moves through the monitor's two kinds of waiting: on the reconnect signal between
// health checks, and on the clock before a reconnect attempt. Each advance of the clock is made
// only after the matching wait was seen.
TEST_F(McpServersTest, AKilledServerIsReconnectedAfterGrowingDelaysUntilDeactivated) {
  common::ManualClock clock;
  auto handle = register_fake(runtime_, rt_, "m", json::object());
  rt_->services.clock = &clock;
  // Every reconnect attempt spawns a child (its pid is recorded) that fails at once.
  const json entry = fake_entry({{"exit_at_start", 1}});
  // The monitor goes on only while the name is in this table, so the entry must be there before
  // the monitor starts.
  rt_->state->active_servers->value["m"] = entry;
  auto monitor = runtime_.spawn_future(monitor_mcp_server(rt_, "m", entry));
  ASSERT_TRUE(eventually([&] { return rt_->state->reconnect_signal.waiter_count() == 1; }));
  handle->child->terminate();
  handle->child->wait();
  handle.reset();
  // One health interval passes, the monitor checks the server and finds the session closed. That
  // counts as the first failure and emits the first event.
  clock.advance(kHealthInterval);
  std::size_t failures = 0;
  // In round one the delay is 1000 ms: the clock moves by 999 ms and nothing may start, then by
  // one more and the attempt runs. The attempt fails at once, the next health check notices it,
  // and round two repeats this with 2000 ms.
  for (auto delay : {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)}) {
    SCOPED_TRACE(delay.count());
    ++failures;
    ASSERT_TRUE(eventually([&] { return events().size() == failures; }));
    EXPECT_EQ(events().back().second, (json{{"server", "m"}}));
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(delay - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // In the second round the id of the failed attempt must have been cleared again, otherwise the
    // check for a new id below would pass without a new attempt.
    EXPECT_EQ(pid_of("m"), 0u);  // not before its delay
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return pid_of("m") != 0; }));
    ASSERT_TRUE(eventually([&] { return rt_->state->reconnect_signal.waiter_count() == 1; }));
    clock.advance(kHealthInterval);
  }
  // Deactivated while it waits for its third attempt: it stops without trying again.
  ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The monitor reads this table on another thread, so the entry is erased under the table's lock.
  runtime_.block_on([](Runtime rt) -> boost::asio::awaitable<void> {
    auto guard = co_await rt->state->active_servers->mutex.lock();
    rt->state->active_servers->value.erase("m");
  }(rt_));
  clock.advance(std::chrono::milliseconds(4000));
  ASSERT_EQ(monitor.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The third delay of 4000 ms has passed and the monitor has ended. An id of 0 shows that it
  // looked at the table again after the wait and did not spawn another child.
  EXPECT_EQ(pid_of("m"), 0u);
}

TEST_F(McpServersTest, TheStderrRelayLogsLinesAndStopsLoggingAfterOneMebibyteWhileDraining) {
  core::server::model_relay::LogCapture capture;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of processes spawned meanwhile. A child with a copy of the
  // write end would keep the stream open, and the relay would not see its end.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto relay = runtime_.spawn_future(relay_mcp_stderr(runtime_.executor(), "s", common::UniqueFd(fds[0])));
  // Four lines give two log entries: the carriage return is dropped, blank lines are skipped, and
  // the spaces around "second" are kept.
  const std::string first = "first line\r\n  second  \n\n   \n";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(eventually([&] { return capture.contains("[mcp-stderr:s]   second  "); })) << capture.text();
  EXPECT_TRUE(capture.contains("warning [mcp-stderr:s] first line\n"));
  EXPECT_EQ(capture.count("[mcp-stderr:s]"), 2u);
  // A line that arrives in three reads is logged once, whole.
  for (const std::string piece : {"connecting to postgres://app:pw-", "77aa@db:54", "32/prod\n"}) {
    ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(eventually([&] { return capture.count("[mcp-stderr:s]") == 3u; })) << capture.text();
  EXPECT_TRUE(capture.contains("[mcp-stderr:s] connecting to postgres://app:pw-77aa@db:5432/prod\n")) << capture.text();
  // 2 MiB of lines: the writer is never held up, and the log stops after 1 MiB.
  std::thread writer([fd = fds[1]] {
    const std::string line(99, 'x');
    for (int i = 0; i < 2 * 1024 * 1024 / 100; ++i) {
      const std::string text = line + "\n";
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
    }
    ::close(fd);
  });
  writer.join();
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(capture.count("[mcp-stderr:s] further output dropped"), 1u);
  const std::size_t logged = capture.count("[mcp-stderr:s] xxx");
  // Each line is 100 bytes with its line feed, and 1048576 / 100 gives 10485 lines for one
  // mebibyte, which lies between the two bounds.
  EXPECT_GT(logged, 10000u);
  EXPECT_LT(logged, 12000u);  // 2 MiB would be over 21000
}

TEST_F(McpServersTest, AnOrphanedServerIsEndedButOneUnderALiveVellumoIsKept) {
  // A "node" process naming the package, started by this test (no vellumo above it), and one
  // whose parent is a running program named vellumo.
  const fs::path node = temp_.path() / "node";
  // The programs are copied under new names because the check goes by the names of processes: the
  // fake server appears as "node" and the shell as "vellumo".
  const fs::path vellumo = temp_.path() / "vellumo";
  fs::copy_file(FAKE_MCP_SERVER, node);
  fs::copy_file("/bin/sh", vellumo);
  const std::string scenario = json{{"deaf", true}, {"note", "search-mcp-server"}}.dump();
  auto start = [](const fs::path& program, std::vector<std::string> args) {
    platform::process::ChildSpec spec;
    spec.program = program.string();
    spec.args = std::move(args);
    spec.stdin_mode = platform::process::StdioMode::pipe;
    return platform::process::spawn_child(spec);
  };
  // The package is named with a version suffix here, so the match has to accept
  // "search-mcp-server@latest" for the package "search-mcp-server".
  auto orphan = start(node, {scenario, "search-mcp-server@latest"});
  ASSERT_TRUE(orphan);
  // The trailing "& wait" runs the server as a background child and keeps the shell alive as its
  // parent. Without it a shell may replace itself with its last command, and no process named
  // vellumo would be left above the server.
  auto parent = start(vellumo, {"-c", "'" + node.string() + "' '" + scenario + "' search-mcp-server & wait"});
  ASSERT_TRUE(parent);
  std::optional<std::uint32_t> kept_pid;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::uint32_t>(std::stoul(name));
      // The shell reports no id for its child, so the child is found by going through /proc for a
      // process whose parent is the shell.
      if (platform::process::parent_pid(pid) == std::optional<std::uint32_t>(parent->process.pid())) kept_pid = pid;
    }
    return kept_pid.has_value();
  }));
  const PortOps ops = system_port_ops();
  const std::vector<std::string> packages{"search-mcp-server"};
  auto listener_of = [](std::uint32_t pid) {
    auto words = platform::process::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::vector<std::string> command_line;
    std::string word;
    for (char c : words) {
      // The arguments in cmdline are each ended by a zero byte, the last one too, so a word is
      // stored when its zero byte is met and nothing remains after the loop.
      if (c == '\0') {
        command_line.push_back(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    return PortOps::Listener{pid, "node", command_line};
  };
  ASSERT_TRUE(eventually([&] { return listener_of(*kept_pid).command_line.size() == 3; }));
  EXPECT_FALSE(ops.is_orphaned_server(listener_of(*kept_pid), packages));
  // The same process is not counted as orphaned for another package name: having no vellumo above
  // it is not enough.
  EXPECT_FALSE(ops.is_orphaned_server(listener_of(orphan->process.pid()), {"another-package"}));
  ASSERT_TRUE(ops.is_orphaned_server(listener_of(orphan->process.pid()), packages));
  ASSERT_TRUE(ops.end_orphan(orphan->process.pid()));
  // The process ignores requests to close, so it has to be ended by SIGKILL, and waiting for it
  // also reaps it.
  EXPECT_EQ(orphan->process.wait().signal, std::optional<int>(SIGKILL));
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(*kept_pid), 0), 0);  // kept
}

TEST_F(McpServersTest, RestartStopsEverythingAndStartsWhatIsActiveAgain) {
  ASSERT_TRUE(runtime_.block_on(start_mcp_server_with_monitor(rt_, "fake", fake_entry(json::object()))));
  const std::uint32_t first = pid_of("fake");
  // A second shutdown while one runs returns at once; the flag is down after the first.
  auto running = runtime_.spawn_future(shutdown_mcp_servers(rt_, ShutdownContext::ManualRestart));
  // The second shutdown must start while the first is still running, so the test waits until the
  // flag is up.
  ASSERT_TRUE(eventually([&] { return shutting_down(); }));
  const auto begun = std::chrono::steady_clock::now();
  runtime_.block_on(shutdown_mcp_servers(rt_, ShutdownContext::ManualRestart));
  // The first shutdown is still busy stopping the server; the second sees the flag and returns
  // without doing or awaiting any of that work.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(40));
  running.get();
  ASSERT_TRUE(eventually([&] { return !shutting_down(); }));
  EXPECT_TRUE(wait_until_no_group_member(static_cast<int>(first)));

  auto restarted = runtime_.block_on(restart_mcp_servers(rt_));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(events().back(), (std::pair<std::string, json>{"mcp-update", "MCP servers updated"}));
  // The restart launches the server in the background, so its new id appears some time after the
  // call returned. Comparing with the first id excludes a leftover entry.
  ASSERT_TRUE(eventually([&] { return pid_of("fake") != 0 && pid_of("fake") != first; }));
  ASSERT_TRUE(eventually([&] { return runtime_.block_on(get_connected_servers(rt_)).size() == 1; }));
}

TEST_F(McpServersTest, LockFiles) {
  ASSERT_TRUE(create_mcp_lock_file(rt_, 17389, "Tovra Browser MCP"));
  auto lock = read_mcp_lock_file(rt_, 17389);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lock->port, 17389);
  EXPECT_EQ(lock->server_name, "Tovra Browser MCP");
  // The buffer is filled with zeros and one byte less is offered to gethostname, so the text stays
  // terminated even if the name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(lock->hostname, host);
  {
    std::ofstream(lock_folder() / "mcp_lock_80.json")
        << R"({"pid":1,"port":80,"server_name":"x","created_at":"c","hostname":"h"})";
    std::ofstream(lock_folder() / "mcp_lock_81.json") << "not json";
  }
  // Only lock files that carry the id of this process are removed. The one written by process 1
  // and the one that cannot be parsed both stay, since neither can be shown to belong here.
  ASSERT_TRUE(cleanup_own_mcp_lock_files(rt_));
  EXPECT_FALSE(fs::exists(lock_folder() / "mcp_lock_17389.json"));
  EXPECT_TRUE(fs::exists(lock_folder() / "mcp_lock_80.json"));
  EXPECT_TRUE(fs::exists(lock_folder() / "mcp_lock_81.json"));
  EXPECT_TRUE(delete_mcp_lock_file(rt_, 9999));  // no file is no error

  struct NameCase {
    const char* name;
    std::optional<std::uint16_t> port;
  };
  // The port must stand between the fixed prefix and suffix and fit in 16 bits, so 70000, letters
  // and an empty middle part all give no port.
  for (const auto& c : {NameCase{"mcp_lock_17389.json", 17389}, NameCase{"mcp_lock_x.json", std::nullopt},
                        NameCase{"mcp_lock_70000.json", std::nullopt}, NameCase{"mcp_lock_.json", std::nullopt},
                        NameCase{"other_17389.json", std::nullopt}}) {
    EXPECT_EQ(lock_file_port(c.name), c.port) << c.name;
  }

  rt_->services.lock_folder = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no home")); };
  auto failed = create_mcp_lock_file(rt_, 1, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to get app data dir: no home");
}

TEST_F(McpServersTest, BridgePortCleanUp) {
  // The fakes below capture these locals by reference, so each step changes the simulated system
  // by assigning to a local and then calls the same clean-up again.
  std::vector<std::uint32_t> ended;
  bool orphan = true;
  std::optional<PortOps::Listener> listener = PortOps::Listener{4242, "node", {"node", "search-mcp-server"}};
  bool port_free_after = true;
  // Only this process counts as alive, which makes the writer 999999 of the first lock file a dead
  // one.
  std::set<std::uint32_t> alive = {static_cast<std::uint32_t>(::getpid())};
  rt_->services.ports.is_process_alive = [&](std::uint32_t pid) { return alive.contains(pid); };
  rt_->services.ports.find_listener = [&](std::uint16_t) { return listener; };
  rt_->services.ports.is_orphaned_server = [&](const PortOps::Listener&, const std::vector<std::string>& packages) {
    EXPECT_EQ(packages, std::vector<std::string>{"search-mcp-server"});
    return orphan;
  };
  rt_->services.ports.end_orphan = [&](std::uint32_t pid) -> std::expected<void, std::string> {
    ended.push_back(pid);
    return {};
  };
  rt_->services.ports.is_port_available = [&](std::uint16_t) { return port_free_after; };
  const std::vector<std::string> packages{"search-mcp-server"};

  // A lock file of a dead writer: removed, freed at once, nothing ended.
  {
    std::ofstream(lock_folder() / "mcp_lock_17389.json")
        << R"({"pid":999999,"port":17389,"server_name":"Tovra Browser MCP","created_at":"c","hostname":"h"})";
  }
  auto stale = runtime_.block_on(cleanup_mcp_port(rt_, 17389, packages));
  ASSERT_TRUE(stale);
  // The result is true when something was cleared away and the port is free. Here the stale file
  // was enough, so the listener was not ended although the fake would report one.
  EXPECT_TRUE(*stale);
  EXPECT_TRUE(ended.empty());
  EXPECT_FALSE(fs::exists(lock_folder() / "mcp_lock_17389.json"));

  // A live writer (this process) is never signalled: the listener is examined instead.
  ASSERT_TRUE(create_mcp_lock_file(rt_, 17389, "Tovra Browser MCP"));
  auto orphaned = runtime_.block_on(cleanup_mcp_port(rt_, 17389, packages));
  ASSERT_TRUE(orphaned);
  EXPECT_TRUE(*orphaned);
  EXPECT_EQ(ended, std::vector<std::uint32_t>{4242});

  // The orphan is ended as before, but the port stays taken, which must give an error and not a
  // success.
  port_free_after = false;
  auto still = runtime_.block_on(cleanup_mcp_port(rt_, 17389, packages));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), "Port 17389 still in use after killing process");

  // A listener that is not an orphan belongs to someone else: it is left running and its name and
  // id go into the message.
  orphan = false;
  ended.clear();
  auto other = runtime_.block_on(cleanup_mcp_port(rt_, 17389, packages));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "Port 17389 is in use by another application 'node' (PID 4242). Please close that application or use a "
            "different port.");
  EXPECT_TRUE(ended.empty());

  listener.reset();
  auto nobody = runtime_.block_on(cleanup_mcp_port(rt_, 17389, packages));
  ASSERT_TRUE(nobody);
  // With nobody listening there is nothing to clear, and the result is false rather than an error.
  EXPECT_FALSE(*nobody);
}

TEST_F(McpServersTest, ConfigurationCommands) {
  const fs::path file = data_folder() / "mcp_config.json";
  // No file exists yet, so reading the configuration also writes the default one with its seven
  // entries.
  auto fresh = runtime_.block_on(get_mcp_configs(rt_));
  ASSERT_TRUE(fresh) << fresh.error();
  auto document = json::parse(*fresh);
  EXPECT_EQ(document["mcpServers"].size(), 7u);
  EXPECT_EQ(*fresh, json::parse(std::ifstream(file)).dump(2));  // re-serialised in key order

  {
    // A file of blanks is not treated as malformed: it yields a configuration with only the
    // browser entry and the default settings, not the seven entries of a new file.
    std::ofstream(file) << "  \n";
  }
  auto empty = runtime_.block_on(get_mcp_configs(rt_));
  ASSERT_TRUE(empty);
  document = json::parse(*empty);
  EXPECT_EQ(document["mcpServers"].size(), 1u);
  EXPECT_TRUE(document["mcpServers"].contains("Tovra Browser MCP"));
  EXPECT_EQ(read_mcp_settings(&document["mcpSettings"]), McpSettings{});

  const std::string array_servers = R"({"mcpServers":[]})";
  {
    std::ofstream(file) << array_servers;
  }
  // Servers given as an array cannot be completed with the browser entry. The command refuses and
  // leaves the text on disk as it was, so the user's content is not lost.
  auto refused = runtime_.block_on(get_mcp_configs(rt_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mcpServers is not an object");
  std::stringstream unchanged;
  unchanged << std::ifstream(file).rdbuf();
  EXPECT_EQ(unchanged.str(), array_servers);

  auto not_object = runtime_.block_on(save_mcp_configs(rt_, "[]"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "MCP config must be a JSON object");
  auto invalid = runtime_.block_on(save_mcp_configs(rt_, "{"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid MCP config payload: "));
  // A payload without servers is stored with an empty object for them. The new timeout of 7
  // seconds is also taken over into the running settings at once, without a restart.
  ASSERT_TRUE(runtime_.block_on(save_mcp_configs(rt_, R"({"mcpSettings":{"toolCallTimeoutSeconds":7}})")));
  document = json::parse(std::ifstream(file));
  EXPECT_EQ(document["mcpServers"], json::object());
  EXPECT_EQ(rt_->state->settings->value.tool_call_timeout_seconds, 7u);
}

// The configuration is read up to its limit and refused one byte past it, wherever that byte
// falls among the reads that gather it.
TEST_F(McpServersTest, TheConfigurationIsReadUpToItsLimitAndRefusedPastIt) {
  const fs::path file = data_folder() / "mcp_config.json";
  const std::string servers = R"({"mcpServers":{}})";
  struct Case {
    std::size_t size;
    bool read;
  };
  // The sizes lie on both sides of the limit and of multiples of 16 KiB, so the check is exercised
  // at the end of a read as well as within one.
  const Case cases[] = {
      {servers.size(), true}, {16 * 1024 + 1, true}, {kMaxMcpConfigBytes, true}, {kMaxMcpConfigBytes + 1, false},
      {kMaxMcpConfigBytes + 16 * 1024 + 7, false},
  };
  for (const Case& c : cases) {
    {
      // The stream is closed by the end of this block, so all bytes are on disk before the size is
      // checked. Spaces after the object are valid JSON, which leaves the size as the only
      // difference between the cases.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << servers << std::string(c.size - servers.size(), ' ');
    }
    ASSERT_EQ(fs::file_size(file), c.size);
    auto configs = runtime_.block_on(get_mcp_configs(rt_));
    if (c.read) {
      ASSERT_TRUE(configs) << c.size << ": " << configs.error();
      EXPECT_EQ(json::parse(*configs)["mcpServers"].size(), 1u) << c.size;  // the browser entry it adds
    } else {
      ASSERT_FALSE(configs) << c.size;
      EXPECT_EQ(configs.error(), "File too large (os error 27)") << c.size;
    }
  }
}

TEST_F(McpServersTest, StartUpRunWritesTheDefaultFileAndStartsNothing) {
  // All entries of the default file are inactive, so the run connects nothing; it still announces
  // itself with one event that carries a text instead of a server name.
  runtime_.block_on(run_mcp_startup(rt_));
  EXPECT_TRUE(fs::exists(data_folder() / "mcp_config.json"));
  EXPECT_TRUE(runtime_.block_on(get_connected_servers(rt_)).empty());
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, json>{"mcp-update", "MCP servers updated"}));
}

TEST_F(McpServersTest, ChildLaunchMapsThePackageRunnersOnlyWhenTheRuntimeIsShipped) {
  const fs::path resources = temp_.path() / "resources";
  auto entry = read_server_entry(json::parse(R"({"command":"npx","args":["-y","pkg",8080,null],"env":{"A":"1","B":2}})"));
  ASSERT_TRUE(entry);
  // The folder does not exist yet, so the command stays "npx". The number 8080, the null and the
  // numeric env value are dropped, since only strings are passed on to a process.
  auto without = plan_child_launch(*entry, resources, "/data");
  EXPECT_EQ(without.program, "npx");
  EXPECT_EQ(without.args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(without.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  fs::create_directories(resources);
  // Empty files are enough, because the plan only looks whether the programs are there and
  // launches nothing.
  std::ofstream(resources / "bun") << "";
  std::ofstream(resources / "uv") << "";
  auto with = plan_child_launch(*entry, resources, "/data");
  EXPECT_EQ(with.program, (resources / "bun").string());
  // npx becomes "bun x" and uvx becomes "uv tool run", with the user's own arguments following.
  // Each gets a variable in front that moves its files into the data folder.
  EXPECT_EQ(with.args, (std::vector<std::string>{"x", "-y", "pkg"}));
  EXPECT_EQ(with.env.front(), (std::pair<std::string, std::string>{"BUN_INSTALL", "/data/.npx"}));
  auto uvx = plan_child_launch(*read_server_entry(json::parse(R"({"command":"uvx","args":["fetch"]})")), resources, "/data");
  EXPECT_EQ(uvx.args, (std::vector<std::string>{"tool", "run", "fetch"}));
  EXPECT_EQ(uvx.env.front(), (std::pair<std::string, std::string>{"UV_CACHE_DIR", "/data/.uvx"}));
  // The command name is compared with its case, so "NPX" is passed through unchanged even though
  // the bundled program is there.
  auto upper = plan_child_launch(*read_server_entry(json::parse(R"({"command":"NPX","args":[]})")), resources, "/data");
  EXPECT_EQ(upper.program, "NPX");
}

// A remote server's answer to initialize is another program's output too: its error message is
// quoted in the failed start's answer only through the outward redaction, as a child's error
// stream is. Every secret form the server may echo, through start and activation; the model is
// the redaction of the message alone: a piece the redactor masks in the message is in no answer.
TEST_F(McpServersTest, AFailedRemoteStartQuotesTheServersErrorMessageRedacted) {
  const std::string secret = "pw-7c21e9f3";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"header", "rejected X-Auth-Token: " + secret + " for postgres://app:" + secret + "@db:5432/prod"},
      {"url user-info", "cannot reach postgres://app:" + secret + "@db:5432/prod (refused)"},
      {"json field", R"(bad credentials {"password": ")" + secret + R"("} given)"},
      {"key=value", "auth failed: api_key=" + secret + " is revoked"},
      {"bearer", "token Bearer " + secret + " expired"},
  };
  std::string reply;
  std::mutex reply_mutex;
  tests::fakes::FakeHttpServer server([&](const tests::fakes::FakeRequest& request) {
    tests::fakes::FakeResponse response;
    // Parsing without exceptions gives a discarded value for a broken body, which then fails the
    // is_object check. Messages without an id are notifications and get an empty 202.
    const json message = json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message.contains("id")) {
      response.status = 202;
      response.reason = "Accepted";
      return response;
    }
    // The handler runs on a thread of the fake server while the test changes the text between
    // requests, so both sides take this lock.
    std::lock_guard lock(reply_mutex);
    response.headers["Content-Type"] = "application/json";
    response.body = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -32001}, {"message", reply}}}}.dump();
    return response;
  });
  const json config = {{"command", ""}, {"args", json::array()}, {"type", "http"}, {"url", server.base_url() + "/mcp"}};
  const auto leaks = [&](const std::string& text) {
    return text.find(secret.substr(0, 5)) != std::string::npos || text.find(secret.substr(5)) != std::string::npos;
  };
  std::size_t clean = 0, all = 0;
  for (const auto& [form, text] : forms) {
    {
      std::lock_guard lock(reply_mutex);
      reply = text;
    }
    // The model: the redactor masks this form when it sees the message alone.
    ASSERT_FALSE(leaks(logging::redact_secrets(text))) << form;
    // Five forms through two commands make ten answers, each from a new connection, since a failed
    // start leaves nothing connected.
    for (const bool activate : {false, true}) {
      auto outcome = runtime_.block_on(activate ? activate_mcp_server(rt_, "remote", config) : start_mcp_server(rt_, "remote", config));
      ASSERT_FALSE(outcome);
      ++all;
      const bool leaked = leaks(outcome.error());
      if (!leaked) ++clean;
      std::printf("%-14s %-8s %s: %s\n", form.c_str(), activate ? "activate" : "start", leaked ? "LEAK" : "clean",
                  outcome.error().c_str());
      EXPECT_FALSE(leaked) << outcome.error();
      // The error code has to survive the redaction. An answer that dropped the whole message
      // would hold no secret either, but would not tell the user what went wrong.
      EXPECT_NE(outcome.error().find("Mcp error: -32001"), std::string::npos) << outcome.error();
    }
  }
  std::printf("a remote server's error for initialize, quoted: %zu/%zu clean\n", clean, all);
}

// A connected remote server's error message for "tools/list" and "tools/call" is its own text
// as much as its answer to initialize: the listing and the call quote it in the answer and the
// log only redacted whole. Every secret form the server may echo × the listing and the call,
// through the bounded operations and the commands over them; the model is the redaction of the
// message alone.
TEST_F(McpServersTest, AConnectedServersErrorForAListingOrACallIsQuotedRedacted) {
  const std::string secret = "pw-4b19d7e2";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"header", "rejected X-Auth-Token: " + secret + " upstream"},
      {"authorization", "Authorization: Bearer " + secret + " was refused"},
      {"url user-info", "cannot reach postgres://app:" + secret + "@db:5432/prod (refused)"},
      {"json field", R"(bad credentials {"password": ")" + secret + R"("} given)"},
      {"key=value", "auth failed: api_key=" + secret + " is revoked"},
      {"next-line value", "config:\n  api_key: |\n    " + secret + "\n"},
  };
  std::string reply;
  // Empty at first, so no method matches it and the initial connection succeeds. It is set
  // together with the reply text under one lock, so a request never sees the method of one form
  // with the text of another.
  std::string failing;  // the method that answers with the error
  std::mutex reply_mutex;
  tests::fakes::FakeHttpServer server([&](const tests::fakes::FakeRequest& request) {
    tests::fakes::FakeResponse response;
    const json message = json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message.contains("id")) {
      response.status = 202;
      response.reason = "Accepted";
      return response;
    }
    std::lock_guard lock(reply_mutex);
    response.headers["Content-Type"] = "application/json";
    const std::string method = message.value("method", "");
    json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    // The failing method is tested before the regular answers, so one handler can serve a normal
    // session and then fail just one method. initialize is never the failing one, which allows the
    // reconnection at the end of the loop.
    if (method == failing) {
      answer["error"] = {{"code", -32002}, {"message", reply}};
    } else if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2025-03-26"},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "remote"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      answer["result"] = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
    } else {
      answer["result"] = json::object();
    }
    response.body = answer.dump();
    return response;
  });
  const json config = {{"command", ""}, {"args", json::array()}, {"type", "http"}, {"url", server.base_url() + "/mcp"}};
  ASSERT_TRUE(runtime_.block_on(start_mcp_server(rt_, "remote", config)));
  const auto leaks = [&](const std::string& text) {
    return text.find(secret.substr(0, 5)) != std::string::npos || text.find(secret.substr(5)) != std::string::npos;
  };
  std::size_t clean = 0, all = 0;
  for (const std::string method : {"tools/list", "tools/call"}) {
    for (const auto& [form, text] : forms) {
      {
        std::lock_guard lock(reply_mutex);
        reply = text;
        failing = method;
      }
      // The model: the redactor masks this form when it sees the message alone.
      ASSERT_FALSE(leaks(logging::redact_secrets(text))) << form;
      // A new capture for each form holds only the log of that form, so a finding can be traced to
      // the text that caused it.
      core::server::model_relay::LogCapture capture;
      std::string answer;
      SessionHandle session = runtime_.block_on(take_session(rt_, "remote"));
      ASSERT_TRUE(session);
      if (method == "tools/list") {
        auto listed = runtime_.block_on(list_tools_within(rt_, session, std::chrono::seconds(5)));
        // The operation returns either its result or a text with the error; the string alternative
        // is the failure.
        ASSERT_TRUE(std::holds_alternative<std::string>(listed)) << form;
        answer = std::get<std::string>(listed);
        (void)runtime_.block_on(get_tools(rt_));  // logs the failure, takes the server out
      } else {
        auto called = runtime_.block_on(call_tool_within(rt_, session, "echo", json::object(), std::chrono::seconds(5)));
        ASSERT_TRUE(std::holds_alternative<std::string>(called)) << form;
        answer = std::get<std::string>(called);
        // The same failure is fetched a second time through the command, because that adds its own
        // wording, and both texts are searched together.
        auto outcome = runtime_.block_on(call_tool(rt_, "echo", std::string("remote"), json::object(), std::nullopt));
        ASSERT_FALSE(outcome) << form;
        answer += "\n" + outcome.error();
      }
      const std::string logged = capture.text();
      const bool leaked = leaks(answer) || leaks(logged);
      ++all;
      if (!leaked) ++clean;
      std::printf("%-10s %-15s %s: %s\n", method.c_str(), form.c_str(), leaked ? "LEAK" : "clean", answer.c_str());
      EXPECT_FALSE(leaks(answer)) << answer;
      EXPECT_FALSE(leaks(logged)) << logged;
      EXPECT_NE(answer.find("-32002"), std::string::npos) << answer;
      // The listing's failure took the server out: connect it again for the next form.
      if (!runtime_.block_on(take_session(rt_, "remote"))) {
        ASSERT_TRUE(runtime_.block_on(start_mcp_server(rt_, "remote", config)));
      }
    }
  }
  std::printf("a connected server's error for a listing or a call, quoted: %zu/%zu clean\n", clean, all);
  EXPECT_EQ(clean, all);
}

}  // namespace
}  // namespace vellumo::core::mcp
