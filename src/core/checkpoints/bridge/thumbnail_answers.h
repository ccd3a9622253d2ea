// Readers of the extension's thumbnail answers and the summaries of its capture failures: pure
// functions over JSON values and texts (no I/O), shared by the capture code and its fuzz entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::core::checkpoints::bridge {

using Value = nlohmann::json;

// A text member of an object, when it is one.
std::optional<std::string> text_at(const Value& object, std::string_view key);
// An unsigned integer member of an object, when it is one.
std::optional<std::uint64_t> unsigned_at(const Value& object, std::string_view key);

// --- Thumbnail answers ------------------------------------------------------------------------

// One strategy the extension tried before the one that won.
struct CaptureAttempt {
  std::optional<std::string> strategy;
  std::optional<std::string> error;
};

// At most this many attempt entries are read from an answer.
inline constexpr std::size_t kMaxCaptureAttempts = 32;

struct ThumbnailCapture {
  std::optional<std::vector<CaptureAttempt>> attempts;
  std::optional<std::string> capture_intent;
  std::optional<std::string> strategy;
  std::optional<bool> color_managed;
  std::optional<std::string> selection_provenance;
  std::optional<std::string> shading_mode;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> view_hash;
};

// Reads the keys of a thumbnail answer; a missing or mistyped key leaves its field absent; an
// attempt is an object with "strategy" and "error" texts or a text "{strategy}: {error}".
// Never fails.
ThumbnailCapture parse_thumbnail_capture(const Value& answer);

// The acknowledgement of a current-view capture: intent "current_view", strategy
// "_thumbnail_viewport_screenshot", colour-managed; otherwise
// "current_view capture failed: {unsupported_addon|invalid_acknowledgement|not_color_managed}".
std::expected<ThumbnailCapture, std::string> check_current_view_acknowledgement(ThumbnailCapture capture);

// The strategy name when it is one of the four known, else "unknown".
std::string_view capture_strategy_label(std::string_view strategy) noexcept;
// The short summary of a strategy's failure text (a rejected image with its metrics, one of the
// known plain texts, or "strategy failed").
std::string summarize_capture_failure_detail(std::string_view detail);
// "{label} ({summary})" for a line "{strategy}: {detail}" of a known strategy; else nothing.
std::optional<std::string> summarize_capture_failure_line(std::string_view line);

// Paths compared component by component, letter case significant; "/" and "\" both separate and
// a trailing separator makes no difference.
bool same_path_text(std::string_view a, std::string_view b);

}  // namespace vellumo::core::checkpoints::bridge
