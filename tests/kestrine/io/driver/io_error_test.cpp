// The kind an error number is given, over every error number the system
// knows, against what POSIX says the number means; and the answer of every
// path call of the driver for a path below a file.
#include "kestrine/io/driver/io_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestrine/io/driver/driver.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

namespace fs = std::filesystem;

const char* kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "?";
}

// What POSIX says each number means, told as the kinds the library has: a
// number with no kind of its own is Other.
IoErrorKind posix_meaning(int code) {
  static const std::map<int, IoErrorKind> meanings = {
      {ENOENT, IoErrorKind::NotFound},            // no such file or directory
      {ENOTDIR, IoErrorKind::NotADirectory},      // a component of the path is not a directory
      {EISDIR, IoErrorKind::IsADirectory},        // is a directory
      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
      {EACCES, IoErrorKind::PermissionDenied},    // permission denied
      {EPERM, IoErrorKind::PermissionDenied},     // operation not permitted
      {EEXIST, IoErrorKind::AlreadyExists},
      {EAGAIN, IoErrorKind::WouldBlock},          // resource unavailable, try again (EWOULDBLOCK)
      {ETIMEDOUT, IoErrorKind::TimedOut},
      {EINTR, IoErrorKind::Interrupted},
      {EINVAL, IoErrorKind::InvalidInput},        // invalid argument
      {ENAMETOOLONG, IoErrorKind::InvalidInput},  // a filename too long: the caller's path
      {EBUSY, IoErrorKind::ResourceBusy},
      {ETXTBSY, IoErrorKind::ResourceBusy},       // text file busy
      {ENOMEM, IoErrorKind::OutOfMemory},
      {ENOSYS, IoErrorKind::Unsupported},         // function not implemented
  };
  const auto found = meanings.find(code);
  return found == meanings.end() ? IoErrorKind::Other : found->second;
}

TEST(IoErrorKinds, EveryErrorNumberHasTheKindOfItsMeaning) {
  std::string matrix;
  int rows = 0;
  int wrong = 0;
  // Every number the system has a text for (the C library's table ends well below 256).
  for (int code = 1; code < 256; ++code) {
    const std::string text = std::strerror(code);
    if (text.rfind("Unknown error", 0) == 0) continue;
    const IoErrorKind expected = posix_meaning(code);
    const IoError error = IoError::from_errno(code);
    ++rows;
    const bool as_meant = error.kind() == expected && kind_of_errno(code) == expected && error.raw_os_error() == code;
    if (!as_meant) ++wrong;
    EXPECT_EQ(kind_name(error.kind()), std::string(kind_name(expected))) << code << " (" << text << ")";
    // Absent is what "nothing there" means to callers: a missing path or one below a file.
    EXPECT_EQ(is_absent(error), expected == IoErrorKind::NotFound || expected == IoErrorKind::NotADirectory) << code;
    char line[160];
    std::snprintf(line, sizeof line, "  %3d %-36.36s -> %-18s model %-18s %s\n", code, text.c_str(),
                  kind_name(error.kind()), kind_name(expected), as_meant ? "" : "WRONG");
    matrix += line;
  }
  EXPECT_GT(rows, 100);
  std::printf("error number -> kind (%d rows, %d wrong)\n%s", rows, wrong, matrix.c_str());
}

// A path below a file, through each of the driver's calls that takes a
// path: every one answers NotADirectory (never NotFound), and every one
// counts it absent.
TEST(IoErrorKinds, APathBelowAFileIsNotADirectoryThroughEveryCall) {
  const fs::path root = fs::path(::testing::TempDir()) / ("below-file-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "file") << "a file";
  const fs::path below = root / "file" / "below";
  const fs::path deeper = below / "deeper";
  using Call = std::function<IoResult<void>()>;
  const auto done = [](auto result) -> IoResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  IoOpenOptions reading;
  reading.read = true;
  IoOpenOptions creating;
  creating.write = true;
  creating.create = true;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"symlink_metadata", [&] { return done(run_coro(symlink_metadata(below))); }},
      {"metadata", [&] { return done(run_coro(metadata(below))); }},
      {"open for reading", [&] { return done(run_coro(io::open(below, reading))); }},
      {"open to create", [&] { return done(run_coro(io::open(below, creating))); }},
      {"read_file", [&] { return done(run_coro(read_file(below))); }},
      {"write_file", [&] { return done(run_coro(write_file(below, SharedBytes::copy_of(std::string("x")), false))); }},
      {"read_dir_names", [&] { return done(run_coro(read_dir_names(below))); }},
      {"read_dir_names_up_to", [&] { return done(run_coro(read_dir_names_up_to(below, 4))); }},
      {"remove_file", [&] { return done(run_coro(io::remove_file(below))); }},
      {"remove_dir", [&] { return done(run_coro(io::remove_dir(below))); }},
      {"rename from", [&] { return done(run_coro(io::rename(below, root / "elsewhere"))); }},
      {"rename to", [&] { return done(run_coro(io::rename(root / "file", deeper))); }},
      {"create_dir_all", [&] { return done(run_coro(io::create_dir_all(deeper))); }},
      {"psync symlink_metadata", [&] { return done(psync::symlink_metadata(deeper)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const IoResult<void> answered = call();
    ASSERT_FALSE(answered) << "a call below a file succeeded";
    EXPECT_STREQ(kind_name(answered.error().kind()), "NotADirectory") << answered.error().to_string();
    EXPECT_TRUE(is_absent(answered.error()));
    std::printf("  %-24s -> %s (%s)\n", name, kind_name(answered.error().kind()), answered.error().to_string().c_str());
  }
  // The file above is untouched.
  std::ifstream in(root / "file");
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(held, "a file");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestrine::io
