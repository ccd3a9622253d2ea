// Installing the Vellumo extension into Blender: the texts the application ships (the extension's
// manifest and the start-up script) and the writer of that script into Blender's configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::installer {

// The shipped texts, byte for byte (CRLF line breaks).
std::string_view startup_script_text();
std::string_view bundled_manifest_text();

// The first line of code of every start-up script this application writes.
inline constexpr std::string_view kManagedScriptMarker = "# Vellumo auto-enable, managed by the Vellumo desktop app";
// The most bytes of a start-up script that is examined for the marker.
inline constexpr std::uintmax_t kMaxExaminedScriptBytes = 65536;

// <root>/<major>.<minor>/scripts/startup/vellumo_startup.py
std::filesystem::path startup_script_path(const std::filesystem::path& config_root, process::MajorMinor version);

// The first line of Python code, leading white space removed, after empty lines and
// documentation strings; none when there is none.
std::optional<std::string> first_significant_line(std::string_view text);

enum class StartupScriptOutcome { not_written, up_to_date, written };

// Writes the start-up script for `version` when it differs from the shipped text, then removes the
// application's scripts left in other version folders or under other names. Failures are logged
// and reported; they never reach the caller's install result.
StartupScriptOutcome write_startup_script(const std::optional<std::filesystem::path>& config_root,
                                          std::optional<process::MajorMinor> version);

}  // namespace vellumo::core::blender::installer
