// A certificate authority and a "localhost" server certificate made with
// OpenSSL in a temporary folder, once per test process. The global
// environment points grpc's roots variable at the authority before any
// channel exists (grpc reads it once per process).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vellumo::tests::fakes {

struct TlsMaterial {
  std::filesystem::path folder;
  std::filesystem::path ca_file;
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};

// Made on first use; the folder is removed at exit.
const TlsMaterial& fake_tls_material();

class FakeRemoteTlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

}  // namespace vellumo::tests::fakes
