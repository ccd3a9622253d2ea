/*
 * Checks path handling for mounts, the cleaning of file names, lossy UTF-16 decoding and the
 * one-time finalizing of a file system operation. Failure cases compare the error's displayed text
 * as well, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kestrine/base/paths/fs_operation.h"
#include "kestrine/base/paths/mount_paths.h"

namespace kestrine::base {
namespace {

namespace fs = std::filesystem;

// Links in the parent are resolved, but the last name is only appended, since it need not exist
// yet.
TEST(MountPaths, ParentResolvedNameKept) {
  std::string pattern = (fs::temp_directory_path() / "kestrine-mount-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  // The temporary folder may itself lie behind a link, which would make the comparison below fail.
  fs::path dir = fs::canonical(pattern);
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto made = swfs_mount_paths(dir / "link" / "not-yet");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, dir / "real" / "not-yet");
  fs::remove_all(dir);
}

TEST(MountPaths, FailuresCarryThePathText) {
  auto dotdot = swfs_mount_paths("/tmp/x/..");
  ASSERT_FALSE(dotdot.has_value());
  EXPECT_EQ(error_set::display(dotdot.error()), "/tmp/x/..");
  // The explicit length keeps the zero byte. Cut at that byte, the path would read "..", a folder
  // that exists.
  const std::string cut("..\0/x", 5);
  auto nul = swfs_mount_paths(fs::path(cut));
  ASSERT_FALSE(nul.has_value());
  auto bare = swfs_mount_paths("bare-name");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(error_set::display(bare.error()), "bare-name");
}

TEST(MountPaths, CStringTerminatesAndRefusesZero) {
  auto ok = mount_path_cstring("/mnt/w");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, std::string("/mnt/w\0", 7));
  auto bad = mount_path_cstring(fs::path(std::string("/mnt/\0w", 7)));
  ASSERT_FALSE(bad.has_value());
  // Positions count from zero: "/mnt/" fills 0 to 4.
  EXPECT_EQ(error_set::display(bad.error()),
            "Turning mount path into a CString: nul byte found in provided data at position: 5");
}

TEST(PathTexts, SanitizeFileName) {
  EXPECT_EQ(sanitize_file_name("https://host:8080/a?b=c|d"), "https___host_8080_a_b=c_d");
  // The literal is split because \x7f would otherwise swallow the following c as a hex digit.
  EXPECT_EQ(sanitize_file_name("a\tb\x7f" "c \"x\" <y>*\\"), "a_b_c _x_ _y___");
  EXPECT_EQ(sanitize_file_name("Été. 2"), "Été. 2");
}

TEST(PathTexts, DecodeUtf16Lossy) {
  // D83D and DE00 form one surrogate pair, U+1F600. The unpaired surrogate below becomes U+FFFD.
  const std::uint8_t le[] = {'h', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE, 'x'};  // odd trailing byte
  EXPECT_EQ(decode_utf16_lossy(le, Utf16Order::LittleEndian), "hi\xF0\x9F\x98\x80");
  const std::uint8_t be_lone[] = {0, 'a', 0xD8, 0x3D};
  EXPECT_EQ(decode_utf16_lossy(be_lone, Utf16Order::BigEndian), "a\xEF\xBF\xBD");
}

// The first call sets the flag, so a repeat is an internal error.
TEST(FsOperations, FinalizeOnce) {
  auto op = new_fs_operation("/w");
  EXPECT_TRUE(op->queue.empty());
  EXPECT_FALSE(op->finalized.load());
  EXPECT_EQ(op->provider_state, "/w");
  EXPECT_TRUE(finalize_fs_operation(op).has_value());
  auto second = finalize_fs_operation(op);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is_internal());
  EXPECT_EQ(second.error().display(), "Operation already finalized");
}

}  // namespace
}  // namespace kestrine::base
