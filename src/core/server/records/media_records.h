// Media records: the bodies of the local media routes, the services API's image and video
// answers and error body, and the front end's view of a video job.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::server::records {

namespace layer = ::vellumo::core::records;
using layer::Json;
using layer::PathString;
using layer::Tag;

// --- route bodies ----------------------------------------------------------------------------

// Body of POST /v1/media/image.
struct MediaImageRequest {
  std::string prompt;
  // Not optional and without a default in the description below, unlike the tuning fields that
  // follow.
  PathString output_dir;
  // Separate from the list in source_images. The record accepts both together, so the code using
  // it decides how they combine.
  std::optional<std::string> source_image;
  std::optional<std::vector<std::string>> source_images;
  // Plain strings to this record, which checks neither their length nor that they are hexadecimal.
  std::optional<std::vector<std::string>> exclude_source_sha256;
  std::optional<std::string> model;
  std::optional<std::string> resolution;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> quality;
};
constexpr auto describe(Tag<MediaImageRequest>) {
  using R = MediaImageRequest;
  // The keys are snake-case and the set is closed: a body with "aspectRatio" instead of
  // "aspect_ratio" is refused, not read with the ratio missing. A new member needs its field here
  // too, or bodies that send it are turned away.
  return layer::record<R>("MediaImageRequest", layer::field("prompt", &R::prompt),
                          layer::field("output_dir", &R::output_dir),
                          layer::field("source_image", &R::source_image),
                          layer::field("source_images", &R::source_images),
                          layer::field("exclude_source_sha256", &R::exclude_source_sha256),
                          layer::field("model", &R::model),
                          layer::field("resolution", &R::resolution),
                          layer::field("aspect_ratio", &R::aspect_ratio),
                          layer::field("quality", &R::quality))
      .refuse_unknown_keys();
}

// Body of POST /v1/media/video.
struct MediaVideoSubmitRequest {
  std::string prompt;
  // Defaulted in the description although it is not optional, so a body without a model reads as
  // an empty string and cannot be told from one that sends "".
  std::string model;
  PathString output_dir;
  // The record sets no range beyond that of the unsigned type.
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::vector<std::string>> reference_images;
  std::optional<std::string> reference_video;
  // Independent of last_frame as far as the record goes: either may be given alone.
  std::optional<std::string> first_frame;
  std::optional<std::string> last_frame;
  std::optional<std::string> resolution;
  std::optional<std::string> aspect_ratio;
  // Three states: absent, false and true. Testing just the optional would take an explicit false
  // for a yes.
  std::optional<bool> generate_audio;
  std::optional<bool> human_faces;
  // Optional so that an absent seed stays distinct from the seed 0.
  std::optional<std::uint32_t> seed;
};
constexpr auto describe(Tag<MediaVideoSubmitRequest>) {
  using R = MediaVideoSubmitRequest;
  // The keys match the member names, and unknown ones are refused as in MediaImageRequest.
  return layer::record<R>("MediaVideoSubmitRequest", layer::field("prompt", &R::prompt),
                          layer::field("model", &R::model).defaulted(),
                          layer::field("output_dir", &R::output_dir),
                          layer::field("duration_seconds", &R::duration_seconds),
                          layer::field("reference_images", &R::reference_images),
                          layer::field("reference_video", &R::reference_video),
                          layer::field("first_frame", &R::first_frame),
                          layer::field("last_frame", &R::last_frame),
                          layer::field("resolution", &R::resolution),
                          layer::field("aspect_ratio", &R::aspect_ratio),
                          layer::field("generate_audio", &R::generate_audio),
                          layer::field("human_faces", &R::human_faces),
                          layer::field("seed", &R::seed))
      .refuse_unknown_keys();
}

// Body of POST /v1/media/video/status.
struct MediaVideoStatusRequest {
  // A plain string here, while ApiMediaVideoResponse holds a Uuid, so text that is not a UUID
  // passes this record.
  std::string job_id;
  PathString output_dir;
};
constexpr auto describe(Tag<MediaVideoStatusRequest>) {
  using R = MediaVideoStatusRequest;
  return layer::record<R>("MediaVideoStatusRequest", layer::field("job_id", &R::job_id),
                          layer::field("output_dir", &R::output_dir))
      .refuse_unknown_keys();
}

// --- services API answers --------------------------------------------------------------------

struct ApiMediaImageResponse {
  // Still base64 text; reading the record does not decode it.
  std::string image_base64;
  std::string mime_type;
};
constexpr auto describe(Tag<ApiMediaImageResponse>) {
  using R = ApiMediaImageResponse;
  // Does not call refuse_unknown_keys as the route bodies do, so an extra key in the service's
  // answer is not a reason to fail the read.
  return layer::record<R>("ApiMediaImageResponse", layer::field("image_base64", &R::image_base64),
                          layer::field("mime_type", &R::mime_type));
}

// A UUID, read from any of its usual text forms and written in the canonical lower-case
// hyphenated form.
struct Uuid {
  // In text order: bytes[0] comes from the first two hex digits, so a UUID starting "1f" has 0x1f
  // there. A default-constructed value is all zeros.
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;
  // Accepts 32 bare digits or the 8-4-4-4-12 form, in either case, optionally inside braces or
  // after "urn:uuid:". On failure the string is a message that says what was wrong.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Compares the bytes, so two texts that differ just in case, hyphens or wrapper parse to equal
  // values.
  friend bool operator==(const Uuid&, const Uuid&) = default;
};
constexpr auto describe(Tag<Uuid>) {
  // Ties reading to parse and writing to to_string. The original spelling is not kept: a UUID read
  // in upper case or in braces is written back in lower case without them.
  return layer::text_value<Uuid>("a UUID string", &Uuid::parse,
                                 [](const Uuid& uuid) { return uuid.to_string(); });
}

struct ApiMediaVideoResponse {
  // Typed as a Uuid, so an answer whose job identifier does not parse fails to read as a whole.
  Uuid job_id;
  // Free text, not an enumeration: an unfamiliar status still reads, and the code that compares it
  // must allow for that.
  std::string status;
  // Kept as the text received, with no check that it is a date.
  std::optional<std::string> created_at;
  std::optional<std::string> error;
};
constexpr auto describe(Tag<ApiMediaVideoResponse>) {
  using R = ApiMediaVideoResponse;
  return layer::record<R>("ApiMediaVideoResponse", layer::field("job_id", &R::job_id),
                          layer::field("status", &R::status),
                          layer::field("created_at", &R::created_at),
                          layer::field("error", &R::error));
}

// The services API's error body; a body that does not read counts as none.
struct UpstreamError {
  // May be empty even when read_upstream_error returns a value, so a caller has to test the result
  // and then this field.
  std::optional<std::string> error_code;
  std::optional<std::string> message;
};
constexpr auto describe(Tag<UpstreamError>) {
  using R = UpstreamError;
  return layer::record<R>("UpstreamError", layer::field("error_code", &R::error_code),
                          layer::field("message", &R::message));
}
// The error body of an answer, or nothing when it does not read.
std::optional<UpstreamError> read_upstream_error(std::string_view body);

// --- video jobs for the front end ------------------------------------------------------------

// Result of video_job_status.
struct VideoJobStatusView {
  // Text, not a Uuid, so the record does not check its form.
  std::string job_id;
  std::string status;
  std::optional<std::string> created_at;
  std::optional<std::string> reason;
  // Independent of `path` in this record; one being set does not imply the other.
  std::optional<std::string> file;
  std::optional<PathString> path;
};
constexpr auto describe(Tag<VideoJobStatusView>) {
  using R = VideoJobStatusView;
  // The front end's keys are camel-case, unlike those of the route bodies. The four optional
  // fields are left out when empty instead of being written as null: a job with just an identifier
  // and a status gives an object with "jobId" and "status" alone.
  return layer::record<R>("VideoJobStatusView", layer::field("jobId", &R::job_id),
                          layer::field("status", &R::status),
                          layer::field("createdAt", &R::created_at).omit_when_absent(),
                          layer::field("reason", &R::reason).omit_when_absent(),
                          layer::field("file", &R::file).omit_when_absent(),
                          layer::field("path", &R::path).omit_when_absent());
}

// Error of video_job_status.
struct VideoJobStatusError {
  std::string code;
  // The default 0 is not a valid HTTP status, so an unset value cannot be mistaken for a real one.
  std::uint16_t http_status = 0;
};
constexpr auto describe(Tag<VideoJobStatusError>) {
  using R = VideoJobStatusError;
  return layer::record<R>("VideoJobStatusError", layer::field("code", &R::code),
                          layer::field("httpStatus", &R::http_status));
}

// The failure of a downloaded video larger than allowed.
struct MediaFailure {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::string reason;
  // Kept apart from `status`, which is this failure's own: the two may differ, and this one is
  // empty when there is no upstream status to report.
  std::optional<std::uint16_t> upstream_status;
};
// The argument is passed through unchanged and does not affect the rest: an upstream status of 200
// still gives `status` 413, with 200 in upstream_status.
MediaFailure video_too_large_failure(std::optional<std::uint16_t> upstream_status);

}  // namespace vellumo::core::server::records
