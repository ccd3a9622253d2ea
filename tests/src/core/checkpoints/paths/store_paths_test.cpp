// The checkpoint store's paths, the once-per-process staging sweep and the durable copy.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>

#include <gtest/gtest.h>

#include "common/clock/clock.h"
#include "src/core/checkpoints/paths/store_paths.h"
#include "tests/support/second_names.h"

namespace vellumo::core::checkpoints::paths {
namespace {

// Runs the store's path builders, the staging sweep and the atomic copy, write and share against
// real files in a temporary folder made anew for each test. A test usually lays out a source and
// an old target, makes one call, and then checks the target, the source and the ".tmp" sibling
// that the put goes through. Failures are brought about by overriding one step of
// fs_atomic::FileOps. The helpers below write in place and follow links, so a test that reuses
// names has to remove them before it writes again.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // Parent folders are made on demand, so a test can write straight into a folder that does not
  // exist yet. The stream is a temporary, closed at the end of its statement, so the content is in
  // the file before the next step.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void set_age(const fs::path& path, common::WallTime now, std::chrono::hours age) {
  // Access and modification time are both set, in whole seconds. AT_SYMLINK_NOFOLLOW ages a link
  // itself; without it the folder behind the link would turn old and the link would stay fresh.
  const auto when = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class StorePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
    // change.
    std::string base = (fs::temp_directory_path() / "ck-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    temp_ = base;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }
  fs::path temp_;
};

TEST_F(StorePathsTest, Layout) {
  EXPECT_EQ(checkpoints_root_dir("/data"), fs::path("/data/kestrine-checkpoints"));
  // The suffix goes after the whole name and does not replace the extension.
  EXPECT_EQ(append_path_suffix("/p/variations.json", ".tmp"), fs::path("/p/variations.json.tmp"));
  EXPECT_EQ(tmp_sibling_path("/p/thumbs/x.png"), fs::path("/p/thumbs/x.png.tmp"));
  // 2^64 + 5 is 18446744073709551621; a number cut to 64 bits would show up in the file name as 5.
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 64) + 5;
  EXPECT_EQ(checkpoint_shot_tmp_path("/r", "preview", big), fs::path("/r/.tmp/checkpoint_shot_preview_18446744073709551621.png"));
  EXPECT_EQ(checkpoint_graph_tmp_path("/r", "p", 0), fs::path("/r/.tmp/checkpoint_graph_p_0.json"));
  const ProjectPaths project{"/r", "abc"};
  EXPECT_EQ(project.repo_scene_path(), fs::path("/r/abc/repo/scene.blend"));
  EXPECT_EQ(project.repo_dot_dir(), fs::path("/r/abc/repo/.kestrine"));
  EXPECT_EQ(project.thumb_path("id"), fs::path("/r/abc/thumbs/id.png"));
  EXPECT_EQ(project.graph_path("id"), fs::path("/r/abc/graphs/id.json"));
  EXPECT_EQ(project.turns_dir(), fs::path("/r/abc/repo/turns"));
}

TEST_F(StorePathsTest, SweepRemovesOnlyStaleEntriesAndFollowsNoLink) {
  common::ManualClock clock;
  const auto now = clock.wall_now();
  const fs::path staging = tmp_dir(temp_);
  write_file(staging / "fresh.png", "a");
  write_file(staging / "stale.png", "b");
  write_file(staging / "old-folder" / "inside.json", "c");
  const fs::path outside = temp_ / "outside";
  write_file(outside / "keep.txt", "d");
  fs::create_directory_symlink(outside, staging / "old-link");
  // 23 hours must stay and 25 must go, so the sweep's age limit is pinned between the two.
  set_age(staging / "fresh.png", now, std::chrono::hours(23));
  set_age(staging / "stale.png", now, std::chrono::hours(25));
  // Set after inside.json was written, because a new entry renews the folder's modification time.
  // The file inside is still fresh, so the folder's own age decides.
  set_age(staging / "old-folder", now, std::chrono::hours(25));
  set_age(staging / "old-link", now, std::chrono::hours(25));
  // The first call sweeps. The second one below finds an entry 48 hours old and must leave it, so
  // the two calls cannot change places.
  prepare_checkpoint_tmp_dir(temp_, clock);
  EXPECT_TRUE(fs::exists(staging / "fresh.png"));
  EXPECT_FALSE(fs::exists(staging / "stale.png"));
  EXPECT_FALSE(fs::exists(staging / "old-folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "old-link")));
  EXPECT_EQ(read_file(outside / "keep.txt"), "d") << "the link's target is untouched";
  // A second preparation in the same process does not sweep again.
  write_file(staging / "stale-again.png", "e");
  set_age(staging / "stale-again.png", now, std::chrono::hours(48));
  prepare_checkpoint_tmp_dir(temp_, clock);
  EXPECT_TRUE(fs::exists(staging / "stale-again.png"));
}

TEST_F(StorePathsTest, CopyFileAtomic) {
  write_file(temp_ / "source", "new content");
  write_file(temp_ / "dir" / "target", "old content");
  ASSERT_TRUE(copy_file_atomic(temp_ / "source", temp_ / "dir" / "target"));
  EXPECT_EQ(read_file(temp_ / "dir" / "target"), "new content");
  EXPECT_FALSE(fs::exists(temp_ / "dir" / "target.tmp"));
  // Neither "made" nor "below" exists yet; the copy has to create both.
  ASSERT_TRUE(copy_file_atomic(temp_ / "source", temp_ / "made" / "below" / "target"));
  EXPECT_EQ(read_file(temp_ / "made" / "below" / "target"), "new content");
  // A missing source must fail before the target is touched, so the content of the first copy is
  // still there.
  auto missing = copy_file_atomic(temp_ / "absent", temp_ / "dir" / "target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(temp_ / "dir" / "target"), "new content");
  // A link at the destination is replaced, not written through.
  write_file(temp_ / "elsewhere", "keep");
  fs::create_symlink(temp_ / "elsewhere", temp_ / "dir" / "linked");
  ASSERT_TRUE(copy_file_atomic(temp_ / "source", temp_ / "dir" / "linked"));
  EXPECT_EQ(read_file(temp_ / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(temp_ / "dir" / "linked"));
}

TEST_F(StorePathsTest, CopyFileAtomicOfManyStretchesKeepsEveryByte) {
  // Over two copy stretches and an odd tail, so that the write-back of whole stretches and the last
  // partial stretch are both on the road.
  std::string content(std::size_t{40} << 20, '\0');
  // A fixed start gives the same bytes on each run. It must not be 0, since shifts and xors of 0
  // stay 0. The bytes follow no short pattern, so a stretch that was swapped, repeated or left out
  // changes the content.
  std::uint64_t state = 88172645463325252ULL;
  for (auto& byte : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  // 40 MiB is 41943040 bytes, which leaves 41930695, an odd number that ends inside a stretch.
  content.resize(content.size() - 12345);
  write_file(temp_ / "source", content);
  write_file(temp_ / "target", "old");
  ASSERT_TRUE(copy_file_atomic(temp_ / "source", temp_ / "target"));
  // EXPECT_EQ would print both strings, some 42 MB each, on a mismatch.
  EXPECT_TRUE(read_file(temp_ / "target") == content);
}

TEST_F(StorePathsTest, CopyFileAtomicHandsOverOnlyAReplacedRegularFile) {
  write_file(temp_ / "source", "new content");
  struct Case {
    const char* name;
    bool expect_held;
  };
  // A regular file is held open; nothing there, a link (never followed) or a FIFO (never waited
  // on) is not, and each is replaced by the copy all the same.
  write_file(temp_ / "regular", "old content");
  write_file(temp_ / "elsewhere", "keep");
  fs::create_symlink(temp_ / "elsewhere", temp_ / "link");
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0600), 0);
  for (const Case& c : {Case{"regular", true}, Case{"absent", false}, Case{"link", false}, Case{"fifo", false}}) {
    // A new one for each row, so that held() tells of this copy alone.
    ReplacedFile replaced;
    ASSERT_TRUE(copy_file_atomic(temp_ / "source", temp_ / c.name, fs_atomic::system_file_ops(), &replaced)) << c.name;
    EXPECT_EQ(replaced.held(), c.expect_held) << c.name;
    // Opening a FIFO that has no writer blocks, so a FIFO still in place would hang here rather
    // than fail.
    EXPECT_EQ(read_file(temp_ / c.name), "new content") << c.name;
    // symlink_status looks at the name itself; status would follow a link and accept the regular
    // file behind it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp_ / c.name))) << c.name;
    replaced.close();
    EXPECT_FALSE(replaced.held());
  }
  EXPECT_EQ(read_file(temp_ / "elsewhere"), "keep");

  // A failed rename hands nothing over and leaves the target.
  struct FailingRename : fs_atomic::FileOps {
    // Only the rename fails, so the copy is already complete under its temporary name, and that
    // name has to be cleaned up.
    std::error_code rename(const fs::path&, const fs::path&) override { return std::error_code(EIO, std::generic_category()); }
  } ops;
  write_file(temp_ / "kept", "old content");
  ReplacedFile replaced;
  ASSERT_FALSE(copy_file_atomic(temp_ / "source", temp_ / "kept", ops, &replaced));
  EXPECT_FALSE(replaced.held());
  EXPECT_EQ(read_file(temp_ / "kept"), "old content");
  EXPECT_FALSE(fs::exists(temp_ / "kept.tmp"));
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  // lstat gives the inode of the name itself, for a link that of the link. A name that is not
  // there gives 0.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
}

// A regular file with no other name and no execute bit is given the target as a second name;
// anything else is copied (or refused) exactly as copy_file_atomic would.
TEST_F(StorePathsTest, ShareOrCopySharesOnlyASoleNamedPlainFile) {
  // Without second names the first row could not be shared, so the whole test is skipped.
  if (auto refused = tests::refuses_second_names(temp_)) GTEST_SKIP() << *refused;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // True when the target must be the very same inode as the source, not merely have equal
    // content.
    bool shared;
    std::errc refused;  // std::errc{} when it succeeds
  };
  const Case cases[] = {
      {"sole name", [](const fs::path& source) { write_file(source, "scene"); }, true, {}},
      {"a second name",
       [&](const fs::path& source) {
         // With two names the source's link count is 2, so it must be copied, although the content
         // is just as plain.
         write_file(source, "scene");
         fs::create_hard_link(source, temp_ / "second-name");
       },
       false, {}},
      {"execute bits",
       [](const fs::path& source) {
         write_file(source, "scene");
         // A shared inode would bring the execute bit along to the target; the copy must arrive
         // without it.
         fs::permissions(source, fs::perms::owner_exec, fs::perm_options::add);
       },
       false, {}},
      {"a link",
       [&](const fs::path& source) {
         // The content is copied from the file behind the link, and the target itself must be a
         // regular file.
         write_file(temp_ / "pointed", "scene");
         fs::create_symlink(temp_ / "pointed", source);
       },
       false, {}},
      {"nothing", [](const fs::path&) {}, false, std::errc::no_such_file_or_directory},
      {"a FIFO", [](const fs::path& source) { ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0); }, false,
       std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After the first row source and target are one inode; removing the name "source" keeps the
    // write of the old scene from reaching it. A link left by its row would also make the
    // "nothing" row find a source.
    for (const char* leftover : {"source", "second-name", "pointed"}) fs::remove(temp_ / leftover);
    const fs::path source = temp_ / "source";
    const fs::path target = temp_ / "repo" / "scene.blend";
    write_file(target, "old scene");
    c.make(source);
    // Taken before the call, so that it is the source's inode as the row made it.
    const ino_t source_inode = inode_of(source);
    ReplacedFile replaced;
    auto put = share_or_copy_file_atomic(source, target, fs_atomic::system_file_ops(), &replaced);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    // std::errc{} has the value 0 and stands for success. A refused row must leave the old scene
    // in place, so the checks below do not apply to it.
    if (c.refused != std::errc{}) {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error(), c.refused);
      EXPECT_EQ(read_file(target), "old scene");
      continue;
    }
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(read_file(target), "scene");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    // Both sides are truth values: the inodes must match in the shared row and must differ in the
    // copied ones.
    EXPECT_EQ(inode_of(target) == source_inode, c.shared);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The target was a regular file in each row, so a successful put hands it over, whether it
    // shared or copied.
    EXPECT_TRUE(replaced.held());
    replaced.close();
  }
}

// A share whose flush or rename fails leaves the target, no temporary and the source's one name.
TEST_F(StorePathsTest, AFailedShareLeavesTheTargetAndTheSourceAsTheyWere) {
  struct FailingFsync : fs_atomic::FileOps {
    std::error_code fsync(int) override { return std::error_code(EIO, std::generic_category()); }
  } failing_fsync;
  struct FailingRename : fs_atomic::FileOps {
    std::error_code rename(const fs::path&, const fs::path&) override {
      return std::error_code(EIO, std::generic_category());
    }
  } failing_rename;
  // The two failures lie on either side of the temporary's completion: one during its flush, the
  // other when it is to take the target's name.
  for (fs_atomic::FileOps* ops : std::initializer_list<fs_atomic::FileOps*>{&failing_fsync, &failing_rename}) {
    write_file(temp_ / "source", "scene");
    write_file(temp_ / "target", "old scene");
    auto put = share_or_copy_file_atomic(temp_ / "source", temp_ / "target", *ops, nullptr);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), std::errc::io_error);
    EXPECT_EQ(read_file(temp_ / "target"), "old scene");
    EXPECT_FALSE(fs::exists(temp_ / "target.tmp"));
    // During a share the temporary is a second name of the source. Had it been left behind, the
    // count would be 2.
    EXPECT_EQ(fs::hard_link_count(temp_ / "source"), 1u);
  }
}

// What a killed run left at the temporary name — a second name of the user's file (a share cut
// short before its rename), a link, a stale copy — is removed, never written through, by the copy,
// the write and the share alike.
TEST_F(StorePathsTest, AStaleTemporaryIsRemovedNeverWrittenThrough) {
  struct Case {
    const char* name;
    // Leaves something at the temporary name and gets the source too, since one row makes that
    // name a second name of it.
    std::function<void(const fs::path& source, const fs::path& temporary)> leave;
  };
  const Case stale[] = {
      {"a second name of the source", [](const fs::path& source, const fs::path& temporary) {
         std::error_code refused;  // a file system without second names leaves this row a stale copy
         fs::create_hard_link(source, temporary, refused);
         if (refused) write_file(temporary, "half a scene");
       }},
      {"a link", [&](const fs::path&, const fs::path& temporary) {
         // A put that opened this name for writing would change "elsewhere", whose "keep" is
         // checked after each put.
         fs::create_symlink(temp_ / "elsewhere", temporary);
       }},
      {"a stale copy", [](const fs::path&, const fs::path& temporary) { write_file(temporary, "half a scene"); }},
  };
  struct Put {
    const char* name;
    std::function<std::expected<void, std::error_code>(const fs::path& source, const fs::path& target)> put;
    // Tells which put may leave the source with two names; copy and write must leave it with one.
    bool may_share;
  };
  const Put puts[] = {
      {"copy", [](const fs::path& source, const fs::path& target) { return copy_file_atomic(source, target); }, false},
      {"write", [](const fs::path&, const fs::path& target) { return write_file_via_tmp(target, "scene"); }, false},
      {"share",
       [](const fs::path& source, const fs::path& target) {
         return share_or_copy_file_atomic(source, target, fs_atomic::system_file_ops(), nullptr);
       },
       true},
  };
  // Where the file system refuses second names, the share has to fall back to a copy, and the
  // expected count drops from 2 to 1.
  const bool shares = !tests::refuses_second_names(temp_);
  for (const Put& p : puts) {
    for (const Case& c : stale) {
      SCOPED_TRACE(std::string(p.name) + " over " + c.name);
      const fs::path source = temp_ / "user.blend";
      const fs::path target = temp_ / "repo" / "scene.blend";
      // A share in the round before leaves source and target as one inode. If both names stayed,
      // writing "old scene" to the target would overwrite the source as well.
      for (const fs::path& old : {source, target, tmp_sibling_path(target), temp_ / "elsewhere"}) fs::remove(old);
      write_file(source, "scene");
      write_file(temp_ / "elsewhere", "keep");
      write_file(target, "old scene");
      // Comes after the target is written, because that creates the "repo" folder, which neither a
      // link nor a second name would create.
      c.leave(source, tmp_sibling_path(target));
      ASSERT_TRUE(p.put(source, target));
      // When the temporary is a second name of the source, opening it for writing would cut the
      // user's file to nothing. The unchanged "scene" shows that the name was removed first.
      EXPECT_EQ(read_file(source), "scene");
      EXPECT_EQ(read_file(temp_ / "elsewhere"), "keep");
      EXPECT_EQ(read_file(target), "scene");
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_sibling_path(target))));
      EXPECT_EQ(fs::hard_link_count(source), p.may_share && shares ? 2u : 1u);
    }
  }
}

TEST_F(StorePathsTest, FailedFlushLeavesTheTargetAndNoTemporary) {
  struct FailingFsync : fs_atomic::FileOps {
    std::error_code fsync(int) override { return std::error_code(EIO, std::generic_category()); }
  } ops;
  write_file(temp_ / "target", "old");
  // The flush fails before the new content may take the target's name, so the old content stays
  // and the temporary has to go.
  auto written = write_file_via_tmp(temp_ / "target", "new", ops);
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(temp_ / "target"), "old");
  EXPECT_FALSE(fs::exists(temp_ / "target.tmp"));
}

}  // namespace
}  // namespace vellumo::core::checkpoints::paths
