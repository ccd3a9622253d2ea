#include "platform/webview/bridge_message.h"

#include <utility>

#include "common/json_reader/json_reader.h"

namespace vellumo::platform::webview {

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view bridge_key) {
  auto parsed = common::json_reader::parse_strict<Json>(text);
  if (!parsed) return std::unexpected("a bridge message that is not JSON: " + parsed.error().text());
  Json& message = *parsed;
  if (!message.is_object()) return std::unexpected(std::string("a bridge message from outside the bridge"));
  auto key = message.find("key");
  if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != bridge_key) {
    return std::unexpected(std::string("a bridge message from outside the bridge"));
  }
  auto id = message.find("id");
  auto command = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || command == message.end() || !command->is_string()) {
    return std::unexpected(std::string("a bridge message without id or command"));
  }
  BridgeMessage out;
  out.id = id->get<std::uint64_t>();
  out.command = std::move(command->get_ref<std::string&>());
  if (auto body = message.find("body_base64"); body != message.end() && body->is_string()) {
    out.body_base64 = std::move(body->get_ref<std::string&>());
    out.args = nullptr;
  } else if (auto args = message.find("args"); args != message.end()) {
    out.args = std::move(*args);
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      std::string lower = name;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out.headers[std::move(lower)] = std::move(value.get_ref<std::string&>());
    }
  }
  return out;
}

}  // namespace vellumo::platform::webview
