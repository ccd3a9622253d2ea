// Device events: "app_start" once per start and "login" after a sign-in, each a single POST to
// the services API's "/v1/device-events" describing the machine (machine id, first non-loopback
// MAC address, host name, OS release) and the installed agent plugins and Blender extensions.
// Sent from a detached task with a 60-second bound, never retried; every outcome is only logged
// (the bearer token never is).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"

namespace vellumo::utils::http_client {
class HttpClient;
}

namespace vellumo::core::logging::device_events {

inline constexpr std::string_view kDeviceEventsPath = "/v1/device-events";
inline constexpr std::size_t kDeviceTextLimit = 256;
inline constexpr std::size_t kExtraMaxBytes = 3584;
inline constexpr std::chrono::seconds kDeviceEventTimeout{60};

struct AgentPlugin {
  std::string id;
  std::optional<std::string> version;
};

/// What a device event says about the machine; every text already normalised.
struct DeviceInfo {
  std::optional<std::string> machine_uid;
  std::optional<std::string> mac_address;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::optional<std::string> app_version;
  std::vector<AgentPlugin> agent_plugins;
  /// Nothing: the Blender extension inventory could not be read.
  std::optional<std::vector<nlohmann::json>> blender_extensions;
};

/// Trimmed, nothing when empty, at most 256 characters.
std::optional<std::string> normalize_device_text(std::optional<std::string_view> text);

/// Where the machine facts come from (tests replace the files and the inventories).
struct DeviceSources {
  std::filesystem::path machine_id_file = "/etc/machine-id";
  std::filesystem::path os_release_file = "/etc/os-release";
  std::function<std::optional<std::string>()> hostname;     // empty: gethostname
  std::function<std::optional<std::string>()> mac_address;  // empty: the first non-loopback adapter's
  std::optional<std::string> app_version;
  std::function<std::vector<AgentPlugin>()> agent_plugins;
  std::function<std::optional<std::vector<nlohmann::json>>()> blender_extensions;
};
DeviceInfo collect_device_info(const DeviceSources& sources);

/// The first non-loopback adapter's hardware address ("aa:bb:cc:dd:ee:ff"), nothing when none.
std::optional<std::string> first_mac_address();
/// PRETTY_NAME of an os-release file (else NAME and VERSION_ID), unquoted.
std::optional<std::string> os_release_text(std::string_view file_text);
/// The agent plugins of installed manifests (JSON texts with a non-empty string `id`).
std::vector<AgentPlugin> agent_plugins_from_manifests(const std::vector<std::string>& manifests);

/// `extra` within 3,584 bytes: the Blender list is cut from its end first, then the plugins.
nlohmann::json build_device_event_extra(const DeviceInfo& info);
nlohmann::json build_device_event(std::string_view event_type, const DeviceInfo& info, std::string client_event_id);

struct DeviceEventServices {
  std::shared_ptr<utils::http_client::HttpClient> http;
  std::string base_url;
  std::optional<std::string> install_id;
  DeviceSources sources;
  const common::Clock* clock = nullptr;
};

/// One event: collected on a blocking worker, then posted once.
boost::asio::awaitable<void> send_device_event(DeviceEventServices services, std::string event_type,
                                               std::optional<std::string> access_token);

/// The install identifier the events carry (set once it is known).
void set_device_install_id(std::string install_id);
std::optional<std::string> device_install_id();

}  // namespace vellumo::core::logging::device_events
