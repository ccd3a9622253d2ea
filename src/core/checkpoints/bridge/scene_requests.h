// The scene requests the checkpoint side sends to Blender through the shared bridge connection.
//
// Every request goes through one call, `checkpoint_bridge_call`: it takes the connection's lock
// for its whole run, lets the managed-operation admission decide whether the command may go,
// reuses the kept stream while it is healthy, sends once more on a fresh link only when a reused
// stream proved dead and the command cannot have been carried out (or is read-only), and reads
// the answer by one rule: "success" gives the result (null when there is none), anything else an
// error text. Each failure is also sorted into a `DeliveryClass` for callers that must know
// whether Blender may have carried the command out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::checkpoints::bridge {

namespace asio = boost::asio;
using blender::DeliveryClass;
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

// --- Breadcrumbs ----------------------------------------------------------------------------

inline constexpr std::string_view kBridgeBreadcrumbCategory = "checkpoints.bridge";

// Where breadcrumbs go: (category, message). Until one is installed a breadcrumb is a debug line
// of the log.
using BreadcrumbSink = std::function<void(std::string_view category, std::string_view message)>;
// Installs the process-wide breadcrumb sink (empty: back to the log); returns the previous one.
BreadcrumbSink set_bridge_breadcrumb_sink(BreadcrumbSink sink);
// Records a breadcrumb of category "checkpoints.bridge" with `label` as its message.
void add_bridge_breadcrumb(std::string_view label);

// --- The one call ---------------------------------------------------------------------------

// How long a question the user waits on (which project Blender has open, its history) waits for
// the shared link: a link held longer (an agent's call waiting for a Blender being launched, a
// long command) answers busy. Other calls wait up to `longest_lock_wait`.
inline constexpr std::chrono::seconds kQueryLockWait{2};

// Sends one command and answers its answer's value or an error text. On a failure it sets
// `delivery_class` (left alone on success): the admission's or Blender's error answer by
// `classify_bridge_failure` with other / rejected; a connect failure with connect_failed; a
// handshake failure with other; a write or read failure uncertain, after the warning
// "[checkpoints-bridge] delivery_uncertain command={} phase={}" and the handled report
// "delivery_uncertain" (area "checkpoints_bridge"). A reused stream that fails by the
// stale-stream rule is dropped ("[checkpoints] dropping stale Blender stream: {}") and the
// command goes once more on a fresh link; never a third time. A refused port answers at once,
// with what the status diagnosis tells the user to do. The lock is waited for `lock_wait`
// (none: `longest_lock_wait`), then the answer is the busy text.
asio::awaitable<std::expected<Value, std::string>> checkpoint_bridge_call(
    blender::SharedBlenderConnection& connection, std::string type, Value params, DeliveryClass& delivery_class,
    std::optional<std::chrono::nanoseconds> lock_wait = std::nullopt);
// The same with a class of its own that is dropped.
asio::awaitable<std::expected<Value, std::string>> checkpoint_bridge_call(blender::SharedBlenderConnection& connection,
                                                                          std::string type, Value params);

// Runs the delivery report for a failure (nothing for serialize, connect and handshake).
void report_delivery_uncertain(const BlenderCommand& command, const blender::BlenderBridgeError& failure);

// --- Scene operations -----------------------------------------------------------------------

// Breadcrumb "get_info", then "get_blender_info" with empty params.
asio::awaitable<std::expected<BlenderFileInfo, std::string>> bridge_get_info(
    blender::SharedBlenderConnection& connection);
// The same, with the class of a failure as `checkpoint_bridge_call` sets it and its lock wait.
asio::awaitable<std::expected<BlenderFileInfo, std::string>> bridge_get_info(
    blender::SharedBlenderConnection& connection, DeliveryClass& delivery_class,
    std::optional<std::chrono::nanoseconds> lock_wait = std::nullopt);
// Breadcrumb "save_mainfile", then "save_mainfile"; the answer's value is dropped.
asio::awaitable<std::expected<void, std::string>> save_scene_via_bridge(blender::SharedBlenderConnection& connection);

// Notes, before a command whose delivery may stay uncertain is sent, which command it was.
void log_bridge_delivery_uncertain(std::string_view command_type);

}  // namespace vellumo::core::checkpoints::bridge
