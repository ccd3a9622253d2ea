// The MCP servers the application runs: the registry of running sessions and what goes with it
// (active entries, child process ids, health monitors, the reconnect signal, tool-call
// cancellations), starting one server (child process, streamable HTTP or SSE), supervising it,
// stopping all of them, and the front-end commands over them.
//
// No registry lock is held across a wait on a server: a command takes the session's handle
// under the lock and talks to the server after letting it go.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/cancel_scope.h"
#include "common/async/notify.h"
#include "common/async/one_shot.h"
#include "common/clock/clock.h"
#include "platform/process/child_process.h"
#include "src/core/mcp/client/mcp_client.h"
#include "src/core/mcp/config/mcp_config.h"
#include "src/core/state/state.h"

namespace vellumo::core::mcp {

namespace asio = boost::asio;
using state::AsyncLocked;
using state::SharedAsyncLocked;

// One running server's session, owned by the registry and shared with the callers that took it.
struct McpServerSession {
  enum class Kind { plain, with_client_info };
  Kind kind = Kind::plain;
  std::shared_ptr<client::McpSession> session;
  // The child of a plain session; its job is closed (its group killed) when the last holder
  // lets go.
  std::shared_ptr<platform::process::ChildProcess> child;
};
using SessionHandle = std::shared_ptr<McpServerSession>;

// The outcome of a bounded wait on a server: its value, its error text, or "elapsed".
struct Elapsed {};
template <class T>
using Bounded = std::variant<T, std::string, Elapsed>;

// The MCP members of the application state.
struct McpState {
  SharedAsyncLocked<std::map<std::string, SessionHandle>> servers =
      state::make_shared_async_locked<std::map<std::string, SessionHandle>>();
  SharedAsyncLocked<std::map<std::string, nlohmann::json>> active_servers =
      state::make_shared_async_locked<std::map<std::string, nlohmann::json>>();
  // name → the cancel scope of the server's health monitor
  SharedAsyncLocked<std::map<std::string, common::async::CancelScope>> monitor_tasks =
      state::make_shared_async_locked<std::map<std::string, common::async::CancelScope>>();
  SharedAsyncLocked<std::map<std::string, std::uint32_t>> server_pids =
      state::make_shared_async_locked<std::map<std::string, std::uint32_t>>();
  SharedAsyncLocked<McpSettings> settings = state::make_shared_async_locked<McpSettings>();
  SharedAsyncLocked<bool> shutdown_in_progress = state::make_shared_async_locked<bool>(false);
  common::async::Notify reconnect_signal;
  SharedAsyncLocked<std::map<std::string, common::async::OneShotSender<bool>>> tool_call_cancellations =
      state::make_shared_async_locked<std::map<std::string, common::async::OneShotSender<bool>>>();

  // The children of plain sessions by process id, for `kill_process_tree`.
  std::mutex children_mutex;
  std::map<std::uint32_t, std::weak_ptr<platform::process::ChildProcess>> children;
};

// The process look-ups the bridge-port clean-up needs (the system's by default).
struct PortOps {
  std::function<bool(std::uint16_t)> is_port_available;
  // The first process listening on the port: pid, name, command line words.
  struct Listener {
    std::uint32_t pid = 0;
    std::string name;
    std::vector<std::string> command_line;
  };
  std::function<std::optional<Listener>(std::uint16_t)> find_listener;
  std::function<bool(std::uint32_t)> is_process_alive;
  // True when the process may be ended as an orphaned server of the entry's package: ours (uid),
  // a Node/Bun MCP process naming the package, with no live vellumo ancestor.
  std::function<bool(const Listener&, const std::vector<std::string>& packages)> is_orphaned_server;
  // Ends the process (confirmed by its identity) and its group; the error text otherwise.
  std::function<std::expected<void, std::string>(std::uint32_t)> end_orphan;
};
PortOps system_port_ops();

// What the MCP code needs from the application.
struct McpServices {
  asio::any_io_executor executor;
  const common::Clock* clock = &common::system_clock();
  EventEmit emit;
  // The data folder (mcp_config.json) and the application data folder (lock files).
  std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
  std::function<std::expected<std::filesystem::path, std::string>()> lock_folder;
  // Where the shipped runtimes ("bun", "uv") are looked for.
  std::filesystem::path runtime_folder;
  PortOps ports;
};

struct McpRuntime {
  std::shared_ptr<McpState> state;
  McpServices services;
};
using Runtime = std::shared_ptr<McpRuntime>;

// --- Limits ----------------------------------------------------------------------------------
inline constexpr std::chrono::seconds kInitializeLimit{60};
inline constexpr std::chrono::seconds kStderrReadLimit{2};
inline constexpr std::size_t kStderrReadMaxBytes = 64 * 1024;
inline constexpr std::size_t kStderrLogMaxBytes = 1024 * 1024;
// How long a failed start waits for the end of a server whose output closed, to name its status.
inline constexpr std::chrono::seconds kExitStatusWait{1};
inline constexpr std::chrono::milliseconds kPauseAfterRegistering{500};
inline constexpr std::chrono::seconds kVerifyListLimit{2};
inline constexpr std::chrono::seconds kVerifyPause{1};
inline constexpr int kVerifyAttempts = 3;
inline constexpr std::chrono::seconds kHealthInterval{2};
inline constexpr std::chrono::seconds kHealthListLimit{2};
inline constexpr std::chrono::milliseconds kPauseAfterMonitorsAborted{50};
inline constexpr std::chrono::milliseconds kPauseAfterShutdown{200};
inline constexpr std::chrono::milliseconds kPauseBeforeLockDelete{100};
inline constexpr std::chrono::milliseconds kPauseAfterKill{500};
inline constexpr std::chrono::seconds kKillWaitLimit{2};

// The session registered under `name` (taken under the registry's lock), or null.
asio::awaitable<SessionHandle> take_session(const Runtime& rt, const std::string& name);

// --- Bounded session operations ----------------------------------------------------------------
asio::awaitable<Bounded<std::vector<nlohmann::json>>> list_tools_within(const Runtime& rt, SessionHandle session,
                                                                         std::chrono::nanoseconds limit);
asio::awaitable<Bounded<nlohmann::json>> call_tool_within(const Runtime& rt, SessionHandle session, std::string tool,
                                                          std::optional<nlohmann::json> arguments,
                                                          std::chrono::nanoseconds limit);
// Closes a session: pending calls fail, the child's input is closed, its group gets SIGTERM at
// half the limit; true when everything ended within the limit. The child's group is killed at
// the end in every case.
asio::awaitable<bool> close_session(const Runtime& rt, SessionHandle session, std::chrono::nanoseconds limit);

// --- Starting ----------------------------------------------------------------------------------
asio::awaitable<std::expected<void, std::string>> start_mcp_server(Runtime rt, std::string name, nlohmann::json config);
asio::awaitable<std::expected<void, std::string>> start_mcp_server_with_monitor(Runtime rt, std::string name,
                                                                                nlohmann::json config);
asio::awaitable<void> monitor_mcp_server(Runtime rt, std::string name, nlohmann::json config);
// The start-up run: default file, stale lock sweep, then every active entry at once.
asio::awaitable<void> run_mcp_startup(Runtime rt);
asio::awaitable<std::chrono::seconds> tool_call_timeout(Runtime rt);

// Copies a server's standard error to the log ("[mcp-stderr:{name}] {line}", warn) by whole
// lines, however the reads split them, until the stream ends, the value under every YAML anchor
// masked (an alias under a secret key may come on a later line); past 1 MiB of lines per start it
// says "further output dropped" once and only drains. A quoted scalar a line leaves open under a
// secret key holds the lines after it only while the stream writes on: after `kStderrQuoteLapse`
// of quiet (on `clock`), the held lines are logged masked and the lines after are read as new.
// Lines held for a secret form written over lines, its secret still to come ("machine h" before
// "  password S"), are logged after as long a quiet too, redacted as one, the lines after them
// redacted behind the form's context.
inline constexpr std::chrono::seconds kStderrQuoteLapse{5};
asio::awaitable<void> relay_mcp_stderr(asio::any_io_executor executor, std::string name, common::UniqueFd fd,
                                       const common::Clock& clock = common::system_clock());
// What a failed start's answer quotes of the server's standard error `text` (UTF-8; `cut`: the
// read stopped before the stream's end, at its bound or its time limit): the text redacted whole (a YAML alias under a secret key masks its
// anchor's value), then its lines redacted whole as the relay's (the value under every anchor
// masked too when the read was cut, its aliases unread; the last line the cut halved ended as a
// cut one), each with its line feed (a carriage return before one dropped; the last line without
// one when it had none), then cut to `kStderrReadMaxBytes`.
std::string quoted_failed_stderr(std::string_view text, bool cut);

// Why a start failed when the server wrote nothing to its standard error: its exit status or
// signal, a closed output, a refused or wrong answer to "initialize", or the time-out; and what
// the session set aside meanwhile (a reply of an id no request has, a line past the JSON depth).
std::string failed_start_reason(const client::McpError& error, const std::optional<platform::process::ExitStatus>& exited,
                                const std::optional<std::string>& set_aside);

// The program, arguments and environment additions of a child-process entry.
struct ChildLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment, in order
};
ChildLaunch plan_child_launch(const McpServerEntry& entry, const std::filesystem::path& runtime_folder,
                              const std::filesystem::path& data_folder);

// --- Stopping -----------------------------------------------------------------------------------
enum class ShutdownContext { AppExit, ManualRestart, FactoryReset };
struct ShutdownLimits {
  std::chrono::milliseconds per_server;
  std::chrono::milliseconds overall;
};
ShutdownLimits shutdown_limits(ShutdownContext context);
asio::awaitable<void> shutdown_mcp_servers(Runtime rt, ShutdownContext context);
asio::awaitable<std::expected<void, std::string>> restart_mcp_servers(Runtime rt);
// The exit path: the fast shutdown, the active list emptied, this process's lock files removed.
asio::awaitable<void> cleanup_mcp_on_exit(Runtime rt);
// The factory reset's MCP steps: the thorough shutdown and the active list emptied.
asio::awaitable<void> stop_mcp_for_factory_reset(Runtime rt);
// SIGKILL to the group of one of our children (through its handle).
asio::awaitable<std::expected<void, std::string>> kill_process_tree(Runtime rt, std::uint32_t pid);

// --- Lock files ---------------------------------------------------------------------------------
std::optional<records::McpLockFile> read_mcp_lock_file(const Runtime& rt, std::uint16_t port);
std::expected<void, std::string> create_mcp_lock_file(const Runtime& rt, std::uint16_t port, std::string_view server_name);
std::expected<void, std::string> delete_mcp_lock_file(const Runtime& rt, std::uint16_t port);
std::expected<void, std::string> cleanup_own_mcp_lock_files(const Runtime& rt);
std::expected<bool, std::string> cleanup_stale_mcp_lock(const Runtime& rt, std::uint16_t port);
asio::awaitable<std::expected<bool, std::string>> cleanup_mcp_port(Runtime rt, std::uint16_t port,
                                                                   std::vector<std::string> packages);
// The port of a lock file's name "mcp_lock_<port>.json".
std::optional<std::uint16_t> lock_file_port(std::string_view file_name);

// --- Commands -----------------------------------------------------------------------------------
asio::awaitable<std::expected<std::string, std::string>> get_mcp_configs(Runtime rt);
asio::awaitable<std::expected<void, std::string>> save_mcp_configs(Runtime rt, std::string configs);
asio::awaitable<std::expected<void, std::string>> activate_mcp_server(Runtime rt, std::string name, nlohmann::json config);
asio::awaitable<std::expected<void, std::string>> deactivate_mcp_server(Runtime rt, std::string name);
asio::awaitable<std::vector<std::string>> get_connected_servers(Runtime rt);
asio::awaitable<nlohmann::ordered_json> get_server_summaries(Runtime rt);
asio::awaitable<nlohmann::ordered_json> get_tools(Runtime rt);
asio::awaitable<nlohmann::ordered_json> get_tools_for_servers(Runtime rt, std::vector<std::string> names);
asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(Runtime rt, std::string tool,
                                                                      std::optional<std::string> server,
                                                                      std::optional<nlohmann::json> arguments,
                                                                      std::optional<std::string> token);
asio::awaitable<std::expected<void, std::string>> cancel_tool_call(Runtime rt, std::string token);
asio::awaitable<bool> check_tovra_browser_extension_connected(Runtime rt);

}  // namespace vellumo::core::mcp
