#include "src/core/vudod_process/spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text/uuid.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::vudod_process {

namespace proc = platform::process;

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_env_name(std::string_view name) {
  if (name.empty() || name.size() > kAgentEnvNameMaxBytes) return false;
  if (!(name[0] == '_' || is_letter(name[0]))) return false;
  for (char c : name) {
    if (!(c == '_' || is_letter(c) || is_digit(c))) return false;
  }
  return true;
}

// Absolute (a leading "/") and no ".." component.
bool valid_vudod_home(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

records::VudodProcessSpawnResult refused(std::string reason) {
  records::VudodProcessSpawnResult result;
  result.reason = std::move(reason);
  return result;
}

// Held while a spawn evicts retained processes to make room and starts its own: another spawn
// is refused with "slot_busy" until it is released. Releasing takes the registry's mutex and
// clears the spawn-eviction mark, however the spawn ends.
class SpawnEvictGuard {
 public:
  explicit SpawnEvictGuard(std::shared_ptr<AgentProcessRegistry> registry) : registry_(std::move(registry)) {}
  ~SpawnEvictGuard() { registry_->set_spawn_in_progress(false); }
  SpawnEvictGuard(const SpawnEvictGuard&) = delete;
  SpawnEvictGuard& operator=(const SpawnEvictGuard&) = delete;

 private:
  std::shared_ptr<AgentProcessRegistry> registry_;
};

}  // namespace

std::string make_process_key() {
  std::string key = "~rp.";
  for (char c : common::text::random_uuid_v4()) {
    if (c != '-') key.push_back(c);
  }
  return key;
}

std::expected<proc::Environment, std::string> validate_agent_env(
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& process_key) {
  if (env.size() > kAgentEnvMaxEntries) return std::unexpected("invalid_env");
  std::set<std::string> seen;
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : env) {
    if (!valid_env_name(name) || value.size() > kAgentEnvValueMaxBytes ||
        value.find('\0') != std::string::npos || !seen.insert(upper(name)).second) {
      return std::unexpected("invalid_env");
    }
    if (upper(name) == kTurnIdVariable) continue;
    kept.emplace(name, value);
  }
  auto home = kept.find(kVudodHomeVariable);
  for (const auto& [name, value] : kept) {
    if (upper(name) == kVudodHomeVariable && name != kVudodHomeVariable) return std::unexpected("invalid_vudod_home");
  }
  if (home == kept.end()) return std::unexpected("missing_vudod_home");
  if (!valid_vudod_home(home->second)) return std::unexpected("invalid_vudod_home");
  kept.emplace(kTurnIdVariable, process_key);
  return proc::Environment(kept.begin(), kept.end());
}

// --- The registry's side of the spawn ---------------------------------------------------------

std::optional<std::string> AgentProcessRegistry::spawn_unavailable_reason() const {
  std::lock_guard lock(mutex_);
  return unavailable_reason();
}

std::expected<std::vector<Eviction>, std::string> AgentProcessRegistry::begin_spawn() {
  std::lock_guard lock(mutex_);
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  if (state_.spawn_in_progress) return std::unexpected("slot_busy");
  for (auto& [key, slot] : state_.slots) {
    if (slot.state != SlotState::Idle && !slot.has_exited()) return std::unexpected("slot_busy");
  }
  state_.spawn_in_progress = true;
  std::vector<Eviction> evictions;
  for (const auto& [key, slot] : state_.slots) {
    if (slot.state == SlotState::Idle) evictions.push_back(Eviction{key, "spawn_evict", slot.generation});
  }
  return evictions;
}

std::vector<Eviction> AgentProcessRegistry::disable_after_job_failure() {
  std::lock_guard lock(mutex_);
  if (!state_.auto_disable_reason) state_.auto_disable_reason = AutoDisableReason::job_assign_failed;
  std::vector<Eviction> evictions;
  for (const auto& [key, slot] : state_.slots) {
    if (slot.state == SlotState::Idle) evictions.push_back(Eviction{key, "retention_disabled", slot.generation});
  }
  return evictions;
}

void AgentProcessRegistry::forget_spawned_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  remember_retired_key(state_, key);
}

std::optional<std::string> AgentProcessRegistry::admit_spawned(NewSlot fresh) {
  const RegistryNow at = now();
  std::lock_guard lock(mutex_);
  if (auto reason = unavailable_reason()) return reason;
  if (state_.tracked_session) {
    const std::uint8_t stamp =
        compare_session_stamps(fresh.session, state_.tracked_session->identity, state_.tracked_session->version);
    if (stamp == 1 || stamp == 3) return "launch_superseded";
  }
  if (!state_.last_heartbeat) state_.last_heartbeat = at;
  ProcessSlot slot;
  slot.session = std::move(fresh.session);
  slot.epoch = state_.epoch;
  slot.handle = std::move(fresh.handle);
  slot.exit = slot.handle->subscribe_exit();
  slot.process_identity = std::move(fresh.process_identity);
  slot.request_count_at_bind = slot.handle->output_count();
  slot.state_since = at;
  slot.spawned_at = at.tick_ms;
  state_.slots.insert_or_assign(std::move(fresh.key), std::move(slot));
  return std::nullopt;
}

void AgentProcessRegistry::attach_token_listener(const std::string& key, std::shared_ptr<void> listener) {
  std::lock_guard lock(mutex_);
  auto found = state_.slots.find(key);
  if (found != state_.slots.end()) found->second.token_listener = std::move(listener);
}

// --- The command ------------------------------------------------------------------------------

asio::awaitable<records::VudodProcessSpawnResult> vudod_process_spawn(std::shared_ptr<AgentProcessRegistry> registry,
                                                                      std::shared_ptr<AgentHost> host,
                                                                      SpawnArguments arguments) {
  if (auto reason = registry->spawn_unavailable_reason()) co_return refused(*reason);
  if (arguments.epoch) {
    auto observe_epoch_awaitable = registry->observe_epoch(*arguments.epoch);
    if (auto refusal = co_await std::move(observe_epoch_awaitable)) co_return refused(*refusal);
  }
  auto evictions = registry->begin_spawn();
  if (!evictions) co_return refused(evictions.error());
  SpawnEvictGuard guard(registry);
  auto kill_evictions_awaitable = registry->kill_evictions(std::move(*evictions));
  co_await std::move(kill_evictions_awaitable);

  auto launch = host->current_launch();
  if (!launch) co_return refused(launch.error());
  auto [session, launch_text] = std::move(*launch);

  const std::string key = make_process_key();
  auto env = validate_agent_env(arguments.env, key);
  if (!env) co_return refused(env.error());
  std::string vudod_home;
  for (const auto& [name, value] : *env) {
    if (name == kVudodHomeVariable) vudod_home = value;
  }
  auto program = host->resolve_agent_program();
  if (!program) co_return refused("vudod_binary_missing");

  SpawnSpec spec{*program, {"app-server", "--listen", "stdio://"}, std::move(*env)};
  auto spawn_process_awaitable = host->spawn_process(std::move(spec), arguments.stdio);
  auto spawned = co_await std::move(spawn_process_awaitable);
  if (!spawned) {
    const proc::SpawnError& error = spawned.error();
    if (error.kind == proc::SpawnErrorKind::JobAssignFailed) {
      spdlog::warn("[vudod-process] job assignment failed; retention off for this session");
      registry->report_spawn_problem(ReportKind::job_assign_failed, error.text);
      auto evictions = registry->disable_after_job_failure();
      auto kill_evictions_awaitable = registry->kill_evictions(std::move(evictions));
      co_await std::move(kill_evictions_awaitable);
      co_return refused("job_assign_failed");
    }
    spdlog::warn("[vudod-process] spawn failed: {}", error.text);
    registry->report_spawn_problem(ReportKind::spawn_failed, error.text);
    co_return refused("spawn_failed");
  }
  std::shared_ptr<AgentProcessHandle> handle = std::move(*spawned);
  const std::uint32_t pid = handle->pid();

  std::shared_ptr<void> listener;
  if (arguments.token_command) {
    auto started = host->start_token_listener(vudod_home, pid, launch_text);
    if (!started) {
      registry->forget_spawned_key(key);
      auto terminate_and_wait_awaitable = terminate_and_wait(handle, registry->clock());
      co_await std::move(terminate_and_wait_awaitable);
      co_return refused("listener_failed:" + started.error());
    }
    listener = std::move(*started);
  }

  auto identity = co_await host->probe_identity(pid);
  bool recorded = false;
  if (registry->pid_file() && !registry->spawn_unavailable_reason() && identity) {
    registry->pid_file()->append_pid_entry(*identity);
    recorded = true;
  }

  AgentProcessRegistry::NewSlot slot{key, session, handle, identity, nullptr};
  if (auto reason = registry->admit_spawned(std::move(slot))) {
    registry->forget_spawned_key(key);
    auto terminate_and_wait_awaitable = terminate_and_wait(handle, registry->clock());
    co_await std::move(terminate_and_wait_awaitable);
    if (recorded) registry->pid_file()->remove_pid_entry(identity);
    co_return refused(*reason);
  }
  registry->attach_token_listener(key, std::move(listener));
  spdlog::info("[vudod-process] event=spawn key={} pid={}", process_key_hash(key), pid);
  registry->spawn_registry_task(watch_process_exit(registry, key, handle->subscribe_exit()));

  records::VudodProcessSpawnResult result;
  result.ok = true;
  result.process_key = key;
  result.pid = pid;
  result.launch = launch_text;
  co_return result;
}

// --- Local access -----------------------------------------------------------------------------

bool probe_local_access(std::optional<std::uint16_t> port) {
  if (!port) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, 500) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

std::expected<void, std::string> open_permission_settings(const std::string& kind) {
  const std::string text = fmt::format("unsupported permission kind '{}' on {}", kind, "linux");
  logging::report_handled_error_with_detail("permissions", "open_settings_unsupported_kind", text, std::nullopt,
                                            logging::ReportMap{{"feature", "permissions-tab"}, {"kind", kind}});
  return std::unexpected(text);
}

}  // namespace vellumo::core::vudod_process
