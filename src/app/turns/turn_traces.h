// The front end's turn-trace commands. `start_turn_trace` opens the turn's trace;
// `finish_turn_trace` ends the turn: when the agent's commands reached Blender during the turn
// (the scene-touched flag, taken back in one atomic exchange) it empties the turn's recorded
// Blender commands, announces the pending checkpoint preview and starts the per-turn snapshot
// task in a task set the exit sequence cancels, then exports the turn's own span.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/task_set.h"
#include "platform/webview/webview.h"
#include "src/app/turns/per_turn_snapshot.h"
#include "src/core/server/otel_export/otlp_export.h"
#include "src/core/server/otel_export/turn_traces.h"

namespace vellumo::app {

// The per-turn snapshot tasks still running (managed; the exit sequence cancels them).
struct TurnSnapshotTasks {
  std::shared_ptr<common::async::TaskSet> tasks;
};

struct FinishTurnTraceInput {
  std::string turn_id;
  std::string status;
  nlohmann::json events = nlohmann::json::array();
  std::string prompt;
  std::optional<std::string> chat_id;
  std::optional<nlohmann::json> preview_owner;
};

// Where turn traces are kept and exported. Without them both commands skip the trace and do the
// rest of their work.
struct TurnTraceHooks {
  // Opens the turn's trace (replacing an earlier one of the same id); answers the agent's trace
  // token for the turn, empty when there is none.
  std::function<std::string(const std::string& turn_id)> register_turn;
  // Leaves the agent's trace token of the turn two more seconds of life.
  std::function<void(const std::string& turn_id)> shorten_token;
  // Takes the turn's trace, when there is one, and exports the turn's own span.
  std::function<void(const FinishTurnTraceInput& input)> finish_turn;
};

inline constexpr std::string_view kTurnSpanName = "user.turn";

// The time of a front-end milestone: the whole milliseconds of max(`epochMs`, 0) (a value that is
// not a number counts as 0) times 1,000,000, saturating at the largest 128-bit value.
core::server::otel_export::UnixNanos turn_event_time(const nlohmann::json& epoch_ms);

// The turn's own span: the trace's ids and start, no parent, "user.turn", kind internal, ended at
// `end`, failed only for the status "error", the attribute "turn.id" and one event per milestone.
core::server::otel_export::SpanRecord build_turn_span(const core::server::otel_export::TurnTrace& trace,
                                                      const FinishTurnTraceInput& input,
                                                      core::server::otel_export::UnixNanos end);

// The hooks on the process's turn-trace registry and agent trace tokens: a finished turn's span
// goes to `base_url` under the service name "vellumo-webview" through `client` (by default the
// trace export's one client), fire and forget.
TurnTraceHooks otlp_turn_trace_hooks(boost::asio::any_io_executor executor, std::string base_url,
                                     core::server::otel_export::OtlpExportSettings settings,
                                     core::server::otel_export::OtlpSpanExporter::ClientSource client = {});

inline constexpr std::size_t kTurnPromptCharacters = 200;

// The input's keys in camelCase; "turnId", "status", "events" and "prompt" are required.
std::expected<FinishTurnTraceInput, std::string> parse_finish_turn_trace_input(const nlohmann::json& input);

// White space trimmed, then cut to its first 200 characters (not bytes).
std::string checkpoint_prompt(std::string_view prompt);

// The preview target: only for a turn id and a chat id not blank after trimming, and an owner
// object of exactly the three texts "messageId", "attemptId" and "generationId".
std::optional<TurnPreviewTarget> turn_preview_target(std::string_view turn_id, const std::optional<std::string>& chat_id,
                                                     const std::optional<nlohmann::json>& owner);

std::string start_turn_trace(platform::webview::Application& app, const std::string& turn_id);
std::expected<void, std::string> finish_turn_trace(platform::webview::Application& app, const nlohmann::json& input);

// Registers the task set over `executor` (once).
void register_turn_snapshot_tasks(platform::webview::Application& app, boost::asio::any_io_executor executor);

// Cancels the per-turn snapshot tasks; true when one was still running.
bool cancel_turn_snapshots(platform::webview::Application& app);

}  // namespace vellumo::app
