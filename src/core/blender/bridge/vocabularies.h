// Two fixed vocabularies serialised as text elsewhere: the state of a video generation job and the
// reason a checkpoint thumbnail capture failed; and the conversion of a path text to an absolute
// path against the current directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumo::core::blender {

enum class VideoJobState : std::uint8_t { submitting, queued, running, succeeded, failed, expired };
std::string_view as_str(VideoJobState state) noexcept;

enum class CaptureFailureCode : std::uint8_t {
  ambiguous_viewport,
  viewport_unavailable,
  invalid_viewport_context,
  invalid_output_path,
  capture_target_exists,
  screenshot_failed,
  screenshot_cancelled,
  screenshot_no_output,
  screenshot_invalid_png,
  screenshot_decode_failed,
  screenshot_resize_failed,
  unsupported_addon,
  invalid_acknowledgement,
  not_color_managed,
  transport_failed,
  legacy_capture_failed,
};
std::string_view as_str(CaptureFailureCode code) noexcept;

// The code of a failed capture: for the current view, the text after "current_view capture
// failed: " when it names one of the first fourteen codes, else transport_failed; for the older
// thumbnail command, legacy_capture_failed.
CaptureFailureCode capture_failure_code(std::string_view message, bool current_view) noexcept;

// The path unchanged when absolute, else joined to the current directory (unchanged when that
// cannot be read). Nothing is normalised; the file need not exist.
std::filesystem::path absolute_from_current_dir(std::string_view text);

}  // namespace vellumo::core::blender
