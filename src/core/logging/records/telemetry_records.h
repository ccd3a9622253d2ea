// Telemetry records: the front end's handled-error and turn-trace inputs, the agent plugins of
// a device event, and the installer-receipt hand-off read at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::logging::records {

namespace layer = ::vellumo::core::records;
using layer::Tag;
using layer::Value;

using ValueObject = std::map<std::string, Value>;

// The input argument of capture_handled_sentry_error.
struct HandledSentryInput {
  std::string area;
  std::string failure;
  std::optional<std::string> detail;
  std::optional<ValueObject> extras;
  std::optional<std::string> level;
  std::optional<ValueObject> tags;
};
constexpr auto describe(Tag<HandledSentryInput>) {
  using R = HandledSentryInput;
  return layer::record<R>("HandledSentryInput", layer::field("area", &R::area),
                          layer::field("failure", &R::failure), layer::field("detail", &R::detail),
                          layer::field("extras", &R::extras), layer::field("level", &R::level),
                          layer::field("tags", &R::tags));
}

struct TurnTraceEventInput {
  std::string name;
  double epoch_ms = 0;
};
constexpr auto describe(Tag<TurnTraceEventInput>) {
  using R = TurnTraceEventInput;
  return layer::record<R>("TurnTraceEventInput", layer::field("name", &R::name),
                          layer::field("epochMs", &R::epoch_ms));
}

// The input argument of finish_turn_trace.
struct FinishTurnTraceInput {
  std::string turn_id;
  std::string status;
  std::vector<TurnTraceEventInput> events;
  std::string prompt;
  std::optional<std::string> chat_id;
  std::optional<Value> preview_owner;
};
constexpr auto describe(Tag<FinishTurnTraceInput>) {
  using R = FinishTurnTraceInput;
  return layer::record<R>("FinishTurnTraceInput", layer::field("turnId", &R::turn_id),
                          layer::field("status", &R::status), layer::field("events", &R::events),
                          layer::field("prompt", &R::prompt).defaulted(),
                          layer::field("chatId", &R::chat_id),
                          layer::field("previewOwner", &R::preview_owner));
}

// One agent plugin in the extras of a device event ("agent_plugins").
struct DeviceEventAgentPlugin {
  std::string id;
  std::optional<std::string> version;
};
constexpr auto describe(Tag<DeviceEventAgentPlugin>) {
  using R = DeviceEventAgentPlugin;
  return layer::record<R>("DeviceEventAgentPlugin", layer::field("id", &R::id),
                          layer::field("version", &R::version).omit_when_absent());
}

// Limits of the installer receipt.
inline constexpr std::size_t kReceiptEncodedMaxBytes = 1366;
inline constexpr std::size_t kReceiptDecodedMaxBytes = 1024;

// The decoded text of an installer receipt: URL-safe Base64 without padding of 1 to 1366
// characters, decoding to 1 to 1024 printable ASCII characters.
struct ReceiptText {
  std::string text;
  friend bool operator==(const ReceiptText&, const ReceiptText&) = default;
};
std::expected<ReceiptText, std::string> decode_receipt(std::string_view encoded);
std::string encode_receipt(const ReceiptText& receipt);
constexpr auto describe(Tag<ReceiptText>) {
  return layer::text_value<ReceiptText>("a string", &decode_receipt, &encode_receipt);
}

// The installer-receipt hand-off the logging bootstrap reads at start-up.
struct PendingRecord {
  std::uint8_t schema_version = 0;
  ReceiptText receipt;
  std::string original_artifact_version;
  std::uint64_t consumed_at_unix_seconds = 0;
};
constexpr auto describe(Tag<PendingRecord>) {
  using R = PendingRecord;
  return layer::record<R>("PendingRecord", layer::field("schema_version", &R::schema_version),
                          layer::field("receipt", &R::receipt),
                          layer::field("original_artifact_version", &R::original_artifact_version),
                          layer::field("consumed_at_unix_seconds", &R::consumed_at_unix_seconds))
      .refuse_unknown_keys();
}

}  // namespace vellumo::core::logging::records
