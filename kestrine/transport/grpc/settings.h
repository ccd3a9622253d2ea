// What every gRPC channel of the transport is built with: the endpoint a
// remote URL names, the HTTP/2 keep-alive times, the user agent, and the
// fixed limits of connecting and calling.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/transport/error/error.h"

namespace kestrine::transport::grpc {

inline constexpr std::string_view GRPC_LOG_TARGET = "kestrine_transport::grpc";
inline constexpr std::string_view ENVIRONMENT_LOG_TARGET = "kestrine_transport::grpc::environment_client";

inline constexpr std::uint16_t TLS_DEFAULT_PORT = 443;
inline constexpr std::uint16_t PLAIN_DEFAULT_PORT = 41337;
inline constexpr const char* GRPC_PORT_VARIABLE = "KESTRINE_GRPC_PORT";
inline constexpr const char* KEEP_ALIVE_INTERVAL_VARIABLE = "KESTRINE_HTTP2_KEEP_ALIVE_INTERVAL";
inline constexpr const char* KEEP_ALIVE_TIMEOUT_VARIABLE = "KESTRINE_HTTP2_KEEP_ALIVE_TIMEOUT";
inline constexpr std::chrono::seconds DEFAULT_KEEP_ALIVE_INTERVAL{30};
inline constexpr std::chrono::seconds DEFAULT_KEEP_ALIVE_TIMEOUT{20};
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
// A unary call that gets no answer ends here (Internal, not retried), so a
// silent server never holds its caller and the client lock for ever.
inline constexpr std::chrono::seconds UNARY_CALL_DEADLINE{120};
std::chrono::milliseconds unary_call_deadline();
// Tests shorten it.
void set_unary_call_deadline(std::chrono::milliseconds deadline);
// A storage request sent on a long-lived stream (a gRPC storage stream, a QUIC
// command stream) that gets no reply ends here, as a unary call does at its
// deadline (Internal, not resent): a server that accepts requests and answers
// only keep-alives never holds a read for ever.
inline constexpr std::chrono::seconds STORAGE_REPLY_DEADLINE{120};
std::chrono::milliseconds storage_reply_deadline();
// Tests shorten it.
void set_storage_reply_deadline(std::chrono::milliseconds deadline);
// The roots a verified TLS channel trusts when grpc's own variable is unset.
inline constexpr const char* SYSTEM_ROOTS_FILE = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* GRPC_ROOTS_VARIABLE = "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH";

// The endpoint a remote URL names.
struct Endpoint {
  std::string text;    // "https://h/", "http://h:41337/": the channel table's key
  std::string target;  // "h:443": what the gRPC client dials
  std::string host;    // as in the URL (an IPv6 host in brackets)
  std::uint16_t port = 0;
  bool tls = false;
};

// TLS when the scheme's last letter is "s"; the URL's port, else 443 with TLS
// and 41337 without; `port_override` (KESTRINE_GRPC_PORT) replaces any port.
// Path, query, user information and fragment are dropped. A remote that is no
// URL, has no host, or whose endpoint is no URL: Internal "remote {} is
// invalid" with the remote text.
TransportOutcome<Endpoint> grpc_endpoint(std::string_view remote, std::optional<std::string_view> port_override,
                                         std::source_location site = std::source_location::current());
// The same with KESTRINE_GRPC_PORT read from the environment.
TransportOutcome<Endpoint> grpc_endpoint_from_environment(
    std::string_view remote, std::source_location site = std::source_location::current());

// A keep-alive setting: whole seconds in unsigned decimal; unset, empty, signed,
// fractional or suffixed texts give the default.
std::chrono::seconds keep_alive_setting(std::optional<std::string_view> text, std::chrono::seconds fallback);
std::chrono::seconds keep_alive_interval();
std::chrono::seconds keep_alive_timeout();

// The user agent every connection announces, built once per process:
// KESTRINE_USER_AGENT when set, else the product (KESTRINE_USER_AGENT_PRODUCT,
// default "kestrine-transport"), "/" and the library version.
const std::string& transport_user_agent();
std::string user_agent_from(std::optional<std::string_view> agent, std::optional<std::string_view> product);
inline constexpr std::string_view DEFAULT_USER_AGENT_PRODUCT = "kestrine-transport";
inline constexpr std::string_view LIBRARY_VERSION = "0.10.1-nightly+0";

// The remote URL for logs and messages by the rule of every outward text (`redacted_url`): nothing
// up to the last "@" that may end a user-info is kept, so a password holding "/", "?" or "#"
// ("kestrines://alice:P/W@host", "kestrines://alice:P?W@host") goes whole, and so does a
// git-style remote's user-info ("alice:P/W@host:repo"); every query and fragment value is hashed
// ("?access_token=[hash:…]").
std::string redacted_remote(std::string_view remote);

}  // namespace kestrine::transport::grpc
