/*
 * Starts Blender as a detached process and, once the start succeeds, registers it with the scanner
 * as launched by this application. A failed start returns an error text and registers nothing.
 */
#include "src/core/logging/blender_launch/blender_launch.h"

#include <fmt/format.h>

#include "platform/process/child_process.h"

namespace vellumo::core::logging {

std::expected<void, std::string> launch_blender_with(const std::filesystem::path& executable,
                                                     const std::optional<std::string>& argument,
                                                     blender::process::BlenderScanner& scanner) {
  platform::process::ChildSpec spec;
  spec.program = executable.string();
  // A name without a slash, such as "blender", becomes "./blender", so it means the file in the
  // working directory and not one looked up on PATH.
  if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;
  if (argument) spec.args.push_back(*argument);
  auto started = platform::process::start_detached(spec);
  if (!started) return std::unexpected(fmt::format("Failed to launch Blender: {}", started.error().text));
  scanner.register_self_launched_blender(*started, executable.string());
  return {};
}

std::expected<void, std::string> launch_blender(const std::filesystem::path& executable) {
  return launch_blender_with(executable, std::nullopt);
}

}  // namespace vellumo::core::logging
