#include "src/core/auth/kerrowin_listener_start.h"

#include <openssl/rand.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/auth/agent_config.h"
#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"
#include "src/core/logging/error_reports/diagnostic_reports.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::auth {

namespace {

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080–U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool valid_vudod_home(std::string_view home) {
  if (home.empty() || home.size() > kVudodHomeMaxBytes) return false;
  if (is_space(home.front()) || is_space(home.back())) return false;
  if (has_control(home)) return false;
  if (home.substr(0, 2) == "//" || home.front() != '/') return false;
  for (const auto& part : std::filesystem::path(std::string(home))) {
    if (part == "..") return false;
  }
  return true;
}

// The agent's configuration text; none when it is missing, unreadable, too large or not UTF-8.
std::optional<std::string> read_config_text(const std::filesystem::path& path) {
  auto config = read_agent_config(path);
  if (!config || !is_valid_utf8(config->text)) return std::nullopt;
  return std::move(config->text);
}

std::string new_listener_id() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", bytes[i]);
  }
  return "vudod-listener-" + hex;
}

ListenerStartError from_relay_key_error(server::RelayKeyError error) {
  switch (error) {
    case server::RelayKeyError::no_session: return ListenerStartError::no_session;
    case server::RelayKeyError::session_changed: return ListenerStartError::session_changed;
    case server::RelayKeyError::invalid_launch: return ListenerStartError::invalid_launch;
    case server::RelayKeyError::no_process: return ListenerStartError::invalid_vudod_process;
  }
  return ListenerStartError::invalid_vudod_process;
}

struct ListenerPlan {
  ProcessFacts supervised;
  ListenerFacts listener_facts;
  std::shared_ptr<server::RelayKeyLease> lease;
  std::uint64_t bound_start_time = 0;
  CredentialProvider provider;
};

std::expected<ListenerPlan, ListenerStartError> start_listener_body(const ListenerStartRequest& request,
                                                                    const ListenerEnvironment& environment) {
  if (auto valid = validate_listener_request(request, environment.local_server_port); !valid) {
    return std::unexpected(valid.error());
  }
  if (!environment.authority) return std::unexpected(ListenerStartError::listener_runtime_unavailable);
  auto& facts = *environment.facts;
  auto listener_facts = current_listener_facts(facts);
  if (!listener_facts) return std::unexpected(ListenerStartError::invalid_vudod_process);
  auto start_time = facts.start_time(request.vudod_pid);
  auto session = facts.session(request.vudod_pid);
  if (!start_time || !session || *session != listener_facts->session) {
    return std::unexpected(ListenerStartError::invalid_vudod_process);
  }
  auto supervised = make_process_facts(request.vudod_pid, *start_time, *session);
  if (!supervised) return std::unexpected(ListenerStartError::invalid_vudod_process);

  std::optional<std::string_view> launch;
  if (request.launch) launch = *request.launch;
  auto lease = environment.authority->issue_key(launch);
  if (!lease) {
    auto kind = from_relay_key_error(lease.error());
    spdlog::warn("[kerrowin-listener] no relay key: {}", server::relay_key_refusal_name(lease.error()));
    return std::unexpected(kind);
  }
  auto bound = environment.probe->start_time(request.vudod_pid);
  if (!bound) {
    environment.authority->revoke_lease_keys(**lease, "owner_exited");
    spdlog::warn("[kerrowin-listener] no relay key: {}", server::relay_key_refusal_name(server::RelayKeyError::no_process));
    return std::unexpected(ListenerStartError::invalid_vudod_process);
  }
  ListenerPlan plan;
  plan.supervised = std::move(*supervised);
  plan.listener_facts = std::move(*listener_facts);
  plan.lease = std::move(*lease);
  plan.bound_start_time = *bound;
  // relay_key_credential: the key's text while it is live.
  plan.provider = [lease = plan.lease]() -> std::expected<std::string, MintError> {
    auto authority = lease->authority().lock();
    if (!authority || !authority->lease_is_valid(*lease)) return std::unexpected(MintError{MintError::Kind::NoSession, {}});
    return lease->key();
  };
  return plan;
}

std::expected<ListenerStopHandle, ListenerStartError> serve_listener(ListenerPlan plan,
                                                                     const ListenerStartRequest& request,
                                                                     const ListenerEnvironment& environment) {
  const auto& command = request.scoped_token_command;
  if (!check_helper_command_path(command.command)) return std::unexpected(ListenerStartError::invalid_helper_command);
  // The helper's path as the kernel will report it for the caller.
  char* canonical = ::realpath(command.command.c_str(), nullptr);
  if (canonical == nullptr) return std::unexpected(ListenerStartError::invalid_helper_command);
  std::string expected_helper_path(canonical);
  ::free(canonical);
  if (command.args.empty() || !validate_listener_endpoint(command.args.front())) {
    return std::unexpected(ListenerStartError::invalid_endpoint);
  }
  auto now = environment.probe->start_time(request.vudod_pid);
  if (!now || *now != plan.bound_start_time) {
    environment.authority->revoke_lease_keys(*plan.lease, "owner_exited");
    spdlog::warn("[kerrowin-listener] not serving: {}", server::relay_key_refusal_name(server::RelayKeyError::no_process));
    return std::unexpected(ListenerStartError::invalid_vudod_process);
  }
  if (environment.watcher_executor) {
    asio::co_spawn(environment.watcher_executor,
                   server::watch_key_owner(plan.lease, environment.probe, request.vudod_pid, plan.bound_start_time),
                   asio::detached);
  }
  ListenerServingState state;
  state.endpoint = command.args.front();
  state.listener_facts = plan.listener_facts;
  state.supervised = plan.supervised;
  state.expected_helper_path = std::move(expected_helper_path);
  state.provider = plan.provider;
  state.facts = environment.facts;
  auto listener = KerrowinPipeListener::start(std::move(state));
  if (!listener) return std::unexpected(ListenerStartError::listener_runtime_unavailable);
  return ListenerStopHandle(std::move(listener), plan.lease, environment.authority);
}

std::string report_listener_start_rejected(ListenerStartError error) {
  std::string text(listener_error_code_name(error));
  spdlog::warn("[kerrowin-listener] startup rejected: {}", text);
  logging::report_handled_error("kerrowin", "listener_start_rejected", text);
  return text;
}

bool valid_listener_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view listener_error_code_name(ListenerStartError code) noexcept {
  static constexpr std::string_view kNames[] = {"invalid_vudod_home",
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
  const auto index = static_cast<std::size_t>(code);
  return index < std::size(kNames) ? kNames[index] : kNames[1];
}

std::expected<void, ListenerStartError> validate_listener_request(const ListenerStartRequest& request,
                                                                  std::optional<std::uint16_t> port) {
  if (!valid_vudod_home(request.vudod_home)) return std::unexpected(ListenerStartError::invalid_vudod_home);
  if (!port) return std::unexpected(ListenerStartError::invalid_provider_destination);
  auto text = read_config_text(std::filesystem::path(request.vudod_home) / "config.toml");
  const std::uint8_t cls = text ? classify_agent_config(*text, *port)
                                : static_cast<std::uint8_t>(AgentConfigClass::missing_config);
  // Once per class and run; a match is reported as the expected loopback destination.
  logging::error_reports::report_vudod_route_destination(agent_config_class_text(
      cls == kAgentConfigMatch ? AgentConfigClass::loopback_expected : static_cast<AgentConfigClass>(cls)));
  if (cls != kAgentConfigMatch) return std::unexpected(ListenerStartError::invalid_provider_destination);
  if (request.vudod_pid == 0) return std::unexpected(ListenerStartError::invalid_vudod_process);
  const auto& command = request.scoped_token_command;
  if (!check_helper_command_path(command.command)) return std::unexpected(ListenerStartError::invalid_helper_command);
  if (command.args.size() != 1 || !validate_listener_endpoint(command.args.front())) {
    return std::unexpected(ListenerStartError::invalid_endpoint);
  }
  if (command.refresh_interval_ms && (*command.refresh_interval_ms < 1 || *command.refresh_interval_ms > kRefreshIntervalMaxMs)) {
    return std::unexpected(ListenerStartError::invalid_timing);
  }
  if (command.timeout_ms && (*command.timeout_ms < 1 || *command.timeout_ms > kHelperTimeoutMaxMs)) {
    return std::unexpected(ListenerStartError::invalid_timing);
  }
  return {};
}

ListenerStopHandle::ListenerStopHandle(std::unique_ptr<KerrowinPipeListener> listener,
                                       std::shared_ptr<server::RelayKeyLease> lease,
                                       std::shared_ptr<server::RelayAuth> authority)
    : listener_(std::move(listener)), lease_(std::move(lease)), authority_(std::move(authority)) {}

ListenerStopHandle::~ListenerStopHandle() {
  if (listener_) listener_->release();
}

void ListenerStopHandle::run() {
  if (lease_ && authority_) authority_->revoke_lease_keys(*lease_, "owner_dropped");
  if (listener_) listener_->release();
  listener_.reset();
}

std::expected<ListenerStopHandle, std::string> start_listener_for_agent(const ListenerStartRequest& request,
                                                                        const ListenerEnvironment& environment) {
  auto plan = start_listener_body(request, environment);
  if (!plan) return std::unexpected(report_listener_start_rejected(plan.error()));
  auto handle = serve_listener(std::move(*plan), request, environment);
  if (!handle) return std::unexpected(report_listener_start_rejected(handle.error()));
  return std::move(*handle);
}

nlohmann::ordered_json KerrowinListenerRegistry::start_kerrowin_listener(const ListenerStartRequest& request,
                                                                         const ListenerEnvironment& environment) {
  auto refuse = [](ListenerStartError error) {
    nlohmann::ordered_json answer;
    answer["error"] = report_listener_start_rejected(error);
    answer["listenerId"] = nullptr;
    answer["ok"] = false;
    return answer;
  };
  auto plan = start_listener_body(request, environment);
  if (!plan) return refuse(plan.error());
  if (auto again = validate_listener_request(request, environment.local_server_port); !again) {
    return refuse(again.error());
  }
  auto handle = serve_listener(std::move(*plan), request, environment);
  if (!handle) return refuse(handle.error());
  const std::string id = new_listener_id();
  {
    std::lock_guard lock(mutex_);
    listeners_[id] = std::make_unique<ListenerStopHandle>(std::move(*handle));
  }
  nlohmann::ordered_json answer;
  answer["error"] = nullptr;
  answer["listenerId"] = id;
  answer["ok"] = true;
  return answer;
}

nlohmann::ordered_json KerrowinListenerRegistry::stop_kerrowin_listener(std::string_view listener_id) {
  nlohmann::ordered_json answer;
  if (!valid_listener_id(listener_id)) {
    answer["error"] = "invalid_listener_id";
    answer["ok"] = false;
    return answer;
  }
  std::unique_ptr<ListenerStopHandle> handle;
  {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(std::string(listener_id));
    if (found != listeners_.end()) {
      handle = std::move(found->second);
      listeners_.erase(found);
    }
  }
  if (handle) handle->run();
  answer["error"] = nullptr;
  answer["ok"] = true;
  return answer;
}

std::size_t KerrowinListenerRegistry::size() {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace vellumo::core::auth
