// The key-value store plug-in on real files: an absent file opens empty, a saved store reads
// back, and a file that cannot be read or parsed is not openable and stays exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/webview/key_value_store.h"
#include "platform/webview/webview.h"

namespace vellumo::platform::webview {
namespace {

namespace fs = std::filesystem;

class KeyValueStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters of this buffer, which is why folder_ is assigned after the
    // call.
    std::string pattern = (fs::temp_directory_path() / "kv-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ASSERT_TRUE(app_.register_plugin(key_value_store_plugin(
                        [this](const fs::path& path, std::string_view text) -> std::expected<void, std::string> {
                          // Counted before the failure check, so writes_ is the number of
                          // attempts, failed ones included. A simulated failure returns before the
                          // file is opened and leaves the disk alone.
                          ++writes_;
                          if (fail_writes_) return std::unexpected(std::string("No space left on device (os error 28)"));
                          std::ofstream(path, std::ios::binary) << text;
                          return {};
                        }))
                    .has_value());
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
  Application app_{ApplicationConfig{}};
  // Counts calls of the writer, not calls of save. The difference between the two is how the tests
  // see that a save was skipped.
  int writes_ = 0;
  bool fail_writes_ = false;
};

TEST_F(KeyValueStoreTest, AnAbsentFileOpensEmptyAndSavesPrettyPrinted) {
  const fs::path path = folder_ / "store.json";
  auto store = open_store(app_, path);
  ASSERT_TRUE(store.has_value()) << store.error();
  // A key that is not there gives an empty result rather than an error.
  EXPECT_FALSE((*store)->get("version"));
  (*store)->set("version", "2.1.25");
  (*store)->set("mcp_version", 3);
  ASSERT_TRUE((*store)->save().has_value());
  // The exact text fixes the format: two spaces of indent, no newline at the end, and keys in the
  // order they were set. Sorted keys would put "mcp_version" first.
  EXPECT_EQ(read(path), "{\n  \"version\": \"2.1.25\",\n  \"mcp_version\": 3\n}");
  // The same path gives the same store for the rest of the run.
  auto again = open_store(app_, path);
  ASSERT_TRUE(again.has_value());
  // Compares the addresses of the two stores, not their contents: a change made through one handle
  // is a change to the other.
  EXPECT_EQ(again->get(), store->get());
}

TEST_F(KeyValueStoreTest, ExistingValuesAreKept) {
  const fs::path path = folder_ / "store.json";
  std::ofstream(path) << R"({"other": {"a": [1, 2]}, "version": "2.1.24"})";
  auto store = open_store(app_, path);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(*(*store)->get("version"), "2.1.24");
  (*store)->set("version", "2.1.25");
  ASSERT_TRUE((*store)->save().has_value());
  // Parsed again rather than compared as text, so this test checks that the untouched nested value
  // survives and leaves the layout to the test above.
  const auto saved = nlohmann::json::parse(read(path));
  EXPECT_EQ(saved["other"]["a"][1], 2);
  EXPECT_EQ(saved["version"], "2.1.25");
}

TEST_F(KeyValueStoreTest, UnreadableOrUnparsableFilesAreNotOpenableAndStayAsTheyAre) {
  // In order: a cut-off object, two valid documents that are not objects, an object with a
  // repeated key, two documents in one file, and arrays nested 200 deep. Valid JSON is thus not
  // enough; the top level must be one object without duplicate keys.
  const std::vector<std::string> bad = {"{\"version\": ", "[1, 2]", "\"text\"", "{\"a\":1,\"a\":2}", "{} {}",
                                        std::string(200, '[') + std::string(200, ']')};
  for (const std::string& text : bad) {
    // All texts use the same path and an application keeps one store per path, so each text gets
    // an application of its own. Nothing is saved here, hence the null writer.
    Application app{ApplicationConfig{}};
    ASSERT_TRUE(app.register_plugin(key_value_store_plugin(nullptr)).has_value());
    const fs::path path = folder_ / "bad.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto store = open_store(app, path);
    ASSERT_FALSE(store.has_value()) << text;
    // Only the prefix with the path is fixed; the reason after the colon differs from text to
    // text.
    EXPECT_TRUE(store.error().starts_with("failed to read store " + path.string() + ": ")) << store.error();
    EXPECT_EQ(read(path), text);
  }
  // A folder or a link in the file's place is not read either.
  fs::create_directory(folder_ / "folder.json");
  EXPECT_FALSE(open_store(app_, folder_ / "folder.json").has_value());
  // The target holds a valid empty object, so the refusal below comes from the link and not from
  // the content behind it.
  std::ofstream(folder_ / "target.json") << "{}";
  fs::create_symlink(folder_ / "target.json", folder_ / "link.json");
  EXPECT_FALSE(open_store(app_, folder_ / "link.json").has_value());
}

TEST_F(KeyValueStoreTest, AFailedSaveIsAnErrorAndTheFileIsUntouched) {
  const fs::path path = folder_ / "store.json";
  std::ofstream(path) << R"({"version": "2.1.24"})";
  auto store = open_store(app_, path);
  ASSERT_TRUE(store.has_value());
  (*store)->set("version", "2.1.25");
  // Set only after the store is open and changed, so the save is the step that fails.
  fail_writes_ = true;
  auto saved = (*store)->save();
  ASSERT_FALSE(saved.has_value());
  // The writer's own message is passed on unchanged behind a prefix that names the file.
  EXPECT_EQ(saved.error(), "failed to save store " + path.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read(path), R"({"version": "2.1.24"})");
}

TEST_F(KeyValueStoreTest, ASaveOfWhatTheFileHoldsWritesNothing) {
  const fs::path path = folder_ / "store.json";
  auto store = open_store(app_, path);
  ASSERT_TRUE(store.has_value());
  (*store)->set("version", "2.1.25");
  ASSERT_TRUE((*store)->save().has_value());
  ASSERT_EQ(writes_, 1);
  // The next start's saves of the same values, and a value set back to what it was.
  ASSERT_TRUE((*store)->save().has_value());
  (*store)->set("version", "2.1.25");
  ASSERT_TRUE((*store)->save().has_value());
  EXPECT_EQ(writes_, 1);
  // A change is written; so is a file that was changed, removed or made a link under the store.
  (*store)->set("version", "2.1.26");
  ASSERT_TRUE((*store)->save().has_value());
  EXPECT_EQ(writes_, 2);
  const std::string saved = read(path);
  // The store's values have not changed since the last save, so the third write shows that save
  // looks at the file on disk and does not rely on remembering its own changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "{}";
  ASSERT_TRUE((*store)->save().has_value());
  EXPECT_EQ(writes_, 3);
  EXPECT_EQ(read(path), saved);
  fs::remove(path);
  ASSERT_TRUE((*store)->save().has_value());
  EXPECT_EQ(writes_, 4);
  // The link leads to a file with exactly the saved text. The fifth write therefore comes from the
  // path being a link, not from a difference in content.
  fs::rename(path, folder_ / "moved.json");
  fs::create_symlink(folder_ / "moved.json", path);
  ASSERT_TRUE((*store)->save().has_value());
  EXPECT_EQ(writes_, 5);
}

TEST_F(KeyValueStoreTest, WithoutThePluginNothingOpens) {
  // No plug-in is registered on this application, and open_store reports that as an error result.
  Application bare{ApplicationConfig{}};
  EXPECT_FALSE(open_store(bare, folder_ / "store.json").has_value());
}

}  // namespace
}  // namespace vellumo::platform::webview
