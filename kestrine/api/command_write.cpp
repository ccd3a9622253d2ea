#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

void release_command(KestrineCommand& command) {
  visit_command_payload(command, [](auto& payload) -> ApiResult<void> {
    release_value(payload);
    return {};
  });
}

ApiResult<void> encode_command_json(std::string& out, const KestrineCommand& command) {
  if (command.tag >= COMMAND_VARIANT_COUNT) {
    return api_failure("command variant index " + std::to_string(command.tag) + " out of range");
  }
  out.push_back('{');
  append_json_string(out, COMMAND_VARIANT_NAMES[command.tag]);
  out.push_back(':');
  auto r = visit_command_payload(command, [&](const auto& payload) { return write_json(out, payload); });
  if (!r) {
    return r;
  }
  out.push_back('}');
  return {};
}

ApiResult<void> encode_command(MsgpackEncoder& out, const KestrineCommand& command) {
  if (command.tag >= COMMAND_VARIANT_COUNT) {
    return api_failure("command variant index " + std::to_string(command.tag) + " out of range");
  }
  out.write_uint(command.tag);
  return visit_command_payload(command, [&](const auto& payload) { return write_msgpack(out, payload); });
}


}  // namespace kestrine::api
