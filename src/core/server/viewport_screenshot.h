// The viewport screenshot of the Blender route: the PNG path chosen before the command is sent
// (in the user's private temporary folder, never the shared one) and the picture read back and
// embedded as a data URL after a successful answer, or the reason it was not.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::server {

inline constexpr std::size_t kScreenshotFileLimit = 8388608;
inline constexpr std::string_view kScreenshotPrefix = "blender_viewport_";

// `<temporary folder>/vellumo-<uid>`, created 0700 and refused unless ours; none when refused.
std::optional<std::filesystem::path> screenshot_folder();

// Gives a "get_viewport_screenshot" command without a usable `filepath` a generated one in
// `folder`; every other command is returned unchanged.
blender::records::BlenderCommand fill_screenshot_filepath(blender::records::BlenderCommand command,
                                                          const std::optional<std::filesystem::path>& folder);
blender::records::BlenderCommand fill_screenshot_filepath(blender::records::BlenderCommand command);

// Reads the file a successful "get_viewport_screenshot" answer names (only when it is the path
// asked for, under `folder`, a regular file and a PNG of at most 8 MiB, opened without following
// a link) and adds `image_data_url`; otherwise marks the result with the reason.
blender::records::BlenderResponse embed_viewport_screenshot(const blender::records::BlenderCommand& command,
                                                            blender::records::BlenderResponse response,
                                                            const std::optional<std::filesystem::path>& folder);
blender::records::BlenderResponse embed_viewport_screenshot(const blender::records::BlenderCommand& command,
                                                            blender::records::BlenderResponse response);

}  // namespace vellumo::core::server
