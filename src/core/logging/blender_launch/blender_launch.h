// Starting Blender for the user: a detached process (its own process group, null standard
// streams, no death signal) that outlives the application, registered with the process scan as
// the user's Blender.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::logging {

// Starts `executable` with `argument` as its single argument when given; the error is
// "Failed to launch Blender: <system text>".
std::expected<void, std::string> launch_blender_with(
    const std::filesystem::path& executable, const std::optional<std::string>& argument,
    blender::process::BlenderScanner& scanner = blender::process::blender_scanner());
std::expected<void, std::string> launch_blender(const std::filesystem::path& executable);

}  // namespace vellumo::core::logging
