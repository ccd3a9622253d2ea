/*
 * Supplies the bridge's default endpoint and a reachability probe to the Blender services table.
 * install_bridge_services changes two entries in a copy of the table and stores it back; the probe
 * then turns the caller's settings into a BlenderConnection and opens one connection with it.
 */
#include "src/core/blender/bridge/bridge_services.h"

namespace vellumo::core::blender {

BlenderConnection bridge_connection_for(const BridgeSettings& settings) {
  BlenderConnection connection = BlenderConnection::default_settings();
  connection.host = settings.host;
  connection.port = settings.port;
  // Negative limits count as zero, and the result is never below one second: 1500 ms gives 2 s, 1
  // ms gives 1 s, and 0 is raised to 1 s.
  const auto millis = settings.connect_timeout.count() < 0 ? 0 : settings.connect_timeout.count();
  connection.connect_timeout_secs = static_cast<std::uint64_t>((millis + 999) / 1000);
  if (connection.connect_timeout_secs == 0) connection.connect_timeout_secs = 1;
  return connection;
}

boost::asio::awaitable<std::expected<void, std::string>> probe_bridge(BridgeSettings settings) {
  auto stream = co_await connect_bridge(bridge_connection_for(settings));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Errors while closing are dropped, since the probe has already succeeded once the connection
  // opened.
  boost::system::error_code ignored;
  (*stream)->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  (*stream)->close(ignored);
  co_return std::expected<void, std::string>{};
}

OwnerLiveness owner_liveness_of(PidLiveness liveness) noexcept {
  switch (liveness) {
    case PidLiveness::Alive: return OwnerLiveness::Alive;
    case PidLiveness::NotRunning: return OwnerLiveness::Exited;
    case PidLiveness::Unknown: return OwnerLiveness::Unknown;
  }
  return OwnerLiveness::Unknown;
}

void install_bridge_services() {
  auto services = blender_services();
  services.default_bridge_settings = [] {
    const auto connection = BlenderConnection::default_settings();
    BridgeSettings settings;
    settings.host = connection.host;
    settings.port = connection.port;
    return settings;
  };
  services.probe_bridge = [](BridgeSettings settings) { return probe_bridge(std::move(settings)); };
  set_blender_services(std::move(services));
}

}  // namespace vellumo::core::blender
