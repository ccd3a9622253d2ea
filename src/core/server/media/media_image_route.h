// The local route POST "/v1/media/image": generate one picture through the services API and save
// it, as PNG, as a new file in a confined output folder; the answer names the file, carries an
// inline copy and the SHA-256 of the saved bytes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "src/core/server/dispatcher.h"
#include "src/core/server/media/media_video_route.h"

namespace vellumo::core::server::media {

inline constexpr std::string_view kImageRoute = "/v1/media/image";
inline constexpr std::size_t kMaxSourcePictures = 3;
inline constexpr std::size_t kImageAnswerLimit = 20971520;
inline constexpr std::size_t kMaxImageBase64 = 16777216;

asio::awaitable<Response> handle_media_image(std::shared_ptr<const MediaVideoSettings> settings, std::string body,
                                             std::optional<std::string> origin);

// `base` with the image route installed (the same settings as the video routes).
std::shared_ptr<const RouteHandlers> route_handlers_with_media_image(const RouteHandlers& base,
                                                                    MediaVideoSettings settings);

}  // namespace vellumo::core::server::media
