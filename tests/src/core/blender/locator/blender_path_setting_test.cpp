/*
 * Checks that a Blender path given by the user is validated, kept in the secret store and read
 * back. The fixture opens a real store in a fresh temporary folder, and the tests go through its
 * two helpers, which also count how often the setup callback runs. A successful set or clear runs
 * that callback once, while a refused path leaves both the count and the stored value alone. The
 * last test bypasses the helpers to plant a bad value and to use a store that never opened.
 */
#include "src/core/blender/locator/blender_path_setting.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/credential_store/credential_store.h"

namespace vellumo::core::blender::locator {
namespace {

namespace fs = std::filesystem;

class BlenderPathSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and holds the real folder name afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blender-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    std::vector<std::unique_ptr<platform::credential_store::CredentialBackend>> backends;
    // A key file inside the temporary folder is the sole backend, which keeps the test away from
    // the user's own credential store.
    backends.push_back(platform::credential_store::key_file_backend(root_ / "keys"));
    secret_store::SecretStoreOptions options;
    options.credentials = std::make_unique<platform::credential_store::CredentialStore>(
        std::move(backends), root_ / "data" / secret_store::kMarkerFileName,
        root_ / "data" / secret_store::kSnapshotFileName);
    auto opened = secret_store::SecretStore::open(root_ / "data", std::move(options));
    ASSERT_TRUE(opened);
    state_.emplace(std::move(opened->first));
  }
  void TearDown() override { fs::remove_all(root_); }
  // Separates a failed read, which fails the test, from a successful read that found no path,
  // which comes back as nullopt.
  std::optional<std::string> stored() {
    auto value = get_blender_path(*state_);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }
  std::expected<void, std::string> set(const std::string& path) {
    return set_blender_path(*state_, path, [this] { ++setups_; });
  }

  fs::path root_;
  std::optional<secret_store::SecretStoreState> state_;
  int setups_ = 0;
};

TEST_F(BlenderPathSettingTest, SetGetAndClear) {
  EXPECT_EQ(stored(), std::optional<std::string>{});
  const fs::path file = root_ / "any-program";
  // The file is empty and has no execute bit, yet the path is accepted.
  std::ofstream(file) << "";
  ASSERT_TRUE(set(file.string()));
  EXPECT_EQ(stored(), std::optional<std::string>(file.string()));
  EXPECT_EQ(read_stored_blender_path(*state_), file.string());
  EXPECT_EQ(setups_, 1);

  // An empty path clears the setting and counts as a change, so the callback runs a second time.
  ASSERT_TRUE(set(""));
  EXPECT_EQ(stored(), std::optional<std::string>{});
  EXPECT_FALSE(read_stored_blender_path(*state_));
  EXPECT_EQ(setups_, 2);
}

TEST_F(BlenderPathSettingTest, RefusedPathsKeepTheEarlierValue) {
  const fs::path file = root_ / "blender";
  std::ofstream(file) << "";
  ASSERT_TRUE(set(file.string()));
  // A folder that is no app bundle and a path that does not exist are both refused, and the error
  // repeats the path as given.
  for (const std::string& refused : {root_.string(), (root_ / "missing").string()}) {
    auto answer = set(refused);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Path does not resolve to a Blender executable: " + refused);
  }
  EXPECT_EQ(stored(), std::optional<std::string>(file.string()));
  EXPECT_EQ(setups_, 1);
}

TEST_F(BlenderPathSettingTest, AnAppBundleStoresItsExecutable) {
  // The upper-case extension shows that bundles are recognised whatever the case of ".app".
  const fs::path bundle = root_ / "Blender.APP";
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/MacOS/Blender") << "";
  ASSERT_TRUE(set(bundle.string()));
  EXPECT_EQ(stored(), std::optional<std::string>((bundle / "Contents/MacOS/Blender").string()));
}

TEST_F(BlenderPathSettingTest, NonUtf8ValuesAndAnUnavailableStore) {
  auto store = secret_store::require_secret_store(*state_);
  ASSERT_TRUE(store);
  // The bytes 0xff and 0xfe never occur in UTF-8. Writing them straight to the store gets round
  // the checks of set_blender_path.
  ASSERT_TRUE((*store)->set(kBlenderPathKey, "\xff\xfe"));
  EXPECT_FALSE(get_blender_path(*state_));
  EXPECT_FALSE(read_stored_blender_path(*state_));

  // A state built from a string instead of an opened store stands for a failed start, and both
  // reading and clearing then fail.
  secret_store::SecretStoreState unavailable{std::string()};
  auto answer = get_blender_path(unavailable);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Secure storage failed to initialize. Restart Vellumo.");
  EXPECT_FALSE(set_blender_path(unavailable, "", {}));
}

}  // namespace
}  // namespace vellumo::core::blender::locator
