// The facts behind the Blender diagnostics: the version of the Blender that would be used (its
// recorded version, else one uncached 2-second probe), the loopback connection attempt to the
// bridge address, and the version labels of the installed and the running Blenders.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "src/core/blender/locator/blender_locator.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::core::blender::diagnostics {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kLoopbackProbeTimeout{1500};

struct DetectedBlenderVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string text;  // "4.2" from the record, else the probe's printed version
};

// The stored path when it names an existing file, else the best install on disk (running
// processes are not looked at); its recorded version, else an uncached probe within 2 s. None
// when there is no install or the probe failed.
asio::awaitable<std::optional<DetectedBlenderVersion>> detect_diagnostics_version(
    std::optional<std::string> stored_path, locator::LocatorEnvironment environment,
    const common::Clock& clock = common::system_clock());

// A bare TCP connect to host:port within `limit`, closed at once: whether it timed out, and the
// connection's error when it failed (none: connected).
struct LoopbackAttempt {
  bool timed_out = false;
  std::optional<std::error_code> error;
};
asio::awaitable<LoopbackAttempt> attempt_loopback_connect(std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds limit = kLoopbackProbeTimeout);

// "major.minor" when known, else the cached probe's printed version, else "unknown".
asio::awaitable<std::string> blender_version_label(const std::filesystem::path& executable,
                                                   std::optional<MajorMinor> version);

// The labels of the installs, without duplicates, in order.
asio::awaitable<std::vector<std::string>> installed_version_labels(const std::vector<BlenderInstall>& installs);
// The labels of the running Blenders, without duplicates, in scan order; empty without a scan.
asio::awaitable<std::vector<std::string>> running_version_labels(
    const std::optional<std::vector<RunningBlender>>& running);

}  // namespace vellumo::core::blender::diagnostics
