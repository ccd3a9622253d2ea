// The five checkpoint routes of the local server, behind the dispatcher's shared prologue
// (origin, preflight, method, 262,144-byte body limit): snapshot, history, variation, bisect and
// restore. After the prologue every answer has status 200 except a body that does not parse
// (400); answers are JSON objects written in ascending key order. Request bodies are never logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "src/core/checkpoints/commands/checkpoint_service.h"
#include "src/core/checkpoints/coordinators/coordinators.h"
#include "src/core/server/dispatcher.h"

namespace vellumo::core::server {

// At most this many history rows, each with at most this many object names.
inline constexpr std::size_t kHistoryRouteEntries = 30;
inline constexpr std::size_t kHistoryRouteObjects = 8;

// The fixed bodies sent when an answer does not serialise.
inline constexpr std::string_view kSnapshotSerializeFailed =
    R"({"skipped":true,"reason":"failed","error":"serialize_failed"})";
inline constexpr std::string_view kHistorySerializeFailed = R"({"checkpoints":[],"reason":"serialize_failed"})";
inline constexpr std::string_view kVariationSerializeFailed = R"({"skipped":true,"reason":"serialize_failed"})";
inline constexpr std::string_view kBisectSerializeFailed = R"({"answer":"cancelled"})";
inline constexpr std::string_view kRestoreSerializeFailed =
    R"({"restored":false,"reason":"failed","error":"serialize_failed"})";

inline constexpr std::string_view kNoSavedBlendFile = "No saved .blend file is open in Blender";

struct CheckpointRoutesState {
  // Without a service the snapshot, history, variation and restore rows stay unanswered (501).
  std::shared_ptr<checkpoints::CheckpointService> service;
  std::shared_ptr<checkpoints::RestoreCoordinator> restore;
  std::shared_ptr<checkpoints::BisectCoordinator> bisect;
  // The waits for the user run on this clock (it must outlive the routes).
  const common::Clock* clock = &common::system_clock();
  std::chrono::nanoseconds answer_wait = checkpoints::kUserAnswerWait;
};

// The bodies of the five rows, run after the prologue (tests call them through the server).
asio::awaitable<Response> checkpoints_snapshot_body(const CheckpointRoutesState& state, PipelineInput input);
asio::awaitable<Response> checkpoints_history_body(const CheckpointRoutesState& state, PipelineInput input);
asio::awaitable<Response> checkpoints_variation_body(const CheckpointRoutesState& state, PipelineInput input);
asio::awaitable<Response> checkpoints_bisect_body(const CheckpointRoutesState& state, PipelineInput input);
asio::awaitable<Response> checkpoints_restore_body(const CheckpointRoutesState& state, PipelineInput input);

// `base` with the checkpoint rows installed: bisect when there is a bisect coordinator, restore
// when there are a restore coordinator and a service, the other three when there is a service.
std::shared_ptr<const RouteHandlers> route_handlers_with_checkpoints(const RouteHandlers& base,
                                                                     CheckpointRoutesState state);

}  // namespace vellumo::core::server
