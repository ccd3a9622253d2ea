// Lock files, the bridge-port clean-up, the start-up run and the front-end commands.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/timer.h"
#include "common/os_error/os_error.h"
#include "common/small_file/small_file.h"
#include "common/text/ascii.h"
#include "platform/process/process_identity.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/mcp/servers/mcp_servers.h"
#include "utils/ports/ports.h"

namespace vellumo::core::mcp {

namespace {

namespace fs = std::filesystem;

// Folds a service that was not supplied and one that fails into the same error text, so callers
// can pass the message on unchanged.
std::expected<fs::path, std::string> lock_folder(const Runtime& rt) {
  if (!rt->services.lock_folder) return std::unexpected(std::string("Failed to get app data dir"));
  auto folder = rt->services.lock_folder();
  if (!folder) return std::unexpected(fmt::format("Failed to get app data dir: {}", folder.error()));
  return *folder;
}

// The file's bytes, or nothing when it cannot be opened or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  auto text = common::read_small_file(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// 65536 bytes. A larger file counts as unreadable, and the lock functions then behave as if it
// held no lock.
constexpr std::size_t kMaxLockFileBytes = 64 * 1024;

std::string current_hostname() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string when a
  // long name is cut off.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "unknown";
  return name;
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  // Flooring to microseconds fixes the fraction at six digits: 250 microseconds past a full second
  // ends in ".000250Z". The literal Z fits because system_clock counts in UTC.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::microseconds>(now));
}

// Errors are returned without a prefix, since each caller puts its own wording in front or passes
// them on bare.
std::expected<fs::path, std::string> config_path(const Runtime& rt) {
  if (!rt->services.data_folder) return std::unexpected(std::string("no data folder"));
  auto folder = rt->services.data_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kMcpConfigFileName;
}

std::expected<void, std::string> write_config_file(const fs::path& path, std::string_view text) {
  // This is a blocking mutex shared with the migration, held for the whole replace. The function
  // contains no suspension point, so the lock is released on the thread that took it.
  std::lock_guard lock(mcp_config_write_mutex());
  if (auto written = fs_atomic::write_file_atomic(path, text); !written) return std::unexpected(written.error().message());
  return {};
}

// The runtime is taken by reference into a coroutine frame, which holds because the callers await
// the result at once while their own handle is alive.
asio::awaitable<void> store_settings(const Runtime& rt, McpSettings settings) {
  auto guard = co_await rt->state->settings->mutex.lock();
  rt->state->settings->value = std::move(settings);
}

// Writes the default file when none exists (through an atomic replace).
void ensure_default_mcp_config(const Runtime& rt) {
  auto path = config_path(rt);
  // Nothing is reported here; the read that follows in the start-up run meets the same missing
  // folder and returns the error.
  if (!path) return;
  std::error_code error;
  // Existence is the whole test: an empty or malformed file is left as it is for the reader to
  // judge.
  if (fs::exists(*path, error)) return;
  spdlog::info("mcp_config.json not found, creating default config");
  if (auto written = write_config_file(*path, default_mcp_config_text(configured_exa_mcp_url())); !written) {
    spdlog::error("Failed to create default MCP config: {}", written.error());
  }
}

// Reads the file for the start-up run, storing its settings first.
asio::awaitable<std::expected<nlohmann::json, std::string>> read_config_for_startup(const Runtime& rt) {
  auto path = config_path(rt);
  if (!path) co_return std::unexpected(fmt::format("Failed to read config file: {}", path.error()));
  auto text = read_small_file(*path, kMaxMcpConfigBytes);
  if (!text) {
    co_return std::unexpected(fmt::format("Failed to read config file: {}", common::os_error_text(errno ? errno : ENOENT)));
  }
  auto document = parse_config_text(*text);
  if (!document) co_return std::unexpected(fmt::format("Failed to parse config: {}", document.error()));
  // Points into the parsed document, or is null when there is no settings member, which
  // read_mcp_settings answers with the defaults.
  const nlohmann::json* settings = document->is_object() && document->contains("mcpSettings") ? &(*document)["mcpSettings"] : nullptr;
  auto settings2 = read_mcp_settings(settings);
  auto store_settings_awaitable = store_settings(rt, std::move(settings2));
  co_await std::move(store_settings_awaitable);
  // Tested after the settings were stored, so a file without a usable server object still puts its
  // timeouts and delays into force although the run ends in an error.
  if (!document->is_object() || !document->contains("mcpServers") || !(*document)["mcpServers"].is_object()) {
    co_return std::unexpected(std::string("No mcpServers found in config"));
  }
  co_return (*document)["mcpServers"];
}

}  // namespace

// --- Lock files ---------------------------------------------------------------------------------

std::optional<std::uint16_t> lock_file_port(std::string_view file_name) {
  constexpr std::string_view kPrefix = "mcp_lock_";
  constexpr std::string_view kSuffix = ".json";
  if (!file_name.starts_with(kPrefix) || !file_name.ends_with(kSuffix)) return std::nullopt;
  // Keeps the length subtraction below from wrapping round.
  if (file_name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  // For "mcp_lock_17389.json" the 19 characters less 9 and 5 leave the five digits "17389".
  // Anything between the two parts that is not a port number gives none.
  return parse_bridge_port(file_name.substr(kPrefix.size(), file_name.size() - kPrefix.size() - kSuffix.size()));
}

// A missing folder, an absent file, an oversized one and a text that does not decode all give
// none, so callers cannot tell a damaged lock from no lock and leave a damaged file in place.
std::optional<records::McpLockFile> read_mcp_lock_file(const Runtime& rt, std::uint16_t port) {
  auto folder = lock_folder(rt);
  if (!folder) return std::nullopt;
  auto text = read_small_file(*folder / records::mcp_lock_file_name(port), kMaxLockFileBytes);
  if (!text) return std::nullopt;
  auto lock = records::layer::read_text<records::McpLockFile>(*text);
  if (!lock) return std::nullopt;
  return *lock;
}

// Creates the folder if needed and replaces any lock already present for the port without looking
// at its owner. A caller that cares about the owner has to run the clean-up first.
std::expected<void, std::string> create_mcp_lock_file(const Runtime& rt, std::uint16_t port, std::string_view server_name) {
  auto folder = lock_folder(rt);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return std::unexpected(fmt::format("Failed to create lock file directory: {}", common::os_error_text(error)));
  // The values follow the member order of McpLockFile. The PID is this application's own, which is
  // what the stale check and the clean-up of own locks rely on.
  records::McpLockFile lock{static_cast<std::uint32_t>(::getpid()), port, std::string(server_name), rfc3339_now(),
                            current_hostname()};
  if (auto written = fs_atomic::write_file_atomic(*folder / records::mcp_lock_file_name(port), records::layer::to_pretty(lock));
      !written) {
    return std::unexpected(fmt::format("Failed to write lock file: {}", written.error().message()));
  }
  return {};
}

std::expected<void, std::string> delete_mcp_lock_file(const Runtime& rt, std::uint16_t port) {
  auto folder = lock_folder(rt);
  if (!folder) return std::unexpected(folder.error());
  const fs::path path = *folder / records::mcp_lock_file_name(port);
  std::error_code error;
  // Looks at the link itself and does not follow it, so a dangling symbolic link still counts as
  // present and is removed. A path that does not exist is a success.
  if (!fs::exists(fs::symlink_status(path, error))) return {};
  // remove also returns false when the file vanished after the test above; without an error code
  // that is no failure.
  if (!fs::remove(path, error) && error) {
    return std::unexpected(fmt::format("Failed to delete lock file: {}", common::os_error_text(error)));
  }
  spdlog::debug("Deleted lock file for port {}", port);
  return {};
}

// Deletes the locks whose recorded PID is this process, whatever port they name, so no list of
// used ports has to be kept. Locks of other running instances stay.
std::expected<void, std::string> cleanup_own_mcp_lock_files(const Runtime& rt) {
  auto folder = lock_folder(rt);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  fs::directory_iterator it(*folder, error);
  // A folder that cannot be opened, for instance because no lock was ever written, means there is
  // nothing to clean and counts as success.
  if (error) return {};
  const auto own = static_cast<std::uint32_t>(::getpid());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("mcp_lock_") || !name.ends_with(".json")) continue;
    auto text = read_small_file(entry.path(), kMaxLockFileBytes);
    if (!text) continue;
    auto lock = records::layer::read_text<records::McpLockFile>(*text);
    // A lock that does not decode cannot be shown to be ours, so it is passed over.
    if (!lock || lock->pid != own) continue;
    std::error_code removed;
    // The error code is collected to keep remove from throwing; one file that cannot be deleted
    // does not stop the loop.
    fs::remove(entry.path(), removed);
    spdlog::debug("Removed own lock file: {}", entry.path().string());
  }
  return {};
}

// True means a lock was removed. False covers both a lock that cannot be read and one whose owner
// still runs, and neither needs action from the caller. An error arises when a stale file cannot
// be deleted.
std::expected<bool, std::string> cleanup_stale_mcp_lock(const Runtime& rt, std::uint16_t port) {
  auto lock = read_mcp_lock_file(rt, port);
  if (!lock) return false;
  spdlog::debug("Found lock file for port {}: PID={}, server={}", port, lock->pid, lock->server_name);
  // Without a liveness probe the owner is taken to be dead and the lock is removed.
  if (rt->services.ports.is_process_alive && rt->services.ports.is_process_alive(lock->pid)) {
    spdlog::debug("Process {} is still alive for port {}", lock->pid, port);
    return false;
  }
  spdlog::info("Lock file for port {} is stale (PID {} is dead), removing", port, lock->pid);
  if (auto deleted = delete_mcp_lock_file(rt, port); !deleted) return std::unexpected(deleted.error());
  return true;
}

// Tries to free a port before a server uses it. True means something was cleaned up, false that
// nothing was found to clean, and an error that the port is held by a process which could not or
// must not be ended. The runtime handle is taken by value, so it outlives the suspension below.
asio::awaitable<std::expected<bool, std::string>> cleanup_mcp_port(Runtime rt, std::uint16_t port,
                                                                   std::vector<std::string> packages) {
  const auto& ports = rt->services.ports;
  if (auto lock = read_mcp_lock_file(rt, port)) {
    spdlog::debug("Found lock file for port {}: PID={}", port, lock->pid);
    // The same reading of a missing probe as in cleanup_stale_mcp_lock, so the two functions agree
    // on whether the lock is stale.
    if (!ports.is_process_alive || !ports.is_process_alive(lock->pid)) {
      spdlog::info("Lock file stale, process {} is dead", lock->pid);
      auto stale = cleanup_stale_mcp_lock(rt, port);
      if (!stale) co_return std::unexpected(stale.error());
      co_return true;
    }
    // The lock file names the application that started the server, never the server: it is
    // not signalled. The port's listener is examined instead.
  }
  if (!ports.find_listener) co_return false;
  auto listener = ports.find_listener(port);
  // No listener was found, so there is nothing to end. The caller gets false, not an error.
  if (!listener) co_return false;
  std::string command_line;
  // The space goes in front of every word but the first: "node" and "server.js" become "node
  // server.js". The joined text serves the log, while the orphan test gets the separate words.
  for (const auto& word : listener->command_line) command_line += (command_line.empty() ? "" : " ") + word;
  spdlog::info("Found process on port {}: PID={}, name={}, cmd={}", port, listener->pid, listener->name, command_line);
  // The process is ended when the test confirms an orphan and a way to end it was supplied. If
  // either is missing, control falls through to the error that names the occupant.
  if (ports.is_orphaned_server && ports.is_orphaned_server(*listener, packages) && ports.end_orphan) {
    spdlog::info("Killing orphaned MCP process: PID {}", listener->pid);
    if (auto ended = ports.end_orphan(listener->pid); !ended) co_return std::unexpected(ended.error());
    // The kill is asynchronous: the kernel may need a moment to tear the process down and release
    // its socket, and testing at once could find the port still taken.
    co_await common::async::sleep_for(*rt->services.clock, kPauseAfterKill);
    // Without an availability probe the port counts as still in use, so success is not claimed
    // unproven.
    if (ports.is_port_available && ports.is_port_available(port)) {
      spdlog::info("Cleaned up orphaned process on port {}", port);
      co_return true;
    }
    co_return std::unexpected(fmt::format("Port {} still in use after killing process", port));
  }
  spdlog::warn("Port {} occupied by non-Tovra process '{}' (PID {})", port, listener->name, listener->pid);
  co_return std::unexpected(fmt::format(
      "Port {} is in use by another application '{}' (PID {}). Please close that application or use a different port.",
      port, listener->name, listener->pid));
}

namespace {

// True when some ancestor of `pid` (up to the init process) is a running vellumo.
bool has_live_vellumo_ancestor(std::uint32_t pid) {
  std::uint32_t current = pid;
  // The bound ends the walk even if the parent links change while they are being read.
  for (int depth = 0; depth < 128; ++depth) {
    auto parent = platform::process::parent_pid(current);
    // Reaching PID 1, or a process whose parent cannot be read, means that no running application
    // stands above the server.
    if (!parent || *parent <= 1) return false;
    auto exe = platform::process::read_proc_link(fmt::format("/proc/{}/exe", *parent));
    // The executable's file name is compared exactly, not the process title, which a program can
    // change.
    if (exe && fs::path(*exe).filename() == "vellumo") return true;
    current = *parent;
  }
  return false;
}

}  // namespace

// Binds the port operations to the real system. They are separate callbacks, so the clean-up logic
// above can run with others in their place or with some left out.
PortOps system_port_ops() {
  PortOps ops;
  ops.is_port_available = [](std::uint16_t port) { return utils::ports::is_port_available(port); };
  ops.find_listener = [](std::uint16_t port) -> std::optional<PortOps::Listener> {
    auto info = utils::ports::find_port_processes(port);
    if (!info) return std::nullopt;
    return PortOps::Listener{info->pid, info->name, info->command_line};
  };
  ops.is_process_alive = [](std::uint32_t pid) {
    // PID 0 must not reach kill, where it would address the caller's own process group and appear
    // alive.
    if (pid < 1) return false;
    // Signal 0 performs the checks without delivering anything. EPERM means that the process
    // exists but belongs to another user, so it still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  };
  ops.is_orphaned_server = [](const PortOps::Listener& listener, const std::vector<std::string>& packages) {
    // The conditions add up: same user, looks like an MCP server, names one of the given packages
    // and has no running application above it. Failing one of them spares the process, because a
    // true answer leads to SIGKILL.
    if (platform::process::process_uid(listener.pid) != std::optional<std::uint32_t>(::getuid())) return false;
    utils::ports::ProcessInfo info{listener.name, listener.command_line, listener.pid};
    if (!utils::ports::is_mcp_server_process(info)) return false;
    bool names_package = false;
    for (const auto& word : listener.command_line) {
      for (const auto& package : packages) {
        // The package may be any part of a word, so a path that contains it matches too. The empty
        // name is skipped because find would report it in every word.
        if (!package.empty() && word.find(package) != std::string::npos) names_package = true;
      }
    }
    return names_package && !has_live_vellumo_ancestor(listener.pid);
  };
  ops.end_orphan = [](std::uint32_t pid) -> std::expected<void, std::string> {
    // The identity is captured before the signal and passed along with it, so that a PID reused by
    // another process in the meantime can be told apart.
    auto identity = platform::process::probe_identity(pid);
    if (!identity) return std::unexpected(fmt::format("Process {} is gone", pid));
    // Read before the kill, since the group can no longer be looked up once the process is gone.
    const pid_t group = ::getpgid(static_cast<pid_t>(pid));
    if (auto signalled = platform::process::signal_verified_process(*identity, SIGKILL); !signalled) {
      return std::unexpected(fmt::format("Failed to end process {}: {}", pid, common::os_error_text(signalled.error().os_error)));
    }
    // Its group too, when it led one of its own.
    if (group == static_cast<pid_t>(pid)) ::kill(-group, SIGKILL);
    return {};
  };
  return ops;
}

// --- The start-up run ---------------------------------------------------------------------------

asio::awaitable<void> run_mcp_startup(Runtime rt) {
  auto ensure_default = [rt] { ensure_default_mcp_config(rt); };
  // The file check and the write block, so they run through run_blocking, and the coroutine waits
  // until the default file is in place before reading it.
  auto blocking = common::async::run_blocking(std::move(ensure_default));
  co_await std::move(blocking);
  if (is_exa_placeholder(configured_exa_mcp_url())) spdlog::warn("{}", kExaUrlUnsetWarning);
  // Stale lock files of earlier runs.
  if (auto folder = lock_folder(rt)) {
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    if (!error) {
      for (const auto& entry : it) {
        // Names that are not lock files give no port and are skipped. A failure on one port is
        // logged and the remaining ones are still visited.
        auto port = lock_file_port(entry.path().filename().string());
        if (!port) continue;
        auto cleaned = cleanup_stale_mcp_lock(rt, *port);
        if (!cleaned) {
          spdlog::warn("Failed to cleanup lock for port {}: {}", *port, cleaned.error());
        } else if (*cleaned) {
          spdlog::info("Cleaned up stale lock for port {}", *port);
        }
      }
    }
  } else {
    spdlog::debug("Lock file cleanup error: {}", folder.error());
  }
  auto servers = co_await read_config_for_startup(rt);
  if (!servers) {
    spdlog::error("Failed to run mcp commands: {}", servers.error());
  } else {
    std::vector<std::string> names;
    for (auto it = servers->begin(); it != servers->end(); ++it) names.push_back(it.key());
    spdlog::trace("MCP Servers: {}", fmt::join(names, ", "));
    // Pairs a server's name with the receiver for its start result, so the collecting loop can
    // report by name.
    struct Started {
      std::string name;
      std::shared_ptr<common::async::OneShotReceiver<std::expected<void, std::string>>> outcome;
    };
    std::vector<Started> started;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      // An entry without an "active" flag is started too; just an explicit false is skipped.
      if (!should_start_entry(it.value())) {
        spdlog::trace("Server {} is not active, skipping.", it.key());
        continue;
      }
      // Each server gets its own one-shot channel and coroutine, so the starts run side by side
      // and a slow server does not delay the launch of the next. The results are gathered
      // afterwards.
      auto [sender, receiver] = common::async::make_one_shot<std::expected<void, std::string>>();
      auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
      asio::co_spawn(
          rt->services.executor,
          [rt, name = it.key(), config = it.value(), shared_sender]() -> asio::awaitable<void> {
            auto start_mcp_server_with_monitor_awaitable = start_mcp_server_with_monitor(rt, name, config);
            auto outcome = co_await std::move(start_mcp_server_with_monitor_awaitable);
            if (!outcome) spdlog::error("Initial startup failed for MCP server {}: {}", name, outcome.error());
            shared_sender->send(std::move(outcome));
          },
          asio::detached);
      started.push_back(Started{it.key(), std::make_shared<decltype(receiver)>(std::move(receiver))});
    }
    std::size_t successful = 0;
    std::size_t failed = 0;
    for (auto& task : started) {
      // Waits in launch order; a result that arrives earlier is kept until its turn. An empty one
      // means that the task ended without sending anything, which counts as failed.
      auto outcome = co_await task.outcome->wait();
      if (!outcome) {
        spdlog::error("Failed to join startup task: {}", "the task ended without an outcome");
        ++failed;
      } else if (*outcome) {
        spdlog::info("MCP server {} initialized successfully", task.name);
        ++successful;
      } else {
        spdlog::error("MCP server {} failed to initialize: {}", task.name, outcome->error());
        ++failed;
      }
    }
    spdlog::info("MCP server initialization complete: {} successful, {} failed", successful, failed);
  }
  // Sent whether or not the configuration could be read, so the front end refreshes after a failed
  // run too. The payload is a plain string here, not the object that emit_mcp_update sends.
  if (rt->services.emit) (void)rt->services.emit(kMcpUpdateEvent, "MCP servers updated");
}

// --- Configuration commands ---------------------------------------------------------------------

namespace {

// Returns the configuration as formatted text together with its settings, filling in missing
// members on the way. The file is rewritten when something was added, so repeated reads of a
// complete file leave it alone.
std::expected<std::pair<std::string, McpSettings>, std::string> read_mcp_configs(const Runtime& rt) {
  auto path = config_path(rt);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  if (!fs::exists(*path, error)) {
    spdlog::info("mcp_config.json not found, creating default empty config");
    if (auto written = write_config_file(*path, default_mcp_config_text(configured_exa_mcp_url())); !written) {
      return std::unexpected(fmt::format("Failed to create default MCP config: {}", written.error()));
    }
  }
  // Cleared so that an old error is not blamed on this read. If the read is refused with errno
  // still 0, the size limit is taken as the cause and EFBIG is reported.
  errno = 0;
  auto text = read_small_file(*path, kMaxMcpConfigBytes);
  if (!text) return std::unexpected(common::os_error_text(errno ? errno : EFBIG));
  nlohmann::json document = nlohmann::json::object();
  // A blank file counts as an empty object. So does a text that fails to parse or whose root is
  // not an object; the members added below then replace it on disk.
  if (!common::text::trim(*text).empty()) {
    auto parsed = parse_config_text(*text);
    if (!parsed) {
      spdlog::error("Failed to parse existing MCP config, regenerating defaults: {}", parsed.error());
    } else if (parsed->is_object()) {
      document = std::move(*parsed);
    }
  }
  const nlohmann::json* settings_member = document.contains("mcpSettings") ? &document["mcpSettings"] : nullptr;
  // Copied out before the document is changed, since the pointer above leads into it.
  const McpSettings settings = read_mcp_settings(settings_member);
  bool changed = false;
  if (!document.contains("mcpSettings")) {
    document["mcpSettings"] = mcp_settings_json(settings);
    changed = true;
  }
  if (!document.contains("mcpServers")) {
    document["mcpServers"] = nlohmann::json::object();
    changed = true;
  }
  // Settled before the lookup below, which needs an object. The error leaves the file as it was,
  // even if settings were added in memory.
  if (!document["mcpServers"].is_object()) return std::unexpected(std::string("mcpServers is not an object"));
  if (!document["mcpServers"].contains(kBrowserServerName)) {
    spdlog::info("Migrating config: Adding 'Tovra Browser MCP' server");
    document["mcpServers"][std::string(kBrowserServerName)] = browser_server_entry();
    changed = true;
  }
  auto serialized = serialize_config(document);
  if (!serialized) return std::unexpected(fmt::format("Failed to serialize MCP config: {}", serialized.error()));
  if (changed) {
    if (auto written = write_config_file(*path, *serialized); !written) {
      return std::unexpected(fmt::format("Failed to write MCP config: {}", written.error()));
    }
  }
  // The serialised form is returned even when nothing was written, so its spacing and key order
  // can differ from the file's.
  return std::pair{*serialized, settings};
}

// Checks and completes the text received from the front end before writing it. A text that does
// not parse, or whose root is not an object, is refused while the existing file is still intact.
std::expected<McpSettings, std::string> write_mcp_configs(const Runtime& rt, const std::string& configs) {
  auto path = config_path(rt);
  if (!path) return std::unexpected(path.error());
  spdlog::info("save mcp configs, path: {}", path->string());
  auto document = parse_config_text(configs);
  if (!document) return std::unexpected(fmt::format("Invalid MCP config payload: {}", document.error()));
  if (!document->is_object()) return std::unexpected(std::string("MCP config must be a JSON object"));
  const nlohmann::json* settings_member = document->contains("mcpSettings") ? &(*document)["mcpSettings"] : nullptr;
  const McpSettings settings = read_mcp_settings(settings_member);
  // A missing member is filled in with the defaults; a present one is written as received, even
  // where read_mcp_settings had to ignore parts of it.
  if (!document->contains("mcpSettings")) (*document)["mcpSettings"] = mcp_settings_json(settings);
  if (!document->contains("mcpServers")) (*document)["mcpServers"] = nlohmann::json::object();
  auto serialized = serialize_config(*document);
  if (!serialized) return std::unexpected(fmt::format("Failed to serialize MCP config: {}", serialized.error()));
  if (auto written = write_config_file(*path, *serialized); !written) return std::unexpected(written.error());
  return settings;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> get_mcp_configs(Runtime rt) {
  // The handle is copied into the job because it runs outside this coroutine. The job does the
  // file work; the settings are stored after it, since that needs an awaited lock.
  auto job = [rt] { return read_mcp_configs(rt); };
  auto blocking = common::async::run_blocking(std::move(job));
  auto read = co_await std::move(blocking);
  if (!read) co_return std::unexpected(read.error());
  auto store_settings_awaitable = store_settings(rt, read->second);
  co_await std::move(store_settings_awaitable);
  co_return std::move(read->first);
}

asio::awaitable<std::expected<void, std::string>> save_mcp_configs(Runtime rt, std::string configs) {
  auto job = [rt, configs = std::move(configs)] { return write_mcp_configs(rt, configs); };
  auto blocking = common::async::run_blocking(std::move(job));
  auto written = co_await std::move(blocking);
  // The running settings change after the write has succeeded, so a refused or failed save leaves
  // the old ones in force.
  if (!written) co_return std::unexpected(written.error());
  auto store_settings_awaitable = store_settings(rt, *written);
  co_await std::move(store_settings_awaitable);
  co_return std::expected<void, std::string>{};
}

// --- Activation ---------------------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> activate_mcp_server(Runtime rt, std::string name, nlohmann::json config) {
  auto start_mcp_server_with_monitor_awaitable = start_mcp_server_with_monitor(rt, std::move(name), std::move(config));
  co_return co_await std::move(start_mcp_server_with_monitor_awaitable);
}

// Takes the server out of the active list, then out of the connected ones, closes its session, and
// clears the recorded PID and the browser's lock file. Each lock is released before the next is
// taken, so none is held while the session closes.
asio::awaitable<std::expected<void, std::string>> deactivate_mcp_server(Runtime rt, std::string name) {
  auto& st = *rt->state;
  spdlog::info("Deactivating MCP server: {}", name);
  std::optional<std::uint16_t> bridge_port;
  {
    auto guard = co_await st.active_servers->mutex.lock();
    if (name == kBrowserServerName) {
      if (auto it = st.active_servers->value.find(name); it != st.active_servers->value.end()) {
        // The port has to be read before the entry is erased below, as it is stored nowhere else
        // in this function.
        bridge_port = entry_bridge_port(it->second);
      }
    }
    st.active_servers->value.erase(name);
    spdlog::info("Removed MCP server {} from active servers list", name);
  }
  SessionHandle session;
  {
    auto guard = co_await st.servers->mutex.lock();
    if (auto it = st.servers->value.find(name); it != st.servers->value.end()) {
      // Moved out under the lock, so a second deactivation at the same moment finds nothing and
      // cannot close the session twice.
      session = std::move(it->second);
      st.servers->value.erase(it);
    }
  }
  // The server has left the active list by now, even though the caller gets an error because no
  // session was connected.
  if (!session) co_return std::unexpected(fmt::format("Server {} not found", name));
  if (session->kind == McpServerSession::Kind::plain) {
    spdlog::info("Stopping server {}...", name);
  } else {
    spdlog::info("Stopping server {} with initialization...", name);
  }
  auto close_session_awaitable = close_session(rt, std::move(session),
                                               shutdown_limits(ShutdownContext::ManualRestart).per_server);
  (void)co_await std::move(close_session_awaitable);
  {
    auto guard = co_await st.server_pids->mutex.lock();
    st.server_pids->value.erase(name);
  }
  // Set for the browser server alone, and just when its entry carries a valid BRIDGE_PORT. Failing
  // to delete the lock is logged and does not undo the deactivation.
  if (bridge_port) {
    if (auto deleted = delete_mcp_lock_file(rt, *bridge_port); !deleted) {
      spdlog::warn("Failed to delete lock file for port {}: {}", *bridge_port, deleted.error());
    }
  }
  spdlog::info("Server {} stopped successfully and marked as deactivated.", name);
  emit_mcp_update(rt->services.emit, name);
  co_return std::expected<void, std::string>{};
}

// --- Listings -----------------------------------------------------------------------------------

asio::awaitable<std::vector<std::string>> get_connected_servers(Runtime rt) {
  auto guard = co_await rt->state->servers->mutex.lock();
  std::vector<std::string> names;
  for (const auto& [name, session] : rt->state->servers->value) names.push_back(name);
  co_return names;
}

// Takes the names under one lock and the details under another, one after the other. A server that
// leaves in between is still listed, with an empty description and no capabilities.
asio::awaitable<nlohmann::ordered_json> get_server_summaries(Runtime rt) {
  auto get_connected_servers_awaitable = get_connected_servers(rt);
  auto names = co_await std::move(get_connected_servers_awaitable);
  nlohmann::ordered_json summaries = nlohmann::ordered_json::array();
  auto guard = co_await rt->state->active_servers->mutex.lock();
  for (const auto& name : names) {
    nlohmann::ordered_json summary = {{"name", name}, {"capabilities", nlohmann::ordered_json::array()}, {"description", ""}};
    if (auto it = rt->state->active_servers->value.find(name); it != rt->state->active_servers->value.end() && it->second.is_object()) {
      if (auto caps = it->second.find("capabilities"); caps != it->second.end() && caps->is_array()) {
        for (const auto& cap : *caps) {
          // Elements that are not strings are dropped without failing the listing.
          if (cap.is_string()) summary["capabilities"].push_back(cap.get<std::string>());
        }
      }
      if (auto description = it->second.find("description"); description != it->second.end() && description->is_string()) {
        summary["description"] = description->get<std::string>();
      }
    }
    summaries.push_back(std::move(summary));
  }
  co_return summaries;
}

namespace {

// Takes a server out of the registry and closes it (outside the lock).
asio::awaitable<bool> take_out_and_close(const Runtime& rt, const std::string& name, const SessionHandle& expected) {
  SessionHandle removed;
  {
    auto guard = co_await rt->state->servers->mutex.lock();
    auto it = rt->state->servers->value.find(name);
    // With an expected session given, the entry goes only if it still holds that one. A server
    // that reconnected under the same name while the listing failed keeps its new session.
    if (it != rt->state->servers->value.end() && (!expected || it->second == expected)) {
      removed = std::move(it->second);
      rt->state->servers->value.erase(it);
    }
  }
  // The registry lock is free again here, so closing a slow session does not block other users of
  // the map.
  if (!removed) co_return false;
  spdlog::warn("Removing MCP server {} from connected servers", name);
  auto close_session_awaitable = close_session(rt, std::move(removed),
                                               shutdown_limits(ShutdownContext::ManualRestart).per_server);
  (void)co_await std::move(close_session_awaitable);
  co_return true;
}

// One tool with its server, members in a fixed order.
nlohmann::ordered_json tool_with_server(const nlohmann::json& tool, const std::string& server) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = tool.value("name", "");
  auto description = tool.find("description");
  // A missing or non-text description is written as null, so the member is present for each tool.
  out["description"] = description != tool.end() && description->is_string() ? nlohmann::ordered_json(description->get<std::string>())
                                                                              : nlohmann::ordered_json(nullptr);
  auto schema = tool.find("inputSchema");
  // Converted by writing the schema as text and parsing it again. A missing schema, or one that is
  // not an object, becomes an empty object.
  out["inputSchema"] = schema != tool.end() && schema->is_object() ? nlohmann::ordered_json::parse(schema->dump())
                                                                   : nlohmann::ordered_json::object();
  out["server"] = server;
  return out;
}

asio::awaitable<nlohmann::ordered_json> collect_mcp_tools(Runtime rt, std::optional<std::set<std::string>> filter) {
  auto tool_call_timeout_awaitable = tool_call_timeout(rt);
  const auto limit = co_await std::move(tool_call_timeout_awaitable);
  std::vector<std::string> work;
  {
    // The names are gathered under the lock and the servers asked after its release, because a
    // listing can take up to the full limit.
    auto guard = co_await rt->state->servers->mutex.lock();
    if (filter) {
      for (const auto& name : *filter) {
        if (rt->state->servers->value.contains(name)) {
          work.push_back(name);
        } else {
          spdlog::debug("collect_mcp_tools: requested server {} is not connected (removed or never started); skipping", name);
        }
      }
    } else {
      for (const auto& [name, session] : rt->state->servers->value) work.push_back(name);
    }
  }
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  bool taken_out = false;
  for (const auto& name : work) {
    // Fetched anew for each server: while earlier ones were being asked, this one may have been
    // removed or replaced.
    auto session = co_await take_session(rt, name);
    if (!session) {
      spdlog::debug("collect_mcp_tools: server {} disappeared before list_tools; skipping", name);
      continue;
    }
    auto list_tools_within_awaitable = list_tools_within(rt, session, limit);
    auto listed = co_await std::move(list_tools_within_awaitable);
    if (auto* list = std::get_if<std::vector<nlohmann::json>>(&listed)) {
      for (const auto& tool : *list) tools.push_back(tool_with_server(tool, name));
    } else if (std::holds_alternative<Elapsed>(listed)) {
      // A server that is merely slow contributes no tools this time but stays connected. A
      // reported error, by contrast, takes it out of the registry below.
      spdlog::warn("MCP server {}: listing tools timed out after {} seconds", name, limit.count());
    } else {
      const auto& error = std::get<std::string>(listed);
      spdlog::warn("MCP server {} failed to list tools: {}", name, error);
      // Transport failures also wake whoever waits on the reconnect signal; other errors remove
      // the server without that.
      if (is_transport_failure_text(error)) rt->state->reconnect_signal.notify_all();
      if (co_await take_out_and_close(rt, name, session)) taken_out = true;
    }
  }
  // One event covers the whole pass, however many servers were taken out.
  if (taken_out) emit_mcp_update(rt->services.emit, "tools-refresh");
  co_return tools;
}

}  // namespace

asio::awaitable<nlohmann::ordered_json> get_tools(Runtime rt) { auto collect_mcp_tools_awaitable = collect_mcp_tools(rt, std::nullopt); co_return co_await std::move(collect_mcp_tools_awaitable); }

asio::awaitable<nlohmann::ordered_json> get_tools_for_servers(Runtime rt, std::vector<std::string> names) {
  std::set<std::string> filter(names.begin(), names.end());
  // An empty set means no servers, while the nullopt passed by get_tools means all of them.
  if (filter.empty()) co_return nlohmann::ordered_json::array();
  auto collect_mcp_tools_awaitable = collect_mcp_tools(rt, std::move(filter));
  co_return co_await std::move(collect_mcp_tools_awaitable);
}

// --- Tool calls ---------------------------------------------------------------------------------

namespace {

// Drops the token's entry so that a finished call can no longer be cancelled. An entry already
// taken by cancel_tool_call is no error.
asio::awaitable<void> remove_tool_call_token(const Runtime& rt, const std::optional<std::string>& token) {
  if (!token) co_return;
  auto guard = co_await rt->state->tool_call_cancellations->mutex.lock();
  rt->state->tool_call_cancellations->value.erase(*token);
}

}  // namespace

// Looks for a server that offers the tool, calls it there and returns that outcome, without trying
// further servers. The time limit applies to each listing and to the call separately: with 30
// seconds, a silent first server and a slow second one can add up to 30 + 30 + 30 = 90.
asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(Runtime rt, std::string tool,
                                                                      std::optional<std::string> server,
                                                                      std::optional<nlohmann::json> arguments,
                                                                      std::optional<std::string> token) {
  auto tool_call_timeout_awaitable = tool_call_timeout(rt);
  const auto limit = co_await std::move(tool_call_timeout_awaitable);
  auto [sender, receiver] = common::async::make_one_shot<bool>();
  if (token) {
    auto guard = co_await rt->state->tool_call_cancellations->mutex.lock();
    // Registered before the servers are asked, so cancel_tool_call can find the token during the
    // listings too. From here on each way out must remove it.
    rt->state->tool_call_cancellations->value[*token] = std::move(sender);
  }
  std::vector<std::pair<std::string, SessionHandle>> candidates;
  {
    // The handles are copied out, so the registry is unlocked during the listings and the call,
    // and a session removed meanwhile stays valid here.
    auto guard = co_await rt->state->servers->mutex.lock();
    if (server) {
      if (auto it = rt->state->servers->value.find(*server); it != rt->state->servers->value.end()) {
        candidates.emplace_back(it->first, it->second);
      }
    } else {
      for (const auto& [name, session] : rt->state->servers->value) candidates.emplace_back(name, session);
    }
  }
  if (candidates.empty()) {
    co_await remove_tool_call_token(rt, token);
    if (server) co_return std::unexpected(fmt::format("Server '{}' not found", *server));
    co_return std::unexpected(fmt::format("Tool {} not found — no MCP servers connected", tool));
  }
  std::vector<std::string> disconnected;
  for (const auto& [name, session] : candidates) {
    // The listing is bounded by the call's limit too: a silent server cannot hold the call.
    auto list_tools_within_awaitable = list_tools_within(rt, session, limit);
    auto listed = co_await std::move(list_tools_within_awaitable);
    if (auto* error = std::get_if<std::string>(&listed)) {
      spdlog::warn("MCP server {} failed to list tools during call_tool: {}", name, *error);
      // Remembered for the final message, while the search goes on with the next server; another
      // one may still offer the tool.
      if (is_transport_failure_text(*error)) disconnected.push_back(name);
      continue;
    }
    if (std::holds_alternative<Elapsed>(listed)) {
      spdlog::warn("MCP server {} failed to list tools during call_tool: {}", name,
                   fmt::format("listing timed out after {} seconds", limit.count()));
      continue;
    }
    const auto& tools = std::get<std::vector<nlohmann::json>>(listed);
    const bool has_tool = std::any_of(tools.begin(), tools.end(), [&](const nlohmann::json& entry) {
      return entry.value("name", "") == tool;
    });
    if (!has_tool) continue;
    spdlog::info("Found tool {} in server {}", tool, name);
    std::expected<nlohmann::json, std::string> outcome;
    if (!token) {
      auto call_tool_within_awaitable = call_tool_within(rt, session, tool, arguments, limit);
      auto called = co_await std::move(call_tool_within_awaitable);
      if (auto* result = std::get_if<nlohmann::json>(&called)) {
        outcome = std::move(*result);
      } else if (auto* error = std::get_if<std::string>(&called)) {
        outcome = std::unexpected(*error);
      } else {
        outcome = std::unexpected(fmt::format("Tool call '{}' timed out after {} seconds", tool, limit.count()));
      }
    } else {
      auto call_tool_within_awaitable = call_tool_within(rt, session, tool, arguments, limit);
      // The call runs against the cancellation receiver, and a filled first slot means that the
      // call itself ended, with a result, an error or a timeout.
      auto raced = co_await common::async::race(std::move(call_tool_within_awaitable), receiver.wait());
      if (raced.first) {
        if (auto* result = std::get_if<nlohmann::json>(&*raced.first)) {
          outcome = std::move(*result);
        } else if (auto* error = std::get_if<std::string>(&*raced.first)) {
          outcome = std::unexpected(*error);
        } else {
          outcome = std::unexpected(fmt::format("Tool call '{}' timed out after {} seconds", tool, limit.count()));
        }
      } else {
        outcome = std::unexpected(fmt::format("Tool call '{}' was cancelled", tool));
      }
    }
    // The caller still receives the error itself; the signal merely starts the reconnect early.
    // The call is not repeated, since it may already have taken effect on the server.
    if (!outcome && is_transport_failure_text(outcome.error())) {
      spdlog::warn("MCP server {} transport error during tool call: {}", name, outcome.error());
      rt->state->reconnect_signal.notify_all();
    }
    co_await remove_tool_call_token(rt, token);
    co_return outcome;
  }
  co_await remove_tool_call_token(rt, token);
  // If a server dropped out during the search, the tool may well exist there, so the caller is
  // asked to retry instead of being told that it was not found.
  if (!disconnected.empty()) {
    rt->state->reconnect_signal.notify_all();
    co_return std::unexpected(fmt::format(
        "MCP server(s) [{}] disconnected while looking for tool '{}'. Reconnecting — please retry.",
        fmt::join(disconnected, ", "), tool));
  }
  co_return std::unexpected(fmt::format("Tool {} not found", tool));
}

asio::awaitable<std::expected<void, std::string>> cancel_tool_call(Runtime rt, std::string token) {
  common::async::OneShotSender<bool> sender;
  bool found = false;
  {
    auto guard = co_await rt->state->tool_call_cancellations->mutex.lock();
    if (auto it = rt->state->tool_call_cancellations->value.find(token); it != rt->state->tool_call_cancellations->value.end()) {
      // Taking the sender out under the lock makes a token good for one cancellation; a second
      // attempt gets the error below. The signal is sent after the lock is released.
      sender = std::move(it->second);
      rt->state->tool_call_cancellations->value.erase(it);
      found = true;
    }
  }
  if (!found) co_return std::unexpected(fmt::format("Cancellation token {} not found", token));
  sender.send(true);
  std::fputs(fmt::format("Tool call with token {} cancelled\n", token).c_str(), stdout);
  co_return std::expected<void, std::string>{};
}

// Asks the browser server whether its extension answers, first with the cheap "ping" tool and
// then, if that is absent or fails for another reason, with a snapshot. The limits of 2, 3 and 20
// seconds bound the waits at 25 in total.
asio::awaitable<bool> check_tovra_browser_extension_connected(Runtime rt) {
  std::string server_name(kBrowserServerName);
  auto session = co_await take_session(rt, std::move(server_name));
  if (!session) co_return false;
  auto list_tools_within_awaitable = list_tools_within(rt, session, std::chrono::seconds(2));
  auto listed = co_await std::move(list_tools_within_awaitable);
  auto* tools = std::get_if<std::vector<nlohmann::json>>(&listed);
  // A failed, late or empty listing means not connected.
  if (!tools || tools->empty()) co_return false;
  const bool has_ping = std::any_of(tools->begin(), tools->end(), [](const auto& tool) { return tool.value("name", "") == "ping"; });
  if (has_ping) {
    auto call_tool_within_awaitable = call_tool_within(rt, session, "ping", std::nullopt, std::chrono::seconds(3));
    auto pinged = co_await std::move(call_tool_within_awaitable);
    // Silence is taken as disconnected without trying the snapshot, which ends the check after 5
    // seconds at most.
    if (std::holds_alternative<Elapsed>(pinged)) co_return false;
    if (auto* error = std::get_if<std::string>(&pinged)) {
      // An error that speaks of the extension settles the matter; others may just mean that ping
      // does not work here, so the snapshot decides.
      if (is_extension_disconnected_text(*error)) co_return false;
      spdlog::debug("ping unavailable, trying browser_snapshot");
    } else {
      const auto& result = std::get<nlohmann::json>(pinged);
      auto text = first_text_content(result);
      if (text && *text == "pong") co_return true;
      if (text && is_extension_disconnected_text(*text)) co_return false;
      // A reply other than "pong" still shows that the extension answered, unless the result is
      // marked as an error.
      co_return !(result.value("isError", false));
    }
  }
  auto call_tool_within_awaitable = call_tool_within(rt, session, "browser_snapshot", std::nullopt,
                                                     std::chrono::seconds(20));
  auto snapshot = co_await std::move(call_tool_within_awaitable);
  auto* result = std::get_if<nlohmann::json>(&snapshot);
  if (!result) co_return false;
  // A snapshot can fail for reasons of its own. Just an error text that reports the extension as
  // disconnected gives false; other error results still prove that something answered.
  if (result->value("isError", false)) {
    auto text = first_text_content(*result);
    if (text && is_extension_disconnected_text(*text)) co_return false;
  }
  co_return true;
}

}  // namespace vellumo::core::mcp
