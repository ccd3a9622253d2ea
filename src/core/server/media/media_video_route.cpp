/*
 * Answers the two local video routes: one submits a generation job with its workspace files as
 * base64, the other asks for a job and reports where its video was saved. Both handlers finish
 * their local checks, the session token last, before the network is used, and the first failure
 * ends the request. Each failure becomes a MediaVideoRefusal, which one function turns into the
 * log line, the diagnostics record and the JSON answer. No state is kept here between requests;
 * poll_video_job does the polling and saving and holds the per-job locks.
 */
#include "src/core/server/media/media_video_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/base64/base64.h"
#include "common/safe_path/safe_path.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/media/media_errors.h"
#include "src/core/server/media/video_job.h"

namespace vellumo::core::server::media {
namespace {

namespace http = utils::http_client;
using Json = nlohmann::json;  // members in ascending key order

constexpr std::string_view kGenerationFailed = "Video generation failed. Please try again.";
constexpr std::string_view kInvalidSubmit = "Invalid video generation request.";
constexpr std::string_view kInvalidStatus = "Invalid video status request.";
constexpr std::string_view kInvalidOutputDir = "The video output folder is invalid.";

// Copies the views, so the refusal owns its text. Upstream status, job status, picture index and
// byte counts stay empty; a caller that knows them sets them afterwards.
MediaVideoRefusal refusal(std::string_view route, std::uint16_t status, std::string_view code,
                          std::string_view message, std::string_view reason,
                          const std::optional<std::string>& origin) {
  MediaVideoRefusal fields;
  fields.route = std::string(route);
  fields.status = status;
  fields.code = std::string(code);
  fields.message = std::string(message);
  fields.reason = std::string(reason);
  fields.allowed_origin = origin;
  return fields;
}

// These reasons are logged but not reported as errors. The whole text is compared, so renaming a
// reason where it is produced makes it reported again.
bool is_expected_model_answer(std::string_view reason) {
  return reason == "upstream_unsupported_duration" || reason == "upstream_unsupported_resolution" ||
         reason == "upstream_unsupported_aspect_ratio" || reason == "upstream_email_verification_required";
}

// Success and refusal alike carry the CORS header when the request came with an allowed origin;
// without it a browser page could not read the answer.
Response json_reply(unsigned status, const Json& body, const std::optional<std::string>& origin) {
  auto response = json_response(status, body.dump());
  if (origin) response.headers.add("access-control-allow-origin", *origin);
  return response;
}

// Encodes checked bytes after one more recheck of the folder.
std::optional<std::string> encode_checked(const RootedPath& folder, const std::string& bytes, bool image_check) {
  if (!recheck_output_dir(folder)) return std::nullopt;
  if (image_check && !is_supported_image(bytes)) return std::nullopt;
  return common::base64_encode(bytes);
}

// Three outcomes: an empty optional when no file was named, the base64 text, or a failure. A
// failed folder recheck or picture check becomes refused, which is answered with 400 and not 413.
std::expected<std::optional<std::string>, FileFailure> load_workspace_input(const RootedPath& folder,
                                                                            const std::optional<std::string>& name,
                                                                            std::uint64_t limit, bool image_check) {
  if (!name) return std::nullopt;
  auto bytes = read_workspace_file(folder, *name, limit);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = encode_checked(folder, *bytes, image_check);
  if (!text) return std::unexpected(FileFailure::refused);
  return std::move(*text);
}

// Drops trailing slashes so that the route can be appended: "host//" gives "host". A base that is
// empty or made of slashes gives none.
std::optional<std::string> services_root(const std::string& base) {
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Counts code points, not bytes, for the prompt limit: "é" is two bytes but counts as one.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  common::text::for_each_code_point(text, [&](char32_t) {
    ++count;
    return true;
  });
  return count;
}

// The common steps after the dispatcher's: the workspaces root.
std::optional<std::filesystem::path> root_of(const MediaVideoSettings& settings) {
  return workspaces_root(settings.threads_folder);
}

// Asks for the token on each call, so a sign-in or sign-out counts from the next request. A
// missing getter, no token, blank text and invalid UTF-8 all give none, which both handlers answer
// with 401.
std::optional<std::string> session_token_of(const MediaVideoSettings& settings) {
  if (!settings.session_token) return std::nullopt;
  auto token = settings.session_token();
  if (!token) return std::nullopt;
  std::string_view trimmed = common::text::trim(*token);
  if (trimmed.empty() || !common::text::is_valid_utf8(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// An upstream of 0 prints as Some(0): the service did answer, but with a status outside 1 to 999.
// None means that no upstream status was set.
std::string media_failure_line(std::string_view route, std::string_view reason, std::uint16_t status,
                               std::optional<std::uint16_t> upstream) {
  const std::string upstream_text = upstream ? "Some(" + std::to_string(*upstream) + ")" : "None";
  return "[media] " + std::string(route) + " failed: " + std::string(reason) + " (http " + std::to_string(status) +
         ", upstream " + upstream_text + ")";
}

// Code, message, reason and origin are left out; the reason travels beside the record in the
// report call. Optional members appear only when set: a second picture over its own limit gives
// http_status 413 and image_index 2, but no bytes or limit.
std::string media_video_diagnostic_record(const MediaVideoRefusal& refusal) {
  Json record;
  record["diagnostic_schema"] = "desktop_media_video_v1";
  record["route"] = refusal.route;
  record["http_status"] = refusal.status;
  if (refusal.image_index) record["image_index"] = *refusal.image_index;
  if (refusal.bytes_and_limit) {
    record["bytes"] = refusal.bytes_and_limit->first;
    record["limit"] = refusal.bytes_and_limit->second;
  }
  if (refusal.upstream_status) record["upstream_http_status"] = *refusal.upstream_status;
  if (refusal.job_status) record["job_status"] = *refusal.job_status;
  return record.dump();
}

// The body leaves out the reason and the upstream status, so the code has to be enough for the
// caller to tell cases apart.
Response media_video_error_reply(const MediaVideoRefusal& refusal) {
  spdlog::warn("{}", media_failure_line(refusal.route, refusal.reason, refusal.status, refusal.upstream_status));
  if (!is_expected_model_answer(refusal.reason)) {
    const std::string record = media_video_diagnostic_record(refusal);
    logging::report_handled_error_unflagged("media_video_bridge", refusal.reason, record);
  }
  Json body;
  body["status"] = "error";
  body["code"] = refusal.code;
  body["message"] = refusal.message;
  return json_reply(refusal.status, body, refusal.allowed_origin);
}

void report_media_video_cors_denied(std::string_view route) {
  MediaVideoRefusal fields;
  fields.route = std::string(route);
  fields.status = 403;
  fields.reason = "cors_origin_denied";
  const std::string record = media_video_diagnostic_record(fields);
  logging::report_handled_error_unflagged("media_video_bridge", fields.reason, record);
}

// Checks the outline of each format, not whether the picture decodes. Input shorter than a
// format's minimum, empty input included, falls through to false.
bool is_supported_image(std::string_view bytes) {
  // Plain char may be signed; without the cast the byte 0xFF could read as -1 and the comparisons
  // below would fail.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return true;
  // A JPEG has to open with FF D8 FF and also contain the end marker FF D9 somewhere later. Bytes
  // after the marker are tolerated.
  if (bytes.size() >= 64 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) {
    for (std::size_t i = 3; i + 1 < bytes.size(); ++i) {
      if (byte(i) == 0xFF && byte(i + 1) == 0xD9) return true;
    }
  }
  if (bytes.size() >= 20 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    // The RIFF size is little-endian and counts the bytes after the first eight. In a 20-byte file
    // 0C 00 00 00 means 12, which fits 20 - 8; 0D would claim a byte that is not there. The cast
    // keeps the top byte's shift out of the sign bit of int.
    const std::uint32_t declared = byte(4) | (byte(5) << 8) | (byte(6) << 16) | (static_cast<std::uint32_t>(byte(7)) << 24);
    if (declared <= bytes.size() - 8) return true;
  }
  return false;
}

// Reads pictures, video, first frame and last frame in that order and stops at the first problem,
// so one error is returned and no partly loaded inputs.
std::expected<ReferenceInputs, ReferenceInputError> load_reference_inputs(
    const records::MediaVideoSubmitRequest& request, const RootedPath& folder) {
  ReferenceInputs inputs;
  const std::vector<std::string> none;
  const auto& names = request.reference_images ? *request.reference_images : none;
  // Checked before any file is opened, so a long list costs no reads.
  if (names.size() > kMaxReferenceImages) return std::unexpected(TooManyReferenceImages{});
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One-based, because the number is shown to the user: names[0] is "Reference image 1".
    const auto index = static_cast<std::uint32_t>(i + 1);
    auto bytes = read_workspace_file(folder, names[i], kMaxReferenceImageBytes);
    if (!bytes) return std::unexpected(ReferenceImageError{index, bytes.error() == FileFailure::too_large});
    // The sum counts raw bytes, not the longer base64. Three pictures of 12582912 bytes each pass
    // their own limit, but the third brings the sum to 37748736, above 31457280, and is the one
    // named in the error.
    total += bytes->size();
    if (total > kMaxReferenceImagesTotal) return std::unexpected(ReferenceImagesTooLarge{index, total});
    auto text = encode_checked(folder, *bytes, true);
    if (!text) return std::unexpected(ReferenceImageError{index, false});
    inputs.images.push_back(std::move(*text));
  }
  // The video's content is not examined here, hence false. The frames below are examined like
  // pictures but do not count toward the picture total.
  auto video = load_workspace_input(folder, request.reference_video, kMaxReferenceVideoBytes, false);
  if (!video) return std::unexpected(ReferenceVideoError{video.error() == FileFailure::too_large});
  inputs.video = std::move(*video);
  auto first = load_workspace_input(folder, request.first_frame, kMaxReferenceImageBytes, true);
  if (!first) return std::unexpected(ReferenceFrameError{true, first.error() == FileFailure::too_large});
  inputs.first_frame = std::move(*first);
  auto last = load_workspace_input(folder, request.last_frame, kMaxReferenceImageBytes, true);
  if (!last) return std::unexpected(ReferenceFrameError{false, last.error() == FileFailure::too_large});
  inputs.last_frame = std::move(*last);
  return inputs;
}

// Gives 413 for size and 400 for the rest. The origin is not known here, so the caller has to set
// allowed_origin before answering.
MediaVideoRefusal reference_input_refusal(const ReferenceInputError& error) {
  MediaVideoRefusal fields;
  fields.route = std::string(kVideoRoute);
  auto set = [&](std::uint16_t status, std::string code, std::string message, std::string reason) {
    fields.status = status;
    fields.code = std::move(code);
    fields.message = std::move(message);
    fields.reason = std::move(reason);
  };
  if (const auto* image = std::get_if<ReferenceImageError>(&error)) {
    const std::string i = std::to_string(image->index);
    if (image->too_large) {
      set(413, "reference_image_too_large", "Reference image " + i + " is too large.", "reference_image_too_large");
    } else {
      set(400, "invalid_reference_image",
          "Reference image " + i + " must be a PNG, JPEG or WebP file in the current workspace.",
          "reference_image_invalid");
    }
    fields.image_index = image->index;
  } else if (const auto* total = std::get_if<ReferenceImagesTooLarge>(&error)) {
    set(413, "reference_images_too_large", "The reference images are too large together.",
        "reference_images_too_large");
    fields.image_index = total->index;
    fields.bytes_and_limit = std::make_pair(total->total, kMaxReferenceImagesTotal);
  } else if (std::holds_alternative<TooManyReferenceImages>(error)) {
    set(400, "invalid_reference_images", "Too many reference images.", "invalid_reference_images");
  } else if (const auto* video = std::get_if<ReferenceVideoError>(&error)) {
    if (video->too_large) {
      set(413, "reference_video_too_large",
          "This reference video is too large to upload. Use a shorter or lower-resolution clip.",
          "reference_video_too_large");
    } else {
      set(400, "invalid_reference_video", "The reference video must be a file in the current workspace.",
          "reference_video_invalid");
    }
  } else {
    // Reached by elimination, as the four other alternatives are handled above. A new alternative
    // in ReferenceInputError needs its own branch, since std::get would throw for it.
    const auto& frame = std::get<ReferenceFrameError>(error);
    const std::string which = frame.first ? "first" : "last";
    if (frame.too_large) {
      set(413, which + "_frame_too_large", "The " + which + "-frame image is too large.", which + "_frame_too_large");
    } else {
      set(400, "invalid_" + which + "_frame",
          "The " + which + "-frame image must be a PNG, JPEG or WebP file in the current workspace.",
          which + "_frame_invalid");
    }
  }
  return fields;
}

// Ends with 202 and the job id once the service has accepted the job; the video is fetched through
// the status route. Parameters are taken by value so that they live as long as the coroutine.
asio::awaitable<Response> handle_media_video_submit(std::shared_ptr<const MediaVideoSettings> settings,
                                                    std::string body, std::optional<std::string> origin) {
  const auto route = kVideoRoute;
  auto root = root_of(*settings);
  if (!root) {
    co_return media_video_error_reply(
        refusal(route, 503, "workspace_unavailable", kGenerationFailed, "workspaces_root_unavailable", origin));
  }
  auto request = core::records::read_text_or_message<records::MediaVideoSubmitRequest>(body);
  if (!request) {
    co_return media_video_error_reply(
        refusal(route, 400, "invalid_request", kInvalidSubmit, "request_json_invalid", origin));
  }
  const std::string prompt(common::text::trim(request->prompt));
  if (prompt.empty() || scalar_count(prompt) > kMaxPromptScalars) {
    co_return media_video_error_reply(refusal(route, 400, "invalid_request", kInvalidSubmit, "prompt_invalid", origin));
  }
  std::string model(common::text::trim(request->model));
  if (model.empty()) model = std::string(kDefaultVideoModel);
  auto folder = open_path_within_root(*root, request->output_dir.value);
  if (!folder) {
    co_return media_video_error_reply(
        refusal(route, 400, "invalid_output_dir", kInvalidOutputDir, "output_dir_invalid", origin));
  }
  // Files are loaded before the token is looked up, so a signed-out user with a bad reference file
  // gets the file's error and not 401.
  auto inputs = load_reference_inputs(*request, *folder);
  if (!inputs) {
    auto fields = reference_input_refusal(inputs.error());
    fields.allowed_origin = origin;
    co_return media_video_error_reply(fields);
  }
  auto token = session_token_of(*settings);
  if (!token) {
    co_return media_video_error_reply(refusal(route, 401, "sign_in_required", "Sign in to use video generation.",
                                              "session_token_unavailable", origin));
  }
  // Optional members are added only when present, so the service can tell an option left out from
  // one that was set.
  Json submission;
  submission["prompt"] = prompt;
  submission["model"] = model;
  if (inputs->video) submission["reference_video_base64"] = std::move(*inputs->video);
  if (!inputs->images.empty()) submission["reference_images_base64"] = std::move(inputs->images);
  if (request->duration_seconds) submission["duration_seconds"] = *request->duration_seconds;
  if (inputs->first_frame) submission["first_frame_base64"] = std::move(*inputs->first_frame);
  if (inputs->last_frame) submission["last_frame_base64"] = std::move(*inputs->last_frame);
  if (request->resolution) submission["resolution"] = *request->resolution;
  if (request->aspect_ratio) submission["aspect_ratio"] = *request->aspect_ratio;
  if (request->generate_audio) submission["generate_audio"] = *request->generate_audio;
  if (request->human_faces) submission["human_faces"] = *request->human_faces;
  if (request->seed) submission["seed"] = *request->seed;

  auto base = services_root(settings->services_base_url);
  http::Request upstream;
  upstream.method = "POST";
  upstream.url = base.value_or("") + std::string(kVideoRoute);
  upstream.headers.emplace_back("authorization", "Bearer " + *token);
  upstream.headers.emplace_back("content-type", "application/json");
  upstream.headers.emplace_back("accept", "application/json");
  upstream.shared_body = std::make_shared<const std::string>(submission.dump());
  // Frees the tree once its text exists. A video at its limit of 67108864 bytes is 89478488 base64
  // characters, which would otherwise be held twice during the request.
  submission = Json();
  http::StreamLimits limits;
  limits.head_timeout = kMediaApiTimeout;
  limits.chunk_timeout = kMediaApiTimeout;
  limits.clock = settings->clock;
  auto open_awaitable = settings->client->open(std::move(upstream), limits);
  auto opened = co_await std::move(open_awaitable);
  // An unusable services base is answered like a failed connection. Neither yields an upstream
  // status, so the record carries none.
  if (!base || !opened) {
    co_return media_video_error_reply(
        refusal(route, 502, "video_generation_failed", kGenerationFailed, "upstream_transport_failed", origin));
  }
  auto& answer = **opened;
  // A status outside 1 to 999 becomes 0, so the narrowing cast cannot turn it into another
  // plausible code.
  const auto upstream_status = static_cast<std::uint16_t>(answer.status() > 0 && answer.status() < 1000 ? answer.status() : 0);
  // Read before the status is judged, because mapping an error needs the body too.
  auto answer_body = co_await read_limited_body(answer, kMediaAnswerLimit);
  if (!answer_body) {
    auto fields = refusal(route, 502, "video_generation_failed", kGenerationFailed, "upstream_body_invalid", origin);
    fields.upstream_status = upstream_status;
    co_return media_video_error_reply(fields);
  }
  if (answer.status() < 200 || answer.status() > 299) {
    auto mapped = map_upstream_media_error(MediaApiCall::video_submit, upstream_status,
                                           records::read_upstream_error(*answer_body));
    auto fields = refusal(route, mapped.status, mapped.code, mapped.message, mapped.reason, origin);
    fields.upstream_status = upstream_status;
    co_return media_video_error_reply(fields);
  }
  // A 2xx answer that does not parse still gives 502, and the record keeps the upstream status to
  // show that the service did answer.
  auto job = parse_video_job_response(*answer_body);
  if (!job) {
    auto fields = refusal(route, 502, "video_generation_failed", kGenerationFailed, "upstream_payload_invalid", origin);
    fields.upstream_status = upstream_status;
    co_return media_video_error_reply(fields);
  }
  Json reply;
  reply["job_id"] = job->answer.job_id.to_string();
  reply["status"] = std::string(media_job_state_name(job->state));
  co_return json_reply(202, reply, origin);
}

// Handles one poll: the service is asked for the job once. A job still running is reported as it
// is, while for a finished one the answer waits until the video is saved.
asio::awaitable<Response> handle_media_video_status(std::shared_ptr<const MediaVideoSettings> settings,
                                                    std::string body, std::optional<std::string> origin) {
  const auto route = kVideoStatusRoute;
  auto root = root_of(*settings);
  if (!root) {
    co_return media_video_error_reply(
        refusal(route, 503, "workspace_unavailable", kGenerationFailed, "workspaces_root_unavailable", origin));
  }
  auto request = core::records::read_text_or_message<records::MediaVideoStatusRequest>(body);
  if (!request) {
    co_return media_video_error_reply(
        refusal(route, 400, "invalid_request", kInvalidStatus, "request_json_invalid", origin));
  }
  auto job = records::Uuid::parse(request->job_id);
  if (!job) {
    co_return media_video_error_reply(refusal(route, 400, "invalid_job_id", "The video job identifier is invalid.",
                                              "job_id_invalid", origin));
  }
  // Checked on every poll, even while the job is running, so a bad folder is refused before the
  // service is asked.
  auto folder = open_path_within_root(*root, request->output_dir.value);
  if (!folder) {
    co_return media_video_error_reply(
        refusal(route, 400, "invalid_output_dir", kInvalidOutputDir, "output_dir_invalid", origin));
  }
  auto token = session_token_of(*settings);
  if (!token) {
    co_return media_video_error_reply(refusal(route, 401, "sign_in_required", "Sign in to check video generation.",
                                              "session_token_unavailable", origin));
  }
  MediaApiTarget target{settings->client, settings->services_base_url, std::move(*token), settings->clock};
  auto poll_video_job_awaitable = poll_video_job(std::move(target), *job, std::move(*folder));
  auto outcome = co_await std::move(poll_video_job_awaitable);
  if (!outcome) {
    const auto& error = outcome.error();
    // The poll has already chosen status, code and message. A job_status of "succeeded" in the
    // record tells that generation worked and saving did not.
    auto fields = refusal(route, error.status, error.code, error.message, error.reason, origin);
    fields.upstream_status = error.upstream_status;
    fields.job_status = error.job_status;
    co_return media_video_error_reply(fields);
  }
  Json reply;
  reply["job_id"] = job->to_string();
  if (const auto* pending = std::get_if<VideoPending>(&*outcome)) {
    reply["status"] = std::string(media_job_state_name(pending->state));
    co_return json_reply(200, reply, origin);
  }
  if (const auto* saved = std::get_if<VideoSucceeded>(&*outcome)) {
    reply["status"] = "succeeded";
    reply["file"] = saved->file;
    reply["path"] = saved->path;
    co_return json_reply(200, reply, origin);
  }
  // The service's own error text in VideoFailed is not passed on; the caller gets the fixed
  // message.
  if (std::holds_alternative<VideoFailed>(*outcome)) {
    auto fields = refusal(route, 422, "video_generation_failed", kGenerationFailed, "generation_failed", origin);
    fields.job_status = "failed";
    co_return media_video_error_reply(fields);
  }
  // What poll_video_job can still have returned here is VideoExpired. A new outcome type needs its
  // own branch, or it would be answered as expired.
  auto fields = refusal(route, 410, "video_generation_expired",
                        "Video generation expired before a result was available. Please try again.",
                        "generation_expired", origin);
  fields.job_status = "expired";
  co_return media_video_error_reply(fields);
}

// Works on a copy, so base stays as it was and its other routes carry over. Both handlers share
// one constant settings object.
std::shared_ptr<const RouteHandlers> route_handlers_with_media_video(const RouteHandlers& base,
                                                                    MediaVideoSettings settings) {
  auto handlers = std::make_shared<RouteHandlers>(base);
  auto shared = std::make_shared<const MediaVideoSettings>(std::move(settings));
  // The lambda is no coroutine itself: it passes the shared pointer and body by value into one, so
  // that coroutine does not depend on the request reference.
  handlers->media_video = [shared](const Request&, PipelineInput input) -> asio::awaitable<Response> {
    return handle_media_video_submit(shared, std::move(input.body), std::move(input.allowed_origin));
  };
  handlers->media_video_status = [shared](const Request&, PipelineInput input) -> asio::awaitable<Response> {
    return handle_media_video_status(shared, std::move(input.body), std::move(input.allowed_origin));
  };
  // Copied because base may be gone when a denial happens. The earlier hook runs first, so hooks
  // installed one over another all get the call.
  auto earlier = base.media_origin_denied;
  handlers->media_origin_denied = [earlier](std::string_view origin) {
    if (earlier) earlier(origin);
    // The denial comes before the path is told apart: both video routes share the record.
    report_media_video_cors_denied(kVideoRoute);
  };
  return handlers;
}

}  // namespace vellumo::core::server::media
