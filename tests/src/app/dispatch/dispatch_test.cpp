/*
 * Sends commands through an application to its handler and compares the JSON text that comes back.
 * A request is built with request_for, its responder writes into a Delivery, and the test waits on
 * that Delivery before reading it. DispatchTest works on the real command table with a temporary
 * home, while TestTableDispatch uses a small table of its own to show argument order and how sync,
 * async and coroutine rows run. States must be registered with manage before a command can use
 * them, and several tests first check the answer given without them. The command runtime and the
 * task starter are process-wide, so a test that sets one puts it back to null.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/server/model_relay/turn_stores.h"

#include "src/app/account_states.h"
#include "src/app/checkpoint_store_wiring.h"
#include "src/app/checkpoint_wiring.h"
#include "src/app/dispatch.h"
#include "src/app/external_agent_states.h"
#include "src/app/main_window.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "tests/src/core/checkpoints/coordinators/fake_checkpoint_service.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"
#include "common/async/runtime.h"
#include "tests/fakes/signin/fake_signin_service.h"
#include "src/core/app/app_configuration.h"
#include "src/core/state/state.h"
#include "src/core/vudod_process/startup.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;

// What reached the caller: every delivery is counted, so a second answer would show.
struct Delivery {
  // Guards the fields below, since the answer may be written by a thread other than the one that
  // waits for it.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool ok = false;
  std::string text;

  webview::Responder responder(const std::string& command) {
    // The callback holds a bare pointer to this Delivery, so the object must stay at its address
    // and outlive the answer. That is why tests with many calls keep their deliveries behind
    // unique_ptr instead of directly in a vector.
    return webview::Responder(command, [this](bool answer_ok, std::string json_text) {
      std::lock_guard lock(mutex);
      ++count;
      ok = answer_ok;
      text = std::move(json_text);
      // Notified while the lock is still held: the waiter may destroy the Delivery as soon as it
      // gets the lock, and a notify after unlocking could then touch a dead condition variable.
      changed.notify_all();
    });
  }
  // Compares with >=, so an answer that came before the wait began is accepted at once, and a
  // second answer is not lost but shows up in count. There is no deadline: the wait lasts until
  // the expected number has been delivered.
  void wait_for(int expected) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= expected; });
  }
};

// Builds a call as the main window would send it, with the label "main" and the application's own
// origin. raw_body is left alone, so the arguments travel as JSON; the test for byte payloads sets
// it afterwards.
webview::CommandRequest request_for(std::string command, webview::Json args) {
  webview::CommandRequest request;
  request.command = std::move(command);
  request.args = std::move(args);
  request.window_label = "main";
  request.origin = std::string(webview::kAppOrigin);
  return request;
}

// GoogleTest makes a new fixture object for each test, so app_ starts without managed states
// whatever an earlier test registered. The tests for missing states depend on that. Environment
// variables and process-wide stores are not renewed in this way.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the path, so leftovers are removed before the folder is made
    // again.
    root_ = fs::temp_directory_path() / ("dispatch-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // HOME is pointed at this folder, and with XDG_DATA_HOME unset the default data folder comes
    // out as home/.local/share/Tovra/data below it. The user's own home therefore stays out of the
    // tests.
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("VUDOD_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("APP_NAME");
    app_.set_command_handler(dispatch_command);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Calls through the application, as the bridge does; answers "Command {} not found" itself.
  std::pair<bool, std::string> call(const std::string& command, webview::Json args) {
    // The Delivery lives on this stack frame and the responder points to it, so the call must not
    // return before the answer has arrived.
    Delivery delivery;
    app_.invoke(request_for(command, std::move(args)), delivery.responder(command));
    delivery.wait_for(1);
    // The count is checked here for the calls made through this helper, so the tests themselves
    // only need to compare the outcome and the text.
    EXPECT_EQ(delivery.count, 1) << command;
    return {delivery.ok, delivery.text};
  }

  fs::path root_;
  webview::Application app_{webview::ApplicationConfig{}};
};

// Gives a text as it appears on the wire: in quotes and escaped. For example ok becomes "ok", and
// a message that contains string "x" gets a backslash before each inner quote. Command errors that
// are plain texts are compared in this form.
std::string quoted(const std::string& text) { return webview::Json(text).dump(); }

TEST_F(DispatchTest, TableHoldsExactlyTheShellCommands) {
  // The rows expected to have CommandKind::async; a row whose name is missing here must be sync.
  // Moving a command from one kind to the other therefore needs a change here as well as in the
  // table.
  const std::set<std::string> async_rows = {"issue_relay_key",        "start_kerrowin_listener",
                                            "stop_kerrowin_listener", "start_oauth_flow",
                                            "signin_with_password",   "register_with_password",
                                            "request_password_reset", "refresh_session_token",
                                            "register_provider_config", "unregister_provider_config",
                                            "get_provider_config",    "list_provider_configs",
                                            "vudod_process_write",    "vudod_process_kill",
                                            "vudod_process_bind_turn", "vudod_process_unbind_turn",
                                            "vudod_process_checkin",  "vudod_process_checkout",
                                            "vudod_process_heartbeat", "vudod_process_spawn",
                                            "open_dialog",            "save_dialog",
                                            "copy_workspace_media",   "read_logs",
                                            "read_redacted_log_tail", "is_blender_connected",
                                            "get_blender_status",     "get_blender_scene_objects",
                                            "list_threads",           "checkpoints_resolve_restore",
                                            "checkpoints_history",    "checkpoints_restore",
                                            "checkpoints_snapshot",   "checkpoints_current_project",
                                            "checkpoints_projects",   "checkpoints_storage_summary",
                                            "checkpoints_verify",     "checkpoints_reclaim",
                                            "checkpoints_set_retention", "checkpoints_delete_project",
                                            "checkpoints_keep_variation",
                                            "create_thread",          "modify_thread",
                                            "delete_thread",          "get_thread_assistant",
                                            "create_thread_assistant", "modify_thread_assistant",
                                            "list_messages",          "create_message",
                                            "modify_message",         "delete_message",
                                            "delete_image_attachment", "save_image_attachment",
                                            "resolve_image_attachment", "open_blender",
                                            "install_plugin_from_path", "fetch_plugin_catalog",
                                            "install_plugin_from_registry", "restart_roblox_studio",
                                            "plugin_capability_report",
                                            "start_plugin_connection", "disconnect_plugin_connection",
                                            "restart_blender",        "run_blender_diagnostics",
                                            "get_blender_diagnostics",
                                            "get_mcp_configs",        "save_mcp_configs",
                                            "activate_mcp_server",    "deactivate_mcp_server",
                                            "get_connected_servers",  "get_server_summaries",
                                            "get_tools",              "get_tools_for_servers",
                                            "call_tool",              "cancel_tool_call",
                                            "check_tovra_browser_extension_connected", "restart_mcp_servers",
                                            "list_plugin_mcp_servers", "log_gate_connectivity_probe",
                                            "check_for_app_updates",  "record_updater_install_attempt",
                                            "record_updater_install_stage", "install_extensions",
                                            "get_active_extensions",
                                            "external_agent_setup_claude_code", "external_agent_setup_grok",
                                            "external_agent_setup_vudod", "external_agent_setup_comfyui",
                                            "external_agent_setup_claude_desktop", "external_agent_pick_comfyui_folder",
                                            "external_agent_forget", "video_job_status",
                                            "download_files", "cancel_download_task"};
  std::set<std::string> names;
  for (const CommandRow& row : command_table()) {
    // The kind is checked row by row with the row's name in the message, so a wrong kind points to
    // its command instead of to a difference between two long sets.
    EXPECT_EQ(row.kind, async_rows.contains(std::string(row.name)) ? CommandKind::async : CommandKind::sync)
        << row.name;
    names.emplace(row.name);
  }
  // The complete list of command names, the async ones included. A command that is added to the
  // table, removed or renamed makes the comparison below fail until this list follows.
  const std::set<std::string> expected = {"get_app_configurations",
                                          "get_user_home_path",
                                          "update_app_configuration",
                                          "get_tovra_data_folder_path",
                                          "get_configuration_file_path",
                                          "default_data_folder_path",
                                          "change_app_data_folder",
                                          "app_token",
                                          "checkpoints_preview_version",
                                          "checkpoints_resolve_restore",
                                          "checkpoints_resolve_bisect",
                                          "checkpoints_history",
                                          "checkpoints_restore",
                                          "checkpoints_snapshot",
                                          "start_turn_trace",
                                          "finish_turn_trace",
                                          "checkpoints_current_project",
                                          "checkpoints_projects",
                                          "checkpoints_storage_summary",
                                          "checkpoints_verify",
                                          "checkpoints_reclaim",
                                          "checkpoints_set_retention",
                                          "checkpoints_delete_project",
                                          "checkpoints_keep_variation",
                                          "local_server_port",
                                          "get_session_token",
                                          "set_session_token",
                                          "clear_session_token",
                                          "get_supabase_config_status",
                                          "start_oauth_flow",
                                          "cancel_oauth_flow",
                                          "signin_with_password",
                                          "register_with_password",
                                          "request_password_reset",
                                          "refresh_session_token",
                                          "begin_vudod_launch",
                                          "issue_relay_key",
                                          "revoke_relay_key",
                                          "start_kerrowin_listener",
                                          "stop_kerrowin_listener",
                                          "record_agent_turn_cancel",
                                          "take_recorded_agent_turn_stop",
                                          "take_recorded_agent_turn_request_bytes",
                                          "take_recorded_agent_turn_transport_notice",
                                          "register_provider_config",
                                          "unregister_provider_config",
                                          "get_provider_config",
                                          "list_provider_configs",
                                          "open_blender",
                                          "restart_blender",
                                          "run_blender_diagnostics",
                                          "get_blender_diagnostics",
                                          "get_blender_path",
                                          "set_blender_path",
                                          "get_last_blender_install_status",
                                          "vudod_process_write",
                                          "vudod_process_kill",
                                          "vudod_process_bind_turn",
                                          "vudod_process_unbind_turn",
                                          "vudod_process_checkin",
                                          "vudod_process_checkout",
                                          "vudod_process_heartbeat",
                                          "vudod_process_spawn",
                                          "probe_local_access",
                                          "is_blender_connected",
                                          "get_blender_status",
                                          "get_blender_scene_objects",
                                          "open_permission_settings",
                                          // External agents.
                                          "external_agent_token",
                                          "external_agent_rotate_token",
                                          "external_agent_clear_token",
                                          "external_agent_setup_claude_code",
                                          "external_agent_setup_grok",
                                          "external_agent_setup_vudod",
                                          "external_agent_setup_comfyui",
                                          "external_agent_setup_claude_desktop",
                                          "external_agent_pick_comfyui_folder",
                                          "external_agent_mark_configured",
                                          "external_agent_forget",
                                          "external_agent_connections",
                                          "external_agent_accept",
                                          "external_agent_reject",
                                          "external_agent_turn_failed",
                                          // Files, media, dialogs and system facilities.
                                          "join_path",
                                          "mkdir",
                                          "exists_sync",
                                          "readdir_sync",
                                          "read_file_sync",
                                          "rm",
                                          "mv",
                                          "file_stat",
                                          "write_file_sync",
                                          "write_blob",
                                          "write_yaml",
                                          "read_yaml",
                                          "write_workspace_media",
                                          "copy_workspace_media",
                                          "video_job_status",
                                          "download_files",
                                          "cancel_download_task",
                                          "list_installed_plugins",
                                          "list_plugin_mcp_servers",
                                          "plugin_capability_report",
                                          "restart_roblox_studio",
                                          "list_installed_plugin_connections",
                                          "set_plugin_secret",
                                          "clear_plugin_secret",
                                          "plugin_secret_is_set",
                                          "install_plugin_from_path",
                                          "fetch_plugin_catalog",
                                          "install_plugin_from_registry",
                                          "uninstall_plugin",
                                          "start_plugin_connection",
                                          "cancel_plugin_connection",
                                          "disconnect_plugin_connection",
                                          "list_threads",
                                          "create_thread",
                                          "modify_thread",
                                          "delete_thread",
                                          "get_thread_assistant",
                                          "create_thread_assistant",
                                          "modify_thread_assistant",
                                          "list_messages",
                                          "create_message",
                                          "modify_message",
                                          "delete_message",
                                          "delete_image_attachment",
                                          "save_image_attachment",
                                          "resolve_image_attachment",
                                          "open_dialog",
                                          "save_dialog",
                                          "relaunch",
                                          "open_app_directory",
                                          "open_file_explorer",
                                          "factory_reset",
                                          "read_logs",
                                          "read_redacted_log_tail",
                                          "is_library_available",
                                          "launch_claude_code_with_config",
                                          "clear_claude_code_env",
                                          "debug_trigger_panic",
                                          "decompress",
                                          "get_app_version",
                                          "get_vudod_app_server_runtime_flag",
                                          "get_vudod_responses_websockets_flag",
                                          "get_vudod_reasoning_summary_flag",
                                          // Error reports.
                                          "get_sentry_dsn",
                                          "get_sentry_release",
                                          "set_sentry_user_email",
                                          "capture_handled_sentry_error",
                                          "capture_vudod_route_invariant_rejection",
                                          "debug_trigger_sidecar_error",
                                          "get_install_id",
                                          "log_gate_connectivity_probe",
                                          "request_log_upload",
                                          // MCP servers.
                                          "get_mcp_configs",
                                          "save_mcp_configs",
                                          "activate_mcp_server",
                                          "deactivate_mcp_server",
                                          "get_connected_servers",
                                          "get_server_summaries",
                                          "get_tools",
                                          "get_tools_for_servers",
                                          "call_tool",
                                          "cancel_tool_call",
                                          "check_tovra_browser_extension_connected",
                                          "restart_mcp_servers",
                                          // Updates and the built-in extensions.
                                          "check_for_app_updates",
                                          "is_update_available",
                                          "record_updater_install_attempt",
                                          "record_updater_install_stage",
                                          "install_extensions",
                                          "get_active_extensions",
                                          "get_tovra_extensions_path"};
  EXPECT_EQ(names, expected);
  // A set drops duplicates, so the comparison above cannot see a name that is in the table twice.
  // Rows a, a and b, for example, would still give the set of a and b, but the table would count
  // three rows against two names.
  EXPECT_EQ(command_table().size(), expected.size());
}

TEST_F(DispatchTest, ExternalAgentSetUpsAnswerTheirFailureWithItsKind) {
  namespace agents = core::server::external_agent;
  // The registry state gets a shared pointer to this store, so the test can look straight into
  // what the commands recorded or removed.
  auto store = std::make_shared<agents::ConnectionsStore>(std::nullopt);
  app_.manage(ExternalAgentRegistry{store});
  // Without a token external agents are off. Clearing it first puts the five set-ups into that
  // state, so they answer external_agents_disabled before doing any work on an agent's own files.
  ASSERT_TRUE(call("external_agent_clear_token", webview::Json::object()).first);
  for (const char* command : {"external_agent_setup_claude_code", "external_agent_setup_grok", "external_agent_setup_vudod",
                              "external_agent_setup_comfyui", "external_agent_setup_claude_desktop"}) {
    // The failure is a JSON object and not a string, so it is compared as written, without quoted.
    // The front end can read its code and kind as fields.
    EXPECT_EQ(call(command, webview::Json::object()),
              std::make_pair(false, std::string(R"({"code":"external_agents_disabled","kind":"failed"})")))
        << command;
  }
  // An application name outside the supported ones is refused with a code of its own. "cursor" is
  // accepted in the next call even though external agents are off, and forgetting it leaves the
  // store empty again.
  EXPECT_EQ(call("external_agent_mark_configured", {{"app", "other"}}),
            std::make_pair(false, std::string(R"({"code":"unsupported_app","kind":"failed"})")));
  EXPECT_EQ(call("external_agent_mark_configured", {{"app", "cursor"}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("external_agent_forget", {{"app", "cursor"}}), std::make_pair(true, std::string("null")));
  EXPECT_TRUE(store->list().empty());
}

TEST_F(DispatchTest, ExternalAgentTokenConnectionsAndPromptAnswers) {
  namespace agents = core::server::external_agent;
  // Without the states the commands name the missing one.
  auto unmanaged = call("external_agent_connections", webview::Json::object());
  // This call was made before the first manage below; the order matters, because a state once
  // registered would hide the failure.
  EXPECT_FALSE(unmanaged.first);
  // Looks for the name of the missing state within the message and leaves the rest of the wording
  // open.
  EXPECT_NE(unmanaged.second.find("registry"), std::string::npos) << unmanaged.second;
  auto store = std::make_shared<agents::ConnectionsStore>(std::nullopt);
  // The test keeps its own pointer to the coordinator and uses it below to read what the failure
  // command recorded.
  auto coordinator = std::make_shared<agents::PromptCoordinator>(nullptr);
  app_.manage(ExternalAgentRegistry{store});
  app_.manage(PromptCoordinatorState{coordinator});
  // No token file: external agents are off and the command makes none.
  EXPECT_EQ(call("external_agent_token", webview::Json::object()), std::make_pair(true, std::string("null")));
  // Rotating creates a token even where there was none, and answers the new one. This is the step
  // that turns external agents on for the rest of the test.
  auto rotated = call("external_agent_rotate_token", webview::Json::object());
  ASSERT_TRUE(rotated.first) << rotated.second;
  EXPECT_EQ(rotated.second.size(), 66u);  // 64 digits, quoted
  // Compares the whole pair with the rotate answer, so the stored token must be the very one the
  // caller was given, not merely another token of the same length.
  EXPECT_EQ(call("external_agent_token", webview::Json::object()), rotated);
  // The client gives its name as "Cursor"; the listing below shows it under the application key
  // "cursor" and keeps the given spelling in clientName.
  store->record_client_connection("Cursor");
  auto listed = call("external_agent_connections", webview::Json::object());
  // Checks the beginning alone, since the entry goes on with further fields that this test does
  // not fix.
  EXPECT_TRUE(listed.second.starts_with(R"([{"app":"cursor","clientName":"Cursor",)")) << listed.second;
  EXPECT_EQ(call("external_agent_clear_token", webview::Json::object()), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("external_agent_token", webview::Json::object()), std::make_pair(true, std::string("null")));
  // The list held one connection before the token was cleared and is empty now, so clearing the
  // token also drops the recorded connections.
  EXPECT_EQ(call("external_agent_connections", webview::Json::object()).second, "[]");
  // The prompt answers: a failure is recorded for its thread; an accept needs all three keys.
  const auto before = common::system_clock().monotonic_now();
  // The moment in before was read ahead of this call, so the failure counts as later than it and
  // take_turn_failure finds it. Reading the clock after the call would turn that order round.
  EXPECT_TRUE(call("external_agent_turn_failed", {{"threadId", "t1"}, {"message", "boom"}}).first);
  EXPECT_EQ(coordinator->take_turn_failure("t1", before), "boom");
  // threadId and turnId are there but requestId is not, so the accept is refused. The reject below
  // has its keys and succeeds with null although no request has the id "unknown".
  EXPECT_FALSE(call("external_agent_accept", {{"threadId", "t1"}, {"turnId", "u"}}).first);
  EXPECT_EQ(call("external_agent_reject", {{"requestId", "unknown"}, {"reason", "no"}}),
            std::make_pair(true, std::string("null")));
}

TEST_F(DispatchTest, CheckpointAnswersReachTheCoordinators) {
  namespace ck = core::checkpoints;
  // Before the coordinators are registered (no local server) the commands name the missing state.
  auto unmanaged = call("checkpoints_resolve_restore", {{"requestId", "restore-1"}, {"confirmed", true}});
  EXPECT_FALSE(unmanaged.first);
  EXPECT_NE(unmanaged.second.find("coordinator"), std::string::npos) << unmanaged.second;
  // Built without the parts that would do a restore. The declined answer needs none of them; the
  // confirmed one further down shows what happens when they are missing.
  auto restore = std::make_shared<ck::RestoreCoordinator>(nullptr, nullptr);
  auto bisect = std::make_shared<ck::BisectCoordinator>(nullptr);
  // The states share the coordinators with the test, which opens requests on them directly and
  // then answers those requests through the commands.
  app_.manage(RestoreCoordinatorState{restore});
  app_.manage(BisectCoordinatorState{bisect});
  // Restore: declined answers null and reaches the waiter; the id is then expired.
  auto begun = restore->begin_request("p", "c1", "edit 1", "t");
  // Stops here if no request could be opened, because the outcome is read through begun below. The
  // first request has the id restore-1 and the second restore-2; the calls rely on that numbering.
  ASSERT_TRUE(begun);
  EXPECT_EQ(call("checkpoints_resolve_restore", {{"requestId", "restore-1"}, {"confirmed", false}}),
            std::make_pair(true, std::string("null")));
  // try_take does not wait, so the outcome must already be there when the command's answer has
  // come back. A command that answered first and told the waiter later would fail here.
  auto outcome = begun->outcome.try_take();
  // The outer check asks whether an outcome has arrived, the inner one whether it holds a value;
  // kind is read through both.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->kind, ck::RestoreOutcome::Kind::declined);
  // The same id a second time: the declined answer has used it up, so even a confirmation can no
  // longer start a restore.
  EXPECT_EQ(call("checkpoints_resolve_restore", {{"requestId", "restore-1"}, {"confirmed", true}}),
            std::make_pair(false, quoted("restore_request_expired")));
  // Without the checkpoint engine a confirmed restore fails and its waiter hears it.
  auto second = restore->begin_request("p", "c1", "edit 1", "t");
  ASSERT_TRUE(second);
  EXPECT_EQ(call("checkpoints_resolve_restore", {{"requestId", "restore-2"}, {"confirmed", true}}),
            std::make_pair(false, quoted("restore_failed")));
  // The failure must reach both sides. The caller got restore_failed from the command, and whoever
  // waits on the request gets the same text instead of waiting on.
  auto failed = second->outcome.try_take();
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->failure, "restore_failed");
  // Bisect: always null; the answer reaches the open question.
  auto asked = bisect->ask("c4", "fine?");
  // The open question has the id bisect-1. An answer for bisect-9 is dropped without an error, and
  // the check after it shows that the open question did not take it.
  EXPECT_EQ(call("checkpoints_resolve_bisect", {{"requestId", "bisect-9"}, {"answer", "fine"}}),
            std::make_pair(true, std::string("null")));
  EXPECT_FALSE(asked.answer.try_take().has_value());
  // With the matching id the answer is delivered, and again it is there without waiting. The
  // command's own answer is null in both cases, so the question alone shows the difference.
  EXPECT_EQ(call("checkpoints_resolve_bisect", {{"requestId", "bisect-1"}, {"answer", "broken"}}),
            std::make_pair(true, std::string("null")));
  auto answered = asked.answer.try_take();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, ck::BisectAnswer::broken);
}

TEST_F(DispatchTest, CheckpointHistoryChecksTheProjectIdBeforeTheStore) {
  // The fake records what it was asked. That lets the test tell a refusal made before the service
  // from one made by it.
  auto service = std::make_shared<tests::fakes::FakeCheckpointService>();
  app_.manage(CheckpointServiceState{service});
  std::vector<core::checkpoints::records::CheckpointHistoryEntry> rows(1);
  rows[0].checkpoint = tests::fakes::test_checkpoint("c1", 1);
  service->set_rows(rows);
  // An id that is accepted: 32 characters, lowercase hexadecimal. The third bad id below is the
  // same text in capitals, so nothing but the case of the letters makes it fail.
  const std::string project = "0123456789abcdef0123456789abcdef";
  for (const std::string bad : {"../../x", "a/b", "0123456789ABCDEF0123456789ABCDEF"}) {
    auto refused = call("checkpoints_history", {{"projectId", bad}});
    EXPECT_FALSE(refused.first) << bad;
    // The id is put in quotes inside the message, and the message is then quoted as a whole. For
    // a/b the text is Invalid project id: "a/b", with the inner quotes escaped on the wire.
    EXPECT_EQ(refused.second, quoted("Invalid project id: " + webview::Json(bad).dump())) << bad;
  }
  // None of the three refused ids reached the service. This must be checked before the valid call
  // below, which adds an entry.
  EXPECT_TRUE(service->history_asked.empty());
  auto listed = call("checkpoints_history", {{"projectId", project}});
  ASSERT_TRUE(listed.first) << listed.second;
  EXPECT_TRUE(listed.second.starts_with(R"([{"id":"c1","seq":1,)")) << listed.second;
  EXPECT_EQ(service->history_asked, std::vector<std::string>{project});
  // Without an id: the project Blender has open, or the unsaved-scene text.
  {
    // The fake's mutex is taken because the commands read the same field while they run.
    std::lock_guard lock(service->mutex);
    service->blend_path = std::optional<std::string>();
  }
  EXPECT_EQ(call("checkpoints_history", webview::Json::object()),
            std::make_pair(false, quoted("No saved .blend file is open in Blender")));
  // The snapshot command hands its arguments to the snapshot, without a label.
  core::checkpoints::records::SnapshotResult skipped;
  // Prepares a snapshot that was skipped for a reason. The command passes it on as a success with
  // skipped set, and the answer holds just the two fields given here.
  skipped.skipped = true;
  skipped.reason = "unsaved";
  service->snapshot_result = skipped;
  EXPECT_EQ(call("checkpoints_snapshot", {{"prompt", "p"}, {"executedCode", {"x = 1"}}, {"turnId", "t"}}),
            std::make_pair(true, std::string(R"({"skipped":true,"reason":"unsaved"})")));
  // A hard stop, since the checks below read the first recorded snapshot by index.
  ASSERT_EQ(service->snapshots.size(), 1u);
  EXPECT_EQ(service->snapshots[0].executed_code, std::vector<std::string>{"x = 1"});
  EXPECT_EQ(service->snapshots[0].turn_id, "t");
  // The command has no label argument, so the recorded request must show that none was set and not
  // an empty text in its place.
  EXPECT_FALSE(service->snapshots[0].label);
  EXPECT_FALSE(call("checkpoints_snapshot", {{"prompt", "p"}}).first) << "executedCode is required";
}

// A scene port that must never be asked: every call fails the test.
class UnaskedScene final : public core::checkpoints::kestrine::engine::ScenePort {
 public:
  // ADD_FAILURE marks the test as failed but lets it run on, so the methods still have to return
  // something after it.
  std::expected<core::checkpoints::kestrine::engine::SceneFileInfo, std::string> get_info() override {
    ADD_FAILURE() << "Blender was asked";
    return std::unexpected(std::string("unreachable"));
  }
  std::expected<void, std::string> save() override {
    ADD_FAILURE() << "Blender was asked";
    return {};
  }
  std::expected<core::checkpoints::kestrine::engine::SceneCapture, std::string> capture(
      const core::checkpoints::kestrine::engine::SceneCaptureRequest&) override {
    ADD_FAILURE() << "Blender was asked";
    return std::unexpected(std::string("unreachable"));
  }
  // Unlike the other methods this one adds no failure; it merely answers that there is no
  // thumbnail.
  std::optional<fs::path> capture_thumbnail(const fs::path&, const std::string&) override { return std::nullopt; }
  std::expected<std::optional<std::uint64_t>, std::string> reload_project_file(const fs::path&) override {
    ADD_FAILURE() << "Blender was asked";
    return std::optional<std::uint64_t>();
  }
};

TEST_F(DispatchTest, CheckpointStoreCommandsRefuseHostileProjectIdsBeforeTheStore) {
  // Without the engine the rows name their missing state.
  auto unmanaged = call("checkpoints_projects", webview::Json::object());
  // No state is managed yet, so even the listing without arguments fails, and the message names
  // what is missing.
  EXPECT_FALSE(unmanaged.first);
  EXPECT_NE(unmanaged.second.find("state"), std::string::npos) << unmanaged.second;
  // An engine whose library entries are all missing: a refused id must never get that far.
  const fs::path store = root_ / "data" / "kestrine-checkpoints";
  // The store folder exists and is empty. Both checks after the loop compare against this starting
  // point: nothing may be added in it or beside it.
  fs::create_directories(store);
  auto engine = std::make_shared<core::checkpoints::kestrine::engine::CheckpointEngine>(
      store, core::checkpoints::kestrine::engine::EngineOptions{});
  // Counts the calls of the update callback. It must still be 0 after the loop, because a refused
  // id changes nothing that would have to be announced.
  int updated = 0;
  app_.manage(CheckpointStoreCommandsState{std::make_shared<core::checkpoints::CheckpointStoreCommands>(
      engine, std::make_shared<UnaskedScene>(), [&updated] { ++updated; })});
  const std::string kept(64, 'a');
  // Ids of several wrong shapes: a path that climbs out, a path with a folder, the parent folder,
  // an empty text, capitals, and one that is too short. The same five commands are tried with each
  // of them.
  for (const std::string bad : {"../../x", "a/b", "..", "", "0123456789ABCDEF0123456789ABCDEF", "abc"}) {
    const std::string refused = quoted("Invalid project id: " + webview::Json(bad).dump());
    // The other arguments are filled in for the commands that take them, so the project id is what
    // the refusal is about. The expected text is the same for the five commands, which means they
    // must share one wording for a bad id.
    const std::vector<std::pair<std::string, webview::Json>> calls = {
        {"checkpoints_verify", {{"projectId", bad}}},
        {"checkpoints_reclaim", {{"projectId", bad}}},
        {"checkpoints_set_retention", {{"projectId", bad}, {"keep", 3}}},
        {"checkpoints_delete_project", {{"projectId", bad}}},
        {"checkpoints_keep_variation", {{"projectId", bad}, {"setId", "s"}, {"keptId", kept}}},
    };
    for (const auto& [command, args] : calls)
      EXPECT_EQ(call(command, args), std::make_pair(false, refused)) << command << " " << bad;
  }
  EXPECT_EQ(updated, 0);
  // The place "../../x" would lead to if it were joined to the store: from
  // data/kestrine-checkpoints two steps up is root_, and x below that is this path.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  // The distance between the two iterators is the number of entries in the store; 0 means that no
  // refused call left a folder or a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 0);
  // An empty store lists nothing and sums to nothing; a negative limit is refused by the decoder.
  EXPECT_EQ(call("checkpoints_projects", webview::Json::object()), std::make_pair(true, std::string("[]")));
  EXPECT_EQ(call("checkpoints_storage_summary", webview::Json::object()),
            std::make_pair(true, std::string(R"({"totalBytes":0,"projectCount":0})")));
  // 32 times the letter a is a well-formed project id, so what remains to be refused is the limit
  // of -1. The message must name keep, which shows that the id was not the reason.
  auto negative = call("checkpoints_set_retention", {{"projectId", std::string(32, 'a')}, {"keep", -1}});
  EXPECT_FALSE(negative.first);
  EXPECT_NE(negative.second.find("keep"), std::string::npos) << negative.second;
}

TEST_F(DispatchTest, AnswersAndErrorTexts) {
  // Follows from the environment made in SetUp: HOME is root_/home and XDG_DATA_HOME is unset, so
  // the data folder and the settings file lie under home/.local/share/Tovra.
  const std::string data_folder = (root_ / "home" / ".local" / "share" / "Tovra" / "data").string();
  const std::string settings_file = (root_ / "home" / ".local" / "share" / "Tovra" / "settings.json").string();
  // answer is the complete JSON text, so plain texts are wrapped in quoted while numbers and
  // booleans stand bare.
  struct Case {
    std::string command;
    webview::Json args;
    bool ok;
    std::string answer;
  };
  // No state is managed and no setting is written before these run, so the paths are the defaults
  // and the state rows fail. Extra keys are ignored, and command names are matched with their
  // case. For newDataFolder a missing key, the number 5 and null give three different texts: a
  // required string does not treat null as absent. The media rows that want bytes refuse a JSON
  // call before anything else.
  const std::vector<Case> cases = {
      {"get_app_configurations", webview::Json::object(), true, R"({"data_folder":)" + quoted(data_folder) + "}"},
      {"get_user_home_path", {{"unused", 1}}, true, quoted(data_folder)},
      {"get_tovra_data_folder_path", webview::Json::object(), true, quoted(data_folder)},
      {"default_data_folder_path", webview::Json::object(), true, quoted(data_folder)},
      {"get_configuration_file_path", webview::Json::object(), true, quoted(settings_file)},
      {"checkpoints_preview_version", {{"anything", "goes"}}, true, "1"},
      {"Get_app_configurations", webview::Json::object(), false, quoted("Command Get_app_configurations not found")},
      {"GET_APP_CONFIGURATIONS", webview::Json::object(), false, quoted("Command GET_APP_CONFIGURATIONS not found")},
      {"no_such_command", webview::Json::object(), false, quoted("Command no_such_command not found")},
      {"change_app_data_folder", webview::Json::object(), false,
       quoted("invalid args `newDataFolder` for command `change_app_data_folder`: command change_app_data_folder "
              "missing required key newDataFolder")},
      {"change_app_data_folder", {{"newDataFolder", 5}}, false,
       quoted("invalid args `newDataFolder` for command `change_app_data_folder`: invalid type: integer `5`, "
              "expected a string")},
      {"change_app_data_folder", {{"newDataFolder", nullptr}}, false,
       quoted("invalid args `newDataFolder` for command `change_app_data_folder`: invalid type: null, expected a "
              "string")},
      {"update_app_configuration", {{"configuration", "x"}}, false,
       quoted("invalid args `configuration` for command `update_app_configuration`: invalid type: string \"x\", "
              "expected struct AppConfiguration")},
      {"update_app_configuration", {{"configuration", webview::Json::array({"/d"})}}, false,
       quoted("invalid args `configuration` for command `update_app_configuration`: invalid type: sequence, "
              "expected struct AppConfiguration")},
      {"update_app_configuration", {{"configuration", webview::Json::object()}}, false,
       quoted("invalid args `configuration` for command `update_app_configuration`: missing field `data_folder`")},
      {"app_token", webview::Json::object(), false,
       quoted("state not managed for field `state` on command `app_token`")},
      {"local_server_port", webview::Json::object(), false,
       quoted("state not managed for field `state` on command `local_server_port`")},
      // file_stat takes one string, the other file commands an array.
      {"file_stat", {{"args", {"/x"}}}, false,
       quoted("invalid args `args` for command `file_stat`: invalid type: sequence, expected a string")},
      {"mkdir", {{"args", "/x"}}, false,
       quoted("invalid args `args` for command `mkdir`: invalid type: string \"/x\", expected a sequence")},
      {"exists_sync", {{"args", {""}}}, false, quoted("exist_sync error: Invalid argument")},
      {"write_workspace_media", {{"chatId", "c"}}, false, quoted("write_workspace_media error: expected a raw body")},
      {"save_image_attachment", {{"x", 1}}, false, quoted("save_image_attachment error: expected a raw body")},
      {"resolve_image_attachment", webview::Json::object(), false,
       quoted("invalid args `path` for command `resolve_image_attachment`: command resolve_image_attachment missing "
              "required key path")},
      {"open_dialog", {{"options", {{"multiple", "yes"}}}}, false,
       quoted("invalid args `options` for command `open_dialog`: invalid type: string \"yes\", expected a boolean")},
      {"get_app_version", webview::Json::object(), true, quoted("2.1.25")},
      {"is_library_available", {{"library", "libdoes-not-exist.so.9"}}, true, "false"},
  };
  for (const auto& c : cases) {
    const auto [ok, answer] = call(c.command, c.args);
    // Outcome and text are checked separately and both with the arguments in the message, since
    // several cases use the same command.
    EXPECT_EQ(ok, c.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer, c.answer) << c.command << " " << c.args.dump();
  }
}

// The account, relay-key and helper-listener rows: their arguments in order, then the answers
// of a secret store that failed to open.
TEST_F(DispatchTest, AccountRowsObtainTheirArgumentsInOrder) {
  // Parsed from text so that the two absent values are explicit nulls, which the listener's
  // arguments must accept.
  const std::string scoped = R"({"command":"/bin/kerrowin","args":["e"],"refreshIntervalMs":null,"timeoutMs":null})";
  // A complete and valid set of arguments. With it the missing state is the first thing that can
  // fail, so this case shows that the state is obtained after the values.
  const webview::Json listener_args = {{"vudodHome", "/h"}, {"vudodPid", 7},
                                       {"scopedTokenCommand", webview::Json::parse(scoped)}};
  // answer is the plain message here; the loop quotes it and expects a failure from each case.
  struct Case {
    std::string command;
    webview::Json args;
    std::string answer;
  };
  // Which error is reported shows the order in which a row obtains its arguments. issue_relay_key
  // gets a bad launch and a bad pid and still names the port, so its states come first.
  // revoke_relay_key without a key names the key, so there the value comes first. With a value
  // present, the next thing missing is the state.
  const std::vector<Case> cases = {
      {"get_session_token", webview::Json::object(),
       "state not managed for field `state` on command `get_session_token`"},
      {"set_session_token", webview::Json::object(),
       "invalid args `token` for command `set_session_token`: command set_session_token missing required key token"},
      {"set_session_token", {{"token", 5}},
       "invalid args `token` for command `set_session_token`: invalid type: integer `5`, expected a string"},
      {"set_session_token", {{"token", "t"}}, "state not managed for field `state` on command `set_session_token`"},
      {"clear_session_token", webview::Json::object(),
       "state not managed for field `state` on command `clear_session_token`"},
      {"begin_vudod_launch", webview::Json::object(),
       "state not managed for field `state` on command `begin_vudod_launch`"},
      {"issue_relay_key", {{"launch", 5}, {"pid", -1}},
       "state not managed for field `port` on command `issue_relay_key`"},
      {"revoke_relay_key", webview::Json::object(),
       "invalid args `key` for command `revoke_relay_key`: command revoke_relay_key missing required key key"},
      {"revoke_relay_key", {{"key", "k"}}, "state not managed for field `state` on command `revoke_relay_key`"},
      {"start_kerrowin_listener", webview::Json::object(),
       "invalid args `vudodHome` for command `start_kerrowin_listener`: command start_kerrowin_listener missing "
       "required key vudodHome"},
      {"start_kerrowin_listener", {{"vudodHome", "/h"}, {"vudodPid", -1}},
       "invalid args `vudodPid` for command `start_kerrowin_listener`: invalid value: integer `-1`, expected u32"},
      {"start_kerrowin_listener", {{"vudodHome", "/h"}, {"vudodPid", 7}, {"scopedTokenCommand", "x"}},
       "invalid args `scopedTokenCommand` for command `start_kerrowin_listener`: invalid type: string \"x\", "
       "expected struct ScopedTokenCommandIpc"},
      {"start_kerrowin_listener", listener_args,
       "state not managed for field `state` on command `start_kerrowin_listener`"},
      {"stop_kerrowin_listener", webview::Json::object(),
       "invalid args `listenerId` for command `stop_kerrowin_listener`: command stop_kerrowin_listener missing "
       "required key listenerId"},
      {"stop_kerrowin_listener", {{"listenerId", "l"}},
       "state not managed for field `state` on command `stop_kerrowin_listener`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), (std::pair<bool, std::string>{false, quoted(c.answer)}))
        << c.command << " " << c.args.dump();
  }

  // A store that failed to open: the session rows answer its message, the relay rows refuse.
  const std::string failure = "Secure storage failed to initialize. Restart Vellumo.";
  // A state made from a message stands for a store that could not be opened. It is registered
  // after the loop above, because those cases need the state to be missing.
  app_.manage(secret_store::SecretStoreState(failure));
  // issue_relay_key asks for the port before it looks at the store. With the port states in place
  // its refusal now comes from the store.
  app_.manage(core::state::LocalServerPort{std::uint16_t{40123}});
  app_.manage(core::state::LocalServerBoundAt{});
  // The flag is the outcome the caller sees, and answer is the full JSON text this time. The
  // session and path rows fail with the store's message. The relay rows succeed and carry the
  // refusal inside their result, so a front end has to look at the ok field or the false value as
  // well. A pid of -1 is still an argument error, found once the states are present.
  const std::vector<std::pair<Case, bool>> refused = {
      {{"get_session_token", webview::Json::object(), quoted(failure)}, false},
      {{"set_session_token", {{"token", "t"}}, quoted(failure)}, false},
      {{"clear_session_token", webview::Json::object(), quoted(failure)}, false},
      {{"get_blender_path", webview::Json::object(), quoted(failure)}, false},
      {{"set_blender_path", {{"path", ""}}, quoted(failure)}, false},
      {{"begin_vudod_launch", webview::Json::object(), R"({"ok":false,"launch":null,"error_code":"store_unavailable"})"},
       true},
      {{"revoke_relay_key", {{"key", "k"}}, "false"}, true},
      // Without "launch" and "pid" the row runs with both absent.
      {{"issue_relay_key", webview::Json::object(), R"({"ok":false,"key":null,"error":)" + quoted(failure) + "}"},
       true},
      {{"issue_relay_key", {{"pid", -1}}, quoted("invalid args `pid` for command `issue_relay_key`: invalid value: "
                                                 "integer `-1`, expected u32")},
       false},
  };
  for (const auto& [c, ok] : refused) {
    EXPECT_EQ(call(c.command, c.args), (std::pair<bool, std::string>{ok, c.answer})) << c.command;
  }
}

// The front end's normal flow passes a launch text: the row's coroutine hands its arguments to
// the relay authority, call after call, without destroying any of them twice.
TEST_F(DispatchTest, IssueRelayKeyWithALaunchTextRunsThroughTheCoroutinePathRepeatedly) {
  const std::string failure = "Secure storage failed to initialize. Restart Vellumo.";
  // The store is unavailable on purpose: each call runs through to the relay authority and comes
  // back with the same refusal, so the loop can compare against one text.
  app_.manage(secret_store::SecretStoreState(failure));
  app_.manage(core::state::LocalServerPort{std::uint16_t{40123}});
  app_.manage(core::state::LocalServerBoundAt{});
  // The command itself succeeds; the refusal is in the ok field of its result.
  const std::string expected = R"({"ok":false,"key":null,"error":)" + quoted(failure) + "}";
  for (int i = 0; i < 50; ++i) {
    // Long enough to live on the heap, so that a second destruction would free it twice.
    const std::string launch = "launch-" + std::to_string(i) + "-" + std::string(96, 'x');
    // The launch text is passed together with a pid, so both optional arguments have a value. The
    // number in the text makes it different for each round; for i = 0 it has 9 characters before
    // the 96 x's, 105 in total.
    EXPECT_EQ(call("issue_relay_key", {{"launch", launch}, {"pid", 4242}}), (std::pair<bool, std::string>{true, expected}))
        << "call " << i;
  }
}

// The sign-in rows: their arguments in order (values first, then the states they need).
TEST_F(DispatchTest, SignInRowsObtainTheirArgumentsInOrder) {
  // As in the account rows, answer is the plain message and the loop expects a failure from each
  // case.
  struct Case {
    std::string command;
    webview::Json args;
    std::string answer;
  };
  // The cases add one valid argument at a time, so the reported error moves on to the next one:
  // first email, then password, then the state. An email of null is refused as a wrong type and
  // not as a missing key. cancel_oauth_flow takes no values and names its missing cancel state
  // directly.
  const std::vector<Case> cases = {
      {"start_oauth_flow", webview::Json::object(),
       "invalid args `provider` for command `start_oauth_flow`: command start_oauth_flow missing required key provider"},
      {"start_oauth_flow", {{"provider", 1}},
       "invalid args `provider` for command `start_oauth_flow`: invalid type: integer `1`, expected a string"},
      {"start_oauth_flow", {{"provider", "google"}}, "state not managed for field `state` on command `start_oauth_flow`"},
      {"cancel_oauth_flow", webview::Json::object(),
       "state not managed for field `cancel` on command `cancel_oauth_flow`"},
      {"signin_with_password", {{"password", "p"}},
       "invalid args `email` for command `signin_with_password`: command signin_with_password missing required key "
       "email"},
      {"signin_with_password", {{"email", "a@b.c"}},
       "invalid args `password` for command `signin_with_password`: command signin_with_password missing required "
       "key password"},
      {"signin_with_password", {{"email", "a@b.c"}, {"password", false}},
       "invalid args `password` for command `signin_with_password`: invalid type: boolean `false`, expected a string"},
      {"signin_with_password", {{"email", "a@b.c"}, {"password", "p"}},
       "state not managed for field `state` on command `signin_with_password`"},
      {"register_with_password", {{"password", "p"}},
       "invalid args `email` for command `register_with_password`: command register_with_password missing required "
       "key email"},
      {"register_with_password", {{"email", "a@b.c"}, {"password", "p"}},
       "state not managed for field `state` on command `register_with_password`"},
      {"request_password_reset", webview::Json::object(),
       "invalid args `email` for command `request_password_reset`: command request_password_reset missing required "
       "key email"},
      {"request_password_reset", {{"email", nullptr}},
       "invalid args `email` for command `request_password_reset`: invalid type: null, expected a string"},
      {"refresh_session_token", webview::Json::object(),
       "state not managed for field `state` on command `refresh_session_token`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), (std::pair<bool, std::string>{false, quoted(c.answer)}))
        << c.command << " " << c.args.dump();
  }

  // With the store but without the cancel slot, the cancel is the missing state.
  app_.manage(secret_store::SecretStoreState(std::string("unavailable")));
  // The same complete call as in the list above, which named the field state. With the store
  // registered the error moves to cancel, so the store is obtained before the cancel slot.
  EXPECT_EQ(call("signin_with_password", {{"email", "a@b.c"}, {"password", "p"}}),
            (std::pair<bool, std::string>{
                false, quoted("state not managed for field `cancel` on command `signin_with_password`")}));
  app_.manage(OauthCancelState{});
  // Cancelling when no sign-in is under way is a success with null, so the front end may call it
  // at any time.
  EXPECT_EQ(call("cancel_oauth_flow", webview::Json::object()), (std::pair<bool, std::string>{true, "null"}));

  // The configuration verdict is one of three texts, and the same on every call.
  const auto status = call("get_supabase_config_status", webview::Json::object());
  EXPECT_TRUE(status.first);
  // Which of the three it is depends on the configuration the test runs with, so the text is
  // limited to the three and not fixed to one.
  EXPECT_TRUE(status.second == quoted("ok") || status.second == quoted("missing_or_placeholder") ||
              status.second == quoted("project_mismatch"))
      << status.second;
  // Compares outcome and text with the first call, which catches a verdict that would change
  // between calls.
  EXPECT_EQ(call("get_supabase_config_status", webview::Json::object()), status);
}

// A password sign-in through the table, on accounts opened as the set-up hook opens them, against
// the loopback fake sign-in service: the session lands in the store the session rows read.
TEST_F(DispatchTest, PasswordSignInThroughTheTableStoresTheSession) {
  // The fake service and the environment variable get the same key, so the requests carry the key
  // that the service was made with.
  constexpr const char* kKey = "test-anon-key-0123456789";
  tests::fakes::FakeSigninService service(kKey);
  ::setenv("VELLUMO_SIGNIN_URL", service.base_url().c_str(), 1);
  ::setenv("VELLUMO_SIGNIN_ANON_KEY", kKey, 1);
  ::setenv("VELLUMO_CREDENTIAL_BACKEND", "file", 1);
  // The XDG folders are moved below root_, so files that follow these variables land in the test's
  // folder and go away with it in TearDown.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(root_ / name);
    ::setenv(name, (root_ / name).c_str(), 1);
  }
  {
    // The runtime outlives the application that holds the accounts built on it.
    common::async::Runtime runtime(2, "signin-test");
    // An application of its own is needed here: the fixture's app_ would outlive the runtime in
    // this block, while this one is destroyed before it.
    webview::Application app{webview::ApplicationConfig{}};
    app.set_command_handler(dispatch_command);
    // Does for the local application what the fixture's call does for app_: it waits for the
    // answer while the Delivery is still on the stack.
    auto call_app = [&app](const std::string& command, webview::Json args) {
      Delivery delivery;
      app.invoke(request_for(command, std::move(args)), delivery.responder(command));
      delivery.wait_for(1);
      return std::pair<bool, std::string>{delivery.ok, delivery.text};
    };
    // The accounts and the sign-in wiring get the same executor, so their work runs on the runtime
    // above. The data and key folders lie below root_.
    AccountsState accounts{core::auth::open_accounts(root_ / "data", root_ / "keys", runtime.executor(),
                                                     accounts_signin_wiring(runtime.executor())),
                           runtime.executor()};
    // Stops with the store's own message when it could not be opened, as the calls below would
    // otherwise fail for a reason that is harder to read.
    ASSERT_TRUE(accounts.accounts.secret_store_state->ready()) << accounts.accounts.open_error.value_or("");
    // The store state is registered on its own as well, because the session rows look it up by its
    // type. This must come before the next line, which moves accounts away.
    app.manage(*accounts.accounts.secret_store_state);
    app.manage(std::move(accounts));
    app.manage(OauthCancelState{});

    // The reply has to be in place before the sign-in is called, since the request goes out during
    // that call.
    service.answer(tests::fakes::FakeSigninService::kPasswordGrant, 200,
                   R"({"access_token":"access-one","refresh_token":"refresh-one","expires_in":3600})");
    EXPECT_EQ(call_app("signin_with_password", {{"email", "a@b.c"}, {"password", "pw-secret"}}),
              (std::pair<bool, std::string>{true, R"({"ok":true,"error":null})"}));
    // Read back through a different command than the one that signed in. access-one can only have
    // come from the reply above by way of the shared store.
    EXPECT_EQ(call_app("get_session_token", webview::Json::object()),
              (std::pair<bool, std::string>{true, "\"access-one\""}));
    auto requests = service.requests_to(tests::fakes::FakeSigninService::kPasswordGrant);
    // One sign-in must cause one request. The check also protects the index below it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"email":"a@b.c","password":"pw-secret"})");
    // The fake keeps its own list of requests it objected to; an empty list covers what the body
    // comparison does not.
    EXPECT_TRUE(service.violations().empty());
  }
  // The environment belongs to the process, and SetUp clears just one of these seven names. The
  // others would otherwise still point later tests to a service that is gone and to a removed
  // folder.
  for (const char* name : {"VELLUMO_SIGNIN_URL", "VELLUMO_SIGNIN_ANON_KEY", "VELLUMO_CREDENTIAL_BACKEND",
                           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::unsetenv(name);
}

// Without a main window (no window was opened) the browser sign-in's focus step is reported,
// not thrown or skipped silently.
TEST_F(DispatchTest, FocusWithoutMainWindowIsReportedAsAWarning) {
  // Must be in place before the focus call, as it records the reports made while it exists.
  core::logging::ScopedRecordingSink reports;
  // app_ has not opened a window, so the lookup of the main window fails. The second argument says
  // why focus was wanted and comes back as the source tag.
  focus_main_window(app_, "oauth_success");
  auto events = reports.events();
  // Exactly one report, neither none nor a repeated one; the checks below then read it by index.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::logging::ReportLevel::warning);
  EXPECT_EQ(events[0].area, "desktop_window");
  EXPECT_EQ(events[0].failure, "focus_main_window_failed");
  EXPECT_EQ(events[0].extras["detail"], "main window not found");
  EXPECT_EQ(events[0].tags["source"], "oauth_success");
  EXPECT_EQ(events[0].tags["operation"], "get_webview_window");
}

TEST_F(DispatchTest, ManagedStatesAreHandedToTheCommands) {
  // The optional token has a value, so the answer is a JSON string with its quotes. The port below
  // is a number and comes without them.
  app_.manage(core::state::AppState{std::string("tok")});
  EXPECT_EQ(call("app_token", webview::Json::object()), (std::pair<bool, std::string>{true, "\"tok\""}));
  app_.manage(core::state::LocalServerPort{std::uint16_t{40123}});
  EXPECT_EQ(call("local_server_port", webview::Json::object()), (std::pair<bool, std::string>{true, "40123"}));

  // A second application, because app_ already holds both states with values. Here they are
  // registered but empty, which is a success with null. A state that is not registered at all is
  // an error instead, as the cases for app_token in an earlier test show.
  webview::Application other{webview::ApplicationConfig{}};
  other.set_command_handler(dispatch_command);
  other.manage(core::state::AppState{});
  other.manage(core::state::LocalServerPort{});
  for (const char* command : {"app_token", "local_server_port"}) {
    Delivery delivery;
    other.invoke(request_for(command, webview::Json::object()), delivery.responder(command));
    delivery.wait_for(1);
    EXPECT_EQ(delivery.count, 1);
    EXPECT_TRUE(delivery.ok);
    EXPECT_EQ(delivery.text, "null") << command;
  }
}

TEST_F(DispatchTest, RawBodyCallFailsAtTheFirstKeyedArgument) {
  // The arguments are null and the payload is bytes, as when the front end sends a binary body to
  // a command that expects named values.
  webview::CommandRequest request = request_for("change_app_data_folder", nullptr);
  // The length is given so that the string is taken as two bytes and not as text that ends at a
  // terminator.
  request.raw_body = std::string("\x01\x02", 2);
  Delivery delivery;
  // The request is passed as a copy. Moving it here could empty request.command before responder
  // reads it, because the order in which the arguments are evaluated is not fixed.
  app_.invoke(request, delivery.responder(request.command));
  delivery.wait_for(1);
  ASSERT_EQ(delivery.count, 1);
  EXPECT_FALSE(delivery.ok);
  EXPECT_EQ(delivery.text,
            quoted("invalid args `newDataFolder` for command `change_app_data_folder`: command change_app_data_folder "
                   "expected a value for key newDataFolder but the IPC call used a bytes payload"));
}

TEST_F(DispatchTest, UpdateThenReadKeepsOtherSettings) {
  const std::string folder = (root_ / "elsewhere").string();
  // Besides the known data_folder this sends two settings that the command has no field for, one
  // of them with nested values.
  const auto [ok, answer] = call(
      "update_app_configuration",
      {{"configuration", {{"theme", "dark"}, {"data_folder", folder}, {"a", webview::Json::array({1, {{"b", 2}}})}}}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer, "null");
  // The unknown settings come back unchanged, the nested array included. data_folder stands first
  // and the others follow by name, so a comes before theme although theme was sent first.
  EXPECT_EQ(call("get_app_configurations", webview::Json::object()).second,
            R"({"data_folder":)" + quoted(folder) + R"(,"a":[1,{"b":2}],"theme":"dark"})");
}

// A table of its own, to see the order of arguments and the two kinds of command.
struct Counter {
  // Shared, so that copies of a Counter still count together, and atomic because rows may run on
  // several threads at once. The tests read it to learn whether a row's function ran at all or was
  // stopped at an argument.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};

// The gate a "held" call waits at (at most 5 s), like a sync row blocked on a file or a peer.
struct HeldGate {
  // Guards opened and order, which are used by the test's thread and by the thread that runs the
  // rows.
  std::mutex mutex;
  std::condition_variable opened_changed;
  // Stays true for the rest of the process once it is set, so a later call of held would no longer
  // wait.
  bool opened = false;
  std::vector<std::string> order;  // the sync rows in the order they ran
};
// One gate for the process, reached by name, because the rows in the static table cannot capture
// something that belongs to a test.
HeldGate& held_gate() {
  static HeldGate gate;
  return gate;
}

// Built once and kept until the process ends, so a row that runs after the dispatch has returned
// still finds its function. A row gives its name, its function, and then one descriptor for each
// parameter, in the order of the parameters.
const std::vector<CommandRow>& test_rows() {
  static const std::vector<CommandRow> rows = {
      sync_command("held", [] {
        HeldGate& gate = held_gate();
        std::unique_lock lock(gate.mutex);
        // The wait gives up the lock while it sleeps, which lets the test open the gate. After 5 s
        // without that it returns false, and the row answers "not released" instead of blocking
        // for good.
        const bool opened = gate.opened_changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.opened; });
        gate.order.push_back("held");
        return std::string(opened ? "released" : "not released");
      }),
      sync_command("after_held", [] {
        HeldGate& gate = held_gate();
        std::lock_guard lock(gate.mutex);
        gate.order.push_back("after_held");
        return std::string("after");
      }),
      sync_command(
          "two_keys", [](const std::string& a, const std::string& b) { return a + b; }, Value<std::string>{"requestId"},
          Value<std::string>{"turnId"}),
      sync_command(
          "optional_key",
          [](const std::optional<std::string>& project) { return project.value_or("absent"); },
          Optional<std::string>{"projectId"}),
      sync_command(
          "fails", [](Counter& counter) -> std::expected<void, std::string> {
            // Counted before the error is returned, so the test can tell a failure of the
            // operation itself from a call that was refused at its arguments.
            ++*counter.runs;
            return std::unexpected(std::string("fails error: broken"));
          },
          State<Counter>{"state"}),
      sync_command(
          "error_object",
          []() -> std::expected<int, webview::Json> {
            // An error that is already JSON is answered as this object and not as a quoted text.
            return std::unexpected(webview::Json{{"code", "turn_in_flight"}, {"kind", "busy"}});
          }),
      sync_command("json_value", [](const webview::Json& value) { return value; }, Value<webview::Json>{"args"}),
      sync_command("channel", [](const webview::Channel& channel) { return channel.id(); },
                   ChannelArgument{"stdio"}),
      async_command(
          "slow",
          [](Counter& counter, std::uint32_t n) {
            // Counted so that the async test can see how many calls got past their arguments. The
            // result is twice the argument: 3 gives 6.
            ++*counter.runs;
            return n * 2;
          },
          State<Counter>{"state"}, Value<std::uint32_t>{"n"}),
      coroutine_command(
          "awaited",
          [](Counter& counter, const std::string& text) -> boost::asio::awaitable<std::string> {
            // Runs on the command runtime when one is set, where several of these calls may be
            // under way together.
            ++*counter.runs;
            co_return text + "!";
          },
          State<Counter>{"state"}, Value<std::string>{"text"}),
      coroutine_command(
          "awaited_void", []() -> boost::asio::awaitable<void> { co_return; }),
      sync_command("throws", []() -> int { throw std::runtime_error("operation failed"); }),
      coroutine_command(
          "throws_later", []() -> boost::asio::awaitable<int> {
            throw std::runtime_error("awaited operation failed");
            // Not reached, but it makes the lambda a coroutine. Without it the body would be an
            // ordinary function that throws when it is called, before there is anything to await,
            // and the test for a late error would check something else.
            co_return 0;
          }),
  };
  return rows;
}

// The same path as in DispatchTest, but the handler looks the name up in test_rows. The result
// depends on the small table alone and not on the real commands and their states.
class TestTableDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_command_handler([](webview::Application& app, const webview::CommandRequest& request,
                                webview::Responder responder) {
      // The returned flag says whether the name was found. It has to be passed on, because the
      // application answers "not found" itself when the handler did not take the call.
      return dispatch_command_in(test_rows(), app, request, std::move(responder));
    });
  }
  // Waits for the answer before the Delivery goes out of scope, and checks that there was exactly
  // one.
  std::pair<bool, std::string> call(const std::string& command, webview::Json args) {
    Delivery delivery;
    app_.invoke(request_for(command, std::move(args)), delivery.responder(command));
    delivery.wait_for(1);
    EXPECT_EQ(delivery.count, 1);
    return {delivery.ok, delivery.text};
  }
  webview::Application app_{webview::ApplicationConfig{}};
};

TEST_F(TestTableDispatch, ArgumentsAreObtainedInDeclaredOrder) {
  // In the third two_keys case both values are wrong and turnId stands first in the JSON, yet
  // requestId is reported: the declared order decides, not the order of the keys. An optional key
  // may be absent or null, but a value of the wrong type is still an error. A JSON argument
  // accepts null as a value, while a missing key is refused. fails and slow have no Counter here,
  // so they stop at their state.
  const std::vector<std::tuple<std::string, webview::Json, bool, std::string>> cases = {
      {"two_keys", webview::Json::object(), false,
       quoted("invalid args `requestId` for command `two_keys`: command two_keys missing required key requestId")},
      {"two_keys", {{"requestId", "r"}}, false,
       quoted("invalid args `turnId` for command `two_keys`: command two_keys missing required key turnId")},
      {"two_keys", {{"turnId", 1}, {"requestId", true}}, false,
       quoted("invalid args `requestId` for command `two_keys`: invalid type: boolean `true`, expected a string")},
      {"two_keys", {{"requestId", "r"}, {"turnId", "t"}, {"extra", 1}}, true, quoted("rt")},
      {"optional_key", webview::Json::object(), true, quoted("absent")},
      {"optional_key", {{"projectId", nullptr}}, true, quoted("absent")},
      {"optional_key", {{"projectId", "p"}}, true, quoted("p")},
      {"optional_key", {{"projectId", 3}}, false,
       quoted("invalid args `projectId` for command `optional_key`: invalid type: integer `3`, expected a string")},
      {"fails", webview::Json::object(), false, quoted("state not managed for field `state` on command `fails`")},
      {"error_object", webview::Json::object(), false, R"({"code":"turn_in_flight","kind":"busy"})"},
      {"json_value", {{"args", nullptr}}, true, "null"},
      {"json_value", {{"args", {{"x", 1}}}}, true, R"({"x":1})"},
      {"json_value", webview::Json::object(), false,
       quoted("invalid args `args` for command `json_value`: command json_value missing required key args")},
      {"channel", {{"stdio", "__CHANNEL__:7"}}, true, "7"},
      {"channel", {{"stdio", "channel-7"}}, false,
       quoted("invalid channel value `channel-7`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel", {{"stdio", "__CHANNEL__:x"}}, false,
       quoted("invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel", {{"stdio", 7}}, false,
       quoted("invalid args `stdio` for command `channel`: invalid type: integer `7`, expected a string")},
      {"slow", {{"n", 4}}, false, quoted("state not managed for field `state` on command `slow`")},
      {"throws", webview::Json::object(), false, quoted("operation failed")},
  };
  for (const auto& [command, args, ok, answer] : cases) {
    // One comparison covers outcome and text. The command and its arguments are in the message
    // because most rows appear more than once.
    EXPECT_EQ(call(command, args), (std::pair<bool, std::string>{ok, answer})) << command << " " << args.dump();
  }
}

TEST_F(TestTableDispatch, OperationErrorsAreJsonStrings) {
  // With the state present the row's function runs, so the error below is the operation's own and
  // not the one about a missing state.
  app_.manage(Counter{});
  EXPECT_EQ(call("fails", webview::Json::object()), (std::pair<bool, std::string>{false, quoted("fails error: broken")}));
  // Reads the managed Counter back from the application; the count of 1 shows that the failing
  // function ran once and was not tried again.
  EXPECT_EQ(app_.state<Counter>().runs->load(), 1);
}

TEST_F(TestTableDispatch, AsyncCommandsAnswerOnceFromTheirOwnTask) {
  app_.manage(Counter{});
  // Tasks wait until released, so every answer comes after the dispatch returned.
  std::mutex gate_mutex;
  std::condition_variable gate;
  // Read and written under gate_mutex. Until it is true no task gets past its wait.
  bool open = false;
  std::vector<std::thread> tasks;
  // The starter replaces the way tasks are run for the whole process and holds the local variables
  // above by reference. It must be taken out again before this test ends.
  set_task_starter([&](std::function<void()> task) {
    tasks.emplace_back([&, task = std::move(task)] {
      {
        // The lock is given up at the end of this block, before the task runs, so the released
        // tasks do not have to take turns.
        std::unique_lock lock(gate_mutex);
        gate.wait(lock, [&] { return open; });
      }
      task();
    });
  });

  constexpr int kCalls = 8;
  // Held by pointer: a Delivery has a mutex and cannot be moved, and its responder keeps its
  // address while the vector grows.
  std::vector<std::unique_ptr<Delivery>> deliveries;
  for (int i = 0; i < kCalls; ++i) {
    deliveries.push_back(std::make_unique<Delivery>());
    webview::CommandRequest request = request_for("slow", {{"n", i}});
    EXPECT_TRUE(dispatch_command_in(test_rows(), app_, request, deliveries.back()->responder("slow")));
    // Read without the lock, which works because the gate is closed and no task can be answering
    // yet. A dispatch that ran the row itself would already have counted one.
    EXPECT_EQ(deliveries.back()->count, 0);
  }
  // A bad argument of an async command is answered by its task too.
  Delivery bad;
  // The call counts as handled although -1 does not fit the unsigned argument. The error has to
  // come by way of the task, which is why the count is still 0 right after it.
  EXPECT_TRUE(dispatch_command_in(test_rows(), app_, request_for("slow", {{"n", -1}}), bad.responder("slow")));
  EXPECT_EQ(bad.count, 0);
  {
    // The flag is changed under the lock, so a task that has just found the gate closed cannot
    // miss the notification before it falls asleep.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  // After the join the tasks have ended, so the fields of the deliveries can be read without their
  // locks and a second answer would already be counted.
  for (auto& task : tasks) task.join();
  // Taken out now because the starter refers to locals of this test that are about to go.
  set_task_starter(nullptr);

  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(deliveries[i]->count, 1);
    EXPECT_TRUE(deliveries[i]->ok);
    EXPECT_EQ(deliveries[i]->text, std::to_string(i * 2));
  }
  EXPECT_EQ(bad.count, 1);
  EXPECT_EQ(bad.text, quoted("invalid args `n` for command `slow`: invalid value: integer `-1`, expected u32"));
  // Eight and not nine: the call with -1 was answered without running the row's function.
  EXPECT_EQ(app_.state<Counter>().runs->load(), kCalls);
}

TEST_F(TestTableDispatch, CoroutineCommandsRunOnTheRuntime) {
  common::async::Runtime runtime(2, "test-cmd");
  // The setting is process-wide and the runtime is a local of this test, so it is reset to null at
  // the end. It has to be set before the first call, or the coroutines would not run on this
  // runtime.
  set_command_runtime(&runtime);
  app_.manage(Counter{});
  constexpr int kCalls = 16;
  // Pointers again, because the responders refer to the deliveries by address while the vector is
  // still growing.
  std::vector<std::unique_ptr<Delivery>> deliveries;
  for (int i = 0; i < kCalls; ++i) {
    deliveries.push_back(std::make_unique<Delivery>());
    app_.invoke(request_for("awaited", {{"text", std::to_string(i)}}), deliveries.back()->responder("awaited"));
  }
  // Three more ways for a coroutine call to end, mixed in with the sixteen normal ones: an
  // argument that is missing, a result without a value, and an exception thrown inside the
  // coroutine.
  Delivery missing;
  app_.invoke(request_for("awaited", webview::Json::object()), missing.responder("awaited"));
  Delivery empty;
  app_.invoke(request_for("awaited_void", webview::Json::object()), empty.responder("awaited_void"));
  Delivery thrown;
  app_.invoke(request_for("throws_later", webview::Json::object()), thrown.responder("throws_later"));
  for (int i = 0; i < kCalls; ++i) {
    // The calls may finish in any order on the two threads. Waiting for them in the order of the
    // vector is enough, as a call that finished early returns at once.
    deliveries[i]->wait_for(1);
    EXPECT_EQ(deliveries[i]->text, quoted(std::to_string(i) + "!"));
  }
  missing.wait_for(1);
  empty.wait_for(1);
  thrown.wait_for(1);
  runtime.shutdown();
  // Must follow the shutdown and come before the end of the test, so that later calls do not reach
  // a runtime that no longer exists.
  set_command_runtime(nullptr);
  // Counted after the shutdown and not right after the waits, so a second answer sent in the
  // meantime would be seen.
  for (const auto& delivery : deliveries) EXPECT_EQ(delivery->count, 1);
  EXPECT_EQ(missing.count, 1);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            quoted("invalid args `text` for command `awaited`: command awaited missing required key text"));
  EXPECT_EQ(empty.count, 1);
  // A coroutine that returns nothing answers null, the same as a sync row without a value.
  EXPECT_EQ(empty.text, "null");
  EXPECT_EQ(thrown.count, 1);
  // The exception's text becomes the error answer, just as for the sync row that throws; it does
  // not leave the call unanswered.
  EXPECT_EQ(thrown.text, quoted("awaited operation failed"));
  // Sixteen runs: the call without its text was stopped before the function was entered, and the
  // other two rows do not count.
  EXPECT_EQ(app_.state<Counter>().runs->load(), kCalls);
}

// A sync row that waits does not hold its caller (the window's main thread): the dispatch
// returns at once, and the sync rows after it run after it, in call order.
TEST_F(TestTableDispatch, ABlockedSyncRowHoldsNeitherTheCallerNorTheOrder) {
  Delivery held;
  Delivery after;
  // The gate is still closed here. If the row ran on this thread, the call would return only after
  // the 5 s in the row and with "not released" as its answer.
  EXPECT_TRUE(dispatch_command_in(test_rows(), app_, request_for("held", webview::Json::object()), held.responder("held")));
  EXPECT_TRUE(dispatch_command_in(test_rows(), app_, request_for("after_held", webview::Json::object()),
                                  after.responder("after_held")));
  {
    // Locked because the row's thread may write to this Delivery. The count is still 0 after both
    // dispatches, so neither of them waited for the held row.
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.count, 0) << "the caller waited for the row";
  }
  {
    // Opening under the lock makes sure that the waiting row either sees the flag or is already
    // asleep and gets the notification.
    std::lock_guard lock(held_gate().mutex);
    held_gate().opened = true;
  }
  held_gate().opened_changed.notify_all();
  held.wait_for(1);
  after.wait_for(1);
  // "released" and not "not released" shows that the row was still waiting within its 5 s when the
  // gate was opened.
  EXPECT_EQ(held.text, quoted("released"));
  EXPECT_EQ(after.text, quoted("after"));
  std::lock_guard lock(held_gate().mutex);
  // after_held does not wait for the gate itself. That it still comes second shows that the sync
  // rows are run one after the other in the order of their calls.
  EXPECT_EQ(held_gate().order, (std::vector<std::string>{"held", "after_held"}));
}

TEST_F(TestTableDispatch, UnknownNameIsNotHandled) {
  Delivery delivery;
  // A copy is kept, so that the test can ask afterwards whether the responder was used.
  const webview::Responder kept = delivery.responder("Two_keys");
  // The table has two_keys with a small t, so this name is unknown. The result false tells the
  // caller that the call is still its own to answer.
  EXPECT_FALSE(dispatch_command_in(test_rows(), app_, request_for("Two_keys", webview::Json::object()), kept));
  EXPECT_EQ(delivery.count, 0);
  // The responder must be left unanswered. If the dispatch used it, the application's own "not
  // found" answer would be a second one.
  EXPECT_FALSE(kept.answered());
}

TEST_F(DispatchTest, RecordedTurnCommandsAnswerNullForUnknownAndInvalidIds) {
  // An id that is not valid and an id that nothing was recorded for both give null. The front end
  // therefore cannot tell them apart by the answer, and neither counts as a failure.
  EXPECT_EQ(call("take_recorded_agent_turn_stop", {{"turnId", "~rp.0123"}}), std::pair(true, std::string("null")));
  EXPECT_EQ(call("take_recorded_agent_turn_request_bytes", {{"turnId", "dispatch-turn"}}),
            std::pair(true, std::string("null")));
  EXPECT_EQ(call("take_recorded_agent_turn_transport_notice", {{"turnId", "dispatch-turn"}, {"threadId", "th"}}),
            std::pair(true, std::string("null")));
  // Cancelling a turn that the stores do not know is accepted as well. The stop is then recorded
  // directly below, in the process-wide stores that the commands read from.
  EXPECT_EQ(call("record_agent_turn_cancel", {{"turnId", "dispatch-turn"}}), std::pair(true, std::string("null")));
  core::server::model_relay::turn_stores().record_turn_stop("dispatch-turn",
                                                            core::server::model_relay::new_turn_stop("turn_expired"));
  // Taking removes the record: the first call gets the stop and the same call right after it gets
  // null. A caller that needs the stop twice has to keep it.
  EXPECT_EQ(call("take_recorded_agent_turn_stop", {{"turnId", "dispatch-turn"}}),
            std::pair(true, std::string(R"({"code":"turn_expired"})")));
  EXPECT_EQ(call("take_recorded_agent_turn_stop", {{"turnId", "dispatch-turn"}}), std::pair(true, std::string("null")));
}

TEST_F(DispatchTest, BlenderRowsWithoutAnInstallOrAPath) {
  // Null is the answer when no install has been tried in this process.
  EXPECT_EQ(call("get_last_blender_install_status", webview::Json::object()), std::pair(true, std::string("null")));
  // No secret store is managed in this test, and still the missing key is what gets reported, so
  // path is read before the store is needed.
  EXPECT_EQ(call("set_blender_path", webview::Json::object()),
            std::pair(false, quoted("invalid args `path` for command `set_blender_path`: command set_blender_path "
                                    "missing required key path")));
}

TEST_F(DispatchTest, ErrorReportCommandsReachTheSinkRedacted) {
  namespace reports = core::logging::error_reports;
  // Receives the reports in place of a real service. It is created before the client and its
  // address is handed over as the DSN below.
  tests::fakes::FakeErrorReportSink sink;
  // The install id given here comes back as the user id in the handled report.
  reports::init_sentry({.install_id = std::string("install-7"), .app_version = "9.9.9", .dsn_override = sink.dsn()});
  // The release does not follow the app_version of 9.9.9 passed to the client above.
  EXPECT_EQ(call("get_sentry_release", webview::Json::object()), std::pair(true, quoted("vellumo@2.1.25")));
  EXPECT_EQ(call("set_sentry_user_email", {{"email", "me@example.com"}}), std::pair(true, std::string("null")));
  // Null removes the address set just before. The report below must then carry the install id
  // alone.
  EXPECT_EQ(call("set_sentry_user_email", {{"email", nullptr}}), std::pair(true, std::string("null")));
  // Several rules in one report: area and failure are turned into lowercase words joined by
  // underscores, which gives front_end.render_crash. The mail address in the detail is replaced,
  // and "WARNING" in capitals is not a known level, so the report goes out as an error.
  EXPECT_EQ(call("capture_handled_sentry_error",
                 {{"input",
                   {{"area", "Front End"}, {"failure", "Render Crash"}, {"detail", "mail sent to a@b.co"},
                    {"tags", {{"screen", "chat"}}}, {"level", "WARNING"}}}}),
            std::pair(true, std::string("null")));
  // A missing failure is an argument error, and nothing is reported.
  EXPECT_FALSE(call("capture_handled_sentry_error", {{"input", {{"area", "x"}}}}).first);
  // The same rejection twice. Both calls succeed, but the number of envelopes below shows that the
  // second one is not sent again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(call("capture_vudod_route_invariant_rejection",
                     {{"input",
                       {{"methodClass", "turn_start"}, {"requestKind", "fresh"}, {"providerClass", "missing"},
                        {"modelClass", "active"}}}})
                    .first);
  }
  EXPECT_EQ(call("debug_trigger_sidecar_error", webview::Json::object()),
            std::pair(false, quoted("debug tools disabled in this build")));
  // Waits for the two expected envelopes. The flush after it gives a surplus one the time to
  // arrive too, so the exact count further down means something.
  ASSERT_TRUE(sink.wait_for(2));
  ASSERT_TRUE(reports::current_client()->flush(std::chrono::seconds(5)));
  // Copied before the client is shut down; the checks below work on the copy.
  const auto envelopes = sink.envelopes();
  reports::shutdown_sentry();
  // One handled error and one rejection. The call without a failure and the repeated rejection
  // must not have added any.
  ASSERT_EQ(envelopes.size(), 2u);
  const auto& handled = envelopes[0].event;
  EXPECT_EQ(handled["message"]["formatted"], "handled error: front_end.render_crash");
  EXPECT_EQ(handled["level"], "error");  // the level comparison is exact
  EXPECT_EQ(handled["extra"]["detail"], "mail sent to [REDACTED:email]");
  EXPECT_EQ(handled["tags"]["screen"], "chat");
  EXPECT_EQ(handled["user"], (webview::Json{{"id", "install-7"}}));
  // Searches the whole event and not just the detail, so the address must not have slipped into
  // another field either.
  EXPECT_EQ(handled.dump().find("a@b.co"), std::string::npos);
  const auto& rejected = envelopes[1].event;
  EXPECT_EQ(rejected["message"]["formatted"], "vudod route invariant rejected");
  EXPECT_EQ(rejected["tags"]["provider_class"], "missing");
  // Unlike the handled report, this one carries no user at all, not even the install id.
  EXPECT_FALSE(rejected.contains("user"));
}

TEST_F(DispatchTest, ProviderConfigCommandsRoundTrip) {
  // The provider rows keep their entries in this state, which starts without any, as the empty
  // list shows.
  app_.manage(core::state::make_app_state());
  EXPECT_EQ(call("list_provider_configs", webview::Json::object()), std::pair(true, std::string("[]")));
  // The single key has blanks around it and appears again in the list. base_url is an explicit
  // null and the headers are an empty array, so both must survive in that form.
  const webview::Json request = {{"provider", "acme"},        {"api_key", " k1 "},      {"api_keys", {"k2", "k1"}},
                                 {"base_url", nullptr},       {"custom_headers", webview::Json::array()},
                                 {"models", {"m"}}};
  EXPECT_EQ(call("register_provider_config", {{"request", request}}), std::pair(true, std::string("null")));
  // api_key is trimmed to k1. The key list starts with it, then takes k2, and drops the k1 that
  // came last, since it is already there.
  const std::string stored =
      R"({"provider":"acme","api_key":"k1","api_keys":["k1","k2"],"base_url":null,"custom_headers":[],"models":["m"]})";
  EXPECT_EQ(call("get_provider_config", {{"provider", "acme"}}), std::pair(true, stored));
  // The list shows the entry in the same form as the single lookup, so one expected text serves
  // for both.
  EXPECT_EQ(call("list_provider_configs", webview::Json::object()), std::pair(true, "[" + stored + "]"));
  EXPECT_EQ(call("unregister_provider_config", {{"provider", "acme"}}), std::pair(true, std::string("null")));
  // A provider that was removed is answered with null and not with an error.
  EXPECT_EQ(call("get_provider_config", {{"provider", "acme"}}), std::pair(true, std::string("null")));
}

// The agent process rows read their arguments and answer the registry's records; refusals are
// answers, only a write fails.
TEST_F(DispatchTest, AgentProcessRowsAnswerTheRegistrysRecords) {
  common::async::Runtime runtime(2, "vudod-cmd");
  // The process rows need a runtime for their work. It is local to this test, so the setting is
  // cleared at the end.
  set_command_runtime(&runtime);
  namespace vudod = core::vudod_process;
  // Only the executor is filled in; it is copied into the registry's state too, so that both use
  // the same runtime.
  vudod::RegistryProviders providers;
  providers.executor = runtime.executor();
  app_.manage(vudod::VudodProcessRegistry{vudod::AgentProcessRegistry::create(std::nullopt, std::move(providers)),
                                          runtime.executor()});
  // The registry has no process with the key ~rp.x, so the rows show their refusals. Most are
  // successful calls with the reason inside the record, and killing an unknown process reports it
  // as exited. A write is different: it fails with unknown_process, whether its data is a text or
  // an array of byte values.
  const std::vector<std::tuple<std::string, webview::Json, bool, std::string>> cases = {
      {"vudod_process_heartbeat", {{"epoch", std::string(200, 'e')}}, true, R"({"enabled":false,"reason":"flag_off"})"},
      {"vudod_process_bind_turn", {{"processKey", "~rp.x"}, {"turnId", "t1"}}, true,
       R"({"ok":false,"generation":null,"reason":"flag_off"})"},
      {"vudod_process_unbind_turn", {{"processKey", "~rp.x"}}, true, R"({"ok":false})"},
      {"vudod_process_kill", {{"processKey", "~rp.x"}, {"reason", nullptr}}, true,
       R"({"exited":true,"killedDescendants":0})"},
      {"vudod_process_checkin",
       {{"processKey", "~rp.x"}, {"threadKey", "th"}, {"clientVerdict", {{"retain", true}, {"reason", nullptr}}}},
       true, R"({"retain":false,"reason":"exited","latchEvents":0})"},
      {"vudod_process_checkout", {{"processKey", "~rp.x"}}, true,
       R"({"ok":false,"reason":"unknown_process","retainedTurnIndex":0,"idleGapMs":0,"processAgeS":0})"},
      {"vudod_process_write", {{"processKey", "~rp.x"}, {"data", "text"}}, false, quoted("unknown_process")},
      {"vudod_process_write", {{"processKey", "~rp.x"}, {"data", {116, 101}}}, false, quoted("unknown_process")},
  };
  for (const auto& [command, args, ok, answer] : cases) {
    EXPECT_EQ(call(command, args), (std::pair<bool, std::string>{ok, answer})) << command << " " << args.dump();
  }
  // A number is neither a text nor an array of bytes, so the call is refused while its arguments
  // are read and does not get as far as unknown_process.
  const auto [ok, text] = call("vudod_process_write", {{"processKey", "~rp.x"}, {"data", 5}});
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find("data did not match any variant of untagged enum VudodProcessWriteData"), std::string::npos)
      << text;
  // The epoch is required: without it the call fails, while the long epoch in the first case got a
  // regular answer.
  const auto [heartbeat_ok, missing] = call("vudod_process_heartbeat", webview::Json::object());
  EXPECT_FALSE(heartbeat_ok);
  set_command_runtime(nullptr);
}

}  // namespace
}  // namespace vellumo::app
