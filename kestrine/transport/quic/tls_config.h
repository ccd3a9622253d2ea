// The TLS and transport configuration of the storage client's QUIC
// connections: a TLS 1.3-only client configuration that offers exactly one
// application protocol and verifies the server's certificate against the
// system's trust store plus an optional CA file, and the fixed transport values
// handed to the QUIC library. Built afresh for every connect and reconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gnutls/gnutls.h>

#include "kestrine/error-set/sets.h"

namespace kestrine::transport::quic {

using error_set::TransportError;

// The storage protocol's single ALPN entry.
inline constexpr std::string_view STORAGE_PROTOCOL = "kestrine-storage/0.4";
// The setting that names an additional PEM file of trusted CA certificates.
inline constexpr const char* QUIC_CA_FILE_SETTING = "KESTRINE_QUIC_CA_FILE";
// The largest certificate or key file read.
inline constexpr std::uintmax_t MAX_TLS_FILE_SIZE = 4u << 20;

// The connection's optional TLS files.
struct TlsFiles {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> client_identity;  // certificate, key
};

// The storage service's files: the CA file named by KESTRINE_QUIC_CA_FILE (read
// on every call; empty or unset means none), no client identity.
TlsFiles storage_tls_files();

// The fixed transport options of the storage client.
struct QuicTransportOptions {
  std::optional<std::uint64_t> initial_window;
  std::uint64_t bandwidth = 134'217'728;
  std::uint64_t rtt_ms = 100;
  bool use_cubic = false;
};

// What the QUIC library is given.
struct QuicTransportValues {
  std::uint64_t receive_window = 0;
  std::uint64_t stream_receive_window = 0;
  std::uint64_t max_streams_bidi = 8;
  std::uint64_t max_streams_uni = 0;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{500};
  bool use_cubic = false;
  std::uint64_t initial_window = 240'000;
};

// The windows and controller from the options: receive window
// (bandwidth / 1000) * rtt, stream window (receive / 8) * 3, each below 2^62
// ("client initialization failure" otherwise, after a warn log).
std::expected<QuicTransportValues, TransportError> quic_transport_values(const QuicTransportOptions& options);
std::string debug_text(const QuicTransportValues& values);

// "[::1]" -> "::1"; anything else unchanged.
std::string strip_ipv6_brackets(std::string_view host);

// A TLS client configuration shared by the attempts of one connect.
class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  const std::string& protocol() const { return protocol_; }

  // Sets up a client session for QUIC: TLS 1.3 only, the QUIC crypto hooks, the
  // credentials, the one ALPN entry, the server name (SNI for names; the
  // certificate is verified against the name or IP address either way).
  std::expected<void, TransportError> configure_session(gnutls_session_t session, const std::string& server_name) const;

 private:
  friend std::expected<std::shared_ptr<const TlsClientConfig>, TransportError> build_quic_tls_config(
      std::string_view protocol, const TlsFiles& files);
  TlsClientConfig() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string protocol_;
};

std::expected<std::shared_ptr<const TlsClientConfig>, TransportError> build_quic_tls_config(std::string_view protocol,
                                                                                             const TlsFiles& files);

}  // namespace kestrine::transport::quic
