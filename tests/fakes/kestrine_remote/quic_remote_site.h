// A remote as the library reaches it through "kestrines://127.0.0.1:<p>": a
// temporary folder holding the QUIC test authority's certificates (named to
// the library through KESTRINE_QUIC_CA_FILE), the fake remote on TCP port p
// (TLS, the test authority's certificate, an environment without
// authentication) and, once started, the fake QUIC storage server on UDP port
// p. It takes all of it down, the variable and the folder included, when it goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"
#include "tests/fakes/kestrine_remote/quic/test_certificates.h"

namespace vellumo::tests::fakes {

// A TLS fake remote on a TCP port p the system chose, and a UDP socket
// (close-on-exec) holding UDP port p for the storage server: the same number
// may already be taken over UDP by another program, in which case the remote is
// started again on another port. Close `udp_hold` just before binding port p.
struct TlsRemoteWithUdpPort {
  std::unique_ptr<FakeKestrineRemote> remote;
  int udp_hold = -1;
};
// Throws when no such port is found in a few tries.
TlsRemoteWithUdpPort start_tls_remote_with_udp_port();

class QuicRemoteSite {
 public:
  // The folder is "/tmp/<name>-XXXXXX"; the certificate files in it begin with
  // `certificate_prefix`. Throws when the folder cannot be made.
  explicit QuicRemoteSite(const std::string& name, const std::string& certificate_prefix = "");
  ~QuicRemoteSite();
  QuicRemoteSite(const QuicRemoteSite&) = delete;
  QuicRemoteSite& operator=(const QuicRemoteSite&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  FakeKestrineRemote& remote() { return *remote_; }
  // "kestrines://127.0.0.1:<p>".
  const std::string& url() const { return url_; }

  // Starts the storage server on the remote's port (again after `stop_storage`).
  kestrine::fakes::quic::FakeQuicStorageServer& start_storage();
  // The started storage server; null before `start_storage`.
  kestrine::fakes::quic::FakeQuicStorageServer* storage() { return storage_.get(); }
  void stop_storage() { storage_.reset(); }

 private:
  std::filesystem::path folder_;
  kestrine::fakes::quic::CertificateFiles certificates_;
  std::unique_ptr<FakeKestrineRemote> remote_;
  std::string url_;
  std::unique_ptr<kestrine::fakes::quic::FakeQuicStorageServer> storage_;
  int udp_hold_ = -1;  // holds the UDP port until the storage server first starts
};

}  // namespace vellumo::tests::fakes
