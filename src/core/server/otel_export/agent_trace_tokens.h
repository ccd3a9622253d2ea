// The agent's trace tokens: a per-turn token that lets the agent post its own OTLP/JSON traces to
// the local server's "/v1/vudod-otel-traces". Only the token's SHA-256 is kept. A token lives
// 1,800 s, or 2 s past its turn's finish; at most 128 live at once (the oldest gives way) and one
// per turn. The traces are read for one signal, a failed `apply_patch` tool result, each filed as
// a handled-error report with hashed ids: at most 4 per token and 30 per 60 s in the process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"

namespace vellumo::core::server::otel_export {

using TokenDigest = std::array<std::uint8_t, 32>;

inline constexpr std::chrono::seconds kAgentTraceTokenLife{1800};
inline constexpr std::chrono::seconds kAgentTraceTokenLifeAfterFinish{2};
inline constexpr std::size_t kMaxAgentTraceTokens = 128;
inline constexpr std::size_t kMaxReportsPerToken = 4;
inline constexpr std::size_t kMaxReportsPerWindow = 30;
inline constexpr std::chrono::seconds kReportWindow{60};

// The elements of `value[key]` when `value` is an object whose member `key` is an array; none
// otherwise (a missing member, another type, a value that is not an object).
std::span<const nlohmann::json> json_array_at(const nlohmann::json& value, std::string_view key);

// The first 32 lowercase hex characters of the SHA-256 of `text`.
std::string hashed_id(std::string_view text);

// One failed `apply_patch` tool result found in an agent's trace export.
struct ApplyPatchFailure {
  std::string call_id_hash;
  std::string conversation_id_hash;
  TokenDigest report_key{};  // SHA-256 of conversation id, a zero byte, call id
};

// Walks resourceSpans → scopeSpans → spans → events in document order and keeps the events that
// are a "vudod.tool_result" of "apply_patch" with `success` false and both ids present.
std::vector<ApplyPatchFailure> find_apply_patch_failures(const nlohmann::json& traces);

class AgentTraceTokenRegistry {
 public:
  explicit AgentTraceTokenRegistry(const common::Clock& clock = common::system_clock()) : clock_(&clock) {}
  // A fresh token for the turn (64 lowercase hex), replacing the turn's earlier one.
  std::string issue(std::string_view turn_id);
  // The turn's token lives 2 s more; a turn without a live token is ignored.
  void shorten(std::string_view turn_id);
  // Whether the digest is that of a live token.
  bool is_live(const TokenDigest& token_digest);
  // Files a report for each failure of `traces` the limits allow; answers how many were filed.
  std::size_t ingest(const nlohmann::json& traces, const TokenDigest& token_digest);

 private:
  struct Entry {
    TokenDigest turn_digest{};
    common::MonotonicTime expires_at{};
    std::set<TokenDigest> reported;
  };
  void prune_locked(common::MonotonicTime now);
  // The turn digest to report under, when the limits let this failure through.
  std::optional<TokenDigest> admit_report(const TokenDigest& token_digest, const TokenDigest& report_key);

  const common::Clock* clock_;
  std::mutex mutex_;
  std::map<TokenDigest, Entry> tokens_;
  std::deque<TokenDigest> issue_order_;
  std::deque<common::MonotonicTime> report_times_;
};

// The process-wide registry (on the system clock).
AgentTraceTokenRegistry& agent_trace_tokens();
std::string issue_agent_trace_token(std::string_view turn_id);
void shorten_agent_trace_token(std::string_view turn_id);

}  // namespace vellumo::core::server::otel_export
