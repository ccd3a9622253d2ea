// The install identifier in store.json: created once, kept as it is, replaced when it is not a
// non-empty text, and unavailable (with the store's error) when the store cannot be saved.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/webview/key_value_store.h"
#include "src/core/logging/install_id.h"

namespace vellumo::core::logging {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;

// Lower-case hex only: the third group must open with 4 and the fourth with 8, 9, a or b, so an
// upper-case id or another UUID version fails the match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Each test gets a temporary folder of its own and builds as many applications over it as it
// needs, each one playing a separate run of the program on the same store.json.
class InstallIdTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern has to be a mutable string and is
    // copied to folder_ only after the call.
    std::string pattern = (fs::temp_directory_path() / "install-id-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The reference stays valid when later calls grow apps_, because the vector moves the pointers
  // and not the applications.
  webview::Application& app_with_writer(bool fail) {
    apps_.push_back(std::make_unique<webview::Application>(webview::ApplicationConfig{}));
    // `fail` is captured by value: the writer runs on a save, after this function has returned.
    auto writer = [fail](const fs::path& path, std::string_view text) -> std::expected<void, std::string> {
      if (fail) return std::unexpected(std::string("Read-only file system (os error 30)"));
      std::ofstream(path, std::ios::binary) << text;
      return {};
    };
    EXPECT_TRUE(apps_.back()->register_plugin(webview::key_value_store_plugin(writer)).has_value());
    return *apps_.back();
  }
  // Reads the disk and not an application's memory, so it proves what was saved; a missing or
  // malformed file makes parse throw.
  nlohmann::json stored() {
    std::ifstream in(folder_ / "store.json");
    return nlohmann::json::parse(in);
  }

  fs::path folder_;
  std::vector<std::unique_ptr<webview::Application>> apps_;
};

TEST_F(InstallIdTest, FirstStartCreatesOneAndLaterCallsAnswerTheSame) {
  auto& app = app_with_writer(false);
  auto first = get_or_create_install_id(app, folder_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(std::regex_match(*first, kUuidV4)) << *first;
  EXPECT_EQ(stored()["install_id"], *first);
  EXPECT_EQ(get_or_create_install_id(app, folder_), first);
  // A new run reads it from the file.
  EXPECT_EQ(get_or_create_install_id(app_with_writer(false), folder_), first);
}

TEST_F(InstallIdTest, StoredValuesAreKeptOrReplaced) {
  struct Case {
    std::string store;
    std::optional<std::string> kept;
  };
  // The case with "version" must stay last: the check after the loop reads the file that case
  // leaves behind.
  const std::vector<Case> cases = {
      {R"({"install_id": " spaced id "})", " spaced id "},
      {R"({"install_id": 5})", std::nullopt},
      {R"({"install_id": ""})", std::nullopt},
      {R"({"install_id": null, "version": "2.1.25"})", std::nullopt},
  };
  for (const auto& [text, kept] : cases) {
    std::ofstream(folder_ / "store.json", std::ios::trunc) << text;
    // A new application per case, so nothing loaded for the previous text can answer for this one.
    auto id = get_or_create_install_id(app_with_writer(false), folder_);
    ASSERT_TRUE(id.has_value()) << text;
    if (kept) {
      EXPECT_EQ(*id, *kept);
    } else {
      EXPECT_TRUE(std::regex_match(*id, kUuidV4)) << text;
      EXPECT_EQ(stored()["install_id"], *id);
    }
  }
  EXPECT_EQ(stored()["version"], "2.1.25");  // other keys stay
}

TEST_F(InstallIdTest, AStoreThatCannotBeSavedOrReadGivesTheError) {
  auto& app = app_with_writer(true);
  auto id = get_or_create_install_id(app, folder_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "failed to save store " + (folder_ / "store.json").string() +
                            ": Read-only file system (os error 30)");
  // Not kept in memory either.
  EXPECT_FALSE(get_or_create_install_id(app, folder_).has_value());

  // The writer works this time, which leaves reading the text as the cause of the error.
  std::ofstream(folder_ / "store.json", std::ios::trunc) << "not json";
  auto unreadable = get_or_create_install_id(app_with_writer(false), folder_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("failed to read store ")) << unreadable.error();
}

}  // namespace
}  // namespace vellumo::core::logging
