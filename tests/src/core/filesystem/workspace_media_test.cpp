/*
 * Stores media bodies in a folder per chat and copies them out again, checking names, contents and
 * error texts in a temporary data folder. The chat id and the percent-encoded file name arrive as
 * headers beside the raw body, and the answer is the name really used, which may carry a number.
 * Further tests pass image attachments through a store made of callbacks, and run a failing write
 * in a child process.
 */
#include "src/core/filesystem/workspace_media.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vellumo::core::filesystem {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class WorkspaceMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "workspace-media-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    data_ = base_ / "data";
    fs::create_directories(data_);
    source_ = [this]() -> std::expected<fs::path, std::string> { return data_; };
  }
  void TearDown() override { fs::remove_all(base_); }

  // Sends one body with both headers. The name must already be percent-encoded, as the command
  // decodes it.
  std::expected<std::string, std::string> store(const std::string& chat, const std::string& encoded_name,
                                                const std::string& body) {
    return write_workspace_media(source_, body, {{"x-chat-id", chat}, {"x-file-name", encoded_name}});
  }

  fs::path base_;
  fs::path data_;
  DataFolderSource source_;
};

// The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar-2.gz", and a name
// without a dot gets it at the end. Counting starts at 2, because the first file keeps its plain
// name.
TEST_F(WorkspaceMediaTest, NamesAreNumberedBeforeTheLastExtension) {
  const struct {
    const char* name;
    std::vector<std::string> answers;
  } cases[] = {
      {"photo.png", {"photo.png", "photo-2.png", "photo-3.png"}},
      {"notes", {"notes", "notes-2"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar-2.gz"}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // Each round stores a different body under the same requested name, so reading it back shows
      // that the answered name belongs to this body.
      auto stored = store("chat-1", c.name, "body" + std::to_string(i));
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(*stored, c.answers[i]);
      EXPECT_EQ(read(data_ / "sdk-workspaces" / "chat-1" / c.answers[i]), "body" + std::to_string(i));
    }
  }
}

TEST_F(WorkspaceMediaTest, NamesArePercentDecoded) {
  EXPECT_EQ(*store("c", "my%20photo.png", "x"), "my photo.png");
  // A percent sign without two hex digits after it stays as it is: neither "%zz" nor "%2." is an
  // escape. A plus sign is not turned into a space either.
  EXPECT_EQ(*store("c", "100%zz%2.txt", "x"), "100%zz%2.txt");
  EXPECT_EQ(*store("c", "a+b.txt", "x"), "a+b.txt");
  EXPECT_EQ(percent_decode("%41%4a%4A%"), "AJJ%");
}

TEST_F(WorkspaceMediaTest, UnsafeNamesAndMissingPartsAreRefused) {
  // The checks have to see the decoded name: "a%2Fb" holds a slash only after decoding, and "%00x"
  // begins with a zero byte. The chat id is checked too, since it becomes a folder name.
  for (const auto& [chat, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "a.png"}, {"chat", ".hidden"}, {"chat", "a%2Fb"}, {"chat", "a\\b"}, {"chat", "c:d"},
           {":chat", "a.png"}, {".", "a"}, {"chat", "%00x"}}) {
    EXPECT_EQ(store(chat, name, "x").error(), "write_workspace_media error: invalid chat id or file name")
        << chat << " " << name;
  }
  EXPECT_FALSE(fs::exists(data_ / "sdk-workspaces")) << "no folder is created for a refused name";
  EXPECT_EQ(write_workspace_media(source_, std::nullopt, {}).error(), "write_workspace_media error: expected a raw body");
  EXPECT_EQ(write_workspace_media(source_, "x", {{"x-chat-id", "c"}}).error(),
            "write_workspace_media error: missing x-file-name");
  // A header value with a control character counts as missing, so the answer differs from that for
  // an invalid id.
  EXPECT_EQ(write_workspace_media(source_, "x", {{"x-chat-id", "c\x01"}, {"x-file-name", "a"}}).error(),
            "write_workspace_media error: missing x-chat-id");
}

TEST_F(WorkspaceMediaTest, ALinkAtTheNameIsNeverWrittenThrough) {
  fs::create_directories(data_ / "sdk-workspaces" / "c");
  // The link's target does not exist, so a check that follows links would call the name free and
  // the write would create the target outside the workspace. The name has to count as taken, which
  // leads to "photo-2.png".
  fs::create_symlink(base_ / "target.png", data_ / "sdk-workspaces" / "c" / "photo.png");
  EXPECT_EQ(*store("c", "photo.png", "x"), "photo-2.png");
  EXPECT_FALSE(fs::exists(base_ / "target.png"));
}

TEST_F(WorkspaceMediaTest, CopiesAreCheckedByKind) {
  ASSERT_TRUE(store("c", "a.png", "image"));
  const fs::path destination = base_ / "out.png";
  ASSERT_TRUE(copy_workspace_media(source_, "c", "a.png", destination.string()));
  EXPECT_EQ(read(destination), "image");

  // The link itself lies in the workspace, but it leads to the file copied out above. The source
  // exists and can be read, so it is refused for its place and not as missing.
  fs::create_symlink(base_ / "out.png", data_ / "sdk-workspaces" / "c" / "link.png");
  // Each row breaks one condition and leaves the others valid, so its kind is not hidden by
  // another check. A chat without a folder gives the same answer as a missing file.
  const struct {
    std::string chat, name, destination, kind;
  } cases[] = {
      {"c", "a.png", "relative.png", "invalid_destination"},
      {"c", "a.png", base_.string(), "invalid_destination"},
      {"c", "a.png", (base_ / "no" / "x.png").string(), "invalid_destination"},
      {"c", "a.png", (data_ / "sdk-workspaces" / "c" / "a.png").string(), "same_file"},
      {"c", "none.png", destination.string(), "source_missing"},
      {"other", "a.png", destination.string(), "source_missing"},
      {"c", "link.png", (base_ / "y.png").string(), "outside_workspace"},
      {"..", "a.png", destination.string(), "invalid_name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy_workspace_media(source_, c.chat, c.name, c.destination).error(),
              "copy_workspace_media error: " + c.kind)
        << c.name << " -> " << c.destination;
  }
}

}  // namespace
}  // namespace vellumo::core::filesystem

namespace vellumo::core::filesystem {
namespace {

// The attachment commands over a recording store.
TEST(ImageAttachments, PassTheBodyAndExtensionToTheStoreAndWrapItsAnswers) {
  // The fake store writes into these two strings, so they show what was really handed on.
  std::string seen_extension;
  std::string seen_bytes;
  AttachmentStore store;
  store.store_image_attachment = [&](const fs::path& data, std::string_view extension,
                                     std::string bytes) -> std::expected<fs::path, std::string> {
    seen_extension = extension;
    seen_bytes = std::move(bytes);
    if (seen_bytes.empty()) return std::unexpected(std::string("save_image_attachment error: empty_image"));
    return data / "attachments" / "a.png";
  };
  // This fake returns a bare reason without a prefix, while the one above returns a finished
  // message. The expectations below depend on that difference.
  store.resolve_attachment_path = [](const fs::path& data, std::string_view path) -> std::expected<fs::path, std::string> {
    if (!path.starts_with("/")) return std::unexpected(std::string("not_an_attachment"));
    return data / "attachments" / "a.png";
  };
  const DataFolderSource data = []() -> std::expected<fs::path, std::string> { return fs::path("/d"); };
  EXPECT_EQ(*save_image_attachment(store, data, std::string("img"), {{"x-image-extension", "PNG"}}),
            "/d/attachments/a.png");
  // The extension reaches the store in its original upper case; the command does not normalise it.
  EXPECT_EQ(seen_extension, "PNG");
  EXPECT_EQ(seen_bytes, "img");
  // An empty body is still a body and goes to the store, which refuses it here. An absent body is
  // refused by the command itself.
  EXPECT_EQ(save_image_attachment(store, data, std::string(), {{"x-image-extension", "png"}}).error(),
            "save_image_attachment error: empty_image");
  EXPECT_EQ(save_image_attachment(store, data, std::nullopt, {}).error(),
            "save_image_attachment error: expected a raw body");
  EXPECT_EQ(save_image_attachment(store, data, std::string("x"), {}).error(),
            "save_image_attachment error: missing x-image-extension");
  EXPECT_EQ(*resolve_image_attachment(store, data, "/d/attachments/a.png"), "/d/attachments/a.png");
  // On resolving, the command puts its own prefix before the store's reason, whereas on saving the
  // store's text comes back as it is.
  EXPECT_EQ(resolve_image_attachment(store, data, "relative.png").error(),
            "resolve_image_attachment error: not_an_attachment");
}

// A store whose write fails (here: the file-size limit of the process) answers the error and
// leaves no file behind, empty or partial; the next store can take the same name.
TEST_F(WorkspaceMediaTest, AFailedWriteLeavesNoFile) {
  fs::create_directories(data_ / "sdk-workspaces" / "chat");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child so that the parent can still write files. With SIGXFSZ ignored, a
  // write over the limit fails with EFBIG, number 27, instead of ending the process.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Four bytes are allowed and the body has twenty, so a first write can succeed in part before
    // the next one fails. That is how a partial file could be left.
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto stored = store("chat", "photo.png", "more than four bytes");
    if (stored) ::_exit(4);
    if (stored.error() != "write_workspace_media error: File too large (os error 27)") ::_exit(5);
    ::_exit(fs::exists(data_ / "sdk-workspaces" / "chat" / "photo.png") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a file was left behind; 4/5: the failure was not answered";
  // The parent has no such limit. Getting the plain name, not "photo-2.png", shows that the failed
  // attempt did not keep it occupied.
  EXPECT_EQ(*store("chat", "photo.png", "fits"), "photo.png");
}

}  // namespace
}  // namespace vellumo::core::filesystem
