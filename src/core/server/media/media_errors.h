// The shared vocabulary of the media routes and the video poll: video job state words, the
// reading of a job answer, and the mapping of a media API refusal to our own status, code, user
// message and reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/records/media_records.h"

namespace vellumo::core::server::media {

enum class VideoJobState { submitting, queued, running, succeeded, failed, expired };

// The state's word ("submitting" ... "expired").
std::string_view media_job_state_name(VideoJobState state);
// The state of an exactly spelled word.
std::optional<VideoJobState> media_job_state_from(std::string_view word);
inline bool is_pending(VideoJobState state) { return state <= VideoJobState::running; }

struct ParsedVideoJob {
  records::ApiMediaVideoResponse answer;
  VideoJobState state = VideoJobState::submitting;
};
// A job answer: JSON of `ApiMediaVideoResponse` whose status is one of the six words.
std::optional<ParsedVideoJob> parse_video_job_response(std::string_view body);

enum class MediaApiCall { image, video_submit, video_status };

struct MediaErrorAnswer {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::string reason;
};

// The upstream message when it may stand for the user: trimmed, 1 to 200 scalar values, no
// control character.
std::optional<std::string> usable_upstream_message(const std::optional<std::string>& message);

// Maps a refusal of the media API (its status and error body, none when unreadable). Never fails:
// whatever no row names ends in the call kind's fallback.
MediaErrorAnswer map_upstream_media_error(MediaApiCall call, unsigned status,
                                          const std::optional<records::UpstreamError>& error);

}  // namespace vellumo::core::server::media
