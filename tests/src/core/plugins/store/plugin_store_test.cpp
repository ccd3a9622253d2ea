/*
 * Covers the path from a plugin folder on disk to a usable plugin: name rules, locating the store,
 * resolving one plugin's handler and declarations, listing manifests, limiting warnings, and
 * choosing shipped plugins to refresh. Tests write small plugin trees into temporary folders and
 * then call the store functions on them. Resolution reports a typed failure, while listing skips
 * bad entries and reports them through logging, which a recording sink captures.
 */
#include "src/core/plugins/store/plugin_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "src/core/logging/handled_report.h"
#include "src/core/plugins/secrets/plugin_secrets.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;
using tests::archive::TempFolder;
using tests::plugins::manifest_text;
using tests::plugins::write_files;

TEST(PluginRules, IdsSecretNamesAndProviders) {
  struct Case {
    const char* text;
    bool plugin_id;
    bool secret_name;
  };
  // These strings sit at and just past the limits: 32 characters for an id, 64 for a secret name.
  // They must outlive the table, which keeps only their c_str() pointers.
  const std::string id32(32, 'a');
  const std::string id33(33, 'a');
  const std::string name64 = "A" + std::string(63, 'B');
  const std::string name65 = "A" + std::string(64, 'B');
  const Case cases[] = {
      {"a", true, false},        {"a1b2", true, false},     {id32.c_str(), true, false}, {"", false, false},
      {id33.c_str(), false, false}, {"1abc", false, false}, {"Abc", false, false},       {"my-plugin", false, false},
      {"my_plugin", false, false}, {"API_KEY", false, true}, {"A", false, true},         {"A9_", false, true},
      {"_KEY", false, false},    {"9KEY", false, false},    {"Key", false, false},       {name64.c_str(), false, true},
      {name65.c_str(), false, false},
  };
  // Ids take lower case letters and digits after a leading letter, while secret names take upper
  // case, digits and underscores after a leading letter. No row satisfies both rules.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_plugin_id(c.text), c.plugin_id) << c.text;
    EXPECT_EQ(valid_plugin_id(c.text).has_value(), c.plugin_id) << c.text;
    EXPECT_EQ(is_valid_plugin_secret_name(c.text), c.secret_name) << c.text;
  }
  // The provider match is case-sensitive.
  EXPECT_TRUE(is_builtin_connection_provider("roblox"));
  EXPECT_FALSE(is_builtin_connection_provider("Roblox"));
}

TEST(PluginStore, OpensUnderTheDataFolderWithoutCreatingIt) {
  TempFolder temp;
  // The data folder comes from a callback, and the store path is that folder plus "plugins".
  // Opening only computes the path, so nothing exists there afterwards.
  auto root = open_plugin_store([&]() -> std::expected<fs::path, std::string> { return temp.path(); });
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, temp.path() / "plugins");
  EXPECT_FALSE(fs::exists(*root));
  auto none = open_plugin_store([]() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); });
  ASSERT_FALSE(none);
  // The callback's own error, "no home", is replaced by a fixed message.
  EXPECT_EQ(none.error(), "plugin store is unavailable");
}

class Resolution : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  fs::path root() const { return temp_.path() / "plugins"; }
  // Takes extra as raw JSON members to append after the id. For example, id "demo" with extra
  // "handler":"h.py" writes {"id":"demo","handler":"h.py"}. The generated manifest is assigned
  // last, so it replaces any plugin.json passed in files.
  void plugin(const std::string& id, const std::string& extra, const std::map<std::string, std::string>& files = {}) {
    std::string manifest = R"({"id":")" + id + R"(")";
    if (!extra.empty()) manifest += "," + extra;
    manifest += "}";
    auto all = files;
    all["plugin.json"] = manifest;
    write_files(root() / id, all);
  }
  std::expected<InstalledPlugin, ResolveFailure> resolve(const std::string& id) {
    return resolve_installed_plugin(root(), id);
  }
  TempFolder temp_;
};

TEST_F(Resolution, HandlerPathsTable) {
  using enum ResolveFailure;
  struct Case {
    const char* handler_json;
    std::optional<ResolveFailure> failure;
  };
  // Two failures are kept apart. A path of a refused form gives handler_outside_root, even for
  // main.txt, which does exist in the plugin folder. A well-formed path to a missing file, or a
  // handler that isn't a string, gives plugin_not_installed.
  const Case cases[] = {
      {R"("handlers/main.py")", std::nullopt},
      {R"("handlers\\main.py")", handler_outside_root},
      {R"("/abs/main.py")", handler_outside_root},
      {R"("../x.py")", handler_outside_root},
      {R"("./main.py")", handler_outside_root},
      {R"("handlers//main.py")", handler_outside_root},
      {R"("main.txt")", handler_outside_root},
      {R"("")", handler_outside_root},
      {R"("missing.py")", plugin_not_installed},
      {R"(42)", plugin_not_installed},
  };
  for (const auto& c : cases) {
    // Starts each row from an empty folder so that files from the previous row can't affect it.
    fs::remove_all(root() / "demo");
    plugin("demo", std::string(R"("handler":)") + c.handler_json,
           {{"handlers/main.py", "print(1)"}, {"main.txt", "x"}});
    auto resolved = resolve("demo");
    if (!c.failure) {
      ASSERT_TRUE(resolved) << c.handler_json;
      // The resolved handler is a canonical path, so the expected one is canonicalised too; the
      // temporary folder may itself lie behind a link.
      EXPECT_EQ(resolved->handler, fs::canonical(root() / "demo" / "handlers" / "main.py"));
    } else {
      ASSERT_FALSE(resolved) << c.handler_json;
      EXPECT_EQ(resolved.error(), *c.failure) << c.handler_json;
    }
  }
}

TEST_F(Resolution, LinksAreNeverFollowed) {
  write_files(temp_.path() / "outside", {{"main.py", "x"}});
  // The manifest is the only real file here. The link added next makes sub/main.py exist, so the
  // refusal is due to the link and not to a missing file.
  plugin("linked", R"("handler":"sub/main.py")");
  fs::create_directory_symlink(temp_.path() / "outside", root() / "linked" / "sub");
  EXPECT_EQ(resolve("linked").error(), ResolveFailure::handler_outside_root);

  plugin("real", R"("handler":"main.py")", {{"main.py", "x"}});
  // The manifest seen through alias says "real", an id mismatch that would alone give
  // plugin_not_installed. Expecting handler_outside_root shows that the link decides the result.
  fs::create_directory_symlink(root() / "real", root() / "alias");
  EXPECT_EQ(resolve("alias").error(), ResolveFailure::handler_outside_root);

  // Id and handler are both valid here, which leaves the linked manifest as the sole reason to
  // refuse.
  write_files(temp_.path() / "manifests", {{"plugin.json", R"({"id":"mlink","handler":"main.py"})"}});
  fs::create_directories(root() / "mlink");
  write_files(root() / "mlink", {{"main.py", "x"}});
  fs::create_symlink(temp_.path() / "manifests" / "plugin.json", root() / "mlink" / "plugin.json");
  EXPECT_EQ(resolve("mlink").error(), ResolveFailure::handler_outside_root);

  // A store root that is a link.
  TempFolder other;
  // The plugin "real" is sound, so only the linked root can cause this failure.
  fs::create_directory_symlink(root(), other.path() / "plugins");
  EXPECT_EQ(resolve_installed_plugin(other.path() / "plugins", "real").error(), ResolveFailure::handler_outside_root);
}

TEST_F(Resolution, DeclarationsAndTheirConflicts) {
  // A secret and a connection may not share a name; the next manifest differs in using ROBLOX for
  // the connection and resolves.
  plugin("both", R"("handler":"h.py","secret":{"name":"API_KEY"},"connection":{"name":"API_KEY","label":"Roblox","provider":"roblox"})",
         {{"h.py", "x"}});
  EXPECT_EQ(resolve("both").error(), ResolveFailure::plugin_not_installed);

  plugin("good", R"("handler":"h.py","secret":{"name":"API_KEY"},"connection":{"name":"ROBLOX","label":"Roblox","provider":"roblox","helpUrl":"https://example.com/help"})",
         {{"h.py", "x"}});
  auto good = resolve("good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->secret_name, "API_KEY");
  ASSERT_TRUE(good->connection);
  EXPECT_EQ(good->connection->provider, "roblox");
  EXPECT_EQ(good->connection->help_url, "https://example.com/help");

  // Each fragment is joined to a working handler, so the declaration is the only flaw. An explicit
  // null connection is refused although leaving the member out is allowed, and helpUrl must not be
  // plain http.
  for (const char* bad : {R"("connection":null)", R"("connection":{"name":"A","label":"L","provider":"github"})",
                          R"("connection":{"name":"A","label":"","provider":"roblox"})",
                          R"("connection":{"name":"A","label":"L","provider":"roblox","extra":1})",
                          R"("connection":{"name":"A","label":"L","provider":"roblox","helpUrl":"http://x.example"})",
                          R"("secret":"API_KEY")", R"("secret":{"name":"api_key"})"}) {
    fs::remove_all(root() / "bad");
    plugin("bad", std::string(R"("handler":"h.py",)") + bad, {{"h.py", "x"}});
    EXPECT_EQ(resolve("bad").error(), ResolveFailure::plugin_not_installed) << bad;
  }
  // The id inside the manifest must equal the folder name, even when everything else is valid.
  write_files(root() / "other", {{"plugin.json", R"({"id":"mismatch","handler":"h.py"})"}, {"h.py", "x"}});
  EXPECT_EQ(resolve("other").error(), ResolveFailure::plugin_not_installed);
  EXPECT_EQ(resolve("absent").error(), ResolveFailure::plugin_not_installed);
}

TEST(PluginListing, ValidManifestsInNameOrderWithWarnings) {
  TempFolder temp;
  const fs::path root = temp.path() / "plugins";
  // Must exist before the listing runs, since the warnings are checked from its events.
  logging::ScopedRecordingSink reports;
  write_files(root / "zeta", {{"plugin.json", manifest_text("zeta")}});
  write_files(root / "alpha", {{"plugin.json", manifest_text("alpha")}});
  write_files(root / "Foo", {{"plugin.json", manifest_text("Foo")}});
  // Holds a well-formed manifest, yet must not appear among the three listed.
  write_files(root / ".blender.install-0000", {{"plugin.json", manifest_text("blender")}});
  write_files(root / "broken", {{"plugin.json", "{not json"}});
  write_files(root / "wrongid", {{"plugin.json", manifest_text("other")}});
  write_files(root / "nomanifest", {{"readme", "x"}});
  std::ofstream(root / "file") << "x";
  // Points at a valid plugin, but links aren't followed, so alpha is listed once and the link is
  // reported as not being a directory.
  fs::create_directory_symlink(root / "alpha", root / "linked");

  const auto listed = list_installed_manifests(root);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], manifest_text("Foo"));  // byte order: upper case first; the scan does not apply the id rule
  EXPECT_EQ(listed[1], manifest_text("alpha"));
  EXPECT_EQ(listed[2], manifest_text("zeta"));

  // Matches an event by failure code and by the entry name appearing somewhere in its "detail"
  // text.
  auto warned = [&](const std::string& failure, const std::string& id) {
    for (const auto& event : reports.events()) {
      auto detail = event.extras.find("detail");
      if (event.failure == failure && detail != event.extras.end() && detail->second.find(id) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(warned("manifest_invalid_json", "broken"));
  EXPECT_TRUE(warned("manifest_id_mismatch", "wrongid"));
  EXPECT_TRUE(warned("manifest_unreadable", "nomanifest"));
  EXPECT_TRUE(warned("entry_not_directory", "file"));
  EXPECT_TRUE(warned("entry_not_directory", "linked"));

  // A missing root and a linked root both give an empty list rather than an error.
  EXPECT_TRUE(list_installed_manifests(temp.path() / "missing").empty());
  TempFolder other;
  fs::create_directory_symlink(root, other.path() / "plugins");
  EXPECT_TRUE(list_installed_manifests(other.path() / "plugins").empty());
}

TEST(PluginWarnings, OncePerKeyAndAtMostTheCap) {
  logging::ScopedRecordingSink reports;
  // The second call repeats the first and is dropped. The third has no id, which makes it a
  // different key, so two events remain.
  warn_plugin_once("warn_test", "same_code", "abc");
  warn_plugin_once("warn_test", "same_code", "abc");
  warn_plugin_once("warn_test", "same_code");
  EXPECT_EQ(reports.events().size(), 2u);
  // All 400 codes are distinct, so repetition can't explain any drop. The total must stay under
  // 258, which means at most 255 of them get through.
  for (int i = 0; i < 400; ++i) warn_plugin_once("warn_test_cap", "code_" + std::to_string(i));
  const auto after = reports.events().size();
  EXPECT_LT(after, 2u + 256u);
  // A code never used before still adds nothing, which shows that the cap is what holds it back.
  warn_plugin_once("warn_test_cap", "one_more");
  EXPECT_EQ(reports.events().size(), after);
}

TEST(ShippedRefresh, AnyDifferentInstalledVersionIsListed) {
  TempFolder temp;
  const fs::path shipped = temp.path() / "shipped";
  const fs::path store = temp.path() / "store";
  // The shipped 1.2.0 is lower than the installed 1.10.0 and is still listed, so any difference
  // counts and no ordering is applied.
  write_files(shipped / "newer", {{"plugin.json", manifest_text("newer", "1.2.0")}});
  write_files(store / "newer", {{"plugin.json", manifest_text("newer", "1.10.0")}});
  write_files(shipped / "same", {{"plugin.json", manifest_text("same", "2.0.0")}});
  write_files(store / "same", {{"plugin.json", manifest_text("same", "2.0.0")}});
  write_files(shipped / "notinstalled", {{"plugin.json", manifest_text("notinstalled", "1.0.0")}});
  EXPECT_EQ(shipped_plugins_to_refresh(shipped, store), std::vector<std::string>{"newer"});
  EXPECT_EQ(read_installed_version(store / "same"), "2.0.0");
  // A plugin that is shipped but absent from the store has no installed version, and the refresh
  // list above leaves it out.
  EXPECT_FALSE(read_installed_version(store / "notinstalled"));
}

}  // namespace
}  // namespace vellumo::core::plugins
