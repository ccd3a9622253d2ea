#include "src/app/checkpoint_preview/checkpoint_preview.h"

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>

#include "common/text/hex.h"
#include "src/app/events/emit.h"
#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"

namespace vellumo::app {
namespace {

namespace ckr = core::checkpoints::records;

std::atomic<bool> g_emit_failure_reported{false};

struct PreviewDiagnostics {
  std::string phase;
  std::string turn_id_hash;
  std::string chat_id_hash;
  std::uint64_t occurred_at_ms = 0;
};

PreviewDiagnostics diagnostics_of(const CheckpointPreviewEvent& event) {
  return {phase_text(event.phase), diagnostic_id_hash(event.turn_id), diagnostic_id_hash(event.chat_id),
          event.occurred_at};
}

std::string diagnostic_fields(const PreviewDiagnostics& d) {
  return "phase=" + d.phase + " turn_id_hash=" + d.turn_id_hash + " chat_id_hash=" + d.chat_id_hash +
         " occurred_at_ms=" + std::to_string(d.occurred_at_ms);
}

core::logging::ReportMap diagnostic_extras(const PreviewDiagnostics& d) {
  core::logging::ReportMap extras;
  extras["turn_id_hash"] = d.turn_id_hash;
  extras["chat_id_hash"] = d.chat_id_hash;
  extras["occurred_at_ms"] = d.occurred_at_ms;
  return extras;
}

// --- RFC 3339 ----------------------------------------------------------------------------------

struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool digits(std::size_t count, int& out) {
    if (text.size() - at < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += count;
    return true;
  }
  bool literal(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  bool either(char a, char b) { return literal(a) || literal(b); }
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

CheckpointPreviewEvent new_checkpoint_preview_event(const CheckpointPreviewOwner& owner, std::string_view chat_id,
                                                    std::string_view turn_id, CheckpointPreviewPhase phase,
                                                    const common::Clock& clock) {
  CheckpointPreviewEvent event;
  event.owner = owner;
  event.chat_id = std::string(chat_id);
  event.turn_id = std::string(turn_id);
  event.phase = phase;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  event.occurred_at = ckr::occurred_at_millis(millis);
  return event;
}

std::string diagnostic_id_hash(std::string_view id) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(id.data(), id.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::string phase_text(CheckpointPreviewPhase phase) {
  return core::records::to_json(phase).get<std::string>();
}

void emit_checkpoint_preview(const EmitFunction& emit, CheckpointPreviewEvent event) {
  const PreviewDiagnostics d = diagnostics_of(event);
  const auto payload = nlohmann::json(core::records::to_json(event));
  const bool emitted = emit && emit(kCheckpointsPreviewEvent, payload).has_value();
  if (emitted) {
    spdlog::info("[checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emitted: {}",
                 diagnostic_fields(d));
    spdlog::debug("[checkpoints] breadcrumb category=scene_preview level=info message=scene preview event emitted: {}",
                  diagnostic_fields(d));
    return;
  }
  // The emit's own error is dropped: it is neither logged nor reported.
  spdlog::warn("[checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emit failed: {}",
               diagnostic_fields(d));
  if (g_emit_failure_reported.exchange(true)) return;
  core::logging::ReportMap tags;
  tags["diagnostic_schema"] = std::string(kScenePreviewSchema);
  tags["failure_stage"] = "event_emit";
  tags["phase"] = d.phase;
  core::logging::report_handled_error_unflagged("scene_preview", "preview_event_emit_failed", std::nullopt, tags,
                                                diagnostic_extras(d));
}

void emit_checkpoint_preview(platform::webview::Application& app, CheckpointPreviewEvent event) {
  emit_checkpoint_preview(app_event_emitter(app), std::move(event));
}

void report_preview_snapshot_invariant(const CheckpointPreviewEvent& event, std::atomic<bool>& reported) {
  if (reported.exchange(true)) return;
  const PreviewDiagnostics d = diagnostics_of(event);
  core::logging::ReportMap tags;
  tags["diagnostic_schema"] = std::string(kScenePreviewSchema);
  tags["failure_stage"] = "snapshot_result";
  tags["phase"] = d.phase;
  tags["reason"] = "missing_checkpoint";
  core::logging::report_handled_error_unflagged("scene_preview", "preview_snapshot_invariant_failed", std::nullopt,
                                                tags, diagnostic_extras(d));
}

std::optional<std::int64_t> rfc3339_to_epoch_ms(std::string_view text) {
  Cursor in{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') || !in.digits(2, day))
    return std::nullopt;
  if (!in.either('T', 't')) return std::nullopt;
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') || !in.digits(2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > core::records::days_in_month(year, static_cast<unsigned>(month)))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (in.literal('.')) {
    std::size_t count = 0;
    while (in.at < text.size() && text[in.at] >= '0' && text[in.at] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[in.at] - '0');
      ++count;
      ++in.at;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (!in.either('Z', 'z')) {
    const bool plus = in.literal('+');
    if (!plus && !in.literal('-')) return std::nullopt;
    int offset_hours = 0, offset_minutes = 0;
    if (!in.digits(2, offset_hours) || !in.literal(':') || !in.digits(2, offset_minutes)) return std::nullopt;
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (plus ? 1 : -1);
  }
  if (in.at != text.size()) return std::nullopt;
  // A leap second counts as the last second of its minute, one second longer.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset_seconds;
  return seconds * 1000 + nanos / 1'000'000;
}

namespace detail {
void reset_preview_emit_failure_flag() { g_emit_failure_reported.store(false); }
}  // namespace detail

}  // namespace vellumo::app
