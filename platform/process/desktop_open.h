// Opening an address or a file with the desktop's handler for it (xdg-open): started as a
// detached program with the target as its one argument, never through a shell, so nothing in the
// target is interpreted as a command.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vellumo::platform::process {

// The longest target handed to the desktop's handler.
inline constexpr std::size_t kDesktopOpenTargetLimit = 32 * 1024;

// Hands one target (an address or an absolute path) to the desktop's handler; the error's text
// when it cannot be started. Injected where tests must not start a real browser.
using DesktopLauncher = std::function<std::expected<void, std::string>(const std::string& target)>;

// None for a target the handler may be given; otherwise why not: empty, longer than the limit,
// holding a control character, or beginning with "-" (the handler would read it as an option).
std::expected<void, std::string> check_desktop_open_target(std::string_view target);

// Checks the target, then starts "xdg-open <target>" detached (the spawner reaps it).
std::expected<void, std::string> open_with_desktop_handler(const std::string& target);

// The launcher above, as a value.
DesktopLauncher desktop_launcher();

}  // namespace vellumo::platform::process
