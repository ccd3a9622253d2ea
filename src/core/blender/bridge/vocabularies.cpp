/*
 * Turns two enums into fixed texts by using the enumerator's value as the index into a table, so
 * each table must keep the order of its enum in the header. The way back, from a capture's error
 * text to a code, compares the end of the message with the same table. A separate helper puts the
 * current directory in front of a relative path.
 */
#include "src/core/blender/bridge/vocabularies.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace vellumo::core::blender {

namespace {

constexpr std::array<std::string_view, 6> kVideoJobStates = {"submitting", "queued",  "running",
                                                              "succeeded",  "failed", "expired"};
constexpr std::array<std::string_view, 16> kCaptureFailureCodes = {
    "ambiguous_viewport",     "viewport_unavailable",    "invalid_viewport_context", "invalid_output_path",
    "capture_target_exists",  "screenshot_failed",       "screenshot_cancelled",     "screenshot_no_output",
    "screenshot_invalid_png", "screenshot_decode_failed", "screenshot_resize_failed", "unsupported_addon",
    "invalid_acknowledgement", "not_color_managed",      "transport_failed",         "legacy_capture_failed"};

}  // namespace

std::string_view as_str(VideoJobState state) noexcept { return kVideoJobStates[static_cast<std::size_t>(state) % 6]; }

std::string_view as_str(CaptureFailureCode code) noexcept {
  // The remainder keeps a value cast from outside the enum within the table; 16 must grow with the
  // table.
  return kCaptureFailureCodes[static_cast<std::size_t>(code) % 16];
}

CaptureFailureCode capture_failure_code(std::string_view message, bool current_view) noexcept {
  if (!current_view) return CaptureFailureCode::legacy_capture_failed;
  constexpr std::string_view kPrefix = "current_view capture failed: ";
  if (!message.starts_with(kPrefix)) return CaptureFailureCode::transport_failed;
  const std::string_view rest = message.substr(kPrefix.size());
  // The scan ends at index 13, so a message that ends in "legacy_capture_failed" gives
  // transport_failed, while "invalid_output_path" matches at i = 3.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(CaptureFailureCode::not_color_managed); ++i) {
    if (rest == kCaptureFailureCodes[i]) return static_cast<CaptureFailureCode>(i);
  }
  return CaptureFailureCode::transport_failed;
}

std::filesystem::path absolute_from_current_dir(std::string_view text) {
  std::filesystem::path path{std::string(text)};
  if (path.is_absolute()) return path;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::filesystem::path(buffer) / path;
}

}  // namespace vellumo::core::blender
