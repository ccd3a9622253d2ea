#include "src/app/turns/turn_traces.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "src/app/checkpoint_preview/checkpoint_preview.h"
#include "src/app/checkpoint_wiring.h"
#include "src/app/events/emit.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/core/checkpoints/kestrine/engine/engine_state.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/otel_export/agent_trace_tokens.h"

namespace vellumo::app {
namespace {

using nlohmann::json;
namespace otel = core::server::otel_export;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<FinishTurnTraceInput, std::string> parse_finish_turn_trace_input(const json& input) {
  if (!input.is_object()) return std::unexpected(std::string("invalid type: expected struct FinishTurnTraceInput"));
  FinishTurnTraceInput parsed;
  auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    const auto found = input.find(key);
    if (found == input.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!found->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
    out = found->get<std::string>();
    return {};
  };
  if (auto got = text("turnId", parsed.turn_id); !got) return std::unexpected(got.error());
  if (auto got = text("status", parsed.status); !got) return std::unexpected(got.error());
  if (auto got = text("prompt", parsed.prompt); !got) return std::unexpected(got.error());
  const auto events = input.find("events");
  if (events == input.end()) return std::unexpected(std::string("missing field `events`"));
  if (!events->is_array()) return std::unexpected(std::string("invalid type for `events`: expected a sequence"));
  parsed.events = *events;
  if (const auto chat = input.find("chatId"); chat != input.end() && !chat->is_null()) {
    if (!chat->is_string()) return std::unexpected(std::string("invalid type for `chatId`: expected a string"));
    parsed.chat_id = chat->get<std::string>();
  }
  if (const auto owner = input.find("previewOwner"); owner != input.end() && !owner->is_null())
    parsed.preview_owner = *owner;
  return parsed;
}

std::string checkpoint_prompt(std::string_view prompt) {
  const std::string_view text = trimmed(prompt);
  std::size_t characters = 0;
  std::size_t end = 0;
  while (end < text.size() && characters < kTurnPromptCharacters) {
    ++end;
    // Continuation bytes belong to the character before them.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++characters;
  }
  return std::string(text.substr(0, end));
}

std::optional<TurnPreviewTarget> turn_preview_target(std::string_view turn_id, const std::optional<std::string>& chat_id,
                                                     const std::optional<json>& owner) {
  if (trimmed(turn_id).empty() || !chat_id || !owner || !owner->is_object() || owner->size() != 3) return std::nullopt;
  const std::string_view chat = trimmed(*chat_id);
  if (chat.empty()) return std::nullopt;
  TurnPreviewTarget target;
  target.chat_id = std::string(chat);
  const std::pair<const char*, std::string*> keys[] = {{"messageId", &target.owner.message_id},
                                                        {"attemptId", &target.owner.attempt_id},
                                                        {"generationId", &target.owner.generation_id}};
  for (const auto& [key, out] : keys) {
    const auto found = owner->find(key);
    if (found == owner->end() || !found->is_string()) return std::nullopt;
    *out = found->get<std::string>();
  }
  return target;
}

otel::UnixNanos turn_event_time(const json& epoch_ms) {
  constexpr otel::UnixNanos kMax = std::numeric_limits<otel::UnixNanos>::max();
  constexpr otel::UnixNanos kNanosPerMilli = 1'000'000;
  if (!epoch_ms.is_number()) return 0;
  const double value = epoch_ms.get<double>();
  if (std::isnan(value) || value <= 0) return 0;
  // Past this many milliseconds the product no longer fits.
  const double limit = static_cast<double>(kMax / kNanosPerMilli);
  if (value >= limit) return kMax;
  return static_cast<otel::UnixNanos>(std::floor(value)) * kNanosPerMilli;
}

otel::SpanRecord build_turn_span(const otel::TurnTrace& trace, const FinishTurnTraceInput& input, otel::UnixNanos end) {
  otel::SpanRecord span;
  span.trace_id = trace.trace_id;
  span.span_id = trace.span_id;
  span.start_time = trace.start;
  span.end_time = end;
  span.name = std::string(kTurnSpanName);
  span.kind = 1;  // internal
  span.error = input.status == "error";
  span.attributes.emplace_back("turn.id", input.turn_id);
  for (const auto& entry : input.events) {
    otel::SpanEvent event;
    if (entry.is_object()) {
      if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) event.name = name->get<std::string>();
      if (const auto at = entry.find("epochMs"); at != entry.end()) event.time = turn_event_time(*at);
    }
    span.events.push_back(std::move(event));
  }
  return span;
}

TurnTraceHooks otlp_turn_trace_hooks(boost::asio::any_io_executor executor, std::string base_url,
                                     otel::OtlpExportSettings settings, otel::OtlpSpanExporter::ClientSource client) {
  if (!client) client = [executor] { return otel::otel_export_client(executor); };
  TurnTraceHooks hooks;
  hooks.register_turn = [](const std::string& turn_id) {
    if (!otel::register_turn_trace(turn_id)) return std::string();
    return otel::issue_agent_trace_token(turn_id);
  };
  hooks.shorten_token = [](const std::string& turn_id) { otel::shorten_agent_trace_token(turn_id); };
  hooks.finish_turn = [executor = std::move(executor), base_url = std::move(base_url), settings = std::move(settings),
                       client = std::move(client)](const FinishTurnTraceInput& input) {
    auto trace = otel::take_turn_trace(input.turn_id);
    if (!trace) return;
    std::vector<otel::SpanRecord> spans;
    spans.push_back(build_turn_span(*trace, input, otel::unix_time_nanos()));
    otel::export_spans(executor, client(), base_url, otel::kWebviewServiceName, spans, settings);
  };
  return hooks;
}

std::string start_turn_trace(platform::webview::Application& app, const std::string& turn_id) {
  if (auto* hooks = app.try_state<TurnTraceHooks>(); hooks != nullptr && hooks->register_turn)
    return hooks->register_turn(turn_id);
  return {};
}

std::expected<void, std::string> finish_turn_trace(platform::webview::Application& app, const json& raw) {
  auto parsed = parse_finish_turn_trace_input(raw);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  FinishTurnTraceInput& input = *parsed;
  auto* hooks = app.try_state<TurnTraceHooks>();
  if (hooks != nullptr && hooks->shorten_token) hooks->shorten_token(input.turn_id);
  const std::string prompt = checkpoint_prompt(input.prompt);
  auto preview = turn_preview_target(input.turn_id, input.chat_id, input.preview_owner);

  auto* flag = app.try_state<core::blender::ScenePreviewFlag>();
  if (flag != nullptr && flag->flag && flag->flag->exchange(false)) {
    if (auto* queue = app.try_state<core::blender::ScenePreviewQueue>(); queue != nullptr && queue->entries) {
      std::lock_guard lock(queue->entries->mutex);
      queue->entries->items.clear();
    }
    // The turn's recorded commands end with it: a later variation replays only its own turn's.
    if (auto* recipe = app.try_state<core::server::VariationRecipeLogState>(); recipe != nullptr && recipe->log)
      (void)recipe->log->take();
    auto* engine = app.try_state<core::checkpoints::kestrine::engine::CheckpointEngineState>();
    auto* scene = app.try_state<CheckpointScenePortState>();
    auto* tasks = app.try_state<TurnSnapshotTasks>();
    if (engine != nullptr && engine->engine && scene != nullptr && scene->port && tasks != nullptr && tasks->tasks) {
      PerTurnSnapshotContext context;
      context.engine = engine->engine;
      context.scene = scene->port;
      context.emit = app_event_emitter(app);
      if (preview) {
        emit_checkpoint_preview(context.emit, new_checkpoint_preview_event(preview->owner, preview->chat_id,
                                                                           input.turn_id, CheckpointPreviewPhase::pending));
      }
      PerTurnSnapshotInput task_input;
      task_input.turn_id = input.turn_id;
      task_input.prompt = prompt;
      task_input.chat_id = input.chat_id;
      task_input.preview = std::move(preview);
      tasks->tasks->spawn(run_per_turn_snapshot(std::move(context), std::move(task_input)));
    } else {
      spdlog::warn("[checkpoints] per-turn snapshot unavailable: no checkpoint store");
    }
  }

  if (hooks != nullptr && hooks->finish_turn) hooks->finish_turn(input);
  return {};
}

void register_turn_snapshot_tasks(platform::webview::Application& app, boost::asio::any_io_executor executor) {
  app.try_manage(TurnSnapshotTasks{std::make_shared<common::async::TaskSet>(std::move(executor))});
}

bool cancel_turn_snapshots(platform::webview::Application& app) {
  auto* tasks = app.try_state<TurnSnapshotTasks>();
  if (tasks == nullptr || !tasks->tasks) return false;
  const bool running = tasks->tasks->size() > 0;
  tasks->tasks->cancel_all();
  return running;
}

}  // namespace vellumo::app
