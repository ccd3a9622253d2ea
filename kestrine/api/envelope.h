// The request and reply envelopes of the call interface: `MessageToServer`
// (globals and one command), `KestrineEvent` and `MessageToClient`, with their
// JSON and MessagePack forms and the event readers of both JSON roads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/api/records.h"

namespace kestrine::api {

// A request: the call-wide settings, then one command.
struct MessageToServer {
  KestrineGlobalArgs globals;
  KestrineCommand command;
};

// A reply of the service: an event, or the command's result (the last reply).
struct MessageToClient {
  enum class Kind : std::uint32_t { Event = 0, ApiResult = 1 };
  Kind kind = Kind::Event;
  KestrineEvent event;
  std::int32_t api_result = 0;
};

// Serialisation types of a service frame.
inline constexpr std::uint8_t SERIALISATION_COMPACT = 0;
inline constexpr std::uint8_t SERIALISATION_JSON = 1;

inline constexpr std::string_view EVENT_EXPECTING = "adjacently tagged enum KestrineEvent";
inline constexpr std::string_view CONTEXT_JSON_SERIALIZE = "json serialize";
inline constexpr std::string_view CONTEXT_JSON_DESERIALIZE = "json deserialize";
inline constexpr std::string_view CONTEXT_COMPACT_SERIALIZE = "compact serialize";
inline constexpr std::string_view CONTEXT_COMPACT_DESERIALIZE = "compact deserialize";

// Building and releasing.
template <class R>
KestrineCommand make_command(const R& payload) {
  KestrineCommand command;
  command.tag = CommandIndex<R>::value;
  std::memcpy(static_cast<void*>(&command.data), &payload, sizeof(R));
  return command;
}
template <class R>
KestrineEvent make_event(const R& payload) {
  KestrineEvent event;
  event.tag = EventTag<R>::value;
  std::memcpy(static_cast<void*>(&event.data), &payload, sizeof(R));
  return event;
}
// The payload as R when the event carries that tag, else null.
template <class R>
R* event_payload(KestrineEvent& event) {
  if (event.tag != EventTag<R>::value) {
    return nullptr;
  }
  return reinterpret_cast<R*>(&event.data);
}
template <class R>
const R* event_payload(const KestrineEvent& event) {
  if (event.tag != EventTag<R>::value) {
    return nullptr;
  }
  return reinterpret_cast<const R*>(&event.data);
}
// Releasing refuses a variant index or tag outside the table: nothing is
// released then (the payload's layout is unknown).
void release_command(KestrineCommand& command);
void release_event(KestrineEvent& event);
void release_message(MessageToServer& message);
void release_message(MessageToClient& message);

// Requests: JSON `{"globals":{...},"command":{"<Variant>":{...}}}`; MessagePack
// `[globals, index, payload]`.
ApiResult<void> encode_command_json(std::string& out, const KestrineCommand& command);
ApiResult<void> encode_command(MsgpackEncoder& out, const KestrineCommand& command);
ApiResult<std::string> encode_message_json(const MessageToServer& message);
ApiResult<std::string> encode_message_compact(const MessageToServer& message);
// By serialisation type; a failure carries the context of the form.
ApiResult<std::string> encode_message(const MessageToServer& message, std::uint8_t serialisation);
// The request's readers (the service's side; used to check the writers).
ApiResult<MessageToServer> decode_request_json(std::string_view text);
ApiResult<MessageToServer> decode_request_compact(std::string_view bytes);

// Events.
ApiResult<std::uint32_t> event_tag_from_name(std::string_view name);
ApiResult<void> read_event_payload(std::uint32_t tag, JsonReader& in, KestrineEvent& out);
ApiResult<void> read_buffered_event_payload(std::uint32_t tag, const JsonValue& in, KestrineEvent& out);
// One event in the object or array form, from the reader's position.
ApiResult<void> read_event(JsonReader& in, KestrineEvent& out);
// One event as a whole JSON document.
ApiResult<KestrineEvent> read_event_document(std::string_view text);
// The event writers (the service's side; used by tests and fakes).
ApiResult<std::string> event_to_json(const KestrineEvent& event);
ApiResult<void> write_event_msgpack(MsgpackEncoder& out, const KestrineEvent& event);
ApiResult<KestrineEvent> read_event_msgpack(std::string_view bytes);

// Replies: JSON `{"Event":<event>}` / `{"ApiResult":<i32>}`; MessagePack
// `[0, [tag, payload]]` / `[1, result]`. Nothing may follow the message.
ApiResult<MessageToClient> decode_message_json(std::string_view text);
ApiResult<MessageToClient> decode_message_compact(std::string_view bytes);
ApiResult<MessageToClient> decode_message(std::string_view payload, std::uint8_t serialisation);
ApiResult<std::string> encode_reply_json(const MessageToClient& message);
ApiResult<std::string> encode_reply_compact(const MessageToClient& message);

}  // namespace kestrine::api
