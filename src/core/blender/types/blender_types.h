// What the shell asks of the Blender installation and process control and of the Blender
// bridge: the installation scan and lookup, the process liveness check, the listing of running
// Blender processes, the locator's version and the bridge reachability probe. The owners of
// those subsystems install their operations with `set_blender_services`; until they do, each
// answers its stand-in: nothing found, no process, diagnosis unknown, bridge unreachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::blender {

using records::BlenderDiagnosis;

// One Blender installation the scan found.
struct BlenderInstallation {
  std::filesystem::path executable;
  std::optional<std::string> version;
};

// How the installation lookup found Blender.
enum class LocateSource { override_path, running_process, disk, none };
struct LocateResult {
  LocateSource source = LocateSource::none;
  std::optional<std::filesystem::path> executable;
  // The found Blender's version text, and whether it is supported (none: unknown).
  std::optional<std::string> version;
  std::optional<bool> compatible;
};

// The pair of values the shared Blender connection records to identify the Blender process
// last seen.
struct BlenderProcessPair {
  std::uint32_t pid = 0;
  std::uint32_t start_marker = 0;
  friend bool operator==(const BlenderProcessPair&, const BlenderProcessPair&) = default;
};

// A running Blender process.
struct BlenderProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string executable;
  friend bool operator==(const BlenderProcess&, const BlenderProcess&) = default;
};

// The process liveness check's answer: a diagnosis and the process facts it saw (the recorded
// process when it still runs, and the highest version among the running Blenders).
struct LivenessResult {
  BlenderDiagnosis diagnosis = BlenderDiagnosis::unknown;
  std::optional<BlenderProcess> process;
  std::optional<std::string> running_version;
};

// The bridge's settings (`BlenderConnection::default`: 127.0.0.1:9875).
struct BridgeSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9875;
  std::chrono::milliseconds connect_timeout{2000};
};
// The installed bridge's settings, else 127.0.0.1:9875.
BridgeSettings default_bridge_settings();

// A Blender version as recorded: major, minor and an accompanying number (for a pending
// restart, the generation of the install that asked for it).
struct BlenderVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t extra = 0;
};

// The operations, as their owners install them. Empty = not wired: the stand-in answers.
struct BlenderServices {
  std::function<std::vector<BlenderInstallation>()> scan_blender_installations;
  std::function<boost::asio::awaitable<LocateResult>()> locate_blender;
  std::function<boost::asio::awaitable<LivenessResult>(BlenderProcessPair)> check_blender_liveness;
  // An answer, or the failure's message.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(BridgeSettings)> probe_bridge;
  std::function<boost::asio::awaitable<std::vector<BlenderProcess>>()> list_blender_processes_powershell;
  std::function<std::optional<std::string>()> blender_locator_version;
  // The bridge's endpoint as the bridge reads it (its host and port variables included).
  std::function<BridgeSettings()> default_bridge_settings;
};
void set_blender_services(BlenderServices services);
BlenderServices blender_services();

// The operations over the installed services (or their stand-ins).
std::vector<BlenderInstallation> scan_blender_installations(const BlenderServices& services);
boost::asio::awaitable<LocateResult> locate_blender(BlenderServices services);
boost::asio::awaitable<LivenessResult> check_blender_liveness(BlenderServices services, BlenderProcessPair pair);
boost::asio::awaitable<std::expected<void, std::string>> probe_bridge(BlenderServices services,
                                                                      BridgeSettings settings);
boost::asio::awaitable<std::vector<BlenderProcess>> list_blender_processes_powershell(BlenderServices services);
std::optional<std::string> blender_locator_version(const BlenderServices& services);

}  // namespace vellumo::core::blender
