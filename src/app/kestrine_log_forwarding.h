// Kestrine's log records in the application's log: the library hands each of
// its records to one host callback (kestrine/base/log.h), which this installs
// once the process logger exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "kestrine/base/log.h"

namespace vellumo::app {

// The lowest level the library formats and hands over: its debug and trace
// records sit on hot paths and are skipped before they are built.
inline constexpr kestrine::base::LogLevel kKestrineForwardedLevel = kestrine::base::LogLevel::Info;

// The logger level of a library level (0 none and unknown values are errors,
// so that nothing is lost).
spdlog::level::level_enum kestrine_log_level(std::uint32_t level);

// The line written for one record: "[kestrine] target=<target> <message>",
// with secrets and e-mail addresses redacted.
std::string kestrine_log_line(std::string_view target, std::string_view message);

// Sets the library's minimum level and installs the callback that writes its
// records through the process logger installed at that moment (kept alive
// from then on, whatever happens to the default logger later).
void install_kestrine_log_forwarding();

}  // namespace vellumo::app
