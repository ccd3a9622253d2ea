#include "kestrine/transport/grpc/settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "kestrine/base/url.h"
#include "common/text/utf8.h"
#include "common/url/url.h"

namespace kestrine::transport::grpc {

namespace {

std::atomic<std::int64_t> unary_deadline_ms{std::chrono::milliseconds(UNARY_CALL_DEADLINE).count()};
std::atomic<std::int64_t> storage_reply_deadline_ms{std::chrono::milliseconds(STORAGE_REPLY_DEADLINE).count()};

std::optional<std::string_view> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string_view text(value);
  if (!vellumo::common::text::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

TransportError invalid_remote(std::string_view remote, std::string reason, const std::source_location& site) {
  const std::string message = fmt::format("remote {} is invalid", redacted_remote(remote));
  return TransportError(error_set::foreign_into_internal(std::move(reason), message, site));
}

}  // namespace

TransportOutcome<Endpoint> grpc_endpoint(std::string_view remote, std::optional<std::string_view> port_override,
                                         std::source_location site) {
  auto parsed = base::parse_url(remote);
  if (!parsed) {
    return std::unexpected(invalid_remote(remote, parsed.error().to_string(), site));
  }
  if (!parsed->has_host()) {
    return std::unexpected(invalid_remote(remote, "empty host", site));
  }
  const std::string_view scheme = parsed->scheme();
  const bool tls = !scheme.empty() && scheme.back() == 's';
  std::string port_text;
  if (port_override) {
    // Only a port: a text such as "@other" would move the endpoint to another host.
    const bool digits = !port_override->empty() && port_override->size() <= 5 &&
                        std::all_of(port_override->begin(), port_override->end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      return std::unexpected(invalid_remote(remote, "invalid port number", site));
    }
    port_text = std::string(*port_override);
  } else if (parsed->port()) {
    port_text = std::to_string(*parsed->port());
  } else {
    port_text = std::to_string(tls ? TLS_DEFAULT_PORT : PLAIN_DEFAULT_PORT);
  }
  const std::string_view endpoint_scheme = tls ? "https" : "http";
  const std::string joined = fmt::format("{}://{}:{}", endpoint_scheme, parsed->host(), port_text);
  auto endpoint_url = base::parse_url(joined);
  if (!endpoint_url) {
    return std::unexpected(invalid_remote(remote, endpoint_url.error().to_string(), site));
  }
  Endpoint endpoint;
  endpoint.text = endpoint_url->as_string();
  endpoint.host = std::string(endpoint_url->host());
  endpoint.port = endpoint_url->port_or_known_default().value_or(tls ? TLS_DEFAULT_PORT : PLAIN_DEFAULT_PORT);
  endpoint.tls = tls;
  endpoint.target = fmt::format("{}:{}", endpoint.host, endpoint.port);
  return endpoint;
}

TransportOutcome<Endpoint> grpc_endpoint_from_environment(std::string_view remote, std::source_location site) {
  return grpc_endpoint(remote, environment_text(GRPC_PORT_VARIABLE), site);
}

std::chrono::seconds keep_alive_setting(std::optional<std::string_view> text, std::chrono::seconds fallback) {
  if (!text || text->empty() || text->size() > 19) {
    return fallback;
  }
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') {
      return fallback;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Beyond what a channel argument holds in milliseconds: the longest it can.
  constexpr std::uint64_t most = static_cast<std::uint64_t>(INT32_MAX) / 1000;
  return std::chrono::seconds(value > most ? most : value);
}

std::chrono::seconds keep_alive_interval() {
  return keep_alive_setting(environment_text(KEEP_ALIVE_INTERVAL_VARIABLE), DEFAULT_KEEP_ALIVE_INTERVAL);
}

std::chrono::seconds keep_alive_timeout() {
  return keep_alive_setting(environment_text(KEEP_ALIVE_TIMEOUT_VARIABLE), DEFAULT_KEEP_ALIVE_TIMEOUT);
}

std::string user_agent_from(std::optional<std::string_view> agent, std::optional<std::string_view> product) {
  if (agent) {
    return std::string(*agent);
  }
  return fmt::format("{}/{}", product.value_or(DEFAULT_USER_AGENT_PRODUCT), LIBRARY_VERSION);
}

const std::string& transport_user_agent() {
  // Never destroyed: the network runtime's workers read it until the process ends, and a static
  // first made on a worker would have its destructor run at exit before that runtime's stop.
  static const std::string* const agent = [] {
    auto set = environment_text("KESTRINE_USER_AGENT");
    if (set) {
      return new std::string(*set);
    }
    return new std::string(user_agent_from(std::nullopt, environment_text("KESTRINE_USER_AGENT_PRODUCT")));
  }();
  return *agent;
}

std::chrono::milliseconds unary_call_deadline() { return std::chrono::milliseconds(unary_deadline_ms.load()); }

void set_unary_call_deadline(std::chrono::milliseconds deadline) { unary_deadline_ms.store(deadline.count()); }

std::chrono::milliseconds storage_reply_deadline() {
  return std::chrono::milliseconds(storage_reply_deadline_ms.load());
}

void set_storage_reply_deadline(std::chrono::milliseconds deadline) { storage_reply_deadline_ms.store(deadline.count()); }

std::string redacted_remote(std::string_view remote) { return vellumo::common::url::redacted_url(remote); }

}  // namespace kestrine::transport::grpc
