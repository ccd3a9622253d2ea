#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

namespace et = error_text;
using detail::fail;

namespace {

constexpr std::array<std::string_view, 2> REPLY_VARIANTS = {"Event", "ApiResult"};
constexpr std::array<std::string_view, 2> REQUEST_MEMBERS = {"globals", "command"};

ApiResult<std::size_t> match_event_name(std::string_view name) {
  for (std::size_t i = 0; i < EVENT_TAG_NAMES.size(); ++i) {
    if (EVENT_TAG_NAMES[i] == name) {
      return i;
    }
  }
  return fail(unknown_variant(name, EVENT_TAG_NAMES.data(), EVENT_TAG_NAMES.size()));
}

ApiResult<std::size_t> match_command_name(std::string_view name) {
  for (std::size_t i = 0; i < COMMAND_VARIANT_NAMES.size(); ++i) {
    if (COMMAND_VARIANT_NAMES[i] == name) {
      return i;
    }
  }
  return fail(unknown_variant(name, COMMAND_VARIANT_NAMES.data(), COMMAND_VARIANT_NAMES.size()));
}

ApiResult<std::size_t> match_reply_name(std::string_view name) {
  for (std::size_t i = 0; i < REPLY_VARIANTS.size(); ++i) {
    if (REPLY_VARIANTS[i] == name) {
      return i;
    }
  }
  return fail(unknown_variant(name, REPLY_VARIANTS.data(), REPLY_VARIANTS.size()));
}

}  // namespace

void release_message(MessageToServer& message) {
  release_value(message.globals);
  release_command(message.command);
}

void release_message(MessageToClient& message) {
  if (message.kind == MessageToClient::Kind::Event) {
    release_event(message.event);
  }
}

// ---------------------------------------------------------------------------
// Requests

ApiResult<std::string> encode_message_json(const MessageToServer& message) {
  std::string out = "{\"globals\":";
  if (auto r = write_json(out, message.globals); !r) {
    return fail(r.error());
  }
  out += ",\"command\":";
  if (auto r = encode_command_json(out, message.command); !r) {
    return fail(r.error());
  }
  out.push_back('}');
  return out;
}

ApiResult<std::string> encode_message_compact(const MessageToServer& message) {
  MsgpackEncoder out;
  out.write_array_header(3);
  if (auto r = write_msgpack(out, message.globals); !r) {
    return fail(r.error());
  }
  if (auto r = encode_command(out, message.command); !r) {
    return fail(r.error());
  }
  return out.take();
}

ApiResult<std::string> encode_message(const MessageToServer& message, std::uint8_t serialisation) {
  if (serialisation == SERIALISATION_JSON) {
    auto out = encode_message_json(message);
    if (!out) {
      return fail(with_context(out.error(), CONTEXT_JSON_SERIALIZE));
    }
    return out;
  }
  auto out = encode_message_compact(message);
  if (!out) {
    return fail(with_context(out.error(), CONTEXT_COMPACT_SERIALIZE));
  }
  return out;
}

namespace {

ApiResult<void> read_command_json(JsonReader& in, KestrineCommand& out) {
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek != '{') {
    return fail(in.peek_error(et::EXPECTED_SOME_VALUE));
  }
  if (auto entered = in.enter_nested(); !entered) {
    return entered;
  }
  in.eat();
  auto index = detail::read_json_identifier(in, match_command_name);
  ApiResult<void> result;
  if (!index) {
    result = fail(index.error());
  } else if (auto colon = in.parse_object_colon(); !colon) {
    result = colon;
  } else {
    out.tag = static_cast<std::uint32_t>(*index);
    result = visit_command_payload(out, [&](auto& payload) { return read_json(in, payload); });
  }
  in.leave_nested();
  if (!result) {
    return result;
  }
  auto close = in.parse_whitespace();
  if (!close) {
    release_command(out);
    return fail(in.error(et::EOF_WHILE_PARSING_OBJECT));
  }
  if (*close != '}') {
    release_command(out);
    return fail(in.error(et::EXPECTED_SOME_VALUE));
  }
  in.eat();
  return {};
}

}  // namespace

ApiResult<MessageToServer> decode_request_json(std::string_view text) {
  JsonReader in(text);
  MessageToServer message;
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek != '{') {
    return fail(in.peek_invalid_type("struct MessageToServer"));
  }
  if (auto entered = in.enter_nested(); !entered) {
    return fail(entered.error());
  }
  in.eat();
  bool first = true;
  bool seen[2] = {false, false};
  ApiResult<void> result;
  while (result) {
    auto key = in.next_key(first);
    if (!key) {
      result = fail(key.error());
      break;
    }
    if (!*key) {
      break;
    }
    std::size_t index = detail::find_key(REQUEST_MEMBERS, **key);
    if (index < 2 && seen[index]) {
      result = fail(duplicate_field(REQUEST_MEMBERS[index]));
      break;
    }
    if (auto colon = in.parse_object_colon(); !colon) {
      result = colon;
      break;
    }
    if (index == 0) {
      seen[0] = true;
      result = read_json(in, message.globals);
    } else if (index == 1) {
      seen[1] = true;
      result = read_command_json(in, message.command);
    } else {
      result = in.ignore_value();
    }
  }
  if (result) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (!seen[i]) {
        result = fail(missing_field(REQUEST_MEMBERS[i]));
        break;
      }
    }
  }
  in.leave_nested();
  auto end = in.end_map();
  if (result && !end) {
    result = fail(end.error());
  }
  if (result) {
    result = in.end_document();
  }
  if (!result) {
    release_message(message);
    return fail(in.fix_position(result.error()));
  }
  return message;
}

ApiResult<MessageToServer> decode_request_compact(std::string_view bytes) {
  MsgpackDecoder in(bytes);
  MessageToServer message;
  auto head = in.next();
  if (!head) {
    return fail(head.error());
  }
  if (head->kind != MsgpackToken::Kind::Array || head->count != 3) {
    return fail(invalid_type(head->describe(), "struct MessageToServer"));
  }
  ApiResult<void> result = read_msgpack(in, message.globals);
  if (result) {
    auto index = detail::read_msgpack_variant_index(in, COMMAND_VARIANT_COUNT);
    if (!index) {
      result = fail(index.error());
    } else {
      message.command.tag = static_cast<std::uint32_t>(*index);
      result = visit_command_payload(message.command, [&](auto& payload) { return read_msgpack(in, payload); });
    }
  }
  if (result && !in.at_end()) {
    result = api_failure(std::string(MSGPACK_TRAILING));
  }
  if (!result) {
    release_message(message);
    return fail(result.error());
  }
  return message;
}

// ---------------------------------------------------------------------------
// Events

ApiResult<std::uint32_t> event_tag_from_name(std::string_view name) {
  auto index = match_event_name(name);
  if (!index) {
    return fail(index.error());
  }
  return static_cast<std::uint32_t>(*index);
}

ApiResult<void> read_event(JsonReader& in, KestrineEvent& out) {
  auto result = read_adjacently_tagged(
      in, EVENT_EXPECTING,
      [](JsonReader& reader) { return detail::read_json_enum_index(reader, match_event_name); },
      [&](std::size_t tag, JsonReader& reader) {
        return read_event_payload(static_cast<std::uint32_t>(tag), reader, out);
      },
      [&](std::size_t tag, const JsonValue& value) {
        return read_buffered_event_payload(static_cast<std::uint32_t>(tag), value, out);
      });
  if (!result) {
    release_event(out);
    out = KestrineEvent{};
  }
  return result;
}

ApiResult<KestrineEvent> read_event_document(std::string_view text) {
  JsonReader in(text);
  KestrineEvent event;
  if (auto r = read_event(in, event); !r) {
    return fail(r.error());
  }
  if (auto end = in.end_document(); !end) {
    release_event(event);
    return fail(end.error());
  }
  return event;
}

ApiResult<KestrineEvent> read_event_msgpack(std::string_view bytes) {
  MsgpackDecoder in(bytes);
  KestrineEvent event;
  if (auto r = detail::read_event_msgpack(in, event); !r) {
    return fail(r.error());
  }
  if (!in.at_end()) {
    release_event(event);
    return api_failure(std::string(MSGPACK_TRAILING));
  }
  return event;
}

// ---------------------------------------------------------------------------
// Replies

ApiResult<MessageToClient> decode_message_json(std::string_view text) {
  JsonReader in(text);
  MessageToClient message;
  auto peek = in.parse_whitespace();
  if (!peek) {
    return fail(in.peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peek == '"') {
    auto index = detail::read_json_identifier(in, match_reply_name);
    if (!index) {
      return fail(index.error());
    }
    // Both variants carry content: a bare name is refused.
    return fail(in.fix_position(invalid_type("unit variant", "newtype variant")));
  }
  if (*peek != '{') {
    return fail(in.peek_error(et::EXPECTED_SOME_VALUE));
  }
  if (auto entered = in.enter_nested(); !entered) {
    return fail(entered.error());
  }
  in.eat();
  ApiResult<void> result;
  auto index = detail::read_json_identifier(in, match_reply_name);
  if (!index) {
    result = fail(index.error());
  } else if (auto colon = in.parse_object_colon(); !colon) {
    result = colon;
  } else if (*index == 0) {
    message.kind = MessageToClient::Kind::Event;
    result = read_event(in, message.event);
  } else {
    message.kind = MessageToClient::Kind::ApiResult;
    result = read_json(in, message.api_result);
  }
  in.leave_nested();
  if (result) {
    auto close = in.parse_whitespace();
    if (!close) {
      result = fail(in.error(et::EOF_WHILE_PARSING_OBJECT));
    } else if (*close != '}') {
      result = fail(in.error(et::EXPECTED_SOME_VALUE));
    } else {
      in.eat();
      result = in.end_document();
    }
  }
  if (!result) {
    release_message(message);
    return fail(result.error());
  }
  return message;
}

ApiResult<MessageToClient> decode_message_compact(std::string_view bytes) {
  MsgpackDecoder in(bytes);
  MessageToClient message;
  auto head = in.next();
  if (!head) {
    return fail(head.error());
  }
  if (head->kind != MsgpackToken::Kind::Array) {
    return fail(invalid_type(head->describe(), "enum MessageToClient"));
  }
  if (head->count != 2) {
    return fail(invalid_length(head->count, "enum MessageToClient"));
  }
  auto index = detail::read_msgpack_variant_index(in, REPLY_VARIANTS.size());
  if (!index) {
    return fail(index.error());
  }
  ApiResult<void> result;
  if (*index == 0) {
    message.kind = MessageToClient::Kind::Event;
    result = detail::read_event_msgpack(in, message.event);
  } else {
    message.kind = MessageToClient::Kind::ApiResult;
    result = read_msgpack(in, message.api_result);
  }
  if (result && !in.at_end()) {
    result = api_failure(std::string(MSGPACK_TRAILING));
  }
  if (!result) {
    release_message(message);
    return fail(result.error());
  }
  return message;
}

ApiResult<MessageToClient> decode_message(std::string_view payload, std::uint8_t serialisation) {
  if (serialisation == SERIALISATION_JSON) {
    auto message = decode_message_json(payload);
    if (!message) {
      return fail(with_context(message.error(), CONTEXT_JSON_DESERIALIZE));
    }
    return message;
  }
  auto message = decode_message_compact(payload);
  if (!message) {
    return fail(with_context(message.error(), CONTEXT_COMPACT_DESERIALIZE));
  }
  return message;
}

ApiResult<std::string> encode_reply_json(const MessageToClient& message) {
  if (message.kind == MessageToClient::Kind::ApiResult) {
    return "{\"ApiResult\":" + std::to_string(message.api_result) + "}";
  }
  auto event = event_to_json(message.event);
  if (!event) {
    return fail(event.error());
  }
  return "{\"Event\":" + *event + "}";
}

ApiResult<std::string> encode_reply_compact(const MessageToClient& message) {
  MsgpackEncoder out;
  out.write_array_header(2);
  if (message.kind == MessageToClient::Kind::ApiResult) {
    out.write_uint(1);
    out.write_int(message.api_result);
    return out.take();
  }
  out.write_uint(0);
  if (auto r = write_event_msgpack(out, message.event); !r) {
    return fail(r.error());
  }
  return out.take();
}

}  // namespace kestrine::api
