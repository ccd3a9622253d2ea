// Starting and stopping the helper pipe's listener for one running agent process: the start
// checks the helper command, the agent's home folder and configuration, the agent process and
// its session, issues the launch's relay key, binds it to the agent process's life and serves
// the pipe with the key as the credential. Stopping revokes the key ("owner_dropped") and ends
// the listener at its next wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/auth/kerrowin_caller_facts.h"
#include "src/core/auth/kerrowin_listener.h"
#include "src/core/auth/records/account_records.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::auth {

namespace asio = boost::asio;

enum class ListenerStartError : std::uint8_t {
  invalid_vudod_home = 0,
  invalid_vudod_process = 1,
  invalid_endpoint = 2,
  invalid_helper_command = 3,
  invalid_provider_destination = 4,
  invalid_runtime_dir = 5,
  invalid_timing = 6,
  invalid_listener_id = 7,
  listener_runtime_unavailable = 8,
  no_session = 9,
  session_changed = 10,
  invalid_launch = 11,
  listener_state_unavailable = 12,
};
// The code's text ("invalid_vudod_home" … "listener_state_unavailable"), by its number: the
// code of the listener's start and stop errors and of its log lines. Never allocates.
std::string_view listener_error_code_name(ListenerStartError code) noexcept;

inline constexpr std::size_t kVudodHomeMaxBytes = 4096;
inline constexpr std::uint64_t kRefreshIntervalMaxMs = 900'000;
inline constexpr std::uint64_t kHelperTimeoutMaxMs = 30'000;

struct ListenerStartRequest {
  records::ScopedTokenCommandIpc scoped_token_command;
  std::string vudod_home;
  std::uint32_t vudod_pid = 0;
  std::optional<std::string> launch;
};

// What a start needs of the application.
struct ListenerEnvironment {
  // Null when the secret store did not open.
  std::shared_ptr<server::RelayAuth> authority;
  std::optional<std::uint16_t> local_server_port;
  asio::any_io_executor watcher_executor;  // runs the owner watch
  std::shared_ptr<server::ProcessProbe> probe = server::system_process_probe();
  std::shared_ptr<ProcessFactsSource> facts = system_process_facts();
};

std::expected<void, ListenerStartError> validate_listener_request(const ListenerStartRequest& request,
                                                                  std::optional<std::uint16_t> port);

// Owned by whoever started the listener.
class ListenerStopHandle {
 public:
  ListenerStopHandle(std::unique_ptr<KerrowinPipeListener> listener, std::shared_ptr<server::RelayKeyLease> lease,
                     std::shared_ptr<server::RelayAuth> authority);
  ListenerStopHandle(ListenerStopHandle&&) = default;
  // A handle let go without running still ends the listener (the key stays).
  ~ListenerStopHandle();
  // Revokes the key with "owner_dropped" and sends the stop signal; does not wait.
  void run();

 private:
  std::unique_ptr<KerrowinPipeListener> listener_;
  std::shared_ptr<server::RelayKeyLease> lease_;
  std::shared_ptr<server::RelayAuth> authority_;
};

// The agent supervisor's entry: a stop handle, or the start error's text (already logged and
// reported).
std::expected<ListenerStopHandle, std::string> start_listener_for_agent(const ListenerStartRequest& request,
                                                                        const ListenerEnvironment& environment);

// The registry of listeners started from the front end.
class KerrowinListenerRegistry {
 public:
  // {"error", "listenerId", "ok"}.
  nlohmann::ordered_json start_kerrowin_listener(const ListenerStartRequest& request,
                                                 const ListenerEnvironment& environment);
  // {"error", "ok"}.
  nlohmann::ordered_json stop_kerrowin_listener(std::string_view listener_id);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ListenerStopHandle>> listeners_;
};

}  // namespace vellumo::core::auth
