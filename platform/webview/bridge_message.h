// The page bridge's message: what the bridge script of our own pages posts for one command
// call, `{"key":K,"id":N,"cmd":name,"args":...}` (raw-body calls carry "body_base64" and a
// "headers" object instead of "args"). Read by the common strict reader: nesting deeper than
// its limit, a repeated key and anything that is not one JSON object are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::platform::webview {

struct BridgeMessage {
  std::uint64_t id = 0;
  std::string command;
  Json args = Json::object();               // what "args" held; null for a raw-body call
  std::optional<std::string> body_base64;   // a raw-body call: the body, still in Base64
  std::map<std::string, std::string> headers;  // names lower-case; values that are not strings left out
};

// Decodes one message. `bridge_key` is the secret that only the bridge script of our pages
// knows; a message without it did not come from the bridge. The error is one line for the log.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view bridge_key);

}  // namespace vellumo::platform::webview
