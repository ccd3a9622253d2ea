#include "src/core/auth/accounts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>

namespace vellumo::core::auth {
namespace {

namespace fs = std::filesystem;

TEST(AccountsTest, OpensTheStoreAndWiresTheAuthority) {
  const fs::path root = fs::temp_directory_path() / ("accounts-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("VELLUMO_CREDENTIAL_BACKEND", "file", 1);
  boost::asio::io_context io;
  auto accounts = open_accounts(root / "data", root / "config", io.get_executor());
  ASSERT_TRUE(accounts.secret_store_state->ready()) << accounts.open_error.value_or("");
  ASSERT_TRUE(accounts.relay_auth);
  EXPECT_FALSE(accounts.recovery);
  EXPECT_TRUE(fs::exists(root / "config" / "vezivuzare-master-key.vellumo.key"));
  ASSERT_TRUE(set_session_token(*accounts.secret_store_state, "opaque-token", accounts.session_listeners));
  EXPECT_EQ(**get_session_token(*accounts.secret_store_state), "opaque-token");
  ASSERT_TRUE(clear_session_token(*accounts.secret_store_state, accounts.session_listeners));
  io.run();
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::core::auth
