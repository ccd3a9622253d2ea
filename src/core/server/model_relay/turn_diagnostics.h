// Traces that let the maker follow a turn without seeing its content: one line when a turn's
// first model request arrives, the record attached to a failed authentication retry, a warning
// for unexpected upstream statuses, and a once-a-minute gate for a noisy report.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/request_summary.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::size_t kFirstRequestTurnCapacity = 128;
inline constexpr std::chrono::seconds kReportGateInterval{60};

// FNV-1a (32 bits) over the UTF-16 code units of the turn id, as 8 lower-case hex digits.
std::string turn_id_hash(std::string_view turn_id);

// The first-request set and the report gate, process-wide in the program, one per test.
class TurnDiagnostics {
 public:
  explicit TurnDiagnostics(const common::Clock& clock = common::system_clock()) : clock_(clock) {}

  // The turn_first_request line for a turn's first request (a summary whose "generate" is
  // false, and invalid turn ids, are skipped); true when it was written.
  bool record_first_request(std::string_view turn_id, const std::optional<RequestSummary>& summary,
                            std::string_view transport, std::optional<std::uint64_t> received_unix_ms);
  // True at most once per 60 s; a true answer starts the next interval.
  bool report_gate_open();

 private:
  const common::Clock& clock_;
  std::mutex first_mutex_;
  std::set<std::string, std::less<>> first_turns_;
  std::deque<std::string> first_order_;
  std::mutex gate_mutex_;
  std::optional<common::MonotonicTime> last_report_;
};

TurnDiagnostics& turn_diagnostics();

// The HTTP path's transport name: "http_compact" for a path ending in "/compact", else "http".
std::string_view http_transport_name(std::string_view route_path);

// "[agent-messages] turn_first_request ..." line.
std::string first_request_line(std::string_view turn_id, std::string_view transport,
                               std::optional<std::uint64_t> received_unix_ms);
inline bool report_first_request(std::string_view turn_id, const std::optional<RequestSummary>& summary,
                                 std::string_view transport, std::optional<std::uint64_t> received_unix_ms) {
  return turn_diagnostics().record_first_request(turn_id, summary, transport, received_unix_ms);
}
inline bool report_gate_open() { return turn_diagnostics().report_gate_open(); }
inline bool upstream_failure_report_due() { return report_gate_open(); }

// The detail record of the "auth_retry_failed" report, keys in this fixed order.
nlohmann::ordered_json auth_retry_diagnostic(std::string_view route, std::string_view body, bool turn_id_present,
                                             const MintFailure& failure);
inline nlohmann::ordered_json auth_retry_record(const MintFailure& failure, std::string_view route,
                                                bool turn_id_present, std::string_view body) {
  return auth_retry_diagnostic(route, body, turn_id_present, failure);
}

// Reports (handled warning "upstream_error_status") any status outside 200-299 other than 402,
// 409 and 429; true when it reported.
bool report_upstream_error_status(unsigned status, const Headers& upstream_headers, std::string_view path);

// Milliseconds since the Unix epoch, none before it.
std::optional<std::uint64_t> unix_ms_now(const common::Clock& clock = common::system_clock());

}  // namespace vellumo::core::server::model_relay
