// The connectivity probe the front end asks for: GET "<services base>/health" with two HTTP
// clients at once (A: the application's client with its own trust settings, B: a client held to
// the operating system's CA store), both outcomes written into one error record of the target
// "connectivity_probe" (which the log bridge turns into a report). At most one probe per 600 s.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"

namespace vellumo::utils::http_client {
class HttpClient;
}

namespace vellumo::core::logging::connectivity_probe {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kProbeInterval{600};
inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::size_t kTriggerChars = 80;
inline constexpr std::string_view kProbeTarget = "connectivity_probe";

/// The once-per-600-seconds gate (process-wide in the program, one per test).
class ProbeGate {
 public:
  bool allow(common::MonotonicTime now);

 private:
  std::mutex mutex_;
  std::optional<common::MonotonicTime> last_;
};
ProbeGate& process_probe_gate();

struct ProbeServices {
  asio::any_io_executor executor;
  /// The services API base URL built into the application (trailing "/" removed).
  std::string base_url;
  const common::Clock* clock = nullptr;
  /// Makes the two clients (tests replace them); empty: `HttpClient::create` on `executor`.
  std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> make_client_a;
  std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> make_client_b;
  /// Where the record goes (empty: the process logger at error level).
  std::function<void(std::string_view logger_name, std::string_view line)> log_error;
};

/// The record's text, for one trigger (redacted whole, then cut to `kTriggerChars` characters)
/// and two outcome texts.
std::string probe_line(std::string_view trigger, std::string_view url, std::string_view outcome_a,
                       std::string_view outcome_b);

/// Runs both probes when the gate allows and logs the outcome; always succeeds.
boost::asio::awaitable<void> log_gate_connectivity_probe(ProbeServices services, ProbeGate& gate,
                                                         std::string trigger);

/// The command: probes `base_url` on the calling task's executor with the process-wide gate.
boost::asio::awaitable<void> run_probe_command(std::string base_url, std::string trigger);

}  // namespace vellumo::core::logging::connectivity_probe
