/*
 * Pairs a TLS fake remote with a QUIC storage server on the same port number, one over TCP and the
 * other over UDP. The constructor makes the folder and certificates, names the CA to the library,
 * then starts the remote while a plain socket holds the UDP port. start_storage gives that port up
 * to the real server. The destructor takes the servers down before it removes the folder.
 */
#include "tests/fakes/kestrine_remote/quic_remote_site.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vellumo::tests::fakes {

TlsRemoteWithUdpPort start_tls_remote_with_udp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto remote = std::make_unique<FakeKestrineRemote>(FakeKestrineRemote::Security::Tls);
    const int hold = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (hold < 0) {
      throw std::system_error(errno, std::generic_category(), "a UDP socket for the remote site");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(remote->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The remote already has its TCP port. If the bind fails, the remote is dropped at the end of
    // this pass and the next pass starts another, up to 50 times.
    if (::bind(hold, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return TlsRemoteWithUdpPort{std::move(remote), hold};
    }
    ::close(hold);
  }
  throw std::runtime_error("no port free over both TCP and UDP for the remote site");
}

QuicRemoteSite::QuicRemoteSite(const std::string& name, const std::string& certificate_prefix) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it gets a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  if (made == nullptr) {
    throw std::runtime_error("no temporary folder for the remote site: " + pattern);
  }
  folder_ = made;
  certificates_ = kestrine::fakes::quic::make_ca_signed_server(folder_, certificate_prefix);
  ::setenv("KESTRINE_QUIC_CA_FILE", certificates_.ca.c_str(), 1);
  auto started = start_tls_remote_with_udp_port();
  remote_ = std::move(started.remote);
  udp_hold_ = started.udp_hold;
  remote_->set_environment(kestrine::environment::v1::Environment{});  // no authentication
  url_ = "kestrines://127.0.0.1:" + std::to_string(remote_->port());
}

QuicRemoteSite::~QuicRemoteSite() {
  storage_.reset();
  if (udp_hold_ >= 0) {
    ::close(udp_hold_);
  }
  remote_.reset();
  ::unsetenv("KESTRINE_QUIC_CA_FILE");
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

kestrine::fakes::quic::FakeQuicStorageServer& QuicRemoteSite::start_storage() {
  // A server still running holds the UDP port, so it goes before its successor binds.
  storage_.reset();
  if (udp_hold_ >= 0) {
    ::close(udp_hold_);
    // Keeps a later start or the destructor from closing a descriptor number that may have been
    // reused.
    udp_hold_ = -1;
  }
  storage_ = std::make_unique<kestrine::fakes::quic::FakeQuicStorageServer>(certificates_, remote_->port());
  return *storage_;
}

}  // namespace vellumo::tests::fakes
