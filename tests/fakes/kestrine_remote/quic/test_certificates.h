// Certificates for the fake storage server, made with OpenSSL in a folder the
// test owns: a CA, and a server certificate it signs for 127.0.0.1, ::1 and
// localhost; or a self-signed server certificate that no CA vouches for.
#pragma once

#include <filesystem>
#include <string>

namespace kestrine::fakes::quic {

struct CertificateFiles {
  std::filesystem::path ca;    // the CA certificate (PEM); empty for a self-signed server
  std::filesystem::path cert;  // the server's certificate (PEM)
  std::filesystem::path key;   // the server's private key (PEM)
};

inline constexpr const char* LOOPBACK_NAMES = "IP:127.0.0.1,IP:::1,DNS:localhost";

// Writes ca.pem, server.pem and server-key.pem into `folder` (prefixed by
// `prefix`); the server certificate names `names` (subject alternative names).
CertificateFiles make_ca_signed_server(const std::filesystem::path& folder, const std::string& prefix = "",
                                       const std::string& names = LOOPBACK_NAMES);
// Writes a self-signed server certificate and key.
CertificateFiles make_self_signed_server(const std::filesystem::path& folder, const std::string& prefix = "self-");

}  // namespace kestrine::fakes::quic
