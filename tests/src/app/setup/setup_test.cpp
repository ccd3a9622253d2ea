/*
 * Drives the application's start and exit step lists, the log file name, the installer flags and
 * the setup hook against real process state. Steps are plain name and function pairs, so a test
 * looks one up by name, or takes the first exit step, and runs it alone on an Application it has
 * built itself. Environment variables and the default spdlog logger belong to the whole process,
 * so the tests set them before the call under test. Files go into fresh temporary folders that are
 * removed at the end. The setup hook needs a process in which logging has not been started yet.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "src/app/exit_sequence.h"
#include "src/app/logging_setup.h"
#include "src/app/run.h"
#include "src/app/setup.h"
#include "src/core/logging/handled_report.h"
#include "src/core/vudod_process/startup.h"

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;

TEST(SetupSteps, RunInOrderAndStopAtTheFirstError) {
  webview::Application app{webview::ApplicationConfig{}};
  std::vector<std::string> ran;
  // The lambdas record their names in ran through a reference, so both the order and the stopping
  // point can be read from one vector afterwards.
  const std::vector<SetupStep> steps = {
      {"first", [&](Application&, SetupContext&) -> std::expected<void, std::string> {
         ran.emplace_back("first");
         return {};
       }},
      {"second", [&](Application&, SetupContext&) -> std::expected<void, std::string> {
         ran.emplace_back("second");
         return std::unexpected(std::string("broken"));
       }},
      {"third", [&](Application&, SetupContext&) -> std::expected<void, std::string> {
         ran.emplace_back("third");
         return {};
       }},
  };
  SetupContext context;
  const auto result = run_setup_steps(app, steps, context);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "broken");
  // The error of "second" ends the run, so "third" must be missing here and not merely come after
  // the failure.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

// A build without a sign-in key says so once at start, in the log and as a handled error that
// carries the status, and start-up goes on.
TEST(SetupSteps, UnusableSigninConfigurationIsReportedAndStartGoesOn) {
  ::unsetenv("VELLUMO_SIGNIN_ANON_KEY");
  webview::Application app{webview::ApplicationConfig{}};
  const auto steps = setup_steps();
  // Looked up by name, so the step may move within the list. The iterator points into steps, which
  // therefore has to stay alive as a named local.
  const auto step = std::find_if(steps.begin(), steps.end(),
                                 [](const SetupStep& s) { return s.name == "check_signin_configuration"; });
  ASSERT_NE(step, steps.end());
  // The sink has to exist before the step runs, since the events are read back from this object.
  core::logging::ScopedRecordingSink sink;
  SetupContext context;
  // The step succeeds although the key is missing. An error here would stop run_setup_steps and
  // with it the start.
  ASSERT_TRUE(step->run(app, context).has_value());
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].area, "desktop_auth");
  EXPECT_EQ(events[0].failure, "auth_config_invalid");
  EXPECT_EQ(events[0].tags.at("auth_config_status"), "missing_or_placeholder");
}

// Start-up compares the base URL scoped tokens are minted at with the one the model relay sends
// to, and only logs.
TEST(SetupSteps, ApiBaseConsistencyIsLogged) {
  const auto steps = setup_steps();
  const auto step = std::find_if(steps.begin(), steps.end(),
                                 [](const SetupStep& s) { return s.name == "check_api_base_consistency"; });
  ASSERT_NE(step, steps.end());
  webview::Application app{webview::ApplicationConfig{}};
  // Runs the step once with the given relay base and returns what it logged. A null pointer leaves
  // the relay variable unset, which exercises the fallback.
  auto run_with = [&](const char* relay_base) {
    if (relay_base) ::setenv("VELLUMO_API_BASE_URL", relay_base, 1);
    else ::unsetenv("VELLUMO_API_BASE_URL");
    ::setenv("VELLUMO_SERVICES_API_BASE_URL", "http://127.0.0.1:9/", 1);
    std::ostringstream lines;
    // The default logger is shared by the process and the capturing one writes into the local
    // stream lines, so the previous logger must be back before this lambda returns.
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
    SetupContext context;
    const bool ok = step->run(app, context).has_value();
    spdlog::set_default_logger(previous);
    ::unsetenv("VELLUMO_API_BASE_URL");
    ::unsetenv("VELLUMO_SERVICES_API_BASE_URL");
    // Checked after the logger and the variables are restored, so a failure here leaves nothing
    // behind for the next call.
    EXPECT_TRUE(ok);
    return lines.str();
  };
  EXPECT_NE(run_with(nullptr).find("[api-base] broker (compile-time) and chat proxy (runtime) agree"),
            std::string::npos);
  // The services base ends in a slash and this one does not, yet they agree: a trailing slash is
  // no difference.
  EXPECT_NE(run_with("http://127.0.0.1:9").find("agree"), std::string::npos);
  // Port 10 against port 9 is a real difference. It is logged, and the step still succeeds.
  EXPECT_NE(run_with("http://127.0.0.1:10").find("[api-base] SPLIT-BRAIN"), std::string::npos);
}

// An agent process that ends when terminated.
class EndingProcess final : public core::vudod_process::AgentProcessHandle {
 public:
  std::uint32_t pid() const override { return 7; }
  // Publishes the exit before returning, so whoever subscribed to the watch learns of the end
  // without a real process behind it.
  std::uint32_t terminate() override {
    watch_.set(core::vudod_process::TerminatedPayload{std::nullopt, 9});
    return 0;
  }
  core::vudod_process::ExitReceiver subscribe_exit() override { return watch_.subscribe(); }
  std::optional<std::uint64_t> resident_memory() override { return std::nullopt; }
  // Drops the bytes and reports success. The co_return is what makes this body a coroutine.
  boost::asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t>) override {
    co_return std::expected<void, std::string>();
  }
  std::uint64_t output_count() const override { return 0; }

 private:
  // Starts empty, meaning no exit has happened yet; terminate() fills it.
  core::vudod_process::ExitWatch watch_{std::nullopt};
};

// The exit sequence ends the agent processes first (with the reason "app_exit"); without a
// registry the step does nothing.
TEST(ExitSequence, EndsAgentProcessesFirst) {
  namespace vudod = core::vudod_process;
  const auto steps = exit_steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().name, "end_agent_processes");
  // Nothing is managed in this application, so the step finds no registry and has to return
  // quietly.
  webview::Application bare{webview::ApplicationConfig{}};
  steps.front().run(bare, default_exit_hooks());

  // Declared before the registry and the application, so it is destroyed after them and their
  // executor stays valid.
  common::async::Runtime runtime(2, "exit-test");
  vudod::RegistryProviders providers;
  providers.executor = runtime.executor();
  auto registry = vudod::AgentProcessRegistry::create(true, std::move(providers));
  // Two slots, so ending just the first process would leave a count of 1 below.
  registry->insert_slot({"~rp.a", {}, std::make_shared<EndingProcess>(), std::nullopt, nullptr});
  registry->insert_slot({"~rp.b", {}, std::make_shared<EndingProcess>(), std::nullopt, nullptr});
  webview::Application app{webview::ApplicationConfig{}};
  app.manage(vudod::VudodProcessRegistry{registry, runtime.executor()});
  steps.front().run(app, default_exit_hooks());
  // Read straight after the step returns: the step itself has to wait until the slots are gone,
  // not just ask the processes to end.
  EXPECT_EQ(registry->slot_count(), 0u);
}

TEST(LogFileName, CarriesTheVersion) {
  EXPECT_EQ(log_file_name("2.1.25"), "app-2.1.25.log");
  // An empty version drops the dash as well, giving "app.log" and not "app-.log".
  EXPECT_EQ(log_file_name(""), "app.log");
}

// The first argument after the program name decides; the handled modes write their markers
// below a temporary state folder here.
TEST(InstallerFlags, AreRecognisedAsTheFirstArgument) {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string, and
  // it holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "installer-flags-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("APPDATA");
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
  // The rows fix the matching rule: a flag in second place is ignored, upper case NSIS does not
  // match, and a flag standing where the program name belongs is not looked at.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"vellumo"}, false},
      {{"vellumo", "--install-lineage-stage-msi"}, true},
      {{"vellumo", "x", "--install-lineage-commit-msi"}, false},
      {{"vellumo", "--install-lineage-commit-nsis"}, true},
      {{"vellumo", "--install-lineage-commit-NSIS"}, false},
      {{"--install-lineage-stage-msi"}, false},
  };
  for (const auto& [texts, expected] : cases) {
    // The handler takes writable char pointers, so the texts are copied. The copies must not be
    // resized while argv points into them.
    std::vector<std::string> copies = texts;
    std::vector<char*> argv;
    for (auto& text : copies) argv.push_back(text.data());
    EXPECT_EQ(handle_install_lineage_flags(argv), expected) << testing::PrintToString(texts);
  }
  // The commit of an installer without an MSI attempt under way commits the lineage.
  EXPECT_TRUE(fs::is_regular_file(root / "state" / "Vellumo" / "install-lineage-v1" / "committed" / "ever_installed_v1"));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(root);
}

TEST(SetupHook, StartsLoggingInTheDataFolderOnce) {
  std::string pattern = (fs::temp_directory_path() / "setup-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);

  webview::ApplicationConfig config;
  // The version ends up in the log file's name, which is checked below.
  config.version = "2.1.25";
  webview::Application app{config};
  // A process accepts one logger, so this succeeds only when nothing earlier in the same process
  // has started logging.
  ASSERT_TRUE(setup(app).has_value());
  const fs::path log_file = root / "xdg" / "Tovra" / "data" / "logs" / "app-2.1.25.log";
  EXPECT_EQ(log_file_path(), log_file);
  spdlog::info("a line for the file");
  // Without the flush the line could still sit in a buffer when the file is read.
  spdlog::default_logger()->flush();
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("a line for the file"), std::string::npos);

  // A second process logger is refused, and the hook fails with that error.
  webview::Application second{config};
  const auto again = setup(second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "attempted to set a logger after the logging system was already initialized");
  stop_log_events();
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::app
