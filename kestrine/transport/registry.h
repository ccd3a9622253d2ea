// The transport registry: the process-wide table from a remote URL's scheme to
// the connector that serves it, and the resolution of a remote URL through it.
//
//   kestrine, kestrines, quorvil, quorvils  QuicConnector (storage over QUIC)
//   grpc, grpcs                             GrpcConnector (everything over gRPC)
//
// A scheme ending in "s" is the secured form; the connector sees the whole URL
// and decides. A remote text without "://" gets the default scheme in front.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "kestrine/base/url.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/transport/connector.h"

namespace kestrine::transport {

inline constexpr std::string_view DEFAULT_REMOTE_SCHEME = "kestrines";

// A remote URL, parsed, with the connector its scheme selects.
struct ResolvedRemote {
  base::Url url;
  std::shared_ptr<const TransportConnector> connector;
};

class ConnectorRegistry;

// Registers the six default schemes, in table order, each with a connector of
// its own.
void register_default_connectors(ConnectorRegistry& registry);

// One table. The process has one (`process_connector_registry`); tests make
// their own. Insertions and look-ups hold the mutex for one map operation;
// connectors are used outside it.
class ConnectorRegistry {
 public:
  using Defaults = std::function<void(ConnectorRegistry&)>;

  explicit ConnectorRegistry(Defaults defaults = register_default_connectors);

  // Inserts the entry; a connector registered under the same scheme is replaced.
  void register_connector(std::string scheme, std::shared_ptr<const TransportConnector> connector);

  // Runs the default registration once (threads arriving meanwhile wait for
  // it), then looks the scheme up (exact, case-sensitive). Unknown: Internal
  // "protocol {} was not recognized".
  std::expected<std::shared_ptr<const TransportConnector>, TransportError> connector_for_scheme(
      std::string_view scheme, std::source_location site = std::source_location::current());

  std::size_t size() const;

 private:
  Defaults defaults_;
  std::once_flag defaults_once_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const TransportConnector>, std::less<>> connectors_;
};

// The process-wide registry, made on first use and kept until the process ends.
ConnectorRegistry& process_connector_registry();

// The process registry's operations.
void register_connector(std::string scheme, std::shared_ptr<const TransportConnector> connector);
std::expected<std::shared_ptr<const TransportConnector>, TransportError> connector_for_scheme(
    std::string_view scheme, std::source_location site = std::source_location::current());

// Resolves a remote URL text: "" gives NoRemote; a text without "://" gets
// "kestrines://" in front; a text that does not parse, or whose (lower-cased)
// scheme is not registered, gives Internal "remote {} is invalid" (the text as
// parsed) over the parser's or the look-up's error.
std::expected<ResolvedRemote, TransportError> resolve_remote_url(
    std::string_view remote, ConnectorRegistry& registry = process_connector_registry(),
    std::source_location site = std::source_location::current());

}  // namespace kestrine::transport
