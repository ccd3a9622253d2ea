/*
 * Exercises plugin secrets at three levels: the rules for building a storage key, the set, clear
 * and ask commands, and the read made for a call. The commands run against a real secret store
 * that the fixture opens in a fresh temporary folder, and the test looks into that store directly
 * to confirm the key used. The read for a call needs no store, because it takes a reader callback
 * whose answer the test changes between calls.
 */
#include "src/core/plugins/secrets/plugin_secrets.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/credential_store/credential_store.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;

TEST(PluginSecretKey, Rules) {
  // A valid pair gives "plugin:" + id + ":" + name. The name limit is 64 characters, so 64 letters
  // pass and 65 fail. In the last row both parts are bad and the id error is expected, which fixes
  // the order of the two checks.
  const struct {
    std::string id;
    std::string name;
    std::string expected;
  } cases[] = {
      {"demo", std::string(64, 'A'), "plugin:demo:" + std::string(64, 'A')},
      {"demo", "API_KEY2", "plugin:demo:API_KEY2"},
      {"demo", "api_key", "invalid plugin secret name"},
      {"demo", "1KEY", "invalid plugin secret name"},
      {"demo", "_KEY", "invalid plugin secret name"},
      {"demo", "API-KEY", "invalid plugin secret name"},
      {"demo", "", "invalid plugin secret name"},
      {"demo", std::string(65, 'A'), "invalid plugin secret name"},
      {"Demo", "API_KEY", "invalid plugin id"},
      {"de-mo", "bad name", "invalid plugin id"},
  };
  for (const auto& c : cases) {
    auto key = plugin_secret_key(c.id, c.name);
    // Key and error are both strings, so one expected column covers success and failure.
    EXPECT_EQ(key ? *key : key.error(), c.expected) << c.id << " " << c.name;
  }
}

class PluginSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The path is built in a mutable string because
    // mkdtemp overwrites the six X characters in place.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plugin-secrets-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    std::vector<std::unique_ptr<platform::credential_store::CredentialBackend>> backends;
    backends.push_back(platform::credential_store::key_file_backend(root_ / "keys"));
    secret_store::SecretStoreOptions options;
    options.credentials = std::make_unique<platform::credential_store::CredentialStore>(
        std::move(backends), root_ / "data" / secret_store::kMarkerFileName,
        root_ / "data" / secret_store::kSnapshotFileName);
    auto opened = secret_store::SecretStore::open(root_ / "data", std::move(options));
    ASSERT_TRUE(opened);
    store_ = std::shared_ptr<secret_store::SecretStore>(std::move(opened->first));
    state_.emplace(store_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::shared_ptr<secret_store::SecretStore> store_;
  // Optional because the state can only be built once SetUp has opened the store.
  std::optional<secret_store::SecretStoreState> state_;
  std::vector<std::string> warnings_;
  // Records each warning as "code:id", so tests can compare the whole list at once.
  PluginStoreWarning warn_ = [this](std::string_view code, std::string_view id) {
    warnings_.push_back(std::string(code) + ":" + std::string(id));
  };
};

TEST_F(PluginSecretsTest, SetClearAndAsk) {
  EXPECT_EQ(plugin_secret_is_set(*state_, warn_, "demo", "API_KEY"), false);
  ASSERT_TRUE(set_plugin_secret(*state_, warn_, "demo", "API_KEY", "s3cret"));
  EXPECT_EQ(plugin_secret_is_set(*state_, warn_, "demo", "API_KEY"), true);
  // Reads past the command layer to prove that the value is stored under the full key.
  EXPECT_EQ(store_->get_string("plugin:demo:API_KEY").value(), std::optional<std::string>("s3cret"));
  // Storing an empty value leaves the secret unset, the same visible result as clearing it.
  ASSERT_TRUE(set_plugin_secret(*state_, warn_, "demo", "API_KEY", ""));
  EXPECT_EQ(plugin_secret_is_set(*state_, warn_, "demo", "API_KEY"), false);
  ASSERT_TRUE(set_plugin_secret(*state_, warn_, "demo", "API_KEY", "again"));
  ASSERT_TRUE(clear_plugin_secret(*state_, warn_, "demo", "API_KEY"));
  EXPECT_EQ(plugin_secret_is_set(*state_, warn_, "demo", "API_KEY"), false);
  // A rejected name comes back as an error only; the empty warning list below confirms that it
  // raises no warning.
  EXPECT_EQ(set_plugin_secret(*state_, warn_, "demo", "api", "x").error(), "invalid plugin secret name");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(PluginSecretsTest, UnopenedStoreFailsEveryCommand) {
  // Built from an error text instead of a store. Each of the three commands must return that text
  // and warn once, hence three equal entries.
  const secret_store::SecretStoreState failed{std::string(kSecureStorageUnavailable)};
  EXPECT_EQ(set_plugin_secret(failed, warn_, "demo", "API_KEY", "x").error(), kSecureStorageUnavailable);
  EXPECT_EQ(clear_plugin_secret(failed, warn_, "demo", "API_KEY").error(), kSecureStorageUnavailable);
  EXPECT_EQ(plugin_secret_is_set(failed, warn_, "demo", "API_KEY").error(), kSecureStorageUnavailable);
  EXPECT_EQ(warnings_, (std::vector<std::string>(3, "secret_store_unavailable:demo")));
}

TEST(PluginSecretForCall, Outcomes) {
  std::optional<std::string> stored;
  bool fail = false;
  // Captures by reference, so changing stored or fail alters the next read.
  const PluginSecretReader reader = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    EXPECT_EQ(key, "plugin:demo:API_KEY");
    if (fail) return std::unexpected(std::string("locked"));
    return stored;
  };
  EXPECT_EQ(read_plugin_secret_for_call("demo", "key", &reader).error(),
            (PluginSecretFailure{400, "Plugin secret declaration is invalid", "secret_name_invalid"}));
  EXPECT_EQ(read_plugin_secret_for_call("demo", "API_KEY", nullptr).error(),
            (PluginSecretFailure{503, "Secure plugin storage is unavailable", "secret_store_unavailable"}));
  // A missing value and an empty one both succeed with no secret, rather than failing.
  EXPECT_EQ(read_plugin_secret_for_call("demo", "API_KEY", &reader).value(), std::nullopt);
  stored = "";
  EXPECT_EQ(read_plugin_secret_for_call("demo", "API_KEY", &reader).value(), std::nullopt);
  // The byte 0xff can't occur in UTF-8 text, so this value is reported as an encoding failure.
  stored = "\xff";
  EXPECT_EQ(read_plugin_secret_for_call("demo", "API_KEY", &reader).error().code, "secret_encoding_invalid");
  stored = "v";
  EXPECT_EQ(read_plugin_secret_for_call("demo", "API_KEY", &reader).value(), std::optional<std::string>("v"));
  // The reader's own text, "locked", doesn't reach the caller; a fixed message and code replace
  // it.
  fail = true;
  EXPECT_EQ(read_plugin_secret_for_call("demo", "API_KEY", &reader).error(),
            (PluginSecretFailure{500, "Stored plugin secret could not be read", "secret_read_failed"}));
}

}  // namespace
}  // namespace vellumo::core::plugins
