/*
 * Answers an image generation request by checking it, posting it to the media API and saving the
 * returned picture in the requested workspace folder. The prompt, folder, source pictures and
 * session token are checked in that order before the upstream call, so a request refused for one
 * of them starts no generation. The answer is then limited, parsed, decoded and handed to a
 * blocking worker, which normalises it and saves it through the staged-file calls. Refusals end in
 * `image_error_reply`, which logs them and builds the client's answer.
 * `route_handlers_with_media_image` connects the handler to the route table.
 */
#include "src/core/server/media/media_image_route.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/base64/base64.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/media/generated_image.h"
#include "src/core/server/media/media_errors.h"
#include "src/core/server/media/video_job.h"
#include "src/core/server/screenshot_transport.h"

namespace vellumo::core::server::media {
namespace {

namespace http = utils::http_client;
using Json = nlohmann::json;

// Several different failures share this text; their `reason` tells them apart in the log.
constexpr std::string_view kFailed = "Image generation failed. Please try again.";
constexpr std::string_view kInvalid = "Invalid image generation request.";

// `code` and `message` go to the client, while `reason`, `upstream_status` and `image_index` go
// only to the log or the report. `image_index` counts from 1.
struct ImageRefusal {
  std::uint16_t status = 0;
  std::string code, message, reason;
  std::optional<std::uint16_t> upstream_status;
  std::optional<std::uint32_t> image_index;
};

// Leaves the upstream status and picture index empty; callers that know them fill them in
// afterwards.
ImageRefusal refused(std::uint16_t status, std::string_view code, std::string_view message, std::string_view reason) {
  return {status, std::string(code), std::string(message), std::string(reason), std::nullopt, std::nullopt};
}

Response image_error_reply(const ImageRefusal& refusal, const std::optional<std::string>& origin) {
  spdlog::warn("{}", media_failure_line(kImageRoute, refusal.reason, refusal.status, refusal.upstream_status));
  // These two reasons still get the log line above, but no handled-error report.
  if (refusal.reason != "upstream_email_verification_required" && refusal.reason != "generated_source_refused") {
    logging::ReportMap extras;
    extras["diagnostic_schema"] = "desktop_media_image_v1";
    extras["route"] = std::string(kImageRoute);
    extras["http_status"] = refusal.status;
    if (refusal.upstream_status) extras["upstream_http_status"] = *refusal.upstream_status;
    if (refusal.image_index) extras["image_index"] = *refusal.image_index;
    logging::report_handled_error_with_detail("media_image_bridge", refusal.reason, std::nullopt, std::nullopt,
                                              extras);
  }
  Json body;
  body["status"] = "error";
  body["code"] = refusal.code;
  body["message"] = refusal.message;
  auto response = json_response(refusal.status, body.dump());
  // A browser page on another origin can read the reply only with this header, so error replies
  // carry it just as the success reply does.
  if (origin) response.headers.add("access-control-allow-origin", *origin);
  return response;
}

// `png` decides which upstream field can carry the picture when it is the only one.
struct SourcePicture {
  std::string base64;
  bool png = false;
};

// Reads the pictures in order, `source_image` first and then `source_images`, and stops at the
// first refusal, so the result is the complete list or none. With "a.png" in the first and
// "b.png", "c.png" in the second, "c.png" is reported as picture 3.
std::expected<std::vector<SourcePicture>, ImageRefusal> read_sources(const records::MediaImageRequest& request,
                                                                      const RootedPath& folder) {
  std::vector<std::string> names;
  if (request.source_image) names.push_back(*request.source_image);
  if (request.source_images) names.insert(names.end(), request.source_images->begin(), request.source_images->end());
  // The message spells out the number 3, so it has to change together with `kMaxSourcePictures`.
  if (names.size() > kMaxSourcePictures) {
    return std::unexpected(refused(400, "invalid_source_images", "An image takes up to 3 source pictures.",
                                   "invalid_source_images"));
  }
  std::vector<SourcePicture> pictures;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i + 1);
    const std::string number = std::to_string(index);
    // Built before the read because two checks below return it: a file that cannot be read, and
    // content or a folder that fails the later check.
    auto invalid = refused(400, "invalid_source_image",
                           "Source picture " + number + " must be a PNG, JPEG or WebP file in the current workspace.",
                           "source_image_invalid");
    invalid.image_index = index;
    auto bytes = read_workspace_file(folder, names[i], kMaxReferenceImageBytes);
    if (!bytes) {
      if (bytes.error() == FileFailure::refused) return std::unexpected(invalid);
      auto large = refused(413, "source_image_too_large", "Source picture " + number + " is too large.",
                           "source_image_too_large");
      large.image_index = index;
      return std::unexpected(large);
    }
    // The sum counts raw file bytes, not their longer base64 form. The index reported is that of
    // the picture that crossed the total.
    total += bytes->size();
    if (total > kMaxReferenceImagesTotal) {
      auto together = refused(413, "source_images_too_large", "The source pictures are too large together.",
                              "source_images_too_large");
      together.image_index = index;
      return std::unexpected(together);
    }
    // The comparison is by content, so a generated picture is recognised even after it was copied
    // or renamed. Letter case in the excluded digests does not matter.
    const std::string digest = sha256_hex(*bytes);
    if (request.exclude_source_sha256) {
      for (const auto& excluded : *request.exclude_source_sha256) {
        if (common::text::iequals(excluded, digest)) {
          auto generated = refused(409, "generated_source_needs_followup",
                                   "Source picture " + number +
                                       " was generated in this message. Using it as a source needs the user's "
                                       "follow-up message.",
                                   "generated_source_refused");
          generated.image_index = index;
          return std::unexpected(generated);
        }
      }
    }
    // The folder is checked once more after the read, so bytes are accepted only if the folder
    // still resolves as it did when it was confined.
    if (!is_supported_image(*bytes) || !recheck_output_dir(folder)) return std::unexpected(invalid);
    // PNG files start with this eight-byte signature; other supported formats leave the flag
    // false.
    const bool png = bytes->size() >= 8 && std::string_view(*bytes).substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    pictures.push_back({common::base64_encode(*bytes), png});
  }
  return pictures;
}

// `png` keeps the saved bytes in memory so the inline copy can be made without reading the file
// back.
struct SavedImage {
  std::string file;
  std::string png;
  std::string sha256;
};

// Normalises and saves on a blocking worker: the saved name, bytes and digest, or none.
std::optional<SavedImage> save_image(const RootedPath& folder, const std::string& decoded, bool is_jpeg) {
  // JPEG input is normalised too, and the result is what gets written under the "png" extension,
  // so the file's bytes can differ from those the API sent.
  auto png = normalize_generated_image(decoded, is_jpeg);
  if (!png) return std::nullopt;
  auto staged = create_staged_file(folder, "png");
  if (!staged) return std::nullopt;
  // `write` may take only part of the data: if it accepts 60 of 100 bytes, the next pass offers
  // the remaining 40.
  std::string_view rest = *png;
  while (!rest.empty()) {
    const ssize_t written = ::write(staged->file.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Returning early drops `staged`, whose destructor removes the partly written temporary
      // file.
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The content is synced before the rename; otherwise a crash could leave the final name pointing
  // at incomplete data.
  if (::fsync(staged->file.get()) != 0) return std::nullopt;
  staged->file.reset();
  auto name = commit_staged_file(std::move(staged->staged), folder);
  if (!name) return std::nullopt;
  // The digest has to be taken before `png` is moved out on the next line. It covers exactly the
  // saved bytes, so it matches what `read_sources` computes if this file later comes back as a
  // source.
  std::string digest = sha256_hex(*png);
  return SavedImage{std::move(*name), std::move(*png), std::move(digest)};
}

}  // namespace

// The parameters are taken by value because the coroutine suspends: they live in its frame, while
// references to the caller's objects could dangle after the first wait.
asio::awaitable<Response> handle_media_image(std::shared_ptr<const MediaVideoSettings> settings, std::string body,
                                             std::optional<std::string> origin) {
  auto request = core::records::read_text_or_message<records::MediaImageRequest>(body);
  if (!request) co_return image_error_reply(refused(400, "invalid_request", kInvalid, "request_json_invalid"), origin);
  const std::string prompt(common::text::trim(request->prompt));
  std::size_t scalars = 0;
  // Counts code points rather than bytes, so "é" counts once although it takes two bytes in UTF-8.
  // The callback returns false as soon as the limit is passed, so the count goes no further than
  // one above it.
  common::text::for_each_code_point(prompt, [&](char32_t) { return ++scalars <= kMaxPromptScalars; });
  if (prompt.empty() || scalars > kMaxPromptScalars) {
    co_return image_error_reply(refused(400, "invalid_request", kInvalid, "prompt_invalid"), origin);
  }
  auto root = workspaces_root(settings->threads_folder);
  // This depends on the settings and not on the request, hence 503 rather than 400.
  if (!root) {
    co_return image_error_reply(refused(503, "workspace_unavailable", kFailed, "workspaces_root_unavailable"), origin);
  }
  auto folder = open_path_within_root(*root, request->output_dir.value);
  if (!folder) {
    co_return image_error_reply(
        refused(400, "invalid_output_dir", "The image output folder is invalid.", "output_dir_invalid"), origin);
  }
  auto sources = read_sources(*request, *folder);
  if (!sources) co_return image_error_reply(sources.error(), origin);
  std::optional<std::string> token;
  // The token source itself may be unset. That case, a missing token and one of only whitespace
  // all end in the same sign-in refusal.
  if (settings->session_token) token = settings->session_token();
  if (token) {
    std::string trimmed(common::text::trim(*token));
    token = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
  }
  if (!token) {
    co_return image_error_reply(
        refused(401, "sign_in_required", "Sign in to use image generation.", "session_token_unavailable"), origin);
  }
  Json upstream_body;
  upstream_body["prompt"] = prompt;
  // Optional fields are sent only when the request has them; an absent one is left out rather than
  // sent as null.
  if (request->model) upstream_body["model"] = *request->model;
  if (request->resolution) upstream_body["resolution"] = *request->resolution;
  if (request->aspect_ratio) upstream_body["aspect_ratio"] = *request->aspect_ratio;
  if (request->quality) upstream_body["quality"] = *request->quality;
  // A single PNG goes in `source_image`. A single JPEG or WebP, or two or more pictures of any
  // format, go in the list `source_images_base64`, in the order they were read.
  if (sources->size() == 1 && (*sources)[0].png) {
    upstream_body["source_image"] = std::move((*sources)[0].base64);
  } else if (!sources->empty()) {
    Json list = Json::array();
    for (auto& picture : *sources) list.push_back(std::move(picture.base64));
    upstream_body["source_images_base64"] = std::move(list);
  }
  sources->clear();

  // Trailing slashes are removed so that a base address gives the same URL with or without them.
  std::string base = settings->services_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request upstream;
  upstream.method = "POST";
  upstream.url = base + std::string(kImageRoute);
  upstream.headers.emplace_back("authorization", "Bearer " + *token);
  upstream.headers.emplace_back("content-type", "application/json");
  upstream.headers.emplace_back("accept", "application/json");
  upstream.shared_body = std::make_shared<const std::string>(upstream_body.dump());
  // The serialised copy is all the request needs. The JSON tree may hold several base64 pictures,
  // so it is released before the long wait.
  upstream_body = Json();
  http::StreamLimits limits;
  limits.head_timeout = kMediaApiTimeout;
  limits.chunk_timeout = kMediaApiTimeout;
  limits.clock = settings->clock;
  auto open_awaitable = settings->client->open(std::move(upstream), limits);
  auto opened = co_await std::move(open_awaitable);
  if (base.empty() || !opened) {
    co_return image_error_reply(refused(502, "image_generation_failed", kFailed, "upstream_transport_failed"), origin);
  }
  auto& answer = **opened;
  // A status outside 1 to 999 is recorded as 0, which keeps the narrowing to 16 bits exact. The
  // success test below uses the original value.
  const auto status = static_cast<std::uint16_t>(answer.status() > 0 && answer.status() < 1000 ? answer.status() : 0);
  if (answer.status() < 200 || answer.status() > 299) {
    auto error_body = co_await read_limited_body(answer, kMediaAnswerLimit);
    std::optional<records::UpstreamError> error;
    // An error body that could not be read leaves `error` empty, and the mapping then works from
    // the status alone.
    if (error_body) error = records::read_upstream_error(*error_body);
    auto mapped = map_upstream_media_error(MediaApiCall::image, status, error);
    // The client gets the mapped status; the one the API really sent is kept beside it for the log
    // and the report.
    ImageRefusal fields{mapped.status, mapped.code, mapped.message, mapped.reason, status, std::nullopt};
    co_return image_error_reply(fields, origin);
  }
  auto answer_body = co_await read_limited_body(answer, kImageAnswerLimit);
  // From here on the API has answered with a 2xx status, so refusals about the content of its
  // answer record that status as well.
  auto with_upstream = [status](ImageRefusal fields) {
    fields.upstream_status = status;
    return fields;
  };
  if (!answer_body) {
    co_return image_error_reply(
        with_upstream(refused(413, "generated_image_too_large", kFailed, "upstream_body_too_large")), origin);
  }
  auto image = core::records::read_text_or_message<records::ApiMediaImageResponse>(*answer_body);
  // The raw text is not needed once parsed, and it can be as large as the encoded picture, so it
  // is emptied before decoding.
  answer_body->clear();
  if (!image) {
    co_return image_error_reply(
        with_upstream(refused(502, "image_generation_failed", kFailed, "upstream_payload_invalid")), origin);
  }
  if (image->mime_type != "image/png" && image->mime_type != "image/jpeg") {
    co_return image_error_reply(
        with_upstream(refused(502, "image_generation_failed", kFailed, "upstream_mime_invalid")), origin);
  }
  // Checking the encoded length first bounds the memory that decoding takes: base64 turns 4
  // characters into at most 3 bytes, so 4,000 characters give at most 3,000 bytes.
  if (image->image_base64.size() > kMaxImageBase64) {
    co_return image_error_reply(
        with_upstream(refused(413, "generated_image_too_large", kFailed, "encoded_image_too_large")), origin);
  }
  auto decoded = common::base64_decode(image->image_base64);
  if (!decoded) {
    co_return image_error_reply(
        with_upstream(refused(502, "image_generation_failed", kFailed, "image_base64_invalid")), origin);
  }
  if (decoded->empty() || decoded->size() > kMaxSavedImageBytes) {
    co_return image_error_reply(
        with_upstream(refused(413, "generated_image_too_large", kFailed, "decoded_image_too_large")), origin);
  }
  // Only two types get past the check above, so false means PNG here.
  const bool is_jpeg = image->mime_type == "image/jpeg";
  // The job owns its folder and bytes, so the worker does not depend on objects in the coroutine's
  // frame.
  auto job = [folder = *folder, bytes = std::move(*decoded), is_jpeg] { return save_image(folder, bytes, is_jpeg); };
  std::optional<SavedImage> saved;
  // Keeps an exception in the worker apart from `save_image` returning none; the two have
  // different reasons in the log.
  bool worker_failed = false;
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    saved = co_await std::move(blocking);
  } catch (const std::exception&) {
    worker_failed = true;
  }
  if (worker_failed) {
    // A failure to save is local, so no upstream status is attached.
    co_return image_error_reply(refused(500, "image_save_failed", kFailed, "image_worker_failed"), origin);
  }
  if (!saved) {
    co_return image_error_reply(refused(500, "image_save_failed", kFailed, "image_normalize_or_write_failed"), origin);
  }
  auto inline_copy = transcode_screenshot(saved->png, false);
  // An unexpected fallback is only reported as a warning; the file is already saved and the reply
  // stays 200.
  if (screenshot_fallback_is_unexpected(inline_copy)) {
    logging::report_handled_warning("media_image_bridge", "generated_image_transcode_failed",
                                    inline_copy.png_kept_reason.value_or(""));
  }
  Json reply;
  // This is the bare file name inside the output folder, not a full path.
  reply["file"] = saved->file;
  reply["image_data_url"] = inline_copy.data_url;
  // The digest describes the saved file; the data URL above may hold another encoding of the
  // picture, so it need not match.
  reply["sha256"] = saved->sha256;
  auto response = json_response(200, reply.dump());
  if (origin) response.headers.add("access-control-allow-origin", *origin);
  co_return response;
}

std::shared_ptr<const RouteHandlers> route_handlers_with_media_image(const RouteHandlers& base,
                                                                    MediaVideoSettings settings) {
  // The table is copied, so `base` keeps its own `media_image` handler and only the returned table
  // has the new one.
  auto handlers = std::make_shared<RouteHandlers>(base);
  auto shared = std::make_shared<const MediaVideoSettings>(std::move(settings));
  // The lambda passes its own share of the settings into the coroutine, so a request in progress
  // keeps them alive even if the handler table is dropped.
  handlers->media_image = [shared](const Request&, PipelineInput input) -> asio::awaitable<Response> {
    return handle_media_image(shared, std::move(input.body), std::move(input.allowed_origin));
  };
  return handlers;
}

}  // namespace vellumo::core::server::media
