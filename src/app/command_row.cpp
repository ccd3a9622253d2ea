/*
 * Builds the error texts for command arguments and finds an argument's value in the call's JSON.
 * The argument sources share one lookup, which tells a failed call from a missing key, and each
 * source then decides what a missing key means. Channel arguments are also parsed here, from
 * prefixed text to a number to a sender.
 */
#include "src/app/command_row.h"

#include <charconv>

namespace vellumo::app {

// A missing key k of command c reads: invalid args `k` for command `c`: command c missing required
// key k.
std::string wrap_argument_error(std::string_view key, std::string_view command, std::string_view text) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, text);
}

std::string unnamed_argument_text(std::string_view command) {
  return fmt::format("command {} has an argument with no name with a non-optional value", command);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return core::records::words::state_not_managed(key, command);
}

std::string invalid_channel_text(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value,
                     platform::webview::kChannelPrefix);
}

namespace detail {

// Three outcomes: an error, a null pointer for a missing key, or a pointer into the request's own
// arguments, valid only as long as the request. A JSON null counts as found. `required` affects
// only the empty-key check, so a bytes payload fails optional arguments too.
std::expected<const Json*, Json> find_front_end_value(const CallContext& call, std::string_view command,
                                                      std::string_view key, bool required) {
  if (required && key.empty()) return std::unexpected(Json(wrap_argument_error(key, command, unnamed_argument_text(command))));
  if (call.request.raw_body.has_value()) {
    return std::unexpected(Json(wrap_argument_error(key, command, bytes_payload_text(command, key))));
  }
  const Json& args = call.request.args;
  // Arguments that are not an object hold no keys, so this counts as missing rather than as an
  // error.
  if (!args.is_object()) return static_cast<const Json*>(nullptr);
  const auto it = args.find(std::string(key));
  if (it == args.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace detail

std::expected<Channel, Json> ChannelArgument::obtain(const CallContext& call, std::string_view command) const {
  auto found = detail::find_front_end_value(call, command, key, /*required=*/true);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(Json(wrap_argument_error(key, command, missing_key_text(command, key))));
  auto text = ValueDecoder<std::string>::decode(**found);
  if (!text) return std::unexpected(Json(wrap_argument_error(key, command, text.error())));
  const std::string_view value = *text;
  const std::string_view prefix = platform::webview::kChannelPrefix;
  std::uint64_t id = 0;
  if (!value.starts_with(prefix)) return std::unexpected(Json(invalid_channel_text(value)));
  const std::string_view digits = value.substr(prefix.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole remainder must be one unsigned 64-bit number: 42 passes, while an empty text, 42x,
  // -1 and an overflowing number are refused. from_chars stops at the first non-digit without an
  // error, hence the end check.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(Json(invalid_channel_text(value)));
  }
  return call.request.channel(id);
}

}  // namespace vellumo::app
