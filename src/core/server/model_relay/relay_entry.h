// What every relayed request shares (the relay's settings) and what the entry checks establish
// for one request: the types both the HTTP routes and the WebSocket upgrade take, so that neither
// needs the other's header.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "src/core/server/model_relay/retained_sessions.h"
#include "src/core/server/otel_export/otel_export.h"
#include "src/core/server/model_relay/upstream_ws_connect.h"
#include "src/core/server/relay_auth.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::server::model_relay {

namespace asio = boost::asio;

// What every relayed request shares: where the services API is, the relay-key authority (null
// when the secret store did not open), and how a request gets its HTTP client.
struct RelaySettings {
  std::string base_url;
  std::shared_ptr<RelayAuth> authority;
  // A fresh client per request unless one is installed (the application shares one: see
  // `shared_upstream_client`; tests may install their own).
  std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> make_client;
  // The services' WebSocket leg (Beast unless a test installs its own) and the clock of the
  // relay's limits (the answer head's, the WebSocket side's limits and liveness; the system clock
  // when none).
  std::shared_ptr<UpstreamWsConnector> ws_connector;
  const common::Clock* clock = nullptr;
};

// What the entry checks established for one request.
struct RelayEntry {
  std::string path;
  bool websocket = false;
  AgentCredential credential;
  std::optional<RetainedStamp> retained;
  std::optional<std::string> turn_id;
  // The request's proxy span when its turn is traced (responses over HTTP); none otherwise.
  std::shared_ptr<otel_export::TraceSpan> span;
};

}  // namespace vellumo::core::server::model_relay
