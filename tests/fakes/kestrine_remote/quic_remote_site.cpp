#include "tests/fakes/kestrine_remote/quic_remote_site.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vellumo::tests::fakes {

QuicRemoteSite::QuicRemoteSite(const std::string& name, const std::string& certificate_prefix) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  if (made == nullptr) {
    throw std::runtime_error("no temporary folder for the remote site: " + pattern);
  }
  folder_ = made;
  certificates_ = kestrine::fakes::quic::make_ca_signed_server(folder_, certificate_prefix);
  ::setenv("KESTRINE_QUIC_CA_FILE", certificates_.ca.c_str(), 1);
  remote_ = std::make_unique<FakeKestrineRemote>(FakeKestrineRemote::Security::Tls);
  remote_->set_environment(kestrine::environment::v1::Environment{});  // no authentication
  url_ = "kestrines://127.0.0.1:" + std::to_string(remote_->port());
}

QuicRemoteSite::~QuicRemoteSite() {
  storage_.reset();
  remote_.reset();
  ::unsetenv("KESTRINE_QUIC_CA_FILE");
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

kestrine::fakes::quic::FakeQuicStorageServer& QuicRemoteSite::start_storage() {
  storage_.reset();
  storage_ = std::make_unique<kestrine::fakes::quic::FakeQuicStorageServer>(certificates_, remote_->port());
  return *storage_;
}

}  // namespace vellumo::tests::fakes
