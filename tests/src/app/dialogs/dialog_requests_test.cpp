/*
 * Checks the steps around the file dialogs without showing one: options become a dialog request, a
 * save dialog's default path is split into folder and name, and the chosen paths become the JSON
 * answer.
 */
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/core/filesystem/dialogs.h"

namespace vellumo::core::filesystem {
namespace {

namespace fs = std::filesystem;
using platform::webview::FileDialogKind;

TEST(DialogRequests, FolderWinsOverMultipleAndOptionsMayBeMissing) {
  EXPECT_EQ(open_dialog_request(std::nullopt).kind, FileDialogKind::open_file);
  DialogOpenOptions options;
  options.multiple = true;
  EXPECT_EQ(open_dialog_request(options).kind, FileDialogKind::open_files);
  // multiple is still true here, so the options that just gave open_files now give open_folder.
  options.directory = true;
  options.default_path = "/some/where";
  options.filters = std::vector<records::DialogFilter>{{"Images", {"png", "jpg"}}, {"None", {}}};
  const auto request = open_dialog_request(options);
  EXPECT_EQ(request.kind, FileDialogKind::open_folder);
  EXPECT_EQ(request.folder, "/some/where");
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_TRUE(request.filters[1].extensions.empty());
}

TEST(DialogRequests, SaveSplitsTheDefaultPath) {
  // mkdtemp replaces the X's in this string in place, so pattern is the path of a real directory
  // from here on. An existing directory is taken whole as the folder; "new.png" inside it does not
  // exist and becomes the name.
  std::string pattern = (fs::temp_directory_path() / "dialogs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  EXPECT_EQ(split_default_path(pattern), std::make_pair(std::optional<std::string>(pattern), std::optional<std::string>()));
  EXPECT_EQ(split_default_path(pattern + "/new.png"),
            std::make_pair(std::optional<std::string>(pattern), std::optional<std::string>("new.png")));
  EXPECT_EQ(split_default_path("name.txt"), std::make_pair(std::optional<std::string>(), std::optional<std::string>("name.txt")));
  fs::remove_all(pattern);
}

TEST(DialogAnswers, AreNullAStringOrAnArray) {
  EXPECT_EQ(dialog_answer_json(FileDialogKind::open_file, std::nullopt), nullptr);
  // A single path from open_files stays an array, while the other kinds answer the bare string.
  EXPECT_EQ(dialog_answer_json(FileDialogKind::open_files, std::vector<std::string>{"/a"}), nlohmann::json({"/a"}));
  EXPECT_EQ(dialog_answer_json(FileDialogKind::open_folder, std::vector<std::string>{"/d"}), "/d");
  EXPECT_EQ(dialog_answer_json(FileDialogKind::save_file, std::vector<std::string>{"/s.png"}), "/s.png");
}

}  // namespace
}  // namespace vellumo::core::filesystem
