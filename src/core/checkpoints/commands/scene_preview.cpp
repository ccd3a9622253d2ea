/*
 * Turns a captured thumbnail file into a data URL and announces the outcome of a preview. Reading
 * is bounded and reports failure as a short code, which a caller can put into a failed record;
 * publishing takes either kind of record and logs it. A ready image is handed to the callback
 * last, while a failure ends after the log line and at most one report per flag. The flag is
 * passed in by the caller, and the process-wide one is offered here.
 */
#include "src/core/checkpoints/commands/scene_preview.h"

#include <array>
#include <fstream>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/base64/base64.h"
#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/checkpoints/records/store_records.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Returns the matching entry of the fixed list, never the reported text, so unexpected values
// cannot reach the log line. The returned view points at the list's own characters, which must
// outlive it; the callers pass literals.
std::string_view known_or_unknown(const std::optional<std::string>& value, std::initializer_list<std::string_view> known) {
  if (value)
    for (std::string_view name : known)
      if (*value == name) return name;
  return "unknown";
}

// An absent intent is kept apart from an unrecognised one: the first logs as legacy, the second as
// unknown.
std::string_view intent_label(const std::optional<std::string>& intent) {
  if (!intent) return "legacy";
  return *intent == "current_view" ? std::string_view("current_view") : std::string_view("unknown");
}

}  // namespace

std::string id_hash(std::string_view text) { return records::project_id_for_path(text); }

std::expected<PngDataUrl, PngReadFailure> read_png_data_url(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(PngReadFailure{"open_failed", std::nullopt});
  constexpr std::size_t kReadLimit = static_cast<std::size_t>(kPreviewPngLimit) + 1;
  std::string bytes;
  bytes.reserve(kPreviewReadBufferStart);
  std::vector<char> chunk(kPreviewReadBufferStart);
  while (bytes.size() < kReadLimit) {
    // Capping the request keeps the total at the limit plus one: after 128 full chunks of 65,536
    // bytes (8,388,608), the last read asks for a single byte, and getting it proves the file too
    // large.
    const std::size_t want = std::min(chunk.size(), kReadLimit - bytes.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    // Only bad() is a failure here. Reaching the end of the file sets eof and fail on a short
    // read, and the bytes it did deliver are still appended below.
    if (in.bad()) return std::unexpected(PngReadFailure{"read_failed", std::nullopt});
    const auto got = static_cast<std::size_t>(in.gcount());
    bytes.append(chunk.data(), got);
    if (got < want) break;
  }
  if (bytes.size() > kPreviewPngLimit) return std::unexpected(PngReadFailure{"too_large", bytes.size()});
  // The size test must come first, because std::equal takes its length from the signature and
  // would read past the end of a shorter file. The cast matters where char is signed: 0x89 would
  // otherwise compare as a negative number.
  if (bytes.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
    return std::unexpected(PngReadFailure{"invalid_png", bytes.size()});
  PngDataUrl result;
  result.image_hash = records::project_id_for_path(bytes).substr(0, 16);
  result.byte_count = bytes.size();
  result.data_url = "data:image/png;base64," + common::base64_encode(bytes);
  return result;
}

void publish_scene_preview(ScenePreviewRecord record, std::uint64_t elapsed_ms, const ScenePreviewIds& ids,
                           const std::function<void(std::string)>& preview_ready, std::atomic<bool>& failure_reported) {
  if (auto* failed = std::get_if<ScenePreviewFailed>(&record)) {
    const std::uint64_t bytes = failed->byte_count.value_or(0);
    spdlog::warn(
        "[checkpoints] diagnostic_schema=scene_preview_v1 scene preview failed: turn_id_hash={} chat_id_hash={} "
        "stage={} reason={} byte_count={} duration_ms={}",
        ids.turn_id_hash, ids.chat_id_hash, failed->stage, failed->reason, bytes, elapsed_ms);
    // exchange returns the previous value, so even with concurrent failures just one caller sees
    // false and reports; the others have only their warning line.
    if (!failure_reported.exchange(true)) {
      logging::report_handled_error_unflagged(
          "scene_preview", "preview_capture_failed", std::nullopt,
          logging::ReportMap{{"diagnostic_schema", std::string(kScenePreviewSchemaName)},
                             {"failure_stage", failed->stage},
                             {"reason", failed->reason}},
          logging::ReportMap{{"byte_count", bytes},
                             {"duration_ms", elapsed_ms},
                             {"turn_id_hash", ids.turn_id_hash},
                             {"chat_id_hash", ids.chat_id_hash}});
    }
    return;
  }
  auto& ready = std::get<ScenePreviewReady>(record);
  spdlog::info(
      "[checkpoints] diagnostic_schema=scene_preview_v1 scene preview ready: turn_id_hash={} chat_id_hash={} "
      "image_hash={} capture_intent={} strategy={} selection_provenance={} shading_mode={} width={} height={} "
      "capture_duration_ms={} byte_count={} duration_ms={} view_hash={}",
      ids.turn_id_hash, ids.chat_id_hash, ready.image.image_hash, intent_label(ready.capture_intent),
      known_or_unknown(ready.strategy, {"_thumbnail_viewport_screenshot", "_thumbnail_offscreen_gpu",
                                        "_thumbnail_render_opengl", "_thumbnail_camera_render"}),
      known_or_unknown(ready.selection_provenance, {"contextual_area", "contextual_screen", "sole_available"}),
      known_or_unknown(ready.shading_mode, {"wireframe", "solid", "material_preview", "rendered"}),
      ready.width.value_or(0), ready.height.value_or(0), ready.capture_duration_ms.value_or(0), ready.image.byte_count,
      elapsed_ms, ready.view_hash.value_or("unknown"));
  add_checkpoint_breadcrumb("scene preview ready");
  // Moved out only after the log line has used the record. The string can reach about 10.7 MiB,
  // since base64 grows the 8 MiB limit by a third.
  if (preview_ready) preview_ready(std::move(ready.image.data_url));
}

std::atomic<bool>& scene_preview_failure_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace vellumo::core::checkpoints
