/*
 * Exercises the image attachment store on real temporary folders, first by itself and then through
 * the thread commands and the startup sweep. Storing returns a path, messages refer to that path,
 * and a file may be removed only when no message on disk or still waiting to be written names it.
 * When a messages file cannot be read in full, the reference scan counts as incomplete and nothing
 * is removed. The sweep tests set a manual clock ahead of the files' real modification times to
 * make them stale.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "src/core/filesystem/attachments.h"
#include "src/core/threads/threads.h"
#include "tests/src/core/threads/test_support.h"

namespace vellumo::core::threads {
namespace {

namespace files = core::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;
using test::write_text;

// The content is a non-empty dummy because an empty image is refused; value() throws if storing
// fails, which fails the calling test.
std::string stored(const std::filesystem::path& data, std::string_view extension = "png") {
  return files::store_image_attachment(data, extension, "bytes").value().string();
}

// The reference scan has to find the path nested at content[0].image_url.path.
Json message_with_image(const std::string& id, const std::string& thread_id, const std::string& path) {
  return Json{{"id", id}, {"thread_id", thread_id}, {"content", Json::array({{{"image_url", {{"path", path}}}}})}};
}

TEST(AttachmentStore, StoreCodes) {
  TempFolder data;
  EXPECT_EQ(files::store_image_attachment(data.path, "jpeg", "x").error(), "save_image_attachment error: unsupported_extension");
  EXPECT_EQ(files::store_image_attachment(data.path, "png", "").error(), "save_image_attachment error: empty_image");
  // Both refusals come before the folder is created, so a bad request leaves no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(data.path / "attachments"));
  // The extension is matched without regard to case and written in lower case.
  const auto path = stored(data.path, "PNG");
  EXPECT_EQ(std::filesystem::path(path).extension(), ".png");
  EXPECT_TRUE(files::is_attachment_file_name(path));

  TempFolder other;
  write_text(other.path / "attachments", "a file");
  EXPECT_EQ(files::store_image_attachment(other.path, "png", "x").error(),
            "save_image_attachment error: attachments_not_a_directory");

  TempFolder denied;
  std::filesystem::create_directories(denied.path / "attachments");
  ::chmod((denied.path / "attachments").c_str(), 0500);
  // Root ignores the mode bits, so the refusal can only be expected for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(files::store_image_attachment(denied.path, "gif", "x").error(),
              "save_image_attachment error: io_PermissionDenied");
  }
  ::chmod((denied.path / "attachments").c_str(), 0700);
}

TEST(AttachmentStore, ResolveCodes) {
  TempFolder data;
  // With no attachments folder yet, even a path outside it answers "unavailable" and not
  // "not_an_attachment".
  EXPECT_EQ(files::resolve_attachment_path(data.path, "/x/y.png").error(), "unavailable");
  const auto path = stored(data.path);
  write_text(data.path / "attachments" / "notes.png", "x");
  write_text(data.path / "elsewhere.png", "x");
  // The explicit length 4 keeps the NUL inside the second path. notes.png exists in the right
  // folder but lacks a generated name, while missing.png, equally badly named, answers
  // "unavailable": a missing file is noticed before its name is judged.
  const struct {
    std::string path;
    std::string code;
  } cases[] = {{"relative.png", "not_an_attachment"},
               {std::string("/a\0b", 4), "not_an_attachment"},
               {(data.path / "attachments" / "notes.png").string(), "not_an_attachment"},
               {(data.path / "elsewhere.png").string(), "not_an_attachment"},
               {(data.path / "attachments" / "missing.png").string(), "unavailable"}};
  for (const auto& c : cases) EXPECT_EQ(files::resolve_attachment_path(data.path, c.path).error(), c.code) << c.path;
  EXPECT_TRUE(files::resolve_attachment_path(data.path, path));
}

TEST(AttachmentStore, LinkedFolderIsRefused) {
  TempFolder data, target;
  std::filesystem::create_directory_symlink(target.path, data.path / "attachments");
  EXPECT_EQ(files::store_image_attachment(data.path, "png", "x").error(),
            "save_image_attachment error: attachments_not_a_directory");
  // The file exists behind the link and has a well-formed name, so the linked folder is the only
  // reason left to refuse it.
  write_text(target.path / "0b7e4f8e-3a9a-4d7e-9d0e-2f1c7a8b9c0d.png", "x");
  EXPECT_EQ(files::resolve_attachment_path(data.path, (data.path / "attachments" / "0b7e4f8e-3a9a-4d7e-9d0e-2f1c7a8b9c0d.png").string())
                .error(),
            "unavailable");
}

TEST(AttachmentCommands, PendingReferenceKeepsTheFile) {
  TempFolder data;
  // The background job is dropped, so nothing flushes the second change during the test.
  ThreadState state(ThreadState::Options{.start_detached = [](std::function<void()>) {}});
  const auto path = stored(data.path);
  ASSERT_TRUE(create_message(state, data.path, Json{{"id", "m"}, {"thread_id", "t"}}));
  // The first change is written at once and opens the window; the second stays pending.
  ASSERT_TRUE(modify_message(state, data.path, Json{{"id", "m"}, {"thread_id", "t"}, {"v", 1}}));
  ASSERT_TRUE(modify_message(state, data.path, message_with_image("m", "t", path)));
  // Proves that the reference is not on disk yet; the deletion below can only learn of it from the
  // pending writes.
  ASSERT_EQ(test::read_text(thread_messages_path(data.path, "t")).find("image_url"), std::string::npos);
  // A file still in use is a successful answer of false, not an error.
  EXPECT_EQ(delete_image_attachment(state, data.path, path).value(), false);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(AttachmentCommands, CorruptLineMeansIncompleteScan) {
  TempFolder data;
  ThreadState state;
  const auto path = stored(data.path);
  // The torn second line might have held a reference, so the deletion fails instead of taking the
  // file for unused.
  write_text(data.path / "threads" / "t" / "messages.jsonl", "{\"id\":1}\n{torn\n");
  EXPECT_EQ(delete_image_attachment(state, data.path, path).error(), "delete_image_attachment error: incomplete_scan");
  EXPECT_TRUE(std::filesystem::exists(path));
  write_text(data.path / "threads" / "t" / "messages.jsonl", "{\"id\":1}\n");
  EXPECT_EQ(delete_image_attachment(state, data.path, path).value(), true);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AttachmentCommands, DeleteThreadRemovesItsUnreferencedAttachments) {
  TempFolder data;
  ThreadState state;
  const auto own = stored(data.path);
  const auto shared = stored(data.path);
  ASSERT_TRUE(create_message(state, data.path, message_with_image("a", "t1", own)));
  ASSERT_TRUE(create_message(state, data.path, message_with_image("b", "t1", shared)));
  // The second thread's reference is what keeps the shared file when t1 goes.
  ASSERT_TRUE(create_message(state, data.path, message_with_image("c", "t2", shared)));
  ASSERT_TRUE(delete_thread(state, data.path, "t1"));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(shared));
  EXPECT_FALSE(std::filesystem::exists(thread_dir(data.path, "t1")));
}

TEST(AttachmentSweep, RemovesAtMostAThousandStaleFiles) {
  TempFolder data;
  common::ManualClock clock;
  ThreadState state(ThreadState::Options{.clock = &clock});
  // Files get their modification time from the real clock, so moving the state's clock 48 hours
  // ahead makes them look 48 hours old.
  clock.set_wall(std::chrono::system_clock::now() + 48h);
  for (int i = 0; i < 1'500; ++i) stored(data.path);
  const auto young = files::store_image_attachment(data.path, "webp", "x").value();
  // Stamped 47 hours ahead, this file is about one hour old by the manual clock and must survive.
  const auto future = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 47h);
  const struct utimbuf times{future, future};
  ::utime(young.c_str(), &times);
  write_text(data.path / "attachments" / "other.png", "x");
  // A directory with a well-formed attachment name, like the oddly named other.png, must not be
  // counted: the sweep reports exactly 1500 stale.
  std::filesystem::create_directory(data.path / "attachments" / "0b7e4f8e-3a9a-4d7e-9d0e-2f1c7a8b9c0d.png");

  // One sweep removes at most 1000 files, so 1500 take two runs (1000, then 500); a third finds
  // nothing stale and returns an empty line.
  EXPECT_EQ(sweep_attachments(state, data.path), "[attachments] startup sweep: 1500 stale, 0 still referenced, 1000 removed (capped)");
  EXPECT_EQ(sweep_attachments(state, data.path), "[attachments] startup sweep: 500 stale, 0 still referenced, 500 removed");
  EXPECT_EQ(sweep_attachments(state, data.path), "");
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(data.path / "attachments" / "other.png"));
}

TEST(AttachmentSweep, IncompleteScanRemovesNothing) {
  TempFolder data;
  common::ManualClock clock;
  ThreadState state(ThreadState::Options{.clock = &clock});
  clock.set_wall(std::chrono::system_clock::now() + 48h);
  const auto path = stored(data.path);
  write_text(data.path / "threads" / "t" / "messages.jsonl", "{\"id\":1}\nnot json\n");
  // One unreadable thread stops the whole sweep, and the message names the thread and line to
  // repair.
  EXPECT_EQ(sweep_attachments(state, data.path), "[attachments] startup sweep skipped: could not read t: corrupt line 2");
  EXPECT_TRUE(std::filesystem::exists(path));
  write_text(data.path / "threads" / "t" / "messages.jsonl",
             message_with_image("m", "t", path).dump() + "\n");
  EXPECT_EQ(sweep_attachments(state, data.path), "[attachments] startup sweep: 1 stale, 1 still referenced, 0 removed");
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vellumo::core::threads
