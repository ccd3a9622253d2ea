/*
 * Runs the factory reset on a real folder tree while its outside effects, such as closing windows
 * and restarting, are callbacks that just note their names. Deletions are therefore checked on
 * disk and the order of the calls in calls_. The two keep flags decide which categories go, and a
 * test can replace a single callback, mostly data_folder, before it starts the run.
 */
#include "src/app/factory_reset.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, so a nested entry such as "threads/t1/thread.json"
// needs no preparation.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class FactoryResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "factory-reset-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolves links in the temporary folder's own path, so the links below base_ are just those
    // the tests create.
    base_ = fs::canonical(pattern);
    data_ = base_ / "data";
    // Holds entries from the reset's categories, the store, and "keep/me.txt", which belongs to
    // none of them and shows that the data folder is not wiped as a whole.
    for (const char* entry : {"extensions/e/index.js", "logs/app-2.1.25.log", ".npx/c", "threads/t1/thread.json",
                              "assistants/a.json", "llamacpp/bin", "mcp_config.json", "store.json", "keep/me.txt"}) {
      touch(data_ / entry);
    }
    // The models folder is a link to a folder outside the data folder.
    touch(base_ / "shared-models" / "model.gguf");
    fs::create_directory_symlink(base_ / "shared-models", data_ / "models");
  }
  // remove_all deletes a symbolic link without following it. The tests rely on this, because base_
  // may contain a link to "/".
  void TearDown() override { fs::remove_all(base_); }

  // The callbacks capture this, so the steps must not outlive the fixture. data_folder leaves no
  // entry in calls_, so the expected sequences do not list it.
  FactoryResetSteps steps() {
    FactoryResetSteps steps;
    steps.close_windows = [this] { calls_.push_back("close_windows"); };
    steps.data_folder = [this]() -> std::expected<fs::path, std::string> { return data_; };
    steps.shutdown_mcp_servers = [this] { calls_.push_back("shutdown_mcp_servers"); };
    steps.cleanup_own_mcp_lock_files = [this]() -> std::expected<void, std::string> {
      calls_.push_back("cleanup_own_mcp_lock_files");
      return {};
    };
    // Only notes the call, so when store.json disappears from disk the reset itself has deleted
    // it.
    steps.discard_store = [this] { calls_.push_back("discard_store"); };
    steps.reset_data_folder_setting = [this]() -> std::expected<void, std::string> {
      calls_.push_back("reset_data_folder_setting");
      return {};
    };
    steps.restart = [this] { calls_.push_back("restart"); };
    return steps;
  }

  fs::path base_;
  fs::path data_;
  // Names of the callbacks in the order they ran.
  std::vector<std::string> calls_;
};

TEST_F(FactoryResetTest, ALinkedModelsFolderIsRemovedAsALinkAndItsTargetStays) {
  EXPECT_EQ(run_factory_reset(steps(), /*keep_app_data=*/true, /*keep_models_and_configs=*/false),
            FactoryResetResult::restarted);
  // symlink_status looks at the link itself. exists() follows it and would also be false for a
  // link left dangling.
  EXPECT_EQ(fs::symlink_status(data_ / "models").type(), fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(base_ / "shared-models" / "model.gguf")) << "the link's target is intact";
  EXPECT_TRUE(fs::exists(data_ / "threads" / "t1" / "thread.json")) << "conversations are kept";
  EXPECT_TRUE(fs::exists(data_ / "assistants"));
  EXPECT_FALSE(fs::exists(data_ / "extensions"));
  EXPECT_FALSE(fs::exists(data_ / "llamacpp"));
  EXPECT_FALSE(fs::exists(data_ / "mcp_config.json"));
  EXPECT_TRUE(fs::exists(data_ / "store.json")) << "the cross-category step needs both flags unset";
  EXPECT_TRUE(fs::exists(data_ / "keep" / "me.txt"));
  // discard_store is absent because one of the flags is set, in line with store.json staying on
  // disk.
  EXPECT_EQ(calls_, (std::vector<std::string>{"close_windows", "shutdown_mcp_servers", "cleanup_own_mcp_lock_files",
                                              "reset_data_folder_setting", "restart"}));
}

TEST_F(FactoryResetTest, BothFlagsUnsetRemoveEveryCategoryAndTheStore) {
  run_factory_reset(steps(), false, false);
  for (const char* gone : {"extensions", "logs", ".npx", "threads", "assistants", "llamacpp", "mcp_config.json",
                           "store.json"}) {
    EXPECT_FALSE(fs::exists(data_ / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(base_ / "shared-models" / "model.gguf"));
  // The store is discarded after the servers are down and before the setting is reset; the restart
  // comes last.
  EXPECT_EQ(calls_, (std::vector<std::string>{"close_windows", "shutdown_mcp_servers", "cleanup_own_mcp_lock_files",
                                              "discard_store", "reset_data_folder_setting", "restart"}));
}

TEST_F(FactoryResetTest, KeepingModelsLeavesTheConfigurationAlone) {
  run_factory_reset(steps(), false, true);
  EXPECT_TRUE(fs::is_symlink(data_ / "models"));
  EXPECT_TRUE(fs::exists(data_ / "mcp_config.json"));
  EXPECT_TRUE(fs::exists(data_ / "store.json"));
  EXPECT_FALSE(fs::exists(data_ / "threads"));
  // Keeping models and configuration also keeps the chosen data folder, so the setting must not be
  // reset.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "reset_data_folder_setting"), 0);
}

TEST_F(FactoryResetTest, AFolderTooCloseToTheRootIsRefusedBeforeAnyDeletion) {
  // A data folder that is a link to "/" is judged by its target.
  fs::create_directory_symlink("/", base_ / "root-link");
  // Only the folder lookup is replaced; the other callbacks still record, which lets the test see
  // what did not run.
  auto refused = steps();
  refused.data_folder = [this]() -> std::expected<fs::path, std::string> { return base_ / "root-link"; };
  EXPECT_EQ(run_factory_reset(refused, false, false), FactoryResetResult::refused);
  // A refusal ends the run early: no restart and no change to the setting.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "restart"), 0);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "reset_data_folder_setting"), 0);
  EXPECT_TRUE(fs::exists("/etc"));
}

TEST(ResetRoot, CountsTheCanonicalComponents) {
  EXPECT_FALSE(is_safe_reset_root("/"));
  EXPECT_FALSE(is_safe_reset_root("/tmp"));
  // As text this has two components, but it resolves to "/", so counting before resolving would
  // give the wrong answer.
  EXPECT_FALSE(is_safe_reset_root("/tmp/.."));
}

// A path such as /tmp/factory-reset-ab12cd/data has three components, enough to pass.
TEST_F(FactoryResetTest, ADeeperFolderIsASafeRoot) { EXPECT_TRUE(is_safe_reset_root(data_)); }

TEST_F(FactoryResetTest, AMissingDataFolderStillResetsTheSettingAndRestarts) {
  auto missing = steps();
  // "none" is never created. A folder that is missing counts as nothing to delete, unlike one that
  // is refused.
  missing.data_folder = [this]() -> std::expected<fs::path, std::string> { return base_ / "none"; };
  EXPECT_EQ(run_factory_reset(missing, false, false), FactoryResetResult::restarted);
  EXPECT_EQ(calls_.back(), "restart");
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "reset_data_folder_setting"), 1);
}

}  // namespace
}  // namespace vellumo::app
