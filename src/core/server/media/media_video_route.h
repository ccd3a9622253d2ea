// The local routes POST "/v1/media/video" (submit a generation job) and
// "/v1/media/video/status" (ask for a job and, once it succeeded, save its video into the
// output folder). They run after the dispatcher's shared steps (origin, preflight, method, body
// limit) and answer JSON; every refusal is logged and, unless it is an expected answer of the
// video model, reported with the media video diagnostics record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/server/dispatcher.h"
#include "src/core/server/media/media_folder.h"
#include "src/core/server/records/media_records.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::server::media {

inline constexpr std::string_view kVideoRoute = "/v1/media/video";
inline constexpr std::string_view kVideoStatusRoute = "/v1/media/video/status";
inline constexpr std::string_view kDefaultVideoModel = "bytedance/seedance-2.5";
inline constexpr std::size_t kMaxPromptScalars = 2000;

inline constexpr std::uint64_t kMaxReferenceImageBytes = 12582912;
inline constexpr std::uint64_t kMaxReferenceImagesTotal = 31457280;
inline constexpr std::uint64_t kMaxReferenceVideoBytes = 67108864;
inline constexpr std::size_t kMaxReferenceImages = 5;

// The fields of one refusal: what the caller, the log and the diagnostics record are told.
struct MediaVideoRefusal {
  std::string route;
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::string reason;
  std::optional<std::string> allowed_origin;
  std::optional<std::uint16_t> upstream_status;
  std::optional<std::string> job_status;
  std::optional<std::uint32_t> image_index;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes_and_limit;
};

// Logs, reports (unless the reason is an expected model answer) and answers the refusal.
Response media_video_error_reply(const MediaVideoRefusal& refusal);
// "[media] {route} failed: {reason} (http {status}, upstream Some({n}) | None)".
std::string media_failure_line(std::string_view route, std::string_view reason, std::uint16_t status,
                               std::optional<std::uint16_t> upstream);
// The diagnostics record (members in ascending key order).
std::string media_video_diagnostic_record(const MediaVideoRefusal& refusal);
void report_media_video_cors_denied(std::string_view route);

// PNG, JPEG or WebP by the bytes' own signature (name and extension play no part).
bool is_supported_image(std::string_view bytes);

struct ReferenceInputs {
  std::vector<std::string> images;  // base64
  std::optional<std::string> video, first_frame, last_frame;
};
struct ReferenceImageError {
  std::uint32_t index = 0;
  bool too_large = false;
};
struct ReferenceImagesTooLarge {
  std::uint32_t index = 0;
  std::uint64_t total = 0;
};
struct TooManyReferenceImages {};
struct ReferenceVideoError {
  bool too_large = false;
};
struct ReferenceFrameError {
  bool first = true;
  bool too_large = false;
};
using ReferenceInputError = std::variant<ReferenceImageError, ReferenceImagesTooLarge, TooManyReferenceImages,
                                         ReferenceVideoError, ReferenceFrameError>;

// Reads the named inputs from the output folder (each a plain file directly inside it, within
// its limit, images by their signature) as base64 texts.
std::expected<ReferenceInputs, ReferenceInputError> load_reference_inputs(
    const records::MediaVideoSubmitRequest& request, const RootedPath& folder);
MediaVideoRefusal reference_input_refusal(const ReferenceInputError& error);

// What the routes need from the application.
struct MediaVideoSettings {
  // The data folder's "threads" folder; the workspaces root lies beside it.
  std::optional<std::filesystem::path> threads_folder;
  // The signed-in user's session token, read for each request; none when signed out.
  std::function<std::optional<std::string>()> session_token;
  std::string services_base_url;
  std::shared_ptr<utils::http_client::HttpClient> client;
  const common::Clock* clock = nullptr;
};

asio::awaitable<Response> handle_media_video_submit(std::shared_ptr<const MediaVideoSettings> settings,
                                                    std::string body, std::optional<std::string> origin);
asio::awaitable<Response> handle_media_video_status(std::shared_ptr<const MediaVideoSettings> settings,
                                                    std::string body, std::optional<std::string> origin);

// `base` with the two video routes and the media origin-denial record installed.
std::shared_ptr<const RouteHandlers> route_handlers_with_media_video(const RouteHandlers& base,
                                                                    MediaVideoSettings settings);

}  // namespace vellumo::core::server::media
