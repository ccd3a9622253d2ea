// The set-up hook over recording fakes: one table of starts (clean, same version, a version
// change with 0 or 3 threads, a failed secret store, an unreadable store.json, both binds
// failing), each checked for the order of the outside calls, the states registered, the log
// lines and the handled reports; and the exit sequence on a clock driven by hand.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "platform/webview/key_value_store.h"
#include "src/app/exit_sequence.h"
#include "src/app/setup.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/install_id.h"
#include "src/core/state/state.h"

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using Calls = std::vector<std::string>;

// mkdtemp writes the chosen name over the six X's in the buffer it is given, so `pattern` must be
// a modifiable string and afterwards holds the real path. The folder exists on return, and the
// tests that ask for one remove it with everything in it at their end.
fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "setup-hooks-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Binary mode keeps the bytes as they are on disk, which the comparison with an untouched
// store.json relies on. A file that cannot be opened gives an empty string instead of an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Log lines of the test, captured from the default logger.
class CapturedLog {
 public:
  // The previous logger is taken in the initialiser list, before the default is replaced, so the
  // destructor can put it back. The sink keeps a reference to `lines_`, so the stream has to
  // outlive its use as the default log target. The pattern puts the level name first: a warning
  // "x" is captured as "warning x", which is why the expected lines begin with "info", "warning"
  // or "error".
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return lines_.str(); }
  // This is a substring match over the whole capture, so an expected line may stop early. The
  // probe's warning is given only up to "(data_folder=", because the folder name after it differs
  // on each run.
  bool has(std::string_view line) const { return text().find(line) != std::string::npos; }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

// One start: what the machine looks like, and what the fakes answer.
struct Start {
  // The rows of the table use designated initialisers, which C++ accepts only in declaration
  // order. Moving a field here means moving it in the rows too. The defaults describe an
  // uneventful start, so a row names just what differs from that.
  std::string name;
  std::optional<std::string> store_text;  // store.json before the start; none = absent
  std::size_t threads = 0;
  bool secret_store_fails = false;
  bool binds_fail = false;
  // Expected.
  std::optional<bool> clean;              // the extension install's flag
  bool probe_runs = false;                // count_threads asked
  std::vector<std::string> lines;         // log lines that must appear
  std::vector<std::string> absent_lines;  // log lines that must not
  std::vector<std::pair<std::string, std::string>> reports;  // area, failure, in order
  bool install_id_known = true;
  bool server_started = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of `Start`.
// Failure messages then show the row's name instead of a dump of the object's bytes.
void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

// Fakes recording each call by its hook's name.
SetupHooks recording_hooks(const Start& start, const fs::path& data_folder, Calls& calls,
                           std::vector<std::optional<std::string>>& device_tokens, std::optional<bool>& clean,
                           webview::KeyValueStore*& migrated_store) {
  SetupHooks hooks;
  // The lambdas below copy `record`, but `record` itself holds a reference to the caller's
  // `calls`. Likewise `start`, `clean`, `device_tokens` and `migrated_store` are captured by
  // reference where they are used. All of these must therefore outlive the returned hooks, while
  // `data_folder` is copied.
  auto record = [&calls](std::string name) { calls.push_back(std::move(name)); };
  hooks.get_tovra_data_folder_path = [=]() -> std::expected<fs::path, std::string> {
    record("get_tovra_data_folder_path");
    return data_folder;
  };
  hooks.install_process_logger = [=](Application&, const fs::path&) -> std::expected<void, std::string> {
    record("install_process_logger");
    return {};
  };
  hooks.check_api_base_consistency = [=] { record("check_api_base_consistency"); };
  // A failed store is an answer and not an error return: `ready` is false and `error` carries the
  // text that the start is expected to put at the end of its "[secret-store]" warning.
  hooks.open_secret_store = [=, &start](Application&, SetupContext&) {
    record("open_secret_store");
    SecretStoreOpening opening;
    opening.ready = !start.secret_store_fails;
    if (start.secret_store_fails) opening.error = "the credential store is locked";
    return opening;
  };
  hooks.refresh_shipped_plugins_at_start = [=](Application&) { record("refresh_shipped_plugins_at_start"); };
  hooks.register_listener_registry = [=](Application&, SetupContext&) { record("register_listener_registry"); };
  // This hook records its call and then runs the real install identifier code against the test's
  // folder. The checks on store.json at the end of the table test depend on that, since a canned
  // identifier would leave nothing on disk to inspect.
  hooks.load_install_id = [=](Application& app, const fs::path& folder) {
    record("load_install_id");
    return core::logging::get_or_create_install_id(app, folder);
  };
  // The presence of the identifier becomes part of the recorded name, so the comparison of the
  // call lists also proves whether error reporting was given one.
  hooks.init_error_reporting = [=](const std::optional<std::string>& id) {
    record(id ? "init_error_reporting(id)" : "init_error_reporting()");
  };
  hooks.get_supabase_config_status = [=] {
    record("get_supabase_config_status");
    return std::string("ok");
  };
  hooks.sweep_retained_processes = [=](Application&, SetupContext&) { record("sweep_retained_processes"); };
  hooks.drain_pending_install_diagnostics = [=] { record("drain_pending_install_diagnostics"); };
  // A start with a working secret store asks for this twice: first to derive the user's email,
  // later to attach the token to the device event. The expected list contains the name at both
  // places.
  hooks.read_stored_session_token = [=](Application&) -> std::optional<std::string> {
    record("read_stored_session_token");
    return std::string("session-token");
  };
  hooks.session_email_claim = [=](const std::string&) -> std::optional<std::string> {
    record("session_email_claim");
    return std::string("someone@example.com");
  };
  hooks.set_report_user_email = [=](const std::string&) { record("set_report_user_email"); };
  hooks.start_install_lineage_backfill = [=] { record("start_install_lineage_backfill"); };
  hooks.record_updater_launch_state = [=](Application&, const std::string&) { record("record_updater_launch_state"); };
  hooks.count_threads = [=, &start](const fs::path&) {
    record("count_threads");
    return start.threads;
  };
  hooks.start_attachment_sweep = [=](const fs::path&) { record("start_attachment_sweep"); };
  // The flag is copied out through a reference to an optional. It stays empty if the hook is not
  // called, so the test can tell "called with false" from "not called".
  hooks.install_builtin_extensions = [=, &clean](Application&, bool flag) {
    record("install_builtin_extensions");
    clean = flag;
    return ExtensionInstallOutcome{};
  };
  hooks.migrate_mcp_config = [=, &migrated_store](Application&, webview::KeyValueStore* store)
      -> std::expected<void, std::string> {
    record("migrate_mcp_config");
    migrated_store = store;
    return {};
  };
  // The platform names are not recorded anywhere, so they are checked here inside the fake. A
  // failed EXPECT counts against the running test without stopping the start.
  hooks.start_link_email_coordinator = [=](const std::string&, std::string_view os, std::string_view arch,
                                           const std::string&) {
    EXPECT_EQ(os, "linux");
    EXPECT_EQ(arch, "x86_64");
    record("start_link_email_coordinator");
  };
  hooks.retain_session_report = [=](const std::string&) { record("retain_session_report"); };
  hooks.link_email_enqueue_token = [=](const std::string&) { record("link_email_enqueue_token"); };
  hooks.start_log_bootstrap = [=](Application&, const std::string&, std::string_view, std::string_view,
                                  const std::string&) { record("start_log_bootstrap"); };
  hooks.start_periodic_log_upload = [=](Application&, const std::string&) { record("start_periodic_log_upload"); };
  hooks.upload_log_snapshot = [=](Application&, const std::string&, std::string_view reason, bool forced) {
    EXPECT_EQ(reason, "startup");
    EXPECT_TRUE(forced);
    record("upload_log_snapshot");
  };
  // The token goes to a vector of its own, because the call list holds names only. One entry per
  // event also lets the test prove that exactly one event was sent and whether it carried a token.
  hooks.send_device_event = [=, &device_tokens](std::string_view event, const std::optional<std::string>& token) {
    EXPECT_EQ(event, "app_start");
    device_tokens.push_back(token);
    record("send_device_event");
  };
  hooks.create_shared_blender_connection = [=](Application&) { record("create_shared_blender_connection"); };
  hooks.load_external_agent_registry = [=](Application&, const ExternalAgentFiles&) {
    record("load_external_agent_registry");
  };
  // The successful answer needs a descriptor that can really be closed, because the fake server
  // closes it. Duplicating descriptor 0 gives a separate one, so that close leaves standard input
  // open. The failing answer uses EADDRINUSE, which the start turns into "Address already in use
  // (os error 98)" in its warning.
  hooks.bind_local_server = [=, &start]() -> std::expected<core::server::BoundListener, std::error_code> {
    record("bind_local_server");
    if (start.binds_fail) return std::unexpected(std::error_code(EADDRINUSE, std::generic_category()));
    core::server::BoundListener listener;
    listener.fd = ::dup(0);
    listener.port = 1337;
    return listener;
  };
  // The failure kind is made part of the recorded name, so the call list checks it along with the
  // order. The port must be the preferred 1337, although no listener exists at this point.
  hooks.report_local_server_bind_failure = [=](std::string_view kind, std::string, std::uint16_t port) {
    EXPECT_EQ(port, 1337);
    record(fmt::format("report_local_server_bind_failure({})", kind));
  };
  hooks.checkpoints_root_dir = [=](const fs::path& folder) {
    record("checkpoints_root_dir");
    return folder / "checkpoints";
  };
  hooks.warn_unset_plugin_settings = [=] { record("warn_unset_plugin_settings"); };
  hooks.open_plugin_store = [=](Application&) -> std::expected<void, std::string> {
    record("open_plugin_store");
    return {};
  };
  hooks.register_coordinators = [=](Application&) { record("register_coordinators"); };
  // The fake takes over the listener as a server would and closes its descriptor. Without this,
  // each start that binds successfully would leave one open in the test process.
  hooks.start_local_server = [=](Application&, SetupContext& context) {
    record("start_local_server");
    ::close(context.local_server->fd);
  };
  hooks.run_blender_setup = [=](Application&) { record("run_blender_setup"); };
  hooks.register_deep_link_schemes = [=]() -> std::expected<void, std::string> {
    record("register_deep_link_schemes");
    return {};
  };
  hooks.start_mcp_servers_at_start = [=](Application&) { record("start_mcp_servers_at_start"); };
  hooks.register_main_window_events = [=](Application&) -> std::expected<void, std::string> {
    record("register_main_window_events");
    return {};
  };
  return hooks;
}

// Builds the full call list from the row's flags, in the order the steps must make the calls. A
// clean start gives 39 names. A failed secret store drops six of them (33), an unreadable store
// drops the three that need an identifier (36), and a failed bind replaces five server calls with
// two (36). A hook added to the start has to be added here at its exact position.
std::vector<std::string> expected_calls(const Start& start) {
  std::vector<std::string> calls = {"get_tovra_data_folder_path", "install_process_logger",
                                    "check_api_base_consistency", "open_secret_store",
                                    "refresh_shipped_plugins_at_start", "register_listener_registry",
                                    "load_install_id"};
  calls.push_back(start.install_id_known ? "init_error_reporting(id)" : "init_error_reporting()");
  calls.insert(calls.end(), {"get_supabase_config_status", "sweep_retained_processes",
                             "drain_pending_install_diagnostics"});
  // With the secret store unavailable no session token is read, so nothing that depends on one is
  // called: neither the email claim here nor the session report and the token for the link email
  // further down.
  if (!start.secret_store_fails) {
    calls.insert(calls.end(), {"read_stored_session_token", "session_email_claim", "set_report_user_email"});
  }
  if (start.install_id_known) calls.push_back("start_install_lineage_backfill");
  calls.push_back("record_updater_launch_state");
  // The thread count is asked only when store.json held a different version. A first start and a
  // repeated start of the same version both skip it.
  if (start.probe_runs) calls.push_back("count_threads");
  calls.insert(calls.end(), {"start_attachment_sweep", "install_builtin_extensions", "migrate_mcp_config"});
  if (start.install_id_known) calls.push_back("start_link_email_coordinator");
  if (!start.secret_store_fails) calls.insert(calls.end(), {"retain_session_report", "link_email_enqueue_token"});
  if (start.install_id_known) calls.push_back("start_log_bootstrap");
  calls.insert(calls.end(), {"start_periodic_log_upload", "upload_log_snapshot"});
  // This is the second read of the session token, made for the device event that follows. The
  // event is sent even when the secret store failed, but then without a token.
  if (!start.secret_store_fails) calls.push_back("read_stored_session_token");
  calls.insert(calls.end(), {"send_device_event", "create_shared_blender_connection",
                             "load_external_agent_registry", "bind_local_server"});
  if (start.binds_fail) {
    // The unset plug-in settings are named even without a server.
    calls.insert(calls.end(), {"report_local_server_bind_failure(bind_failed)", "warn_unset_plugin_settings"});
  } else {
    calls.insert(calls.end(), {"checkpoints_root_dir", "warn_unset_plugin_settings", "open_plugin_store",
                               "register_coordinators", "start_local_server"});
  }
  calls.insert(calls.end(), {"run_blender_setup", "register_deep_link_schemes", "start_mcp_servers_at_start",
                             "register_main_window_events"});
  return calls;
}

// Adapts the atomic file writer to the callback that the key-value store plug-in takes: the error
// object becomes its message text, and success stays an empty value.
std::expected<void, std::string> write_store_file(const fs::path& path, std::string_view text) {
  if (auto written = core::fs_atomic::write_file_atomic(path, text); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

class SetupHookStarts : public testing::TestWithParam<Start> {};

// Each row prepares a data folder, runs every set-up step once over the fakes, and then compares
// what was recorded with what the row predicts. The call and report lists are compared whole, so
// an extra call or an unexpected report fails the row just as a missing one does.
TEST_P(SetupHookStarts, RunInOrderWithTheirStatesLinesAndReports) {
  const Start& start = GetParam();
  const fs::path data_folder = make_temp_folder();
  const fs::path store_path = data_folder / "store.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the start reads the file. A row without `store_text` leaves the file absent, which is
  // different from an empty one.
  if (start.store_text) std::ofstream(store_path) << *start.store_text;

  webview::ApplicationConfig config;
  // This is the version the start compares with the one in store.json. It must stay equal to the
  // version in `kStoreSameVersion` and differ from `kStoreOlderVersion`, or the rows lose their
  // meaning.
  config.version = "2.1.25";
  webview::Application app{config};
  // The store plug-in has to be registered before the steps run, because they read the previous
  // version and the install identifier through it. The failure tests below leave it out, and their
  // starts have no identifier.
  ASSERT_TRUE(app.register_plugin(webview::key_value_store_plugin(write_store_file)).has_value());

  Calls calls;
  std::vector<std::optional<std::string>> device_tokens;
  std::optional<bool> clean;
  // The address 1 is only a marker and is not dereferenced. Since it is not null, the later check
  // for a null store can pass only if the migration hook really was called with null.
  webview::KeyValueStore* migrated_store = reinterpret_cast<webview::KeyValueStore*>(1);
  const SetupHooks hooks = recording_hooks(start, data_folder, calls, device_tokens, clean, migrated_store);
  SetupContext context;
  // The context keeps just a pointer, so `hooks` must stay alive for as long as the steps can use
  // it.
  context.hooks = &hooks;

  CapturedLog log;
  core::logging::ScopedRecordingSink reports;
  ASSERT_TRUE(run_setup_steps(app, setup_steps(), context).has_value());

  EXPECT_EQ(calls, expected_calls(start));
  EXPECT_EQ(clean, start.clean);
  for (const auto& line : start.lines) EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
  for (const auto& line : start.absent_lines) EXPECT_FALSE(log.has(line)) << line;
  std::vector<std::pair<std::string, std::string>> filed;
  for (const auto& event : reports.events()) filed.emplace_back(event.area, event.failure);
  EXPECT_EQ(filed, start.reports);

  // States.
  auto* port = app.try_state<core::state::LocalServerPort>();
  ASSERT_NE(port, nullptr);
  // The port state is registered whether or not the bind worked. A failed bind shows as a state
  // with no port in it, so readers can tell "no server" from "not decided yet".
  EXPECT_EQ(port->port.has_value(), !start.binds_fail);
  EXPECT_NE(app.try_state<core::state::LocalServerBoundAt>(), nullptr);
  EXPECT_NE(app.try_state<ConnectionCancelState>(), nullptr);
  ASSERT_EQ(device_tokens.size(), 1u);
  EXPECT_EQ(device_tokens[0].has_value(), !start.secret_store_fails);

  // store.json: written with the version and the install identifier, or left exactly as it was.
  if (start.install_id_known) {
    auto stored = nlohmann::json::parse(read_file(store_path));
    EXPECT_EQ(stored["version"], "2.1.25");
    ASSERT_TRUE(stored["install_id"].is_string());
    // The identifier is in the hyphenated 8-4-4-4-12 form: 32 digits and 4 hyphens make 36
    // characters. This holds for a newly created identifier and for one kept from the row's store
    // text.
    EXPECT_EQ(stored["install_id"].get<std::string>().size(), 36u);
    EXPECT_NE(migrated_store, nullptr);
  } else {
    // A store that cannot be parsed must not be overwritten, so the file is compared byte for byte
    // with what the test wrote. The text is dereferenced here, so a row with `install_id_known`
    // set to false has to supply `store_text`.
    EXPECT_EQ(read_file(store_path), *start.store_text);
    EXPECT_EQ(migrated_store, nullptr);
  }
  fs::remove_all(data_folder);
}

// Equal to the version the test application reports, so the start is not a clean one: the
// extension install gets false and the history probe is skipped.
const std::string kStoreSameVersion = R"({"version":"2.1.25","install_id":"11111111-2222-4333-8444-555555555555"})";
// One patch number behind the application. Going from 2.1.24 to 2.1.25 makes the extension install
// clean and triggers the history probe.
const std::string kStoreOlderVersion = R"({"version":"2.1.24","install_id":"11111111-2222-4333-8444-555555555555"})";

// The two version-change rows differ only in the count the probe gets: 0 threads gives a warning
// and a "chat_history" report, 3 threads gives an info line and no report. The clean row also
// counts 0 but stays silent, because the probe does not run. Row names become test name suffixes
// through the lambda at the end, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Starts, SetupHookStarts,
    testing::Values(
        Start{.name = "clean", .clean = true, .absent_lines = {"post-upgrade history probe"}},
        Start{.name = "same_version", .store_text = kStoreSameVersion, .clean = false,
              .absent_lines = {"post-upgrade history probe"}},
        Start{.name = "version_change_no_threads", .store_text = kStoreOlderVersion, .threads = 0, .clean = true,
              .probe_runs = true,
              .lines = {"warning post-upgrade history probe: 0 threads after 2.1.24 -> 2.1.25 (data_folder="},
              .reports = {{"chat_history", "empty_after_upgrade"}}},
        Start{.name = "version_change_three_threads", .store_text = kStoreOlderVersion, .threads = 3, .clean = true,
              .probe_runs = true,
              .lines = {"info post-upgrade history probe: 3 thread(s) preserved across 2.1.24 -> 2.1.25"}},
        Start{.name = "secret_store_failed", .secret_store_fails = true, .clean = true,
              .lines = {"warning [secret-store] secure storage is unavailable; the sign-in commands will report the "
                        "store as unavailable: the credential store is locked"},
              .reports = {{"desktop_secret_store", "init_failed"}}},
        Start{.name = "unreadable_store", .store_text = "{\"version\": ", .clean = true,
              .lines = {"warning [logging] install_id unavailable; bootstrap upload disabled: failed to read store"},
              .reports = {{"desktop_logging", "install_id_unavailable"}},
              .install_id_known = false},
        Start{.name = "both_binds_fail", .binds_fail = true, .clean = true,
              .lines = {"warning [blender-server] cannot bind 127.0.0.1:1337 or an ephemeral port: Address already "
                        "in use (os error 98). The in-app agent and Blender bridge are unavailable."},
              .server_started = false}),
    [](const testing::TestParamInfo<Start>& info) { return info.param.name; });

// Only the logger, the logging and updater plug-ins and the main window's handler fail the hook;
// every other failing operation is logged or reported and the start goes on.
TEST(SetupHookFailures, OnlyTheFourFatalStepsFailTheHook) {
  const fs::path data_folder = make_temp_folder();
  Calls calls;
  std::vector<std::optional<std::string>> tokens;
  std::optional<bool> clean;
  webview::KeyValueStore* store = nullptr;
  const Start start{.name = "x"};
  CapturedLog log;
  core::logging::ScopedRecordingSink reports;

  // Each run gets fresh hooks and a fresh application, so a fault planted in one run does not
  // reach the next. `change` is applied before the steps start, so it can either replace a hook or
  // occupy a plug-in name. The log and the report sink are shared by all the runs, which is why
  // the sink is cleared before the soft failures are counted.
  auto run_with = [&](const std::function<void(SetupHooks&, webview::Application&)>& change) {
    SetupHooks hooks = recording_hooks(start, data_folder, calls, tokens, clean, store);
    webview::Application app{webview::ApplicationConfig{}};
    change(hooks, app);
    SetupContext context;
    context.hooks = &hooks;
    return run_setup_steps(app, setup_steps(), context);
  };
  auto logger_fails = run_with([](SetupHooks& hooks, webview::Application&) {
    hooks.install_process_logger = [](Application&, const fs::path&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
    };
  });
  ASSERT_FALSE(logger_fails.has_value());
  EXPECT_EQ(logger_fails.error(), "attempted to set a logger after the logging system was already initialized");
  // Plug-in names are unique within an application. Registering an empty plug-in called "log"
  // first makes the step's own registration fail, which reaches the logging failure without
  // needing a hook for it. The updater case below works the same way.
  auto logging_plugin_fails = run_with([](SetupHooks&, webview::Application& app) {
    ASSERT_TRUE(app.register_plugin(webview::Plugin{"log", {}, {}, {}}).has_value());
  });
  ASSERT_FALSE(logging_plugin_fails.has_value());
  EXPECT_EQ(logging_plugin_fails.error(), "plugin log is already registered");
  auto updater_fails = run_with([](SetupHooks&, webview::Application& app) {
    ASSERT_TRUE(app.register_plugin(webview::Plugin{"updater", {}, {}, {}}).has_value());
  });
  ASSERT_FALSE(updater_fails.has_value());
  EXPECT_EQ(updater_fails.error(), "plugin updater is already registered");
  // The window handler is the last hook called in a start, so this failure comes after all the
  // other steps have run. Its error must still be returned unchanged.
  auto window_fails = run_with([](SetupHooks& hooks, webview::Application&) {
    hooks.register_main_window_events = [](Application&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("window main is gone"));
    };
  });
  ASSERT_FALSE(window_fails.has_value());
  EXPECT_EQ(window_fails.error(), "window main is gone");

  // Everything else fails softly: extensions, MCP migration, plug-in store, deep links.
  reports.sink().clear();
  // All the tolerated failures are planted in a single run. That shows that each is survived and
  // also that none of them keeps a later step from running and filing its own report.
  auto soft = run_with([](SetupHooks& hooks, webview::Application&) {
    hooks.install_builtin_extensions = [](Application&, bool) {
      return ExtensionInstallOutcome{ExtensionInstallOutcome::Kind::failed, "disk full"};
    };
    hooks.migrate_mcp_config = [](Application&, webview::KeyValueStore*) -> std::expected<void, std::string> {
      return std::unexpected(std::string("bad config"));
    };
    hooks.open_plugin_store = [](Application&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("no folder"));
    };
    hooks.register_deep_link_schemes = []() -> std::expected<void, std::string> {
      return std::unexpected(std::string("read-only home"));
    };
    hooks.get_supabase_config_status = [] { return std::string("missing_or_placeholder"); };
  });
  EXPECT_TRUE(soft.has_value());
  std::vector<std::pair<std::string, std::string>> filed;
  for (const auto& event : reports.events()) filed.emplace_back(event.area, event.failure);
  // The unregistered store plug-in leaves the install identifier unavailable.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"desktop_auth", "auth_config_invalid"},
      {"desktop_logging", "install_id_unavailable"},
      {"desktop_extension_install", "install_extensions_failed"},
      {"plugin_store", "root_unavailable"},
      {"desktop_deep_link", "register_all_failed"}};
  // The order matters: reports are filed as the steps run, from the configuration check to the
  // deep links. The failed MCP migration has no entry, since it is only logged, as the checks
  // below show.
  EXPECT_EQ(filed, expected);
  EXPECT_TRUE(log.has("error Failed to install extensions: disk full"));
  EXPECT_TRUE(log.has("error Failed to migrate MCP servers: bad config"));
  EXPECT_TRUE(log.has("warning [plugins] app data directory is unavailable; plugin HTTP calls will fail closed"));
  EXPECT_TRUE(log.has("warning failed to register deep-link scheme handlers: read-only home"));
  fs::remove_all(data_folder);
}

// An interface that is not wired in does nothing and reports nothing: with no hooks at all the
// hook runs through, registers its own states and files no report.
TEST(SetupHookFailures, UnwiredInterfacesDoNothing) {
  // Every hook here is an empty std::function, so the steps must test each one before calling it;
  // calling an empty one would throw std::bad_function_call.
  const SetupHooks none;
  webview::Application app{webview::ApplicationConfig{}};
  SetupContext context;
  context.hooks = &none;
  core::logging::ScopedRecordingSink reports;
  CapturedLog log;
  ASSERT_TRUE(run_setup_steps(app, setup_steps(), context).has_value());
  EXPECT_TRUE(reports.events().empty());
  // With no bind hook the port state is not registered at all. This differs from a bind that was
  // tried and failed, where the state exists but has no port.
  EXPECT_EQ(app.try_state<core::state::LocalServerPort>(), nullptr);
  EXPECT_NE(app.try_state<ConnectionCancelState>(), nullptr);
}

// The start names every plug-in setting left at its placeholder, and only those.
TEST(SetupHookDefaults, PluginSettingsAtTheirPlaceholdersAreNamed) {
  const std::vector<std::string> names = {"VELLUMO_PLUGIN_RELEASE_URL", "VELLUMO_PLUGIN_OAUTH_URL",
                                          "VELLUMO_PLUGIN_OAUTH_CLIENT_ID", "VELLUMO_PLUGIN_PUBLISHER_KEY"};
  // Clears whatever the surrounding environment set, so that the outcome depends only on the one
  // variable set next.
  for (const auto& name : names) ::unsetenv(name.c_str());
  ::setenv("VELLUMO_PLUGIN_OAUTH_URL", "https://oauth.example", 1);
  CapturedLog log;
  // Checked first because the next line calls it, and an empty std::function would throw there
  // instead of giving a readable failure.
  ASSERT_TRUE(default_setup_hooks().warn_unset_plugin_settings);
  default_setup_hooks().warn_unset_plugin_settings();
  ::unsetenv("VELLUMO_PLUGIN_OAUTH_URL");
  for (const auto& name : names) {
    // One comparison covers both directions: the three unset names must appear in a warning, and
    // the one that was set must not.
    EXPECT_EQ(log.has("warning [plugins] " + name + " is not set"), name != "VELLUMO_PLUGIN_OAUTH_URL")
        << name << "\n" << log.text();
  }
}

TEST(ExternalAgentFiles, FallBackToTheRuntimeFolderNotTheSharedTemporaryOne) {
  // With an application data folder, both files go there under fixed names. The number 42 does not
  // show up in either path.
  const auto in_app_data = resolve_external_agent_files(fs::path("/home/u/.local/share/com.vellumo.app"),
                                                        fs::path("/run/user/7/vellumo"), 42);
  EXPECT_EQ(in_app_data.token_path, fs::path("/home/u/.local/share/com.vellumo.app/external-agent-token"));
  EXPECT_EQ(in_app_data.connections_path,
            fs::path("/home/u/.local/share/com.vellumo.app/external-agent-connections.json"));
  // Without the data folder, only the connections file moves to the runtime folder, now with the
  // number in its name. The token gets no path at all instead of a fallback one.
  const auto fallback = resolve_external_agent_files(std::unexpected(std::string("no home")),
                                                     fs::path("/run/user/7/vellumo"), 42);
  EXPECT_FALSE(fallback.token_path);
  EXPECT_EQ(fallback.connections_path, fs::path("/run/user/7/vellumo/vellumo-external-connections-42.json"));
  const auto nowhere =
      resolve_external_agent_files(std::unexpected(std::string("no home")), std::unexpected(std::string("refused")), 42);
  // When both folders are unavailable there is no path left to offer, and the result is empty
  // instead of pointing somewhere else.
  EXPECT_FALSE(nowhere.connections_path);
}

TEST(PreferredPort, IsTheNumberAfterTheLastColon) {
  EXPECT_EQ(preferred_local_server_port("127.0.0.1:1337"), 1337);
  // Port 80 is the case that proves the parsing. The address with 1337 would give the same answer
  // if the function only returned its default.
  EXPECT_EQ(preferred_local_server_port("127.0.0.1:80"), 80);
  // 70000 is above 65535, the largest port, so the default 1337 is used instead of a value cut
  // down to 16 bits. A missing colon and a port that is not a number fall back in the same way.
  EXPECT_EQ(preferred_local_server_port("127.0.0.1:70000"), 1337);
  EXPECT_EQ(preferred_local_server_port("127.0.0.1"), 1337);
  EXPECT_EQ(preferred_local_server_port("127.0.0.1:x"), 1337);
}

// --- Exit ------------------------------------------------------------------------------------

// Agents and MCP servers that never finish: the sequence still ends once 3 s and 10 s have
// passed on the clock, with the two MCP lines in order; every step runs, one after the other.
TEST(ExitSequenceHooks, HangingAgentsAndMcpAreAbandonedAtTheirLimits) {
  common::ManualClock clock;
  // This promise is never fulfilled, so the agents' future stays pending. It has to live until the
  // sequence has ended, because destroying it would make the future ready with a broken-promise
  // error.
  std::promise<void> never_agents;
  std::promise<void> release_mcp;
  std::shared_future<void> mcp_released = release_mcp.get_future().share();
  std::promise<void> mcp_ended;
  std::future<void> mcp_end = mcp_ended.get_future();
  // The hooks run on other threads than the test's, and the abandoned shut-down is still running
  // when the sequence returns, so access to `calls` is locked.
  std::mutex calls_mutex;
  Calls calls;
  auto record = [&](std::string name) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(name));
  };
  ExitHooks hooks;
  hooks.clock = &clock;
  // Returning a future hands the waiting to the sequence, which can then apply its limit. A
  // promise gives out its future only once, so this hook may be called a single time.
  hooks.end_all_processes = [&](webview::Application&) -> std::optional<std::future<void>> {
    record("end_all_processes");
    return never_agents.get_future();
  };
  hooks.drain_pending_thread_writes = [&](webview::Application&) -> std::expected<void, std::string> {
    record("drain_pending_thread_writes");
    return {};
  };
  // Unlike the agents' hook this one blocks in the call itself, until the test releases it. The
  // sequence has to be able to leave it behind while it is still running.
  hooks.shutdown_mcp_servers = [&](webview::Application&) {
    record("shutdown_mcp_servers");
    mcp_released.wait();
    mcp_ended.set_value();
  };
  webview::Application app{webview::ApplicationConfig{}};
  CapturedLog log;
  const auto before = clock.monotonic_now();
  // The sequence blocks until the manual clock moves, and only this thread moves it, so it must
  // run on a thread of its own.
  auto exit_run = std::async(std::launch::async, [&] { run_exit_steps(app, hooks); });
  // Time passes only on the clock; the sequence ends only once both limits have passed.
  while (exit_run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // Reaching 3 s plus 10 s takes at least 52 steps of 250 ms. The clock also moves while nothing
    // waits on it, so the total may run over, and only a lower bound is checked below.
    clock.advance(std::chrono::milliseconds(250));
  }
  const auto waited = clock.monotonic_now() - before;
  // Must come before the wait on `mcp_end`: the shut-down hook signals its end only after it has
  // been released, so the reverse order would block forever.
  release_mcp.set_value();
  mcp_end.wait();  // the abandoned shut-down has ended before the test's objects go
  EXPECT_GE(waited, kAgentExitLimit + kMcpCleanupLimit);
  const std::string text = log.text();
  const auto timed_out = text.find("warning MCP cleanup timed out after 10 seconds");
  const auto completed = text.find("info App cleanup completed");
  ASSERT_NE(timed_out, std::string::npos) << text;
  ASSERT_NE(completed, std::string::npos) << text;
  EXPECT_LT(timed_out, completed);
  EXPECT_EQ(text.find("MCP cleanup completed successfully"), std::string::npos);
  EXPECT_TRUE(exit_work_abandoned());
  std::lock_guard lock(calls_mutex);
  EXPECT_EQ(calls, (Calls{"end_all_processes", "drain_pending_thread_writes", "shutdown_mcp_servers"}));
}

TEST(ExitSequenceHooks, AFailedDrainIsReportedAndTheShutdownStillRuns) {
  common::ManualClock clock;  // never advanced: the shut-down answers in time
  std::atomic<bool> mcp_stopped = false;
  ExitHooks hooks;
  hooks.clock = &clock;
  hooks.drain_pending_thread_writes = [](webview::Application&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  };
  hooks.shutdown_mcp_servers = [&](webview::Application&) { mcp_stopped = true; };
  webview::Application app{webview::ApplicationConfig{}};
  CapturedLog log;
  core::logging::ScopedRecordingSink reports;
  // Runs directly on the test's thread. That works because no step here has to wait for the clock
  // to reach a limit.
  run_exit_steps(app, hooks);
  EXPECT_TRUE(mcp_stopped);
  EXPECT_TRUE(log.has("error Failed to drain pending thread writes on exit: No such file or directory (os error 2)"));
  const std::string text = log.text();
  EXPECT_LT(text.find("info MCP cleanup completed successfully"), text.find("info App cleanup completed"));
  const auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].area, "thread_persistence");
  EXPECT_EQ(events[0].failure, "exit_message_write_failed");
  // The drain's error text travels with the report as "detail", so it can be found there as well
  // as in the log line.
  EXPECT_EQ(events[0].extras.at("detail"), "No such file or directory (os error 2)");
}

// The "app_close" upload is the last step: a finished one lets the exit go on at once, one that
// hangs is given up after 2 s on the clock and the program ends without tearing down.
TEST(ExitSequenceHooks, TheCloseLogUploadIsWaitedForWithinItsLimit) {
  for (const bool hangs : {false, true}) {
    common::ManualClock clock;
    std::promise<void> upload;
    // Fulfilling the promise beforehand makes the future ready as soon as the hook returns it. In
    // the hanging round it stays pending through the whole sequence.
    if (!hangs) upload.set_value();
    std::vector<std::string> calls;
    ExitHooks hooks;
    hooks.clock = &clock;
    hooks.shutdown_mcp_servers = [&](webview::Application&) { calls.push_back("shutdown_mcp_servers"); };
    common::MonotonicTime before{};
    hooks.upload_close_logs = [&](webview::Application&) -> std::optional<std::future<void>> {
      calls.push_back("upload_close_logs");
      before = clock.monotonic_now();  // the time given to the upload counts from here
      return upload.get_future();
    };
    webview::Application app{webview::ApplicationConfig{}};
    auto exit_run = std::async(std::launch::async, [&] { run_exit_steps(app, hooks); });
    // Time moves only while the exit waits on the clock (the earlier steps' waits included).
    while (exit_run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Advancing only while something waits keeps the measured time close to the limit. The 2 s
      // limit is reached after eight steps of 250 ms, which makes the upper bound of one extra
      // second possible.
      if (clock.waiting_count() > 0) clock.advance(std::chrono::milliseconds(250));
    }
    const auto waited = clock.monotonic_now() - before;
    EXPECT_EQ(calls, (std::vector<std::string>{"shutdown_mcp_servers", "upload_close_logs"}));
    if (hangs) {
      EXPECT_GE(waited, kCloseLogUploadLimit);
      EXPECT_LT(waited, kCloseLogUploadLimit + std::chrono::seconds(1));
      EXPECT_TRUE(exit_work_abandoned());
    } else {
      EXPECT_LT(waited, kCloseLogUploadLimit);
    }
  }
  // The recorded calls show the order among the wired hooks only. This also fixes the upload as
  // the last entry of the step list itself.
  EXPECT_EQ(exit_steps().back().name, "upload_close_logs");
}

TEST(ExitSequenceHooks, OtherRunEventsDoNothing) {
  webview::Application app{webview::ApplicationConfig{}};
  CapturedLog log;
  // An exit that is merely requested must not start the clean-up. The final log line of the
  // sequence serves as the sign that it did not run.
  handle_run_event(app, webview::RunEvent{webview::RunEventKind::kExitRequested});
  EXPECT_FALSE(log.has("App cleanup completed"));
}

}  // namespace
}  // namespace vellumo::app
