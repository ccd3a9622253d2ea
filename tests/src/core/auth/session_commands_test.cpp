/*
 * Drives the session commands against a real secret store in a temporary directory, with listeners
 * that only record what they are told. The fixture opens the store, moves it into the state that
 * the commands take, and each test then writes through the commands or straight into the store.
 * Expectations are checked on both sides: what remains stored and which listener calls were made.
 * Results are nested, an outer success or error around an optional token, so "no session" is a
 * success without a value.
 */
#include "src/core/auth/session_commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/credential_store/credential_store.h"

namespace vellumo::core::auth {
namespace {

namespace fs = std::filesystem;

class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's directories.
    root_ = fs::temp_directory_path() / ("session-commands-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run could otherwise supply old
    // keys and tokens.
    fs::remove_all(root_);
    std::vector<std::unique_ptr<platform::credential_store::CredentialBackend>> backends;
    backends.push_back(platform::credential_store::key_file_backend(root_ / "keys"));
    secret_store::SecretStoreOptions options;
    options.credentials = std::make_unique<platform::credential_store::CredentialStore>(
        std::move(backends), root_ / "data" / secret_store::kMarkerFileName,
        root_ / "data" / secret_store::kSnapshotFileName);
    auto opened = secret_store::SecretStore::open(root_ / "data", std::move(options));
    ASSERT_TRUE(opened);
    // The state is built only after the store has opened. The assertion above leaves SetUp on
    // failure, and the test body is then skipped, so the bodies may dereference state_ freely.
    state_.emplace(std::move(opened->first));
    listeners_.session_changed = [this](const auto& previous, const auto& next) { changes_.emplace_back(previous, next); };
    listeners_.link_email_enqueue_token = [this](const std::string& token) { enqueued_.push_back(token); };
    listeners_.sign_out_upstream = [this](const auto& session, const auto& refresh) {
      // A missing value is recorded as "-", which lets a test tell an absent token from one passed
      // on as blank text.
      signed_out_.emplace_back(session.value_or("-"), refresh.value_or("-"));
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::optional<secret_store::SecretStoreState> state_;
  SessionListeners listeners_;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> changes_;
  std::vector<std::string> enqueued_;
  std::vector<std::pair<std::string, std::string>> signed_out_;
};

TEST_F(SessionCommandsTest, SetGetAndClear) {
  auto empty = get_session_token(*state_, listeners_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(enqueued_.empty());

  ASSERT_TRUE(set_session_token(*state_, "token-a", listeners_));
  auto stored = get_session_token(*state_, listeners_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "token-a");
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].first, std::nullopt);
  EXPECT_EQ(changes_[0].second, std::optional<std::string>("token-a"));

  auto store = *secret_store::require_secret_store(*state_);
  // Written straight into the store, because set_session_token takes only the session token.
  ASSERT_TRUE(store->set("refresh_token", "refresh-a"));
  ASSERT_TRUE(clear_session_token(*state_, listeners_));
  EXPECT_FALSE(*get_session_token(*state_, listeners_));
  EXPECT_FALSE(*store->get_string("refresh_token"));
  ASSERT_EQ(signed_out_.size(), 1u);
  EXPECT_EQ(signed_out_[0], (std::pair<std::string, std::string>{"token-a", "refresh-a"}));
  EXPECT_EQ(changes_.back().second, std::nullopt);
  // Clearing an empty store succeeds and signs nothing out.
  ASSERT_TRUE(clear_session_token(*state_, listeners_));
  // The count is still the one from the first clear, so the listener was not called a second time.
  EXPECT_EQ(signed_out_.size(), 1u);
}

TEST_F(SessionCommandsTest, UnavailableStoreAnswersItsMessage) {
  secret_store::SecretStoreState failed(std::string("Secure storage failed to initialize: io error: x. Restart Vellumo."));
  EXPECT_EQ(get_session_token(failed).error(), "Secure storage failed to initialize: io error: x. Restart Vellumo.");
  EXPECT_EQ(set_session_token(failed, "t").error(), "Secure storage failed to initialize: io error: x. Restart Vellumo.");
  // Braces are needed here: with parentheses this line would declare a function instead of a
  // variable.
  secret_store::SecretStoreState no_text{std::string()};
  EXPECT_EQ(clear_session_token(no_text).error(), "Secure storage failed to initialize. Restart Vellumo.");
}

TEST_F(SessionCommandsTest, BlankStoredTokenLoadsAsNone) {
  auto store = *secret_store::require_secret_store(*state_);
  // The text is whitespace only. Loading it must succeed and report no token, not fail.
  ASSERT_TRUE(store->set("session_token", "  \n"));
  auto loaded = load_session_token(*store);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(SessionCommandsTest, ARefreshTokenAloneIsStillSignedOut) {
  auto store = *secret_store::require_secret_store(*state_);
  ASSERT_TRUE(store->set("refresh_token", "refresh-only"));
  ASSERT_TRUE(clear_session_token(*state_, listeners_));
  ASSERT_EQ(signed_out_.size(), 1u);
  // The first value is "-" because no session token was stored, yet the refresh token still
  // reaches the listener.
  EXPECT_EQ(signed_out_[0], (std::pair<std::string, std::string>{"-", "refresh-only"}));
  EXPECT_FALSE(*store->get_string("refresh_token"));
}

TEST_F(SessionCommandsTest, ABlankSessionTokenIsStillSignedOut) {
  auto store = *secret_store::require_secret_store(*state_);
  // Unlike an empty store, a stored blank token still triggers one upstream sign-out, with both
  // values reported as absent.
  ASSERT_TRUE(store->set("session_token", " \n"));
  ASSERT_TRUE(clear_session_token(*state_, listeners_));
  ASSERT_EQ(signed_out_.size(), 1u);
  EXPECT_EQ(signed_out_[0], (std::pair<std::string, std::string>{"-", "-"}));
}

TEST_F(SessionCommandsTest, SignOutRemovesTheFilesOfUnfinishedWrites) {
  ASSERT_TRUE(set_session_token(*state_, "token-a", listeners_));
  // A write killed before its rename left an older snapshot that the current key opens.
  const fs::path leftover =
      root_ / "data" / ("." + std::string(secret_store::kSnapshotFileName) + ".0123456789abcdef0123456789abcdef.tmp");
  // The token must be set first: copy_file throws when there is no snapshot to copy.
  fs::copy_file(root_ / "data" / secret_store::kSnapshotFileName, leftover);
  ASSERT_TRUE(clear_session_token(*state_, listeners_));
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace vellumo::core::auth
