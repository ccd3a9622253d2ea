/*
 * Builds the TLS credentials and the flow-control values for QUIC connections.
 * build_quic_tls_config gathers the trusted certificates and an optional client identity into one
 * GnuTLS credentials object, held by a shared const config, and configure_session then applies
 * that config to a session. The config owns the credentials and frees them when it is destroyed. A
 * system trust store that yields nothing is only logged, while a named file that cannot be read or
 * parsed ends the build with an error. The transport values are plain arithmetic on the options
 * and share nothing with the TLS part.
 */
#include "kestrine/transport/quic/tls_config.h"

#include <cstdlib>
#include <system_error>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "common/small_file/small_file.h"
#include "kestrine/base/log.h"

namespace kestrine::transport::quic {

namespace {

constexpr std::string_view CLIENT_TARGET = "kestrine_transport::quic::client";
constexpr std::uint64_t VARINT_LIMIT = 1ull << 62;
// TLS 1.3 only; no middlebox compatibility records (QUIC carries none).
constexpr const char* TLS13_PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

TransportError message_error(std::string message, std::source_location site = std::source_location::current()) {
  return error_set::transport_error_internal(std::move(message), site);
}

// Reads a small file whole; the error is the OS text.
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  auto text = vellumo::common::read_small_file(path, MAX_TLS_FILE_SIZE);
  if (!text) {
    // The size limit is this program's own rule, so there is no OS error to quote and the text is
    // written here.
    if (text.error().kind == vellumo::common::SmallFileError::Kind::too_large) {
      return std::unexpected(fmt::format("file is larger than {} bytes", MAX_TLS_FILE_SIZE));
    }
    return std::unexpected(vellumo::common::os_error_text(text.error().os_error));
  }
  return std::move(*text);
}

// The datum only borrows the text, so the string must stay alive and unchanged while GnuTLS reads
// it. The const_cast is there because gnutls_datum_t has a non-const pointer.
gnutls_datum_t datum_of(const std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned int>(text.size())};
}

}  // namespace

TlsFiles storage_tls_files() {
  TlsFiles files;
  // A variable that is set but empty counts as unset; otherwise an empty path would be taken for a
  // file and fail the build.
  if (const char* ca = std::getenv(QUIC_CA_FILE_SETTING); ca != nullptr && *ca != '\0') {
    files.ca_file = std::filesystem::path(ca);
  }
  return files;
}

std::expected<QuicTransportValues, TransportError> quic_transport_values(const QuicTransportOptions& options) {
  QuicTransportValues values;
  // The division comes first and drops the remainder: the default 134217728 gives 134217 per
  // millisecond, and at 100 ms a receive window of 13421700.
  const std::uint64_t per_ms = options.bandwidth / 1000;
  // The product of two 64-bit numbers can need 128 bits; in 64 bits it could wrap to a small value
  // and pass the limit check below.
  const unsigned __int128 receive = static_cast<unsigned __int128>(per_ms) * options.rtt_ms;
  if (receive >= VARINT_LIMIT) {
    // The log argument is 64 bits wide, so a larger product is shown as UINT64_MAX and not as its
    // low bits.
    base::kestrine_log(base::LogLevel::Warn, CLIENT_TARGET, "recv_window {} exceeds VarInt max",
                       static_cast<std::uint64_t>(receive > UINT64_MAX ? UINT64_MAX : receive));
    return std::unexpected(message_error("client initialization failure"));
  }
  values.receive_window = static_cast<std::uint64_t>(receive);
  // Rounds down to whole eighths before multiplying: 13421700 / 8 is 1677712, times 3 is 5033136.
  const unsigned __int128 stream = static_cast<unsigned __int128>(values.receive_window / 8) * 3;
  if (stream >= VARINT_LIMIT) {
    base::kestrine_log(base::LogLevel::Warn, CLIENT_TARGET, "stream_recv_window {} exceeds VarInt max",
                       static_cast<std::uint64_t>(stream));
    return std::unexpected(message_error("client initialization failure"));
  }
  values.stream_receive_window = static_cast<std::uint64_t>(stream);
  values.use_cubic = options.use_cubic;
  // A window given in the options wins, even 0; the controller chosen by use_cubic only picks the
  // default.
  values.initial_window = options.initial_window.value_or(options.use_cubic ? 12'000 : 240'000);
  return values;
}

std::string debug_text(const QuicTransportValues& values) {
  return fmt::format(
      "QuicTransportValues {{ receive_window: {}, stream_receive_window: {}, max_streams_bidi: {}, "
      "max_streams_uni: {}, idle_timeout_ms: {}, keep_alive_ms: {}, congestion: {}, initial_window: {} }}",
      values.receive_window, values.stream_receive_window, values.max_streams_bidi, values.max_streams_uni,
      values.idle_timeout.count(), values.keep_alive.count(), values.use_cubic ? "Cubic" : "Bbr",
      values.initial_window);
}

std::string strip_ipv6_brackets(std::string_view host) {
  // The size test also keeps front() and back() off an empty string. A bracket on one side only is
  // left in place.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

// Also runs when build_quic_tls_config returns early, so its error paths need no cleanup of their
// own. The pointer is null when the allocation failed.
TlsClientConfig::~TlsClientConfig() {
  if (credentials_ != nullptr) {
    gnutls_certificate_free_credentials(credentials_);
  }
}

std::expected<std::shared_ptr<const TlsClientConfig>, TransportError> build_quic_tls_config(std::string_view protocol,
                                                                                             const TlsFiles& files) {
  // The constructor is private and open only to this friend function, which std::make_shared could
  // not call through. The object is mutable here and becomes const on return.
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
  config->protocol_ = std::string(protocol);
  if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv != GNUTLS_E_SUCCESS) {
    // Makes sure the destructor does not try to free credentials that were never allocated.
    config->credentials_ = nullptr;
    return std::unexpected(message_error(fmt::format("client initialization failure: {}", gnutls_strerror(rv))));
  }
  // The system's trust store is the built-in root set.
  const int system = gnutls_certificate_set_x509_system_trust(config->credentials_);
  // The call returns the number of certificates added or a negative error code. Neither 0 nor an
  // error stops the build, and the CA file below can still add trust.
  if (system <= 0) {
    base::kestrine_log(base::LogLevel::Warn, CLIENT_TARGET,
                       "no certificates loaded from the OS trust store, continuing with the built-in webpki roots: {}",
                       system < 0 ? std::string("[") + gnutls_strerror(system) + "]" : std::string("[]"));
  }
  // Declared outside the branch because the client's certificate chain further down needs the same
  // text.
  std::string ca_text;
  if (files.ca_file) {
    auto text = read_small_file(*files.ca_file);
    if (!text) {
      return std::unexpected(message_error(fmt::format("failed to read certificate file: {}", text.error())));
    }
    ca_text = std::move(*text);
    const gnutls_datum_t ca = datum_of(ca_text);
    const int added = gnutls_certificate_set_x509_trust_mem(config->credentials_, &ca, GNUTLS_X509_FMT_PEM);
    // A non-negative result is a count of certificates, so comparing with GNUTLS_E_SUCCESS would
    // reject a file that loaded.
    if (added < 0) {
      return std::unexpected(message_error(fmt::format("invalid certificate: {}", gnutls_strerror(added))));
    }
  }
  if (files.client_identity) {
    auto chain = read_small_file(files.client_identity->first);
    if (!chain) {
      return std::unexpected(message_error(fmt::format("failed to read certificate file: {}", chain.error())));
    }
    auto key = read_small_file(files.client_identity->second);
    if (!key) {
      return std::unexpected(message_error(fmt::format("failed to read certificate file: {}", key.error())));
    }
    // Matches the end of PEM headers such as "BEGIN PRIVATE KEY-----" and "BEGIN RSA PRIVATE
    // KEY-----", so a file without a key gets its own message before GnuTLS tries to parse it.
    if (key->find("PRIVATE KEY-----") == std::string::npos) {
      return std::unexpected(message_error("no private keys found"));
    }
    std::string full_chain = *chain;
    // The CA certificates follow the client's own, which has to come first in the chain. The
    // newline keeps the END and BEGIN lines apart when the certificate file does not end with one.
    if (!ca_text.empty()) {
      full_chain += "\n" + ca_text;
    }
    const gnutls_datum_t cert_datum = datum_of(full_chain);
    const gnutls_datum_t key_datum = datum_of(*key);
    if (int rv = gnutls_certificate_set_x509_key_mem(config->credentials_, &cert_datum, &key_datum,
                                                     GNUTLS_X509_FMT_PEM);
        rv < 0) {
      return std::unexpected(TransportError(error_set::traced_error_with_context(
          std::string(gnutls_strerror(rv)), "building client auth certificate chain")));
    }
  }
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

// Const, so one config can set up several sessions. The first failing step returns at once and
// leaves the session partly configured; such a session should not be used for a handshake.
std::expected<void, TransportError> TlsClientConfig::configure_session(gnutls_session_t session,
                                                                       const std::string& server_name) const {
  if (int rv = gnutls_priority_set_direct(session, TLS13_PRIORITY, nullptr); rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(
        TransportError(error_set::traced_error_with_context(std::string(gnutls_strerror(rv)), "configuring QUIC client crypto")));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return std::unexpected(TransportError(error_set::traced_error_with_context(
        std::string("no cipher suite usable for QUIC"), "configuring QUIC client crypto")));
  }
  // GnuTLS stores the pointer and does not copy the credentials, so this config must outlive every
  // session set up from it.
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_); rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(
        TransportError(error_set::traced_error_with_context(std::string(gnutls_strerror(rv)), "configuring QUIC client crypto")));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol_.data())),
                      static_cast<unsigned int>(protocol_.size())};
  // The mandatory flag asks for the handshake to fail when the two sides share no protocol,
  // instead of going on without one.
  if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(
        TransportError(error_set::traced_error_with_context(std::string(gnutls_strerror(rv)), "configuring QUIC client crypto")));
  }
  // An IP literal is verified as an address and sent with no server name.
  const bool is_ip = server_name.find(':') != std::string::npos ||
                     server_name.find_first_not_of("0123456789.") == std::string::npos;
  if (!is_ip) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  // Makes GnuTLS check the certificate during the handshake. It keeps the pointer to the name, so
  // server_name must stay alive and unchanged until the handshake is over.
  gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  return {};
}

}  // namespace kestrine::transport::quic
