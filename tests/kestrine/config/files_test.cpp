/*
 * Exercises loading and saving of the configuration files on a real temporary folder, and the
 * choice of the global folders from the environment. A save writes a temporary file beside the
 * target and renames it over the target, so the failure tests check which of the two files
 * survives and what the error text says about it. A load takes a missing file as the defaults, and
 * mentions a leftover temporary file when the real one cannot be used. The environment variables
 * belong to the whole process, so these tests must not run side by side in one process.
 */
#include "kestrine/config/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <fstream>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and points the global path at a subfolder that does not exist
// yet, so that creating it is left to the code under test.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kio-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("KESTRINE_GLOBAL_PATH", (dir / "global").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KESTRINE_GLOBAL_PATH");
    fs::remove_all(dir);
  }
  // The stream is a temporary, closed at the end of the statement, so the content is in the file
  // before the next line runs. It creates no folders, and a failed open goes unnoticed here.
  void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(ConfigFiles, MissingGlobalConfigReadsEmptyAndCreatesOnlyTheFolder) {
  auto c = run_coro(load_global_config());
  ASSERT_TRUE(c) << error_set::display(c.error());
  EXPECT_EQ(*c, GlobalConfig{});
  EXPECT_TRUE(fs::is_directory(dir / "global" / "config"));
  EXPECT_FALSE(fs::exists(dir / "global" / "config" / "config.toml"));
  EXPECT_EQ(*global_config_path(), dir / "global" / "config" / "config.toml");
  EXPECT_EQ(*global_data_dir(), dir / "global" / "data");
}

TEST_F(ConfigFiles, SaveThenLoadRoundTrips) {
  GlobalConfig g;
  ASSERT_TRUE(set_default_shared_store(g, "https://r.example/x/", "/stores/x"));
  g.service.use_automatically = true;
  ASSERT_TRUE(run_coro(save_global_config(g)));
  // The rename has consumed the temporary file; one left behind would add the recovery hint to
  // later load errors.
  EXPECT_FALSE(fs::exists(temp_path_for(*global_config_path())));
  EXPECT_EQ(*run_coro(load_global_config()), g);
}

TEST_F(ConfigFiles, LoadRekeysDefaultStoresFirstKeyWins) {
  // Both keys reduce to a once the scheme and the trailing slash are gone, so one entry must
  // remain. The put needs global_config_path to have created the folder, as SetUp makes only its
  // parent.
  put(*global_config_path(),
      "[default_shared_stores.'a/']\npath_to_store = '/first'\n"
      "[default_shared_stores.'https://a']\npath_to_store = '/second'\n");
  auto c = run_coro(load_global_config());
  ASSERT_TRUE(c) << error_set::display(c.error());
  ASSERT_EQ(c->default_shared_stores.size(), 1u);
  EXPECT_EQ(c->default_shared_stores.at("a").path_to_store, "/first");
}

TEST_F(ConfigFiles, ErrorTextsAndRecoveryHint) {
  fs::path p = dir / "config.toml";
  EXPECT_EQ(*run_coro(load_config_file<RepositoryConfig>(p)), RepositoryConfig{});  // missing: the defaults
  EXPECT_FALSE(fs::exists(p));
  put(p, "");
  EXPECT_EQ(*run_coro(load_config_file<RepositoryConfig>(p)), RepositoryConfig{});

  put(p, "remote_url = 5\n");
  auto bad = run_coro(load_config_file<RepositoryConfig>(p));
  ASSERT_FALSE(bad);
  std::string text = error_set::display(bad.error());
  EXPECT_TRUE(text.starts_with("failed to parse config " + p.string() + ": invalid type: integer `5`, expected a string"))
      << text;

  // The same broken file now has a temporary one beside it, and only that adds the hint. It stays
  // in place for the UTF-8 case below, whose error therefore carries the hint too.
  put(temp_path_for(p), "remote_url = 'saved'\n");
  auto hinted = run_coro(load_config_file<RepositoryConfig>(p));
  ASSERT_FALSE(hinted);
  EXPECT_TRUE(error_set::display(hinted.error())
                  .ends_with(", an interrupted save left " + temp_path_for(p).string() +
                             " which may hold a recoverable copy"));

  // The byte FF occurs nowhere in valid UTF-8, so this fails before any TOML is parsed.
  put(p, "remote_url = '\xFF'\n");
  auto not_utf8 = run_coro(load_config_file<RepositoryConfig>(p));
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(error_set::display(not_utf8.error()).starts_with("config " + p.string() + " is not valid UTF-8, an interrupted"));

  fs::remove(temp_path_for(p));
  fs::remove(p);
  fs::create_directory(p);  // reading a folder fails otherwise than "not found"
  auto unreadable = run_coro(load_config_file<RepositoryConfig>(p));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(error_set::display(unreadable.error()).starts_with("failed to read config " + p.string() + ": ")) <<
      error_set::display(unreadable.error());
}

TEST_F(ConfigFiles, FailedRenameKeepsOldFileAndTemporary) {
  fs::path p = dir / "layer.toml";
  // The temporary file can still be written next to p, so the save gets as far as the rename and
  // fails there. The new content then exists only in the temporary file, which must be kept.
  fs::create_directories(p / "occupied");  // a non-empty folder cannot be replaced
  LayerConfig c;
  auto r = run_coro(save_layer_config(p, c));
  ASSERT_FALSE(r);
  std::string text = error_set::display(r.error());
  EXPECT_TRUE(text.starts_with("Failed to save configuration: failed to rename " + temp_path_for(p).string() +
                               " onto " + p.string() + ": "))
      << text;
  EXPECT_TRUE(text.ends_with(", the new configuration is in the temporary file"));
  EXPECT_EQ(get(temp_path_for(p)), "layers = []\n");
}

TEST_F(ConfigFiles, SaveIntoMissingFolderFailsAtTheWrite) {
  // The temporary file lives in the target's folder, so a missing folder already stops the write,
  // and the save does not create it.
  fs::path p = dir / "nowhere" / "config.toml";
  auto r = run_coro(save_repository_config(p, RepositoryConfig{}));
  ASSERT_FALSE(r);
  std::string text = error_set::display(r.error());
  EXPECT_TRUE(text.starts_with("Failed to save config file: failed to write config " + temp_path_for(p).string() + ": "))
      << text;
  EXPECT_TRUE(text.ends_with(", " + p.string() + " is unchanged"));
}

TEST_F(ConfigFiles, OversizedIntegerIsAFormatFailure) {
  fs::path p = dir / "config.toml";
  put(p, "identity = 'old'\n");
  RepositoryConfig c;
  c.store = StoreConfig{};
  // TOML integers are signed 64-bit, at most 9223372036854775807, and this is 2 to the 64th minus
  // 1. Formatting fails before the target is touched, so the old identity line survives.
  c.store->max_capacity = 18446744073709551615ULL;
  auto r = run_coro(save_repository_config(p, c));
  ASSERT_FALSE(r);
  EXPECT_NE(error_set::display(r.error()).find("failed to format config " + p.string() + " as TOML: "), std::string::npos);
  EXPECT_EQ(get(p), "identity = 'old'\n");
}

TEST_F(ConfigFiles, RepositoryConfigSynchronousLoad) {
  fs::path p = dir / "config.toml";
  EXPECT_EQ(*load_repository_config(p), RepositoryConfig{});
  put(p, "identity = 'me'\n[vfs]\nvfs_type = 'None'\n");
  auto c = load_repository_config(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity, "me");
  ASSERT_TRUE(c->vfs);

  // Read on the calling thread: a FIFO would block it, a NUL would cut the path.
  fs::path fifo = dir / "fifo.toml";
  // Nobody writes to this FIFO, so a plain open for reading would hang the test; the loader has to
  // see the file's type first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = load_repository_config(fifo);
  ASSERT_FALSE(refused);
  EXPECT_NE(error_set::display(refused.error()).find("not a regular file"), std::string::npos);
  // The length 2 keeps the NUL in the string. A C call would stop there and open config.toml,
  // which exists and is valid, so without the check this load would succeed on the wrong path.
  auto cut = load_repository_config(fs::path(p.string() + std::string("\0x", 2)));
  ASSERT_FALSE(cut);
  EXPECT_NE(error_set::display(cut.error()).find(io::kNulInPathText), std::string::npos);
}

// The lock is held from the load until release, and the save falls in between, so another updater
// that takes the lock cannot read the old settings and overwrite this change.
TEST_F(ConfigFiles, LockedUpdateHoldsTheLockFile) {
  auto locked = run_coro(load_global_config_for_update());
  ASSERT_TRUE(locked) << error_set::display(locked.error());
  EXPECT_TRUE(fs::exists(dir / "global" / "config" / "config.toml.lock"));
  locked->second.use_shared_store_automatically = true;
  ASSERT_TRUE(run_coro(save_global_config(locked->second)));
  locked->first.release();
  EXPECT_EQ(run_coro(load_global_config())->use_shared_store_automatically, true);
}

TEST(GlobalFolders, ExternalDirsAndSocketName) {
  std::string tmpl = (fs::temp_directory_path() / "kio-ext-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ::setenv("KESTRINE_GLOBAL_PATH", (fs::path(tmpl) / "a" / "b").c_str(), 1);
  // The bytes 0 to 15 become 32 lower-case hex digits, two for each byte, as the folder's name.
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  auto ext = external_dir(id);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->filename(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(ext->parent_path().filename(), "external");
  // The star takes the result of a lookup that succeeded; the optional inside it is empty until
  // the .kestrine folder exists.
  EXPECT_FALSE(*existing_external_dot_dir(id));
  fs::create_directories(*ext / ".kestrine");
  EXPECT_EQ(existing_external_dot_dir(id)->value(), *ext / ".kestrine");
  ::unsetenv("KESTRINE_GLOBAL_PATH");
  fs::remove_all(tmpl);

  // The name is trimmed first. What is then empty, holds a slash or is a dot-dot falls back to the
  // default instead of failing.
  EXPECT_EQ(validate_service_socket_name(std::nullopt), "kestrine_service");
  EXPECT_EQ(validate_service_socket_name("  svc  "), "svc");
  EXPECT_EQ(validate_service_socket_name("   "), "kestrine_service");
  EXPECT_EQ(validate_service_socket_name("a/b"), "kestrine_service");
  EXPECT_EQ(validate_service_socket_name(".."), "kestrine_service");
}

TEST(GlobalFolders, PerUserLocalFolderWithoutGlobalPath) {
  std::string tmpl = (fs::temp_directory_path() / "kio-xdg-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Copied into a string, because the pointer from getenv may no longer hold once setenv changes
  // HOME.
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("KESTRINE_GLOBAL_PATH");
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (fs::path(tmpl) / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (fs::path(tmpl) / "share").c_str(), 1);
  // With both XDG folders set the state folder is used, and it is created on the way; the data
  // folder is not even made.
  auto data = global_data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, fs::path(tmpl) / "state" / "Taldren" / "kestrine" / "data");
  EXPECT_TRUE(fs::is_directory(*data));
  EXPECT_FALSE(fs::exists(fs::path(tmpl) / "share"));
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With HOME and both XDG variables gone there is nothing to derive a folder from, and the result
  // is an error, not a guessed path.
  auto none = global_config_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(error_set::display(none.error()), "project directory not found");
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace kestrine::config
