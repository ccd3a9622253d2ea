// A temporary secret store, the strict fake sign-in service and a sign-in context pointed at it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store/credential_store.h"
#include "src/core/auth/signin/signin_context.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/signin/fake_signin_service.h"

namespace vellumo::core::auth::signin::testing {

inline constexpr const char* kTestApiKey = "test-anon-key-0123456789";

// A JWT-shaped token (unsigned) with the given claims.
std::string make_jwt(const nlohmann::json& claims);

class SigninFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  std::shared_ptr<secret_store::SecretStore> store() { return store_; }
  void store_tokens(const std::string& session, const std::optional<std::string>& refresh);
  std::optional<std::string> stored(std::string_view name);
  // Every captured log line and report text must be free of these.
  void expect_no_secret_in_logs(const std::vector<std::string>& secrets);

  std::filesystem::path root_;
  boost::asio::io_context io_;
  std::optional<tests::fakes::FakeSigninService> service_;
  std::shared_ptr<secret_store::SecretStore> store_;
  std::shared_ptr<const secret_store::SecretStoreState> state_;
  SigninContext context_;
  std::vector<std::string> log_lines_;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> changes_;
  std::optional<logging::ScopedRecordingSink> reports_;
  std::vector<std::string> recorded_sign_ins_;
};

}  // namespace vellumo::core::auth::signin::testing
