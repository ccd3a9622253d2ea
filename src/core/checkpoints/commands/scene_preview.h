// The live scene preview of a turn's checkpoint: the staged thumbnail read into a PNG data URL
// under fixed limits, and its publication to the turn's preview callback with one diagnostic
// line per preview ("diagnostic_schema=scene_preview_v1"; ids only as hashes) and, for the first
// failed preview of a run, one report.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellumo::core::checkpoints {

inline constexpr std::uintmax_t kPreviewPngLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kPreviewReadBufferStart = 65536;
inline constexpr std::string_view kScenePreviewSchemaName = "scene_preview_v1";

struct PngDataUrl {
  std::string data_url;    // "data:image/png;base64,…" of the whole file
  std::string image_hash;  // the first 16 lower-case hex digits of the file's SHA-256
  std::uint64_t byte_count = 0;
};

struct PngReadFailure {
  std::string code;  // "open_failed", "read_failed", "too_large" or "invalid_png"
  std::optional<std::uint64_t> byte_count;  // for "too_large" and "invalid_png"
};

// At most 8 MiB are accepted; reading stops one byte past the limit, so a larger file is
// "too_large" with 8,388,609 bytes. A file not starting with the PNG signature is "invalid_png".
std::expected<PngDataUrl, PngReadFailure> read_png_data_url(const std::filesystem::path& path);

// The first 32 lower-case hex digits of the SHA-256 of `text`: how turn and chat ids appear in
// preview diagnostics.
std::string id_hash(std::string_view text);

struct ScenePreviewFailed {
  std::string stage;
  std::string reason;
  std::optional<std::uint64_t> byte_count;
};

struct ScenePreviewReady {
  PngDataUrl image;
  std::optional<std::string> capture_intent;
  std::optional<std::string> strategy;
  std::optional<std::string> selection_provenance;
  std::optional<std::string> shading_mode;
  std::optional<std::string> view_hash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> capture_duration_ms;
};

using ScenePreviewRecord = std::variant<ScenePreviewFailed, ScenePreviewReady>;

struct ScenePreviewIds {
  std::string turn_id_hash;
  std::string chat_id_hash;
};

// A failed preview is logged at warning level and, the first time `failure_reported` is
// exchanged, reported ("scene_preview"/"preview_capture_failed"); the callback is not called. A
// ready preview is logged at info level, leaves the breadcrumb "scene preview ready" and goes to
// the callback when there is one.
void publish_scene_preview(ScenePreviewRecord record, std::uint64_t elapsed_ms, const ScenePreviewIds& ids,
                           const std::function<void(std::string)>& preview_ready, std::atomic<bool>& failure_reported);

// The process's flag for the one preview failure report of a run.
std::atomic<bool>& scene_preview_failure_flag();

}  // namespace vellumo::core::checkpoints
