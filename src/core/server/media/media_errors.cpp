/*
 * Translates the upstream media service's answers into the application's own terms.
 * map_upstream_media_error looks a failed call up in a fixed table by kind of call, status and
 * error code, and falls back to a general 502 when no row fits. parse_video_job_response reads a
 * video job and refuses a state word it does not know. The upstream's own wording reaches the
 * answer's message only through usable_upstream_message, and only for rows that allow it. The
 * table and the state words are constants, so calls share no changing state.
 */
#include "src/core/server/media/media_errors.h"

#include <array>

#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace vellumo::core::server::media {
namespace {

// A word's position is the numeric value of its VideoJobState, and both conversions below rely on
// that. The words must keep the enum's order: one inserted in the middle without the same change
// to the enum would shift the meaning of those after it.
constexpr std::array<std::string_view, 6> kStateWords = {"submitting", "queued",  "running",
                                                         "succeeded",  "failed", "expired"};

// One bit for each kind of call, so a single row can serve several. kVideo is 2 | 4 = 6 and
// matches a submit (2) as well as a status check (4), but not an image call (1).
enum CallMask : unsigned { kImage = 1, kSubmit = 2, kStatus = 4, kVideo = kSubmit | kStatus, kAll = 7 };

unsigned mask_of(MediaApiCall call) {
  switch (call) {
    case MediaApiCall::image: return kImage;
    case MediaApiCall::video_submit: return kSubmit;
    // Whatever is neither an image call nor a submit counts as a status check, so a value added to
    // MediaApiCall would use the kStatus rows until it gets a case of its own.
    default: return kStatus;
  }
}

// One rule: the first three members choose the row, the next four are the answer. The upstream's
// code and the answered one may differ, as where email_confirmation_required is answered as
// email_verification_required.
struct Row {
  unsigned answer_status;
  unsigned calls;
  std::string_view error_code;  // empty: any code, or none
  std::uint16_t status;
  std::string_view code;
  std::string_view message;
  std::string_view reason;
  // Where true, the upstream's text may take the place of the message; status, code and reason
  // stay the row's own.
  bool upstream_may_replace;
};

// First matching row wins; rows with a code come before the "any" row of the same status.
constexpr Row kRows[] = {
    {400, kImage, "image_content_refused", 400, "image_content_refused",
     "The image provider refused this request under its content policy. Rewording the prompt or choosing another "
     "image model may help.",
     "upstream_content_refused", false},
    {400, kSubmit, "video_content_refused", 400, "video_content_refused",
     "The video provider refused this request under its content policy. Rewording the prompt or choosing another "
     "video model may help.",
     "upstream_content_refused", false},
    {400, kSubmit, "reference_video_real_person", 400, "reference_video_real_person",
     "Seedance doesn't accept reference videos that show a real person", "upstream_reference_video_real_person", false},
    {400, kSubmit, "unsupported_video_faces_inputs", 400, "unsupported_video_faces_inputs",
     "With Faces on, use frames or references separately. A last frame needs a first frame.",
     "upstream_unsupported_faces_inputs", false},
    {400, kVideo, "unsupported_video_duration", 400, "unsupported_video_duration",
     "This video model does not support that clip length.", "upstream_unsupported_duration", true},
    {400, kSubmit, "unsupported_video_resolution", 400, "unsupported_video_resolution",
     "This video model does not support that resolution.", "upstream_unsupported_resolution", true},
    {400, kSubmit, "unsupported_video_aspect_ratio", 400, "unsupported_video_aspect_ratio",
     "This video model does not support that aspect ratio.", "upstream_unsupported_aspect_ratio", true},
    {400, kSubmit, "invalid_request", 400, "invalid_request", "Invalid video generation request.",
     "upstream_invalid_request", true},
    {401, kImage, "", 401, "sign_in_required", "Sign in to use image generation.", "upstream_unauthorized", false},
    {401, kSubmit, "", 401, "sign_in_required", "Sign in to use video generation.", "upstream_unauthorized", false},
    {401, kStatus, "", 401, "sign_in_required", "Sign in to check video generation.", "upstream_unauthorized", false},
    {402, kImage, "image_insufficient_credit", 402, "image_insufficient_credit",
     "Image generation is unavailable because the provider account has insufficient credit.",
     "upstream_insufficient_credit", false},
    {402, kVideo, "video_insufficient_credit", 402, "video_insufficient_credit",
     "Video generation is unavailable because the provider account has insufficient credit.",
     "upstream_insufficient_credit", false},
    {403, kAll, "email_confirmation_required", 403, "email_verification_required",
     "Vellumo is locked until you confirm your email. Open Vellumo and use the link we sent to your inbox. This "
     "task did not use a turn.",
     "upstream_email_verification_required", false},
    {403, kImage, "", 403, "closed_test", "Image generation is currently available only in a closed test.",
     "closed_test_required", false},
    {403, kVideo, "", 403, "closed_test", "Video generation is currently available only in a closed test.",
     "closed_test_required", false},
    {404, kStatus, "", 404, "video_job_not_found", "The video job was not found.", "job_not_found", false},
    {413, kImage, "source_images_too_large", 413, "source_images_too_large",
     "Source images exceed the 30 MiB total limit.", "upstream_source_images_too_large", true},
    {413, kImage, "source_image_too_large", 413, "source_image_too_large", "Source image exceeds the 12 MiB limit.",
     "upstream_source_image_too_large", true},
    {413, kVideo, "reference_images_too_large", 413, "reference_images_too_large",
     "Reference images exceed the 30 MiB total limit.", "upstream_reference_images_too_large", true},
    {413, kVideo, "reference_image_too_large", 413, "reference_image_too_large",
     "Reference image exceeds the 12 MiB limit.", "upstream_reference_image_too_large", true},
    {413, kVideo, "reference_video_too_large", 413, "reference_video_too_large",
     "The reference video is too large. Please use a shorter or smaller clip.", "upstream_reference_video_too_large",
     false},
    {413, kSubmit, "first_frame_too_large", 413, "first_frame_too_large", "First-frame image exceeds the 12 MiB limit.",
     "upstream_first_frame_too_large", true},
    {413, kSubmit, "last_frame_too_large", 413, "last_frame_too_large", "Last-frame image exceeds the 12 MiB limit.",
     "upstream_last_frame_too_large", true},
    {429, kImage, "image_provider_throttled", 429, "image_provider_throttled",
     "The image provider is temporarily busy. Please try again shortly.", "upstream_provider_throttled", false},
    {429, kVideo, "video_provider_throttled", 429, "video_provider_throttled",
     "The video provider is temporarily busy. Please try again shortly.", "upstream_provider_throttled", false},
    {429, kImage, "", 429, "rate_limited", "Image generation is temporarily rate limited. Please try again later.",
     "upstream_rate_limited", false},
    {429, kVideo, "", 429, "rate_limited", "Video generation is temporarily rate limited. Please try again later.",
     "upstream_rate_limited", false},
    {504, kSubmit, "video_provider_timeout", 504, "video_provider_timeout",
     "The video provider took too long to answer. Please try again.", "upstream_provider_timeout", false},
};

// Covers the C0 range, DEL and the C1 range. Tab and line feed are among them, so a message with a
// line break inside it is refused.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Indexes the words directly, so the state must be one of the six enumerated ones.
std::string_view media_job_state_name(VideoJobState state) { return kStateWords[static_cast<std::size_t>(state)]; }

// The match is exact, case included: "queued" is found at index 1, while "Queued" gives none.
std::optional<VideoJobState> media_job_state_from(std::string_view word) {
  for (std::size_t i = 0; i < kStateWords.size(); ++i) {
    if (kStateWords[i] == word) return static_cast<VideoJobState>(i);
  }
  return std::nullopt;
}

// None stands for two cases the caller cannot tell apart: a body that does not read as the record,
// and a record whose status is not one of the known words. A job that is returned therefore has a
// state that agrees with its status text.
std::optional<ParsedVideoJob> parse_video_job_response(std::string_view body) {
  auto answer = core::records::read_text_or_message<records::ApiMediaVideoResponse>(body);
  if (!answer) return std::nullopt;
  auto state = media_job_state_from(answer->status);
  if (!state) return std::nullopt;
  return ParsedVideoJob{std::move(*answer), *state};
}

// All or nothing: apart from the blanks trimmed at its ends, an unsuitable message is refused
// whole instead of being cut or repaired, and the caller keeps its own text.
std::optional<std::string> usable_upstream_message(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  std::string_view trimmed = common::text::trim(*message, " \t\r\n\f\v");
  // A message of blanks alone ends here as empty. The encoding is checked before the walk below,
  // which needs well-formed text to count characters correctly.
  if (trimmed.empty() || !common::text::is_valid_utf8(trimmed)) return std::nullopt;
  std::size_t count = 0;
  bool clean = common::text::for_each_code_point(trimmed, [&](char32_t c) {
    ++count;
    // The limit is in code points of the trimmed text, not bytes: 200 pass, and the 201st stops
    // the walk and leaves the result false.
    return !is_control(c) && count <= 200;
  });
  if (!clean) return std::nullopt;
  return std::string(trimmed);
}

MediaErrorAnswer map_upstream_media_error(MediaApiCall call, unsigned status,
                                          const std::optional<records::UpstreamError>& error) {
  const unsigned mask = mask_of(call);
  // A missing error record and a record without a code come out the same: both can match only rows
  // whose error_code is empty.
  const std::optional<std::string> code = error ? error->error_code : std::nullopt;
  // For a submit answered 429 with "video_provider_throttled", the image rows drop out because 1 &
  // 2 is 0, and the video row with that code is taken. With another code, or none, the search goes
  // on to the general "rate_limited" row for video.
  for (const auto& row : kRows) {
    if (row.answer_status != status || (row.calls & mask) == 0) continue;
    if (!row.error_code.empty() && (!code || *code != row.error_code)) continue;
    MediaErrorAnswer answer{row.status, std::string(row.code), std::string(row.message), std::string(row.reason)};
    if (row.upstream_may_replace && error) {
      // When the upstream's text is missing or refused, the row's message stays, so the answer has
      // a message either way.
      if (auto usable = usable_upstream_message(error->message)) answer.message = std::move(*usable);
    }
    return answer;
  }
  // Reached by a status the table does not list, such as 500, and by a listed one without a
  // fitting row: a 402 without a code and a 404 for an image call both end as 502.
  if (call == MediaApiCall::image) {
    return {502, "image_generation_failed", "Image generation failed. Please try again.", "upstream_http_failed"};
  }
  return {502, "video_generation_failed", "Video generation failed. Please try again.", "upstream_http_failed"};
}

}  // namespace vellumo::core::server::media
