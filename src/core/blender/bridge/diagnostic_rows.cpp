/*
 * Turns the outcome of one loopback connection attempt into two report rows, one about the bridge
 * and one about the firewall. The same outcome can be judged differently in each: a refusal fails
 * the bridge row but passes the firewall row. The attempt itself is made elsewhere;
 * bridge_diagnostic_rows only chooses statuses, texts and remedies, and takes the wording of
 * unexpected errors from os_error_kind_description.
 */
#include "src/core/blender/bridge/diagnostic_rows.h"

#include <fmt/format.h>

namespace vellumo::core::blender {

namespace {

using records::DiagnosticRow;
using records::DiagnosticStatus;

// Fixes the id and label, so that every outcome fills the same row of the report. The remedy is
// left empty when the row passes.
DiagnosticRow bridge_row(DiagnosticStatus status, std::string detail, std::optional<std::string> remedy) {
  return DiagnosticRow{std::string(records::kCheckBridgeRunningId), std::string(records::kCheckBridgeRunningLabel),
                       status, std::move(detail), std::move(remedy)};
}

DiagnosticRow firewall_row(DiagnosticStatus status, std::string detail, std::optional<std::string> remedy) {
  return DiagnosticRow{std::string(records::kCheckFirewallId), std::string(records::kCheckFirewallLabel), status,
                       std::move(detail), std::move(remedy)};
}

}  // namespace

// The listed kinds have fixed wording; the rest are derived from the name of the kind, so a new
// kind still gets a readable text.
std::string os_error_kind_description(common::OsErrorKind kind) {
  using K = common::OsErrorKind;
  switch (kind) {
    case K::not_found: return "entity not found";
    case K::permission_denied: return "permission denied";
    case K::connection_refused: return "connection refused";
    case K::connection_reset: return "connection reset";
    case K::host_unreachable: return "host unreachable";
    case K::network_unreachable: return "network unreachable";
    case K::connection_aborted: return "connection aborted";
    case K::not_connected: return "not connected";
    case K::addr_in_use: return "address in use";
    case K::addr_not_available: return "address not available";
    case K::network_down: return "network down";
    case K::timed_out: return "timed out";
    case K::interrupted: return "operation interrupted";
    case K::invalid_input: return "invalid input parameter";
    case K::too_many_open_files: return "too many open files";
    case K::out_of_memory: return "out of memory";
    default: break;
  }
  // Any other kind: its name in lower-case words ("ResourceBusy" → "resource busy").
  std::string text;
  // The first capital adds no space because the text is still empty. Every later capital starts a
  // new word, so a run of capitals would be split into single letters.
  for (char c : common::os_error_kind_name(kind)) {
    if (c >= 'A' && c <= 'Z') {
      if (!text.empty()) text.push_back(' ');
      text.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      text.push_back(c);
    }
  }
  return text;
}

// The address is only inserted into the texts, so it must be the one that was actually tried.
std::vector<DiagnosticRow> bridge_diagnostic_rows(const LoopbackProbeOutcome& outcome, std::string_view address) {
  using Kind = LoopbackProbeOutcome::Kind;
  switch (outcome.kind) {
    case Kind::connected:
      return {bridge_row(DiagnosticStatus::pass, fmt::format("Connected to {}", address), std::nullopt),
              firewall_row(DiagnosticStatus::pass, fmt::format("Loopback to {} reachable", address), std::nullopt)};
    // A refusal is itself a response from the loopback port, which shows that the attempt was not
    // silently filtered.
    case Kind::refused:
      return {bridge_row(DiagnosticStatus::fail, fmt::format("Nothing listening on {}", address),
                         "Start Blender and enable the vellumo extension (Edit \u25b8 Preferences \u25b8 Add-ons)."),
              firewall_row(DiagnosticStatus::pass,
                           fmt::format("Loopback to {} reachable (connection refused, not filtered)", address),
                           std::nullopt)};
    // Silence may come from a filter or from a listener that hangs, so the firewall row only warns
    // while the bridge row fails.
    case Kind::timed_out:
      return {bridge_row(DiagnosticStatus::fail, fmt::format("Connection to {} timed out", address),
                         "Start Blender with the vellumo extension enabled, then run diagnostics again."),
              firewall_row(DiagnosticStatus::warn,
                           fmt::format("Connect to {} timed out without a connection-refused response", address),
                           "A local firewall or security tool (Little Snitch, Defender, Norton) may be blocking "
                           "127.0.0.1:9875. Allow loopback for Vellumo and re-run.")};
    case Kind::other_error: break;
  }
  // This is the one outcome for which the error field is read; the others ignore it.
  const std::string description = os_error_kind_description(outcome.error);
  return {bridge_row(DiagnosticStatus::fail, fmt::format("Connect to {} failed: {}", address, description),
                     "Check Blender is running, then restart Vellumo if the issue persists."),
          firewall_row(DiagnosticStatus::warn, fmt::format("Loopback probe returned {}", description),
                       "Loopback test was inconclusive. Restart your machine and re-run diagnostics.")};
}

}  // namespace vellumo::core::blender
