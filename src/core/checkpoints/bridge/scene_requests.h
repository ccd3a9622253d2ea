// The scene requests the checkpoint side sends to Blender through the shared bridge connection:
// the open file's information ("get_blender_info"), saving it ("save_mainfile"), and one command
// of the caller's with its answer. Each goes through `execute_blender_command` (its lock, the
// managed-operation admission, the kept stream and its failure answers) and reads the answer by
// one rule: "success" gives the result (null when there is none), anything else an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::checkpoints::bridge {

namespace asio = boost::asio;
using blender::records::BlenderCommand;
using blender::records::BlenderResponse;
using records::Value;

// Blender's file information as the checkpoint side reads it.
struct BlenderFileInfo {
  std::optional<std::uint64_t> process_id;
  // "blend_filepath", or "filepath" only when that key is missing; trimmed; absent when empty.
  std::optional<std::string> filepath;
  std::optional<std::string> blender_version;
  bool has_filepath = false;
  std::optional<bool> is_saved;
};

// Reads any JSON value; keys missing or of another type leave their field absent. Never fails.
BlenderFileInfo parse_blender_file_info(const Value& answer);

// "success": the result, or null; otherwise the message, else the error, else
// "Blender command failed".
std::expected<Value, std::string> bridge_response_into_result(const BlenderResponse& response);

asio::awaitable<std::expected<BlenderFileInfo, std::string>> bridge_get_info(
    blender::SharedBlenderConnection& connection);
asio::awaitable<std::expected<void, std::string>> save_scene_via_bridge(blender::SharedBlenderConnection& connection);
asio::awaitable<std::expected<Value, std::string>> checkpoint_bridge_request(
    blender::SharedBlenderConnection& connection, BlenderCommand command);

// Notes, before a command whose delivery may stay uncertain is sent, which command it was (a
// debug record; there is no breadcrumb trail yet).
void log_bridge_delivery_uncertain(std::string_view command_type);

}  // namespace vellumo::core::checkpoints::bridge
