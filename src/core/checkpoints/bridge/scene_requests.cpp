#include "src/core/checkpoints/bridge/scene_requests.h"

#include <spdlog/spdlog.h>

#include "common/text/ascii.h"

namespace vellumo::core::checkpoints::bridge {

BlenderFileInfo parse_blender_file_info(const Value& answer) {
  BlenderFileInfo info;
  if (!answer.is_object()) return info;
  if (auto it = answer.find("process_id"); it != answer.end() && it->is_number_unsigned()) {
    info.process_id = it->get<std::uint64_t>();
  }
  auto path = answer.find("blend_filepath");
  if (path == answer.end()) path = answer.find("filepath");
  if (path != answer.end() && path->is_string()) {
    const auto trimmed = common::text::trim(path->get_ref<const std::string&>());
    if (!trimmed.empty()) info.filepath = std::string(trimmed);
  }
  if (auto it = answer.find("blender_version_string"); it != answer.end() && it->is_string()) {
    info.blender_version = it->get<std::string>();
  }
  info.has_filepath = info.filepath.has_value();
  if (auto it = answer.find("is_saved"); it != answer.end() && it->is_boolean()) info.is_saved = it->get<bool>();
  return info;
}

std::expected<Value, std::string> bridge_response_into_result(const BlenderResponse& response) {
  if (response.status == "success") return response.result.value_or(Value(nullptr));
  if (response.message) return std::unexpected(*response.message);
  if (response.error) return std::unexpected(*response.error);
  return std::unexpected(std::string("Blender command failed"));
}

asio::awaitable<std::expected<Value, std::string>> checkpoint_bridge_request(
    blender::SharedBlenderConnection& connection, BlenderCommand command) {
  const BlenderResponse response = co_await blender::execute_blender_command(connection, std::move(command));
  co_return bridge_response_into_result(response);
}

asio::awaitable<std::expected<BlenderFileInfo, std::string>> bridge_get_info(
    blender::SharedBlenderConnection& connection) {
  // A named command: a braced temporary inside a co_await expression is destroyed twice by g++ 12.
  BlenderCommand command{"get_blender_info", Value::object()};
  auto answer = co_await checkpoint_bridge_request(connection, std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_blender_file_info(*answer);
}

asio::awaitable<std::expected<void, std::string>> save_scene_via_bridge(blender::SharedBlenderConnection& connection) {
  BlenderCommand command{"save_mainfile", Value::object()};
  auto answer = co_await checkpoint_bridge_request(connection, std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

void log_bridge_delivery_uncertain(std::string_view command_type) {
  spdlog::debug("[checkpoints-bridge] sending {} whose delivery may stay uncertain", command_type);
}

}  // namespace vellumo::core::checkpoints::bridge
