/*
 * Maps URL schemes to connectors and turns a remote's text into a parsed URL plus the connector
 * that serves it. resolve_remote_url completes the text, parses it and asks a registry for the
 * scheme; the first such look-up fills the registry with its defaults. The free functions pass
 * their calls to the one process-wide registry.
 */
#include "kestrine/transport/registry.h"

#include <utility>

#include <fmt/format.h>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/transport/grpc/settings.h"

namespace kestrine::transport {

void register_default_connectors(ConnectorRegistry& registry) {
  registry.register_connector("kestrine", std::make_shared<QuicConnector>());
  registry.register_connector("kestrines", std::make_shared<QuicConnector>());
  registry.register_connector("quorvil", std::make_shared<QuicConnector>());
  registry.register_connector("quorvils", std::make_shared<QuicConnector>());
  registry.register_connector("grpc", std::make_shared<GrpcConnector>());
  registry.register_connector("grpcs", std::make_shared<GrpcConnector>());
}

ConnectorRegistry::ConnectorRegistry(Defaults defaults) : defaults_(std::move(defaults)) {}

void ConnectorRegistry::register_connector(std::string scheme,
                                           std::shared_ptr<const TransportConnector> connector) {
  std::shared_ptr<const TransportConnector> replaced;
  {
    std::lock_guard lock(mutex_);
    // The connector is copied here, not moved, because the branch below still needs it when the
    // scheme is already present.
    auto [entry, inserted] = connectors_.try_emplace(std::move(scheme), connector);
    if (!inserted) {
      replaced = std::exchange(entry->second, std::move(connector));
    }
  }
  // A replaced connector is released outside the lock.
}

std::expected<std::shared_ptr<const TransportConnector>, TransportError>
ConnectorRegistry::connector_for_scheme(std::string_view scheme, std::source_location site) {
  // This must run before the mutex is taken: the defaults call register_connector, which locks the
  // same non-recursive mutex. If the defaults throw, the flag stays unset and the next look-up
  // runs them again.
  std::call_once(defaults_once_, [this] {
    if (defaults_) {
      defaults_(*this);
    }
  });
  {
    std::lock_guard lock(mutex_);
    // The map's transparent comparator lets the string_view be searched without building a
    // std::string.
    if (auto found = connectors_.find(scheme); found != connectors_.end()) {
      return found->second;
    }
  }
  return std::unexpected(
      error_set::transport_error_internal(fmt::format("protocol {} was not recognized", scheme), site));
}

// Counting does not trigger the defaults, so a new registry reports 0 until its first look-up or
// registration.
std::size_t ConnectorRegistry::size() const {
  std::lock_guard lock(mutex_);
  return connectors_.size();
}

ConnectorRegistry& process_connector_registry() {
  // Never destroyed: look-ups may come from threads that outlive static destruction.
  static auto* registry = new ConnectorRegistry();
  return *registry;
}

void register_connector(std::string scheme, std::shared_ptr<const TransportConnector> connector) {
  process_connector_registry().register_connector(std::move(scheme), std::move(connector));
}

std::expected<std::shared_ptr<const TransportConnector>, TransportError> connector_for_scheme(
    std::string_view scheme, std::source_location site) {
  return process_connector_registry().connector_for_scheme(scheme, site);
}

std::expected<ResolvedRemote, TransportError> resolve_remote_url(std::string_view remote,
                                                                 ConnectorRegistry& registry,
                                                                 std::source_location site) {
  if (remote.empty()) {
    return std::unexpected(error_set::transport_error_no_remote(site));
  }
  std::string text = remote.find("://") == std::string_view::npos
                         ? fmt::format("{}://{}", DEFAULT_REMOTE_SCHEME, remote)
                         : std::string(remote);
  // Built once for both failure paths below, from the completed text, so a defaulted scheme shows
  // up in the error.
  const std::string message = fmt::format("remote {} is invalid", grpc::redacted_remote(text));
  auto url = base::parse_url(text);
  if (!url) {
    return std::unexpected(
        TransportError(error_set::foreign_into_internal(url.error(), message, site)));
  }
  // Called without a site, so the look-up's error carries this place; the caller's site is added
  // with the message when the error is converted.
  auto connector = registry.connector_for_scheme(url->scheme());
  if (!connector) {
    return std::unexpected(error_set::convert_error_with_location<TransportError>(
        std::move(connector.error()), error_set::Location::with_context(site, message)));
  }
  return ResolvedRemote{std::move(*url), std::move(*connector)};
}

}  // namespace kestrine::transport
