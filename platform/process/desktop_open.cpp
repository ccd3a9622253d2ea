#include "platform/process/desktop_open.h"

#include <cerrno>

#include <fmt/format.h>

#include "platform/process/child_process.h"

namespace vellumo::platform::process {

namespace {
constexpr std::string_view kDesktopOpenProgram = "xdg-open";
}  // namespace

std::expected<void, std::string> check_desktop_open_target(std::string_view target) {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  if (target.size() > kDesktopOpenTargetLimit) {
    return std::unexpected(fmt::format("the target to open is longer than {} bytes", kDesktopOpenTargetLimit));
  }
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::unexpected(std::string("the target to open holds a control character"));
  }
  if (target.front() == '-') return std::unexpected(std::string("the target to open must not begin with \"-\""));
  return {};
}

std::expected<void, std::string> open_with_desktop_handler(const std::string& target) {
  if (auto checked = check_desktop_open_target(target); !checked) return checked;
  ChildSpec spec;
  spec.program = std::string(kDesktopOpenProgram);
  spec.args = {target};
  auto started = start_detached(spec);
  if (!started) {
    // Without the desktop's opener a bare "No such file or directory" would not say what is missing.
    if (started.error().os_error == ENOENT) {
      return std::unexpected(fmt::format("{} was not found (install xdg-utils): {}", kDesktopOpenProgram,
                                         started.error().text));
    }
    return std::unexpected(std::move(started.error().text));
  }
  return {};
}

DesktopLauncher desktop_launcher() {
  return [](const std::string& target) { return open_with_desktop_handler(target); };
}

}  // namespace vellumo::platform::process
