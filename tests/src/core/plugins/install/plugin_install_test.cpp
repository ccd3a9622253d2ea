/*
 * Takes signed plugin folders through installation, replacement, recovery, removal and the refresh
 * of shipped plugins, on real files in a temporary folder. An install checks the source and its
 * manifest, stages a copy inside the store under a name starting with a dot, verifies the
 * signature, runs the Blender extension step if one is declared, and then publishes by renaming.
 * The tests therefore look at two things after a failure: that the visible plugin is unchanged and
 * that no dot-named folder remains. One shared publisher signs the fixtures and supplies the key
 * they are verified with.
 */
#include "src/core/plugins/install/plugin_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/common/async/async_test_support.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;
using common::async::testing::run_to_end;
using tests::archive::read_file;
using tests::archive::snapshot_tree;
using tests::archive::TempFolder;
using tests::plugins::manifest_text;
using tests::plugins::sign_folder;
using tests::plugins::TestPublisher;
using tests::plugins::write_files;
using tests::plugins::write_signed_plugin;

// One key pair for the whole run, so that what one helper signs verifies in another. Each further
// TestPublisher has a different key, which the "other key" case depends on.
const TestPublisher& publisher() {
  static const TestPublisher instance;
  return instance;
}

// ---- Signatures ----------------------------------------------------------------------------------

class Signature : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "p"; }
  std::expected<void, PluginSignatureError> check() { return verify_plugin_signature(folder(), publisher().public_key_hex); }
  TempFolder temp_;
};

TEST_F(Signature, OutcomesTable) {
  using enum PluginSignatureError;
  // Each change starts from a validly signed folder and alters one aspect of it. An outcome of
  // nullopt means that the folder must still verify.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::optional<PluginSignatureError> outcome;
  };
  const Case cases[] = {
      {"signed", [](const fs::path&) {}, std::nullopt},
      {"manifest only", [](const fs::path& f) {
         // The handler is optional: with the file gone and the list signed again for plugin.json
         // alone, the folder is complete.
         fs::remove(f / "handler.py");
         sign_folder(f, publisher(), {"plugin.json"});
       }, std::nullopt},
      {"no signature file", [](const fs::path& f) { fs::remove(f / "plugin.sig.json"); }, signature_missing},
      {"not json", [](const fs::path& f) { write_files(f, {{"plugin.sig.json", "nope"}}); }, signature_malformed},
      {"extra name listed", [](const fs::path& f) {
         // The extra file is correctly signed here, yet the list may name nothing beyond
         // plugin.json and handler.py. Such a list is malformed, whereas a file that is present
         // but not listed is signature_unsigned_file.
         write_files(f, {{"icon.png", "png"}});
         sign_folder(f, publisher(), {"plugin.json", "handler.py", "icon.png"});
       }, signature_malformed},
      {"handler only", [](const fs::path& f) { sign_folder(f, publisher(), {"handler.py"}); }, signature_malformed},
      {"short signature", [](const fs::path& f) {
         // The 13 skips the text "signature":" itself, so the erase removes the first two hex
         // digits of the value and leaves it one byte short.
         auto text = read_file(f / "plugin.sig.json");
         const auto at = text.find("\"signature\":\"") + 13;
         text.erase(at, 2);
         write_files(f, {{"plugin.sig.json", text}});
       }, signature_malformed},
      {"other key", [](const fs::path& f) {
         // The signature is well formed and fits the files, but belongs to another key, so it is
         // invalid rather than malformed.
         const TestPublisher other;
         sign_folder(f, other);
       }, signature_invalid},
      {"handler changed", [](const fs::path& f) { write_files(f, {{"handler.py", "import os\n"}}); }, signature_digest_mismatch},
      {"readme beside", [](const fs::path& f) { write_files(f, {{"README.md", "hello"}}); }, signature_unsigned_file},
      {"pycache folder", [](const fs::path& f) { fs::create_directories(f / "__pycache__"); }, signature_unsigned_file},
  };
  for (const auto& c : cases) {
    // Starts every case afresh. A leftover such as icon.png or __pycache__ would make the next
    // case fail as an unsigned file.
    fs::remove_all(folder());
    write_signed_plugin(folder(), publisher(), "demo");
    c.change(folder());
    auto result = check();
    if (!c.outcome) {
      EXPECT_TRUE(result) << c.name;
    } else {
      // Has to be an ASSERT, because error() may be read only when the result holds no value.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.outcome) << c.name << ": " << signature_error_code(result.error());
    }
  }
}

// The signature is made over the upper-case list, so it verifies and the check gets as far as the
// digests. The refusal then comes from the comparison itself, which is case-sensitive.
TEST_F(Signature, UpperCaseDigestNeverMatches) {
  write_signed_plugin(folder(), publisher(), "demo");
  auto text = read_file(folder() / "plugin.sig.json");
  std::map<std::string, std::string> digests;
  digests["plugin.json"] = sha256_hex(read_file(folder() / "plugin.json"));
  std::string upper = digests["plugin.json"];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The list below names only plugin.json, so a handler left in place could be refused as unsigned
  // and hide the outcome under test.
  fs::remove(folder() / "handler.py");
  const std::map<std::string, std::string> files{{"plugin.json", upper}};
  write_files(folder(), {{"plugin.sig.json", R"({"files":{"plugin.json":")" + upper + R"("},"signature":")" +
                                                  publisher().sign_hex(signed_file_list(files)) + R"("})"}});
  EXPECT_EQ(check().error(), PluginSignatureError::signature_digest_mismatch);
}

// The folder has no signature file, so signature_missing would be the answer if the key were not
// checked first. The keys cover the placeholder, a wrong length, letters that are not hex, and 64
// valid hex digits that still do not load as a key.
TEST_F(Signature, PlaceholderOrBrokenKeyRefusesFirst) {
  fs::create_directories(folder());  // no signature file at all
  for (std::string key : {std::string(kPlaceholderPublisherKey), std::string("abc"), std::string(64, 'g'),
                          std::string(64, 'f')}) {
    EXPECT_FALSE(load_publisher_key(key).has_value()) << key;
    EXPECT_EQ(verify_plugin_signature(folder(), key).error(), PluginSignatureError::publisher_key_unusable) << key;
    // The signature has the right length and only hex digits, so the key is again what decides the
    // error.
    EXPECT_EQ(verify_detached_signature("x", std::string(128, '0'), key).error(),
              PluginSignatureError::publisher_key_unusable);
  }
  EXPECT_TRUE(load_publisher_key(publisher().public_key_hex).has_value());
  ::unsetenv(std::string(kPublisherKeyVariable).c_str());
  // With the environment variable removed, the key text falls back to the placeholder, with which
  // nothing can be verified.
  EXPECT_EQ(publisher_key_text(), kPlaceholderPublisherKey);
}

TEST(DetachedSignature, Table) {
  const std::string bytes = "catalog bytes";
  const std::string good = publisher().sign_hex(bytes);
  EXPECT_TRUE(verify_detached_signature(bytes, good, publisher().public_key_hex));
  // Changed bytes under a well-formed signature are invalid; a signature of the wrong length, one
  // digit short or two too many, is malformed.
  EXPECT_EQ(verify_detached_signature(bytes + "!", good, publisher().public_key_hex).error(),
            PluginSignatureError::signature_invalid);
  EXPECT_EQ(verify_detached_signature(bytes, good.substr(1), publisher().public_key_hex).error(),
            PluginSignatureError::signature_malformed);
  EXPECT_EQ(verify_detached_signature(bytes, good + "00", publisher().public_key_hex).error(),
            PluginSignatureError::signature_malformed);
  // A digest is exactly 64 lower-case hex digits, so one digit fewer or more, capitals and the
  // empty string all fail.
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(""));
}

// ---- The pipeline --------------------------------------------------------------------------------

class Pipeline : public ::testing::Test {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  fs::path store() const { return data() / "plugins"; }
  fs::path source(const std::string& name = "src") const { return temp_.path() / name; }
  // An empty key stands for the test publisher's key. The folder and the key are captured by
  // value, so the callbacks stay valid after this function returns; the extension callback
  // captures the fixture and must not outlive it.
  PluginInstallContext context(std::string key = {}) {
    if (key.empty()) key = publisher().public_key_hex;
    PluginInstallContext c;
    c.data_folder = [folder = data()]() -> std::expected<fs::path, std::string> { return folder; };
    c.publisher_key = [key] { return key; };
    // The parameters are taken by value because a coroutine keeps its own copies of them. Captures
    // are not copied that way: they stay in the closure, which has to live until the coroutine has
    // finished.
    c.install_extension = [this](BlenderExtensionRef ref, std::string id) -> asio::awaitable<ExtensionStepResult> {
      extension_calls_.push_back(ref.repo + "." + ref.id + " for " + id);
      co_return extension_result_;
    };
    return c;
  }
  // Runs the coroutine to its end before returning, so a test can look at the store straight away.
  // The result is the plugin id or the message for the user.
  std::expected<std::string, std::string> install(const fs::path& from, std::string key = {}) {
    return run_to_end(install_plugin_from_source(context(std::move(key)), from));
  }
  // Lists what staging or publishing left behind, as those folders have names starting with a dot.
  // The exists check is needed because directory_iterator throws on a missing folder.
  std::vector<std::string> private_entries() const {
    std::vector<std::string> names;
    if (!fs::exists(store())) return names;
    for (const auto& entry : fs::directory_iterator(store()))
      if (entry.path().filename().native().starts_with('.')) names.push_back(entry.path().filename());
    return names;
  }
  TempFolder temp_;
  std::vector<std::string> extension_calls_;
  // A first value of true stops the install and makes the text its error; false lets it go on.
  ExtensionStepResult extension_result_{false, "already installed"};
};

TEST_F(Pipeline, SignedPluginInstallsAndReplacesThePreviousVersion) {
  write_signed_plugin(source(), publisher(), "demo", "1.0.0");
  ASSERT_EQ(install(source()), "demo");
  EXPECT_EQ(read_file(store() / "demo" / "plugin.json"), manifest_text("demo", "1.0.0"));
  // The second version comes from its own source folder, so the store can only have changed
  // through the install.
  write_signed_plugin(source("v2"), publisher(), "demo", "2.0.0");
  ASSERT_EQ(install(source("v2")), "demo");
  EXPECT_EQ(read_file(store() / "demo" / "plugin.json"), manifest_text("demo", "2.0.0"));
  EXPECT_TRUE(private_entries().empty());
  // The manifest declares no extension, so the step must not have been called.
  EXPECT_TRUE(extension_calls_.empty());
}

TEST_F(Pipeline, PlaceholderKeyRefusesEveryInstall) {
  write_signed_plugin(source(), publisher(), "demo");
  // The plugin is correctly signed, which leaves the key as the only reason to refuse.
  auto result = install(source(), std::string(kPlaceholderPublisherKey));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "This build cannot verify plugin signatures.");
  EXPECT_FALSE(fs::exists(store() / "demo"));
  EXPECT_TRUE(private_entries().empty());
}

TEST_F(Pipeline, StagingRefusalsLeaveNoTrace) {
  struct Case {
    const char* name;
    // Builds the source only when the loop reaches the case, and returns the path to install from.
    std::function<fs::path()> make;
    const char* message;
  };
  const Case cases[] = {
      {"missing", [&] { return source("absent"); }, "plugin source is unavailable"},
      {"source link", [&] {
         // The folder behind the link would install on its own, so the refusal is due to the link
         // alone.
         write_signed_plugin(source("real"), publisher(), "demo");
         fs::create_directory_symlink(source("real"), source("link"));
         return source("link");
       }, "plugin source must be a directory and must not be a symlink"},
      {"manifest link", [&] {
         // The link points to a valid manifest inside the same folder; being a link is enough to
         // be refused.
         write_files(source("ml"), {{"real.json", manifest_text("demo")}});
         fs::create_symlink(source("ml") / "real.json", source("ml") / "plugin.json");
         return source("ml");
       }, "plugin.json must be a regular file and must not be a symlink"},
      {"no manifest", [&] {
         write_files(source("nm"), {{"handler.py", "x"}});
         return source("nm");
       }, "plugin.json is unreadable"},
      {"bad json", [&] {
         write_files(source("bj"), {{"plugin.json", "{"}});
         return source("bj");
       }, "plugin.json is not valid JSON"},
      {"capital id", [&] {
         // Ids must be lower case. A wrong letter and a wrong JSON type give the same message.
         write_files(source("ci"), {{"plugin.json", manifest_text("Demo")}});
         return source("ci");
       }, "plugin.json has an invalid id"},
      {"numeric id", [&] {
         write_files(source("ni"), {{"plugin.json", R"({"id":5})"}});
         return source("ni");
       }, "plugin.json has an invalid id"},
      {"inner link", [&] {
         // The link sits one level down, so finding it takes a walk through the whole tree. The
         // message also shows that the link is refused before the signature is looked at.
         write_signed_plugin(source("il"), publisher(), "demo");
         fs::create_directories(source("il") / "sub");
         fs::create_symlink("/etc/passwd", source("il") / "sub" / "passwd");
         return source("il");
       }, "plugin source must not contain symlinks"},
      {"fifo", [&] {
         // The type of the entry has to be checked before copying: opening a FIFO for reading
         // waits until something writes to it.
         write_signed_plugin(source("ff"), publisher(), "demo");
         ::mkfifo((source("ff") / "pipe").c_str(), 0600);
         return source("ff");
       }, "plugin source contains an unsupported entry"},
  };
  for (const auto& c : cases) {
    const fs::path from = c.make();
    auto result = install(from);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    // Holds for the late refusals too, where copying may already have begun: the partial staging
    // folder must be gone.
    EXPECT_TRUE(private_entries().empty()) << c.name;
    EXPECT_FALSE(fs::exists(store() / "demo")) << c.name;
  }
  // A source refused before staging never creates the store.
  fs::remove_all(store());
  // The bad JSON source is still on disk from its case above. Its manifest fails before anything
  // is copied, so the store folder removed just now must not come back.
  EXPECT_FALSE(install(source("bj")));
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Pipeline, UnsignedExtraFileRefusedAndPreviousVersionKept) {
  write_signed_plugin(source(), publisher(), "demo", "1.0.0");
  ASSERT_TRUE(install(source()));
  write_signed_plugin(source("v2"), publisher(), "demo", "2.0.0");
  // Added after signing, so the signature and the digests still hold and only the uncovered file
  // can cause the refusal.
  write_files(source("v2"), {{"README.md", "extra"}});
  auto result = install(source("v2"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "This plugin contains a file its signature does not cover.");
  // Verification works on the staged copy, so the installed version has not been touched when the
  // install fails.
  EXPECT_EQ(read_file(store() / "demo" / "plugin.json"), manifest_text("demo", "1.0.0"));
  EXPECT_TRUE(private_entries().empty());
}

TEST_F(Pipeline, BlenderExtensionStepRunsBeforePublishing) {
  const std::string extension = R"("blenderExtension":{"repo":"extensions_blender_org","id":"node_wrangler"})";
  write_signed_plugin(source(), publisher(), "ext", "1.0.0", extension);
  // The step now reports a failure, and its text must reach the user unchanged.
  extension_result_ = {true, "Vellumo could not find Blender in the usual install folders."};
  auto refused = install(source());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), extension_result_.text);
  // Publishing comes last, so a failed step leaves neither the plugin nor its staging folder.
  EXPECT_FALSE(fs::exists(store() / "ext"));
  EXPECT_TRUE(private_entries().empty());
  ASSERT_EQ(extension_calls_.size(), 1u);
  // The step receives the repo and id from the manifest together with the id of the plugin that
  // asked.
  EXPECT_EQ(extension_calls_[0], "extensions_blender_org.node_wrangler for ext");

  extension_result_ = {false, "already installed"};
  EXPECT_EQ(install(source()), "ext");

  // A malformed declaration counts as none.
  write_signed_plugin(source("arr"), publisher(), "arr", "1.0.0", R"("blenderExtension":["repo","id"])");
  EXPECT_EQ(install(source("arr")), "arr");
  // One call from the refused attempt, one from the retry and none from the array form, which
  // installs as a plugin without an extension.
  EXPECT_EQ(extension_calls_.size(), 2u);
}

TEST_F(Pipeline, PublishRollsBackWhenTheFinalRenameFails) {
  fs::create_directories(store() / "demo");
  write_files(store() / "demo", {{"plugin.json", "old"}});
  // A staging folder that is gone makes the final rename fail.
  auto published = publish_staged_plugin(store(), "demo", store() / ".demo.install-gone");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "failed to publish staged plugin");
  // The previous version is back under its own name, and the check after this one shows that no
  // backup folder stays beside it.
  EXPECT_EQ(read_file(store() / "demo" / "plugin.json"), "old");
  EXPECT_TRUE(private_entries().empty());

  // The staging folder exists this time, so the destination decides: a link in the store is
  // refused rather than replaced or followed.
  fs::create_directory_symlink(temp_.path(), store() / "linked");
  fs::create_directories(store() / ".linked.install-x");
  EXPECT_EQ(publish_staged_plugin(store(), "linked", store() / ".linked.install-x").error(),
            "existing plugin destination is not a regular directory");
}

// A run killed between the steps of a publish: when the store opens, a backup whose plugin is
// missing is put back, a backup beside its plugin and every staging folder go, and what is not
// a private name of ours stays as it was.
TEST_F(Pipeline, AnUnfinishedPublishIsRepairedWhenTheStoreOpens) {
  // Private names have the form .id.backup-uuid or .id.install-uuid. Recovery acts on a folder
  // only if the whole name fits and the id is a valid plugin id.
  const std::string uuid = "0123abcd-0123-4abc-8def-0123456789ab";
  struct Entry {
    std::string name;
    std::string content;  // its plugin.json
  } before[] = {
      {".lost." + std::string("backup-") + uuid, "old lost"},  // killed after the first rename
      {".kept.backup-" + uuid, "old kept"},                   // killed before the backup was removed
      {"kept", "new kept"},
      {".kept.install-" + uuid, "staged"},                    // killed before the staging moved
      {".notes", "not ours"},
      {".Bad.backup-" + uuid, "not a plugin id"},
  };
  for (const auto& entry : before) {
    fs::create_directories(store() / entry.name);
    write_files(store() / entry.name, {{"plugin.json", entry.content}});
  }
  recover_plugin_store(store());
  // The plugin had no folder of its own, so its backup was the only copy and is renamed back.
  EXPECT_EQ(read_file(store() / "lost" / "plugin.json"), "old lost");
  // Here the plugin exists beside its backup, so the new version wins and the backup goes. Putting
  // it back would undo a publish that had succeeded.
  EXPECT_EQ(read_file(store() / "kept" / "plugin.json"), "new kept");
  auto left = private_entries();
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  // ".Bad" stays because a capital letter is not allowed in an id, and ".notes" because it has
  // neither form.
  EXPECT_EQ(left, (std::vector<std::string>{".Bad.backup-" + uuid, ".notes"}));
}

// Replacing a plugin swaps the two folders in one step: no moment without the plugin, and
// nothing private is left behind.
TEST_F(Pipeline, ReplacingAPluginLeavesNoPrivateFolder) {
  fs::create_directories(store() / "demo");
  write_files(store() / "demo", {{"plugin.json", "old"}});
  const fs::path staging = store() / ".demo.install-0123abcd-0123-4abc-8def-0123456789ab";
  fs::create_directories(staging);
  write_files(staging, {{"plugin.json", "new"}});
  // Neither folder is signed and publishing still succeeds: this step does not verify, so callers
  // must have verified the staging folder before.
  ASSERT_TRUE(publish_staged_plugin(store(), "demo", staging));
  EXPECT_EQ(read_file(store() / "demo" / "plugin.json"), "new");
  // After a swap the old version sits under the staging name, so that folder has to be removed as
  // well.
  EXPECT_TRUE(private_entries().empty());
}

TEST_F(Pipeline, Uninstall) {
  auto data_folder = [folder = data()]() -> std::expected<fs::path, std::string> { return folder; };
  // Removing a plugin that is not installed counts as success, while an id that breaks the naming
  // rule is an error.
  EXPECT_TRUE(uninstall_plugin(data_folder, "absent"));
  EXPECT_EQ(uninstall_plugin(data_folder, "Foo").error(), "invalid plugin id");
  write_signed_plugin(source(), publisher(), "demo");
  ASSERT_TRUE(install(source()));
  EXPECT_TRUE(uninstall_plugin(data_folder, "demo"));
  EXPECT_FALSE(fs::exists(store() / "demo"));
  fs::create_directory_symlink(temp_.path(), store() / "linked");
  // The link leads to the temporary folder that holds the store itself. Following it would delete
  // everything, which is why the next check looks for the data folder.
  EXPECT_EQ(uninstall_plugin(data_folder, "linked").error(), "installed plugin is not a regular directory");
  EXPECT_TRUE(fs::exists(temp_.path() / "data"));
}

// Three shipped plugins cover the outcomes: alpha is newer than the installed copy, beta has the
// same version, and gamma is newer but does not verify.
TEST_F(Pipeline, RefreshReinstallsOnlyChangedShippedPlugins) {
  const fs::path resources = temp_.path() / "app";
  const fs::path shipped = resources / "resources" / "plugins";
  write_signed_plugin(shipped / "alpha", publisher(), "alpha", "2.0.0");
  write_signed_plugin(shipped / "beta", publisher(), "beta", "1.0.0");
  write_signed_plugin(shipped / "gamma", publisher(), "gamma", "3.0.0");
  // Written after signing, so gamma's refresh is refused for an uncovered file.
  write_files(shipped / "gamma", {{"stray.txt", "unsigned"}});
  write_signed_plugin(source("a1"), publisher(), "alpha", "1.0.0");
  write_signed_plugin(source("b1"), publisher(), "beta", "1.0.0");
  write_signed_plugin(source("g1"), publisher(), "gamma", "1.0.0");
  ASSERT_TRUE(install(source("a1")));
  ASSERT_TRUE(install(source("b1")));
  ASSERT_TRUE(install(source("g1")));
  // The version alone could not tell a reinstalled beta from an untouched one, so the whole tree
  // is compared.
  const auto beta_before = snapshot_tree(store() / "beta");

  // Takes the application folder and finds the shipped plugins under resources/plugins within it.
  // It gives no result to check, so the outcome is read from the store.
  run_to_end(refresh_bundled_plugins(context(), resources));
  EXPECT_EQ(read_installed_version(store() / "alpha"), "2.0.0");
  EXPECT_EQ(snapshot_tree(store() / "beta"), beta_before);
  EXPECT_EQ(read_installed_version(store() / "gamma"), "1.0.0");  // its refresh failed, the others went on
}

}  // namespace
}  // namespace vellumo::core::plugins
