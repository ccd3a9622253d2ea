/*
 * Hands out short-lived random tokens tied to a turn, and files a report for failed apply_patch
 * calls found in trace JSON that arrives with such a token. The registry stores SHA-256 digests
 * instead of token texts and turn ids, and one mutex guards its token map, issue order and recent
 * report times. ingest first collects the failures without the lock, then asks admit_report about
 * each one, which applies the rate, token and duplicate limits before anything is reported.
 */
#include "src/core/server/otel_export/agent_trace_tokens.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/text/hex.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::server::otel_export {

namespace {

TokenDigest sha256_of(std::string_view bytes) {
  TokenDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// Keeps the first 32 hex digits, which is 16 of the digest's 32 bytes.
std::string digest_hash_text(const TokenDigest& digest) {
  const std::string hex =
      common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return hex.substr(0, 32);
}

// The pointer leads into the given JSON value and is valid only while that value lives unchanged.
// Null stands for a non-object, a missing key and a non-string alike.
const std::string* string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The event's attributes as key → string value; a later element wins.
std::map<std::string, std::string> string_attributes(std::span<const nlohmann::json> attributes) {
  std::map<std::string, std::string> map;
  for (const auto& attribute : attributes) {
    const std::string* key = string_member(attribute, "key");
    // A key that was found proves the attribute is an object. The test for "value" must come
    // before the const lookup below, which may not be used on a missing key.
    if (key == nullptr || !attribute.contains("value")) continue;
    const std::string* text = string_member(attribute["value"], "stringValue");
    if (text != nullptr) map.insert_or_assign(*key, *text);
  }
  return map;
}

// Reads the raw list because string_attributes drops boolean values. Either a boolean false or the
// string "false" counts, and one such element is enough even if a later one says otherwise.
bool marks_failure(std::span<const nlohmann::json> attributes) {
  for (const auto& attribute : attributes) {
    const std::string* key = string_member(attribute, "key");
    if (key == nullptr || *key != "success" || !attribute.contains("value")) continue;
    const auto& value = attribute["value"];
    if (!value.is_object()) continue;
    if (auto flag = value.find("boolValue"); flag != value.end() && flag->is_boolean() && !flag->get<bool>()) return true;
    if (const std::string* text = string_member(value, "stringValue"); text != nullptr && *text == "false") return true;
  }
  return false;
}

std::optional<ApplyPatchFailure> apply_patch_failure(const nlohmann::json& event) {
  const auto attributes = json_array_at(event, "attributes");
  const auto map = string_attributes(attributes);
  // A missing attribute reads as empty text. The views point into the local map, which is not
  // changed after this.
  auto text = [&map](const char* key) -> std::string_view {
    auto found = map.find(key);
    return found == map.end() ? std::string_view() : std::string_view(found->second);
  };
  if (text("event.name") != "vudod.tool_result" || text("tool_name") != "apply_patch") return std::nullopt;
  if (!marks_failure(attributes)) return std::nullopt;
  const std::string_view conversation = text("conversation.id");
  const std::string_view call = text("call_id");
  if (conversation.empty() || call.empty()) return std::nullopt;
  std::string key_bytes(conversation);
  // The zero byte separates the two ids, so "ab" with "c" and "a" with "bc" give different report
  // keys.
  key_bytes.push_back('\0');
  key_bytes.append(call);
  return ApplyPatchFailure{hashed_id(call), hashed_id(conversation), sha256_of(key_bytes)};
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  // A failed random source throws, so no predictable token is handed out. The 32 bytes become 64
  // hex digits.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("random bytes");
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The span borrows from the value, so the JSON must outlive it. A wrong type or missing key gives
// an empty span, which lets nested loops pass over malformed input.
std::span<const nlohmann::json> json_array_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  if (found == value.end() || !found->is_array()) return {};
  const auto& array = found->get_ref<const nlohmann::json::array_t&>();
  return std::span<const nlohmann::json>(array.data(), array.size());
}

std::string hashed_id(std::string_view text) { return digest_hash_text(sha256_of(text)); }

std::vector<ApplyPatchFailure> find_apply_patch_failures(const nlohmann::json& traces) {
  std::vector<ApplyPatchFailure> failures;
  for (const auto& resource : json_array_at(traces, "resourceSpans"))
    for (const auto& scope : json_array_at(resource, "scopeSpans"))
      for (const auto& span : json_array_at(scope, "spans"))
        for (const auto& event : json_array_at(span, "events"))
          if (auto failure = apply_patch_failure(event)) failures.push_back(std::move(*failure));
  return failures;
}

// The caller must hold the mutex. Tokens go first, because the second step drops the queue entries
// whose token is no longer in the map. A token whose end equals now is already expired.
void AgentTraceTokenRegistry::prune_locked(common::MonotonicTime now) {
  std::erase_if(tokens_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  std::erase_if(issue_order_, [this](const TokenDigest& digest) { return !tokens_.contains(digest); });
}

std::string AgentTraceTokenRegistry::issue(std::string_view turn_id) {
  std::string token = random_token();
  const TokenDigest digest = sha256_of(token);
  const TokenDigest turn_digest = sha256_of(turn_id);
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  prune_locked(now);
  // Keeps one token per turn: a new one ends the earlier one at once. The digest is copied before
  // the erase, and the loop must stop after it, because the iterator is no longer valid.
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if (it->second.turn_digest != turn_digest) continue;
    const TokenDigest earlier = it->first;
    tokens_.erase(it);
    std::erase(issue_order_, earlier);
    break;
  }
  // Drops the longest-issued tokens until there is room for one more, so the insert below stays
  // within the limit.
  while (tokens_.size() >= kMaxAgentTraceTokens && !issue_order_.empty()) {
    tokens_.erase(issue_order_.front());
    issue_order_.pop_front();
  }
  issue_order_.push_back(digest);
  tokens_.insert_or_assign(digest, Entry{turn_digest, now + kAgentTraceTokenLife, {}});
  return token;
}

void AgentTraceTokenRegistry::shorten(std::string_view turn_id) {
  const TokenDigest turn_digest = sha256_of(turn_id);
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  // Pruning first means an expired token is not brought back. A turn without a live token is left
  // alone.
  prune_locked(now);
  for (auto& [digest, entry] : tokens_) {
    if (entry.turn_digest != turn_digest) continue;
    entry.expires_at = now + kAgentTraceTokenLifeAfterFinish;
    return;
  }
}

bool AgentTraceTokenRegistry::is_live(const TokenDigest& token_digest) {
  std::lock_guard lock(mutex_);
  prune_locked(clock_->monotonic_now());
  return tokens_.contains(token_digest);
}

// Returns the turn's digest when the report may be filed. Refusals do not use up the window, since
// the time is added only after the last check.
std::optional<TokenDigest> AgentTraceTokenRegistry::admit_report(const TokenDigest& token_digest,
                                                                 const TokenDigest& report_key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  prune_locked(now);
  // The window spans the whole registry, not one token. Ages are cut to whole seconds, so 59.9 s
  // counts as 59.
  while (!report_times_.empty() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - report_times_.front()) >= kReportWindow)
    report_times_.pop_front();
  if (report_times_.size() >= kMaxReportsPerWindow) return std::nullopt;
  auto found = tokens_.find(token_digest);
  if (found == tokens_.end()) return std::nullopt;
  if (found->second.reported.size() >= kMaxReportsPerToken) return std::nullopt;
  // The insert tests and records in one step, so the same call sent again with this token is
  // refused.
  if (!found->second.reported.insert(report_key).second) return std::nullopt;
  report_times_.push_back(now);
  return found->second.turn_digest;
}

// Returns the number filed, not found: three failures of which one is a repeat give 2. The lock is
// taken anew for each failure and is not held while reporting.
std::size_t AgentTraceTokenRegistry::ingest(const nlohmann::json& traces, const TokenDigest& token_digest) {
  std::size_t filed = 0;
  for (const auto& failure : find_apply_patch_failures(traces)) {
    auto turn_digest = admit_report(token_digest, failure.report_key);
    if (!turn_digest) continue;
    const logging::ReportMap tags{{"vudod_version", "0.159.2"},
                                  {"diagnostic_schema", "vudod_tool_failure_v1"},
                                  {"failure_stage", "tool_result"},
                                  {"permission_wire_mode", "legacy"},
                                  {"signal_source", "vudod_otel_trace"},
                                  {"tool_name", "apply_patch"},
                                  {"tool_success", "false"},
                                  {"windows_sandbox_mode", "unelevated"}};
    const logging::ReportMap extras{{"call_id_hash", failure.call_id_hash},
                                    {"conversation_id_hash", failure.conversation_id_hash},
                                    {"turn_id_hash", digest_hash_text(*turn_digest)}};
    logging::report_handled_error_unflagged("prompt", "vudod_apply_patch_failed",
                                            "structured Vudod apply_patch tool failure", tags, extras);
    ++filed;
  }
  return filed;
}

// One registry for the process, built on first use; C++ makes that initialization safe across
// threads.
AgentTraceTokenRegistry& agent_trace_tokens() {
  static AgentTraceTokenRegistry registry;
  return registry;
}

std::string issue_agent_trace_token(std::string_view turn_id) { return agent_trace_tokens().issue(turn_id); }
void shorten_agent_trace_token(std::string_view turn_id) { agent_trace_tokens().shorten(turn_id); }

}  // namespace vellumo::core::server::otel_export
