/*
 * Builds the log lines and records for relayed requests. The first-request path runs from the
 * summary and id checks, through a bounded set of ids already seen, to a line that carries the
 * turn id only as a hash. The report gate has its own mutex and timestamp, so neither path waits
 * for the other. Both share one process-wide object, while the remaining functions keep no state.
 */
#include "src/core/server/model_relay/turn_diagnostics.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>

#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/relay_headers.h"

namespace vellumo::core::server::model_relay {

namespace {

constexpr std::array<std::string_view, 7> kReportedModels = {
    "kelvo-4.1-orrin", "kelvo-4-orrin", "kelvo-3.6-orrin", "kelvo-3.5", "kelvo-4-lumen", "(missing)", "(unparseable)"};
constexpr std::array<std::string_view, 8> kReportedEfforts = {"none", "minimal",  "low",       "medium",
                                                              "high", "xhigh",    "(missing)", "(unparseable)"};

// Only an exact match passes through, so free text from a request body cannot reach the record:
// "kelvo-3.5" stays, "Kelvo-3.5" becomes "(other)". The placeholders are on the lists so that they
// survive too.
template <std::size_t N>
std::string listed_or_other(std::string_view value, const std::array<std::string_view, N>& list) {
  for (auto entry : list) {
    if (entry == value) return std::string(value);
  }
  return "(other)";
}

}  // namespace

std::string turn_id_hash(std::string_view turn_id) {
  std::uint32_t hash = 0x811C9DC5u;
  // FNV-1a order: XOR first, then multiply, wrapping modulo 2^32. Each 16-bit unit is mixed in one
  // step, so the result differs from a byte-wise FNV-1a of the same text.
  const auto mix = [&hash](std::uint32_t unit) {
    hash ^= unit;
    hash *= 0x01000193u;
  };
  common::text::for_each_code_point(common::text::to_valid_utf8(turn_id), [&](char32_t code_point) {
    if (code_point >= 0x10000) {
      // Splits a code point above the BMP into its surrogate pair: U+1F600 gives v = 0xF600, mixed
      // as 0xD83D and then 0xDE00.
      const std::uint32_t v = code_point - 0x10000;
      mix(0xD800 + (v >> 10));
      mix(0xDC00 + (v & 0x3FF));
    } else {
      mix(code_point);
    }
    return true;
  });
  return fmt::format("{:08x}", hash);
}

std::string_view http_transport_name(std::string_view route_path) {
  return route_path.ends_with("/compact") ? "http_compact" : "http";
}

std::string first_request_line(std::string_view turn_id, std::string_view transport,
                               std::optional<std::uint64_t> received_unix_ms) {
  return fmt::format(
      "[agent-messages] turn_first_request diagnostic_schema=vudod_turn_lifecycle_v1 event=first_request "
      "turn_id_hash={} transport={} received_unix_ms={}",
      turn_id_hash(turn_id), transport, received_unix_ms ? std::to_string(*received_unix_ms) : std::string("-"));
}

bool TurnDiagnostics::record_first_request(std::string_view turn_id, const std::optional<RequestSummary>& summary,
                                           std::string_view transport, std::optional<std::uint64_t> received_unix_ms) {
  // Returns before the set is touched, so a skipped request does not use up its turn's one line. A
  // request without a summary still counts.
  if (summary && summary->generate == false) return false;
  if (!is_valid_turn_id(turn_id)) return false;
  {
    std::lock_guard lock(first_mutex_);
    if (first_turns_.contains(turn_id)) return false;
    // Makes room before inserting, so the set never exceeds 128 ids. The set and the queue hold
    // the same ids and must change together; an evicted id counts as new when it returns.
    while (first_turns_.size() > kFirstRequestTurnCapacity - 1 && !first_order_.empty()) {
      first_turns_.erase(first_order_.front());
      first_order_.pop_front();
    }
    first_turns_.emplace(turn_id);
    first_order_.emplace_back(turn_id);
  }
  // Logged after the lock is released, so slow log output does not hold up other requests.
  spdlog::info("{}", first_request_line(turn_id, transport, received_unix_ms));
  return true;
}

bool TurnDiagnostics::report_gate_open() {
  const common::MonotonicTime now = clock_.monotonic_now();
  std::lock_guard lock(gate_mutex_);
  // The cast drops fractions, so 59.9 s counts as 59 and is refused. A refusal leaves
  // `last_report_` alone; otherwise frequent callers would keep the gate shut.
  if (last_report_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_report_) < kReportGateInterval) {
    return false;
  }
  last_report_ = now;
  return true;
}

TurnDiagnostics& turn_diagnostics() {
  static TurnDiagnostics diagnostics;
  return diagnostics;
}

nlohmann::ordered_json auth_retry_diagnostic(std::string_view route, std::string_view body, bool turn_id_present,
                                             const MintFailure& failure) {
  const auto summary = request_summary_of(body);
  const std::string model = summary ? summary->model : "(unparseable)";
  const std::string effort = summary ? summary->reasoning_effort : "(unparseable)";
  // An ordered object writes its keys in insertion order, so the order of these assignments is the
  // order of the output.
  nlohmann::ordered_json record;
  record["auth_retry_reason"] = "mint_failed";
  record["diagnostic_schema"] = "agent_proxy_auth_retry_v2";
  record["initial_upstream_status"] = "401";
  record["mint_failure"] = failure.reason;
  record["mint_failure_class"] = failure.failure_class == MintFailureClass::transient ? "transient" : "unauthorized";
  record["model"] = listed_or_other(model, kReportedModels);
  record["reasoning_effort"] = listed_or_other(effort, kReportedEfforts);
  record["retry_attempt"] = "1";
  record["route"] = std::string(route);
  record["turn_id_present"] = turn_id_present;
  return record;
}

bool report_upstream_error_status(unsigned status, const Headers& upstream_headers, std::string_view path) {
  if ((status >= 200 && status <= 299) || status == 402 || status == 409 || status == 429) return false;
  const auto content_type = upstream_headers.find("content-type");
  const std::string_view shown =
      content_type && is_usable_header_value(*content_type) ? *content_type : std::string_view("(none)");
  logging::report_handled_warning("agent_proxy", "upstream_error_status",
                                  fmt::format("status={} content_type={} path={}", status, shown, path));
  return true;
}

std::optional<std::uint64_t> unix_ms_now(const common::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Checked before the cast, because a negative count would wrap to a huge unsigned value.
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace vellumo::core::server::model_relay
