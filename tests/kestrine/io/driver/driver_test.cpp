#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/file_faults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <boost/asio/detached.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"

#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::io {
namespace {

namespace asio = boost::asio;

IoOpenOptions opts(std::string flags) {
  IoOpenOptions o;
  std::istringstream in(flags);
  for (std::string f; in >> f;) {
    if (f == "read") o.read = true;
    if (f == "write") o.write = true;
    if (f == "create") o.create = true;
    if (f == "create_new") o.create_new = true;
    if (f == "truncate") o.truncate = true;
  }
  return o;
}

class IoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kio-driver-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  IoFile open_rw(const fs::path& p) {
    auto f = run_coro(io::open(p, opts("read write create")));
    EXPECT_TRUE(f.has_value());
    return *f;
  }

  fs::path dir;
};

TEST_F(IoDriverTest, BackendIsTheOneAskedFor) {
  const char* asked = std::getenv("KESTRINE_IO_BACKEND");
  bool iocp = asked != nullptr && std::string(asked) == "iocp";
  auto driver = io_backend();
  if (iocp) {
    if (!driver->completion_port()) {
      GTEST_SKIP() << "io_uring is not usable here: " << io_backend_fallback_reason().value_or("(no reason)");
    }
    EXPECT_EQ(driver->completion_port()->reaper_count(), read_reaper_count(env_text("KESTRINE_IO_IOCP_REAPERS")).count);
  } else {
    EXPECT_FALSE(driver->completion_port());
  }
}

TEST_F(IoDriverTest, UnsupportedBackendValueIsRefused) {
  const char* before = std::getenv("KESTRINE_IO_BACKEND");
  std::string saved = before ? before : "";
  ::setenv("KESTRINE_IO_BACKEND", "Uring", 1);
  auto r = select_io_backend();
  if (before) {
    ::setenv("KESTRINE_IO_BACKEND", saved.c_str(), 1);
  } else {
    ::unsetenv("KESTRINE_IO_BACKEND");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "unsupported KESTRINE_IO_BACKEND \"uring\" (supported: auto, psync, iocp)");
  EXPECT_FALSE((*build_io_backend(IoBackendKind::Auto))->completion_port());
}

TEST_F(IoDriverTest, WholeFileWriteAndRead) {
  auto p = dir / "a.bin";
  auto info = run_coro(write_file(p, SharedBytes::copy_of("hello"), true));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->size, 5u);
  auto bytes = run_coro(read_file(p));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->text(), "hello");

  auto empty = run_coro(write_file(p, SharedBytes(), false));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(run_coro(read_file(p))->size(), 0u);
}

TEST_F(IoDriverTest, StampLeavesOneZeroByteWithANewWriteTime) {
  const std::string zero(1, '\0');
  const std::vector<std::pair<std::string, std::optional<std::string>>> starts = {
      {"absent", std::nullopt}, {"one byte", "\x07"}, {"empty", ""}, {"longer", "abcdefgh"}};
  for (const auto& [name, content] : starts) {
    SCOPED_TRACE(name);
    const fs::path p = dir / ("stamp " + name);
    std::uint64_t before = 0;
    if (content) {
      put(p, *content);
      // Ten seconds back, so that the stamp's time is told from the file's own.
      const struct timespec times[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
      before = run_coro(metadata(p))->last_write_time;
    }
    auto info = run_coro(stamp_file(p));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->size, 1u);
    EXPECT_GT(info->last_write_time, before);
    EXPECT_EQ(info->last_write_time, run_coro(metadata(p))->last_write_time) << "the facts are the file's after the write";
    EXPECT_EQ(get(p), zero);
  }
  // A link at the path, to a file or to nothing, is replaced; what it named is left alone.
  put(dir / "outside", "outside");
  fs::create_symlink(dir / "outside", dir / "linked probe");
  fs::create_symlink(dir / "nowhere", dir / "dangling probe");
  for (const char* name : {"linked probe", "dangling probe"}) {
    SCOPED_TRACE(name);
    auto info = run_coro(stamp_file(dir / name));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_FALSE(fs::is_symlink(dir / name));
    EXPECT_EQ(get(dir / name), zero);
  }
  EXPECT_EQ(get(dir / "outside"), "outside");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  fs::create_directory(dir / "a folder");
  EXPECT_FALSE(run_coro(stamp_file(dir / "a folder")));
  EXPECT_FALSE(run_coro(stamp_file(dir / "missing folder" / "probe")));
}

TEST_F(IoDriverTest, WholeFileLimit) {
  auto exact = SharedBytes(GrowableBuffer(kWholeFileLimit));
  ASSERT_TRUE(run_coro(write_file(dir / "exact", exact, false)));
  EXPECT_EQ(run_coro(read_file(dir / "exact"))->size(), kWholeFileLimit);

  auto over = SharedBytes(GrowableBuffer(kWholeFileLimit + 1));
  auto w = run_coro(write_file(dir / "over", over, false));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(w.error().to_string(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use read_exact_at or "
            "write_all_at");
  EXPECT_FALSE(fs::exists(dir / "over"));

  fs::resize_file(dir / "exact", kWholeFileLimit + 1);
  auto r = run_coro(read_file(dir / "exact"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

TEST_F(IoDriverTest, ReadExactAtCases) {
  auto p = dir / "h";
  put(p, std::string(100, 'x'));
  auto f = open_rw(p);
  struct Case {
    std::uint64_t offset, length;
    bool ok;
  };
  for (auto c : {Case{0, 0, true}, Case{90, 10, true}, Case{95, 10, false}, Case{100, 10, false},
                 Case{5000, 1, false}}) {
    auto r = run_coro(read_exact_at(f, c.offset, c.length));
    EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
    if (r) {
      EXPECT_EQ(r->size(), c.length);
    } else {
      EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().to_string(), "file ended before the requested read length");
    }
  }
}

TEST_F(IoDriverTest, WriteAllAtHandsBackTheBufferAndExtends) {
  auto p = dir / "w";
  put(p, "abc");
  auto f = open_rw(p);
  auto data = SharedBytes::copy_of("XYZ");
  auto back = run_coro(write_all_at(f, 10, data));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_storage(data));
  EXPECT_EQ(fs::file_size(p), 13u);
  EXPECT_EQ(run_coro(read_exact_at(f, 10, 3))->text(), "XYZ");
}

TEST_F(IoDriverTest, ReadIntoChunkedSegments) {
  auto p = dir / "seg";
  std::string content;
  for (int i = 0; i < 2000; ++i) content.push_back(static_cast<char>(i * 7));
  put(p, content);
  auto f = open_rw(p);
  auto storage = std::make_shared<std::vector<std::uint8_t>>(1500);
  ChunkedBuffer buffer;
  buffer.chunks = {std::span(storage->data(), 640), std::span(storage->data() + 640, 640),
                   std::span(storage->data() + 1280, 220)};
  buffer.owner = storage;
  auto r = run_coro(read_exact_at_into(f, 100, std::move(buffer)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::string(storage->begin(), storage->end()), content.substr(100, 1500));

  auto head = run_coro(read_head(f, 16));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->text(), content.substr(0, 16));
  put(dir / "short", "0123456789");
  auto shortf = open_rw(dir / "short");
  auto bad = run_coro(read_head(shortf, 16));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "file ended before the requested read length");
}

TEST_F(IoDriverTest, ReadPrefix) {
  auto p = dir / "pre";
  put(p, std::string(100, 'p'));
  for (auto [max, want] : {std::pair<std::uint64_t, std::size_t>{4, 4}, {1000, 100}, {0, 0}}) {
    auto r = run_coro(read_prefix(p, opts("read"), max));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes.size(), want);
    EXPECT_EQ(r->info.size, 100u);
    // The handle stays open for the caller.
    EXPECT_EQ(run_coro(read_exact_at(r->file, 99, 1))->text(), "p");
  }
}

// The small read on the calling thread: the same prefix as the pool's read,
// the file closed again, a link refused when asked, a prefix above the small
// limit refused before any file is opened.
TEST_F(IoDriverTest, ReadSmallPrefixNow) {
  auto p = dir / "pre";
  put(p, std::string(100, 'p'));
  for (auto [max, want] : {std::pair<std::uint64_t, std::size_t>{4, 4}, {1000, 100}, {0, 0}}) {
    auto r = read_small_prefix_now(p, opts("read"), max);
    ASSERT_TRUE(r) << max;
    EXPECT_EQ(r->size(), want);
  }
  // Every descriptor it opened is closed: the next one opened gets the same number.
  const int before = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  ::close(before);
  ASSERT_TRUE(read_small_prefix_now(p, opts("read"), 16));
  const int after = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, before);
  ::close(after);

  fs::create_symlink(p, dir / "link");
  IoOpenOptions no_follow = opts("read");
  no_follow.no_follow = true;
  auto linked = read_small_prefix_now(dir / "link", no_follow, 16);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().raw_os_error(), ELOOP);
  EXPECT_TRUE(read_small_prefix_now(dir / "link", opts("read"), 16));

  auto large = read_small_prefix_now(p, opts("read"), kSmallPrefixLimit + 1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), IoErrorKind::InvalidInput);
  auto missing = read_small_prefix_now(dir / "absent", opts("read"), 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(IoDriverTest, WriteSegmentsAndWriteThenRename) {
  auto p = dir / "seg.txt";
  put(p, "0123456789");
  auto data = chunked_from(SharedBytes::copy_of("ab"));
  ASSERT_TRUE(run_coro(write_segments(p, opts("write"), data, true)));
  EXPECT_EQ(get(p), "ab23456789");

  auto fin = dir / "final";
  put(fin, "old");
  ASSERT_TRUE(run_coro(write_then_rename(dir / "final.tmp", fin,
                                         opts("write create truncate"),
                                         chunked_from(SharedBytes::copy_of("new")))));
  EXPECT_EQ(get(fin), "new");
  EXPECT_FALSE(fs::exists(dir / "final.tmp"));

  fs::create_directories(dir / "busy" / "child");
  auto failed = run_coro(write_then_rename(dir / "busy.tmp", dir / "busy",
                                           opts("write create truncate"),
                                           chunked_from(SharedBytes::copy_of("x"))));
  EXPECT_FALSE(failed);
  EXPECT_EQ(get(dir / "busy.tmp"), "x");
}

TEST_F(IoDriverTest, OpenOptionRefusalsAndTruncation) {
  auto p = dir / "o";
  put(p, "keep");
  auto r = run_coro(io::open(p, opts("read truncate")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "creating or truncating a file requires write or append access");
  EXPECT_EQ(get(p), "keep");
  auto none = run_coro(io::open(p, opts("")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "must specify at least one of read, write, or append access");

  ASSERT_TRUE(run_coro(io::open(p, opts("write create truncate"))));
  EXPECT_EQ(fs::file_size(p), 0u);
  ASSERT_TRUE(run_coro(io::open(dir / "fresh", opts("write create truncate"))));
  EXPECT_TRUE(fs::exists(dir / "fresh"));

  fs::create_symlink(dir / "target", dir / "link");
  auto n = run_coro(io::open(dir / "link", opts("write create_new")));
  ASSERT_FALSE(n);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(IoDriverTest, NameMatches) {
  put(dir / "Readme.md", "r");
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / "Readme.md")), NameMatch::Exact);
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / "README.md")), NameMatch::Absent);
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / "Read?e.md")), NameMatch::Absent);
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / std::string(600, 'a'))), NameMatch::Undetermined);
}

// Permission changes touch the entry itself: a link is refused and what it
// points to keeps its bits.
TEST_F(IoDriverTest, PermissionChangesNeverFollowALink) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  put(dir / "plain", "p");
  put(dir / "private", "p");
  ::chmod((dir / "plain").c_str(), 0444);
  ::chmod((dir / "private").c_str(), 0600);
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directories(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0555);

  ASSERT_TRUE(run_coro(set_permissions(dir / "folder", kAttributeDirectory)));
  EXPECT_EQ(mode_of(dir / "folder"), 0755u);
  ASSERT_TRUE(run_coro(add_execute_permission(dir / "private")));
  EXPECT_EQ(mode_of(dir / "private"), 0700u) << "execute only where reading is allowed";
  ASSERT_TRUE(run_coro(add_execute_permission(dir / "plain")));
  EXPECT_EQ(mode_of(dir / "plain"), 0555u);
  for (auto change : {+[](const fs::path& p) { return run_coro(set_permissions(p, 0)); },
                      +[](const fs::path& p) { return run_coro(set_permissions(p, kAttributeReadOnly)); },
                      +[](const fs::path& p) { return run_coro(add_execute_permission(p)); }}) {
    auto refused = change(dir / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::Unsupported);
  }
  EXPECT_EQ(mode_of(dir / "plain"), 0555u);
}

// A file written over another through a temporary takes the permission bits
// of the one it replaces (the user's), its execute bits changed only where
// the write asks for the other owner's bit, and has them from its creation,
// before its first byte, whatever the umask: the new content is never
// readable by more than the old. Every mode, both bits asked, both umasks,
// the temporary made without a name first (noted) or at its name; with no
// file to replace, the default bits.
TEST_F(IoDriverTest, AFileWrittenOverAnotherKeepsItsPermissionBitsFromItsFirstByte) {
  auto model = [](unsigned mode, bool executable) {
    if (((mode & 0100) != 0) == executable) return mode;
    return executable ? mode | ((mode & 0444) >> 2) : mode & ~0111u;
  };
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  std::string matrix;
  const mode_t kept_umask = ::umask(022);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    ::umask(mask);
    for (const unsigned mode : {0400u, 0600u, 0640u, 0644u, 0664u, 0700u, 0744u, 0750u, 0755u, 02750u}) {
      for (const bool executable : {false, true}) {
        for (const bool noted : {false, true}) {
          const unsigned want = model(mode, executable);
          const fs::path target = dir / "target";
          const fs::path temporary = dir / "target.tmp";
          put(target, "old");
          ASSERT_EQ(::chmod(target.c_str(), mode), 0);
          ASSERT_EQ(mode_of(target), mode) << "the file system keeps the bits asked";
          const auto replacing = psync::replacement_mode(target, executable);
          ASSERT_TRUE(replacing);
          EXPECT_EQ(*replacing, want);
          // Told of the file before it has bytes (and, noted, before its name).
          std::optional<unsigned> at_birth;
          psync::TemporaryNotes notes;
          notes.made = [&](const FileInfo& made) -> psync::Result<void> {
            at_birth = made.permissions.value_or(0xffff);
            EXPECT_EQ(made.size, 0u);
            return {};
          };
          notes.own = [](const FileInfo&) { return false; };
          auto fd = psync::make_temporary_file(temporary, noted ? &notes : nullptr, nullptr, replacing);
          ASSERT_TRUE(fd) << fd.error().to_string();
          struct stat st {};
          ASSERT_EQ(::fstat(*fd, &st), 0);
          EXPECT_EQ(st.st_size, 0);
          EXPECT_EQ(st.st_mode & 07777, want);
          if (noted) {
            EXPECT_EQ(at_birth.value_or(0xffff), want);
          }
          ::close(*fd);
          fs::remove(temporary);
          // The whole write over the file.
          auto written = psync::write_made_then_rename(temporary, target, SharedBytes::copy_of(std::string_view("new")),
                                                       false, executable, noted ? &notes : nullptr);
          ASSERT_TRUE(written);
          EXPECT_EQ(get(target), "new");
          const unsigned written_bits = mode_of(target);
          EXPECT_EQ(written_bits, want);
          // Beside what the user left at the temporary name, the same bits
          // (that file kept as it is), for the whole write and for a
          // temporary opened to be filled in pieces.
          ASSERT_EQ(::chmod(target.c_str(), mode), 0);
          put(temporary, "the user's own");
          ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);
          at_birth.reset();
          auto beside = psync::write_made_then_rename(temporary, target, SharedBytes::copy_of(std::string_view("newer")),
                                                      false, executable, noted ? &notes : nullptr,
                                                      psync::TemporaryPlace::Beside);
          ASSERT_TRUE(beside);
          EXPECT_EQ(get(target), "newer");
          const unsigned beside_bits = mode_of(target);
          EXPECT_EQ(beside_bits, want);
          if (noted) {
            EXPECT_EQ(at_birth.value_or(0xffff), want);
          }
          ASSERT_EQ(::chmod(target.c_str(), mode), 0);
          auto chosen = std::make_shared<fs::path>();
          auto opened = run_coro(io::open_temporary(temporary, nullptr, nullptr, target, executable,
                                                    psync::TemporaryPlace::Beside, chosen));
          ASSERT_TRUE(opened) << opened.error().to_string();
          ASSERT_EQ(::fstat(opened->handle->fd(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, want);
          EXPECT_NE(*chosen, temporary);
          EXPECT_EQ(chosen->parent_path(), temporary.parent_path());
          const unsigned opened_bits = static_cast<unsigned>(st.st_mode & 07777);
          opened.value() = IoFile{};
          fs::remove(*chosen);
          EXPECT_EQ(get(temporary), "the user's own");
          EXPECT_EQ(mode_of(temporary), 0666u);
          fs::remove(temporary);
          char line[112];
          std::snprintf(line, sizeof line, "umask %03o  %04o  %-8s %-10s -> %04o  beside %04o  opened beside %04o\n",
                        static_cast<unsigned>(mask), mode, executable ? "+x" : "-x", noted ? "unnamed" : "named",
                        written_bits, beside_bits, opened_bits);
          matrix += line;
          ::chmod(target.c_str(), 0600);
          fs::remove(target);
        }
      }
    }
    // Nothing to replace: the default bits, the umask's.
    EXPECT_FALSE(psync::replacement_mode(dir / "absent", true));
    fs::create_directories(dir / "a folder");
    EXPECT_FALSE(psync::replacement_mode(dir / "a folder", false));
    auto fd = psync::make_temporary_file(dir / "fresh", nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(fd);
    EXPECT_EQ(mode_of(dir / "fresh"), 0666u & ~static_cast<unsigned>(mask));
    ::close(*fd);
    fs::remove(dir / "fresh");
  }
  ::umask(kept_umask);
  std::printf("a write over a file of each mode\n%s", matrix.c_str());
}

TEST_F(IoDriverTest, FolderAndFileOperations) {
  ASSERT_TRUE(run_coro(create_dir_all(dir / "a" / "b")));
  EXPECT_TRUE(run_coro(create_dir_all(dir / "a" / "b")));
  put(dir / "file", "f");
  EXPECT_FALSE(run_coro(create_dir_all(dir / "file")));

  put(dir / "ro", "r");
  ASSERT_TRUE(run_coro(set_permissions(dir / "ro", kAttributeReadOnly)));
  EXPECT_TRUE(run_coro(metadata(dir / "ro"))->read_only());
  ASSERT_TRUE(run_coro(remove_file(dir / "ro")));
  EXPECT_FALSE(fs::exists(dir / "ro"));

  put(dir / "x", "1");
  put(dir / "y", "2");
  ASSERT_TRUE(run_coro(io::rename(dir / "x", dir / "y")));
  EXPECT_EQ(get(dir / "y"), "1");

  put(dir / "a" / "b" / "c", "c");
  auto rd = run_coro(remove_dir(dir / "a"));
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().kind(), IoErrorKind::DirectoryNotEmpty);
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "c"));

  auto f = open_rw(dir / "len");
  ASSERT_TRUE(run_coro(set_len(f, 50)));
  EXPECT_EQ(run_coro(file_metadata(f))->size, 50u);
  ASSERT_TRUE(run_coro(set_len(f, 0)));
  EXPECT_EQ(fs::file_size(dir / "len"), 0u);
  EXPECT_TRUE(run_coro(io::sync(f, true)));

  put(dir / "src", "copy me");
  auto copied = run_coro(io::copy_file(dir / "src", dir / "dst"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 7u);
  EXPECT_EQ(get(dir / "dst"), "copy me");

  auto missing = run_coro(metadata(dir / "nope" / "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(IoDriverTest, RemoveDirAllDoesNotFollowLinks) {
  fs::create_directories(dir / "outside");
  put(dir / "outside" / "precious", "p");
  fs::create_directories(dir / "tree" / "sub");
  put(dir / "tree" / "sub" / "f", "f");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
  ASSERT_TRUE(run_coro(remove_dir_all(dir / "tree")));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(get(dir / "outside" / "precious"), "p");
}

// The names-only listing: every name once, without "." and ".."; a link to a
// folder, a file and a missing path are not listed as folders.
TEST_F(IoDriverTest, FolderNamesListing) {
  fs::create_directories(dir / "names" / "sub");
  put(dir / "names" / "a", "a");
  put(dir / "names" / "b.bin", "b");
  fs::create_directory_symlink(dir / "names" / "sub", dir / "names" / "link");
  auto names = run_coro(read_dir_names(dir / "names"));
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b.bin", "link", "sub"}));

  auto empty = run_coro(read_dir_names(dir / "names" / "sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = run_coro(read_dir_names(dir / "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(run_coro(read_dir_names(dir / "names" / "a")));
  EXPECT_FALSE(run_coro(read_dir_names(dir / "names" / "link")));
}

// The names-only listing bounded by a count reads no further than one name
// past it: every folder size around every bound, a link among the names.
// The model: a folder of n names answers all n where n is within the bound,
// else bound + 1 of them, each a name of the folder and none twice.
TEST_F(IoDriverTest, FolderNamesListingReadsNoFurtherThanItsBound) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const std::size_t n : {0u, 1u, 4u, 5u, 6u, 9u}) {
    const fs::path folder = dir / ("names-" + std::to_string(n));
    fs::create_directories(folder);
    std::set<std::string> all;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "entry-" + std::to_string(i);
      if (i == 2) {
        fs::create_symlink(folder / "entry-0", folder / name);
      } else {
        put(folder / name, name);
      }
      all.insert(name);
    }
    for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{8},
                                   kDirNamesLimit}) {
      SCOPED_TRACE(std::to_string(n) + " names, read up to " + std::to_string(most));
      const std::size_t want = n <= most ? n : most + 1;
      auto names = run_coro(read_dir_names_up_to(folder, most));
      ASSERT_TRUE(names) << names.error().to_string();
      const std::set<std::string> got(names->begin(), names->end());
      const bool within = std::includes(all.begin(), all.end(), got.begin(), got.end());
      EXPECT_EQ(names->size(), want);
      EXPECT_EQ(got.size(), names->size()) << "a name read twice";
      EXPECT_TRUE(within) << "a name the folder does not hold";
      const bool sound = names->size() == want && got.size() == names->size() && within;
      ++rows;
      wrong += sound ? 0 : 1;
      char line[120];
      std::snprintf(line, sizeof line, "%zu names, up to %-8zu read %zu, model %zu  %s\n", n, most, names->size(), want,
                    sound ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("a bounded names-only listing (%zu rows, %zu wrong)\n%s", rows, wrong, matrix.c_str());
}

// At the bound the working copy looks through (100,000 entries), with names a
// caller leaves out (the library's own temporaries) among the folder's: those
// are neither answered nor counted. The model: a folder of u other names
// answers all u within the bound, else bound + 1 of them, whatever number of
// left-out names it holds; none of them is ever answered.
TEST_F(IoDriverTest, NamesLeftOutOfABoundedListingAreNotCounted) {
  constexpr std::size_t bound = 100000;
  const fs::path folder = dir / "many";
  fs::create_directories(folder);
  const auto left_out = [](std::string_view name) { return name.ends_with(".~kestrinetemp"); };
  const auto make = [&](const std::string& name) {
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  };
  std::size_t users = 0;
  std::size_t temporaries = 0;
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const std::size_t u : {bound - 1, bound, bound + 1}) {
    while (users < u) make("user-" + std::to_string(users++));
    for (const std::size_t t : {std::size_t{0}, std::size_t{64}}) {
      while (temporaries < t) make("." + std::to_string(10000000000000000000ULL + temporaries++) + ".~kestrinetemp");
      for (std::size_t i = t; i < temporaries; ++i) {
        fs::remove(folder / ("." + std::to_string(10000000000000000000ULL + i) + ".~kestrinetemp"));
      }
      temporaries = t;
      SCOPED_TRACE(std::to_string(u) + " names and " + std::to_string(t) + " left out");
      auto names = run_coro(read_dir_names_up_to(folder, bound, left_out));
      ASSERT_TRUE(names) << names.error().to_string();
      const std::size_t want = u <= bound ? u : bound + 1;
      const bool any_left_out = std::any_of(names->begin(), names->end(), left_out);
      const bool sound = names->size() == want && !any_left_out;
      EXPECT_EQ(names->size(), want);
      EXPECT_FALSE(any_left_out);
      ++rows;
      wrong += sound ? 0 : 1;
      char line[160];
      std::snprintf(line, sizeof line, "%zu names + %zu left out, up to %zu: read %zu, model %zu%s  %s\n", u, t, bound,
                    names->size(), want, want > bound ? " (cut)" : "", sound ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("a bounded listing leaving names out (%zu rows, %zu wrong)\n%s", rows, wrong, matrix.c_str());
}

boost::asio::awaitable<std::vector<DirItem>> list_all(fs::path p, IoError* open_error) {
  std::vector<DirItem> out;
  auto read_dir_awaitable = read_dir(p);
  auto reader = co_await std::move(read_dir_awaitable);
  if (!reader) {
    *open_error = reader.error();
    co_return out;
  }
  for (;;) {
    auto item = co_await reader->next_entry();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  EXPECT_FALSE(co_await reader->next_entry());
  co_return out;
}

TEST_F(IoDriverTest, FolderListingBatches) {
  IoError err;
  for (int count : {0, 256, 257}) {
    auto sub = dir / ("n" + std::to_string(count));
    fs::create_directories(sub);
    for (int i = 0; i < count; ++i) put(sub / ("f" + std::to_string(i)), "");
    auto items = run_coro(list_all(sub, &err));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    std::set<std::string> names;
    for (auto& i : items) {
      ASSERT_TRUE(i);
      names.insert(i->name);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_FALSE(names.count(".") || names.count(".."));
  }

  auto links = dir / "links";
  fs::create_directories(links / "real");
  fs::create_symlink(links / "missing", links / "dangling");
  fs::create_directory_symlink(links / "real", links / "to_dir");
  auto items = run_coro(list_all(links, &err));
  ASSERT_EQ(items.size(), 3u);
  for (auto& i : items) {
    ASSERT_TRUE(i);
    if (i->name == "dangling") {
      EXPECT_TRUE(i->is_link);
      EXPECT_FALSE(i->info);
    } else if (i->name == "to_dir") {
      EXPECT_TRUE(i->is_link);
      ASSERT_TRUE(i->info);
      EXPECT_TRUE(i->info->attributes & kAttributeDirectory);
    } else {
      EXPECT_FALSE(i->is_link);
      EXPECT_TRUE(i->info->is_dir());
    }
  }

  put(dir / "plain", "");
  EXPECT_TRUE(run_coro(list_all(dir / "plain", &err)).empty());
  EXPECT_EQ(err.kind(), IoErrorKind::NotADirectory);  // a file, not a folder
  EXPECT_TRUE(is_absent(err));
  EXPECT_TRUE(run_coro(list_all(dir / "absent", &err)).empty());
  EXPECT_EQ(err.kind(), IoErrorKind::NotFound);
}

// A listing's read buffer is the thread's own: a visit that lists another folder from inside
// its callback (a walk that goes down as it meets a folder) must neither feed the outer visit
// the inner folder's names nor be led by them. The inner listing is either whole or refused; the
// outer one stays that of its own folder. Nested at the first, a middle and the last entry.
TEST_F(IoDriverTest, AListingInsideAnotherListingsVisitLeavesTheOuterListingWhole) {
  const auto outer = dir / "outer";
  const auto inner = dir / "inner";
  fs::create_directories(outer);
  fs::create_directories(inner);
  std::set<std::string> outer_names, inner_names;
  for (int i = 0; i < 300; ++i) {
    outer_names.insert("outer-entry-" + std::to_string(i));
    inner_names.insert("inner-entry-" + std::to_string(i));  // records as long as the outer ones
  }
  for (const auto& name : outer_names) put(outer / name, "");
  for (const auto& name : inner_names) put(inner / name, "");
  for (const std::size_t nested_at : {std::size_t{0}, std::size_t{150}, std::size_t{299}}) {
    std::set<std::string> seen;
    std::size_t visited = 0;
    std::optional<std::expected<std::vector<FolderEntry>, IoError>> nested;
    auto outcome = visit_folder_blocking(outer, 10000, [&](const FolderEntryView& entry) {
      seen.insert(std::string(entry.name));
      if (visited++ == nested_at) nested = list_folder_blocking(inner, 10000);
    });
    std::size_t foreign = 0, missing = 0;
    for (const auto& name : seen) foreign += outer_names.count(name) == 0 ? 1 : 0;
    for (const auto& name : outer_names) missing += seen.count(name) == 0 ? 1 : 0;
    std::printf("nested at entry %zu: the outer visit saw %zu names, %zu of them not its folder's, %zu of its missing\n",
                nested_at, seen.size(), foreign, missing);
    ASSERT_TRUE(outcome.has_value()) << "nested at " << nested_at;
    EXPECT_TRUE(seen == outer_names) << "nested at " << nested_at << ": " << foreign << " names not of the outer folder, "
                                     << missing << " of its " << outer_names.size() << " missing";
    ASSERT_TRUE(nested.has_value()) << "nested at " << nested_at;
    if (nested->has_value()) {
      std::set<std::string> listed;
      for (const auto& item : **nested) listed.insert(item.name);
      EXPECT_EQ(listed, inner_names) << "nested at " << nested_at;
    }
  }
}

// A raw listing's names live in its read buffer until their callback returns. In the plain build
// the buffer goes back to the thread for its next listing; where AddressSanitizer watches the
// heap, each listing reads into a block of its own, freed when it ends, so a name kept past its
// listing and read after the next one is a use after free instead of the next folder's name.
TEST_F(IoDriverTest, ARawListingsNameKeptPastItsListingIsReportedWhereTheSanitizerWatches) {
  const auto first = dir / "first";
  const auto second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  put(first / "kept-name", "");
  put(second / "other-name", "");
  auto list_keeping_a_name = [](const fs::path& folder, const char*& kept) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    auto failed = read_raw_listing(fd, [&](const RawFolderEntry& entry) -> std::optional<IoError> {
      kept = entry.name;
      return std::nullopt;
    });
    ::close(fd);
    return !failed && kept != nullptr;
  };
  const char* kept = nullptr;
  ASSERT_TRUE(list_keeping_a_name(first, kept));
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        const char* name = nullptr;
        const char* other = nullptr;
        if (!list_keeping_a_name(first, name) || !list_keeping_a_name(second, other)) std::abort();
        [[maybe_unused]] const char old = static_cast<const volatile char*>(name)[0];
        std::_Exit(0);  // read unreported
      },
      vellumo::tests::kUseAfterFreeReport)
      << "a name of one listing read after the next listing";
  std::printf("a raw listing's name kept past its listing: use after free reported\n");
}

using IoDriverDeathTest = IoDriverTest;

// What one raw listing handed out: the names, where the first record of the listing began and
// where its last record ended (each record's length is in its head, before its name).
struct RawListed {
  std::set<std::string> names;
  const char* first_record = nullptr;
  const char* records_end = nullptr;
};

// Lists `folder` raw; `last` runs inside the callback of the `count`th entry handed out.
bool list_raw(const fs::path& folder, RawListed& listed, std::size_t count = 0,
              const std::function<void(const RawListed&)>& last = {}) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t kNameAt = 19;  // inode, offset, record length, type, then the name
  auto failed = read_raw_listing(fd, [&](const RawFolderEntry& entry) -> std::optional<IoError> {
    const char* record = entry.name - kNameAt;
    std::uint16_t length = 0;
    std::memcpy(&length, record + 16, sizeof length);
    if (listed.first_record == nullptr || record < listed.first_record) listed.first_record = record;
    listed.records_end = std::max(listed.records_end, record + length);
    listed.names.insert(entry.name);
    if (last && listed.names.size() == count) last(listed);
    return std::nullopt;
  });
  ::close(fd);
  return !failed;
}

// The raw listing's read buffer is kept from one listing to the next: in the plain build a
// shorter folder's records, listed after a longer one, lie in the longer listing's block, with
// its bytes after them. Where AddressSanitizer is compiled in, what lies past a read's records is
// poisoned while they are handed out, so a step past the last record is reported, near it or far
// into the buffer, for each size of the shorter folder; where it watches the heap, each listing
// has a block of its own.
TEST_F(IoDriverDeathTest, AStepPastTheLastRecordOfAShorterListingIsReported) {
  const fs::path longer = dir / "longer";
  fs::create_directories(longer);
  std::set<std::string> longer_names;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "an-entry-of-the-longer-folder-" + std::to_string(i);
    longer_names.insert(name);
    put(longer / name, "");
  }
  // Past any "." and ".." records after the last name, and far into the buffer.
  const std::vector<std::size_t> steps = {64, 4096};
  if (vellumo::tests::kAddressSanitized) GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::printf("shorter entries | listed exactly | block kept | step past the end | outcome\n");
  for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{20}}) {
    const fs::path shorter = dir / ("shorter-" + std::to_string(count));
    fs::create_directories(shorter);
    std::set<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      expected.insert("s-" + std::to_string(i));
      put(shorter / ("s-" + std::to_string(i)), "");
    }
    RawListed first;
    ASSERT_TRUE(list_raw(longer, first));
    ASSERT_EQ(first.names, longer_names);
    RawListed later;
    ASSERT_TRUE(list_raw(shorter, later));
    const bool exact = later.names == expected;
    EXPECT_TRUE(exact) << count;
    // The block's first record lies at its start, or after "." and "..".
    const bool kept = later.first_record >= first.first_record - 64 && later.first_record <= first.first_record + 64;
    EXPECT_EQ(kept, !base::address_sanitizer_watches_heap()) << count;
    for (const std::size_t step : steps) {
      const char* outcome = "not checked (plain build)";
      if (vellumo::tests::kAddressSanitized) {
        const int before = vellumo::tests::recorded_results();
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              RawListed ignored;
              RawListed stepping;
              if (!list_raw(longer, ignored)) std::abort();
              (void)list_raw(shorter, stepping, count, [step](const RawListed& so_far) {
                [[maybe_unused]] const char past = static_cast<const volatile char*>(so_far.records_end)[step];
              });
              std::_Exit(0);  // read unreported
            },
            vellumo::tests::kReadPastEndReport)
            << "a step of " << step << " bytes past the records of " << count << " entries";
        outcome = vellumo::tests::recorded_results() == before ? "reported" : "NOT reported";
      }
      std::printf("%15zu | %14s | %10s | %17zu | %s\n", count, exact ? "yes" : "NO", kept ? "yes" : "no", step,
                  outcome);
    }
  }
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
}

TEST_F(IoDriverTest, ManyConcurrentTransfers) {
  auto p = dir / "many";
  put(p, std::string(1 << 16, 'm'));
  auto f = open_rw(p);
  asio::io_context ctx;
  int ok = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto data = SharedBytes::copy_of(std::string(1024, static_cast<char>('a' + i % 26)));
          auto write_all_at_awaitable = write_all_at(f, i * 1024, data);
          auto w = co_await std::move(write_all_at_awaitable);
          EXPECT_TRUE(w);
          auto r = co_await read_exact_at(f, i * 1024, 1024);
          if (r && r->text() == data.text()) ++ok;
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(ok, 64);
}


// Every file and folder below `top`, with the content of each file, so that a
// comparison before and after shows anything created, changed or removed.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    std::string key = fs::relative(it->path(), top).string();
    if (it->is_symlink()) {
      out[key] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[key] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[key] = "folder";
    }
  }
  return out;
}

// The one-job write through a temporary name, over every place policy, every
// kind of entry standing at the temporary name (none, a file, a link to a file
// outside, a folder) and every step made to fail (none, the sizing, a write,
// the flush, the rename). The model: with something at the name, `Given`
// refuses at the Open step (AlreadyExists, naming the name); otherwise a
// failed step is named and the file keeps its old bytes, and with no failure
// it holds the new ones. In every row what stood at the name is as it was and
// nothing else is left in the folder.
TEST_F(IoDriverTest, WriteMadeThenRenameNeverTouchesWhatStandsAtItsTemporaryName) {
  using faults::FileStep;
  using psync::TemporaryPlace;
  struct Fault {
    const char* name;
    std::optional<FileStep> fault;
    ReplaceStep step;
  };
  const Fault fault_list[] = {{"none", std::nullopt, ReplaceStep::Open},
                              {"sizing", FileStep::Truncate, ReplaceStep::Open},
                              {"write", FileStep::Write, ReplaceStep::Write},
                              {"flush", FileStep::Sync, ReplaceStep::Sync},
                              {"rename", FileStep::Rename, ReplaceStep::Rename}};
  const char planted_kinds[] = {'-', 'f', 'l', 'd'};
  const auto plant = [&](const fs::path& at, char kind) {
    if (kind == 'f') put(at, "the user's own");
    if (kind == 'l') fs::create_symlink(dir / "outside", at);
    if (kind == 'd') {
      fs::create_directories(at);
      put(at / "inside", "kept");
    }
  };
  const fs::path fin = dir / "final";
  const fs::path tmp = dir / "final.tmp";
  std::string matrix;
  std::size_t rows = 0, sound = 0;
  for (const TemporaryPlace place : {TemporaryPlace::Given, TemporaryPlace::Beside}) {
    const char* place_name = place == TemporaryPlace::Given ? "given" : "beside";
    for (const char kind : planted_kinds) {
      for (const Fault& f : fault_list) {
        SCOPED_TRACE(std::string(place_name) + ", planted " + kind + ", failing " + f.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        put(fin, "old");
        put(dir / "outside", "keep");
        plant(tmp, kind);
        const auto before = snapshot(dir);
        // The model.
        const bool refused = kind != '-' && place == TemporaryPlace::Given;
        const bool fails = refused || f.fault.has_value();
        const ReplaceStep want_step = refused ? ReplaceStep::Open : f.step;
        auto want = before;
        if (!fails) want["final"] = "file:new";

        if (f.fault) faults::fail_nth(*f.fault, 1);
        auto written = run_coro(io::write_made_then_rename(tmp, fin, SharedBytes::copy_of("new"), true, false, nullptr, place));
        faults::reset();
        const auto after = snapshot(dir);
        EXPECT_EQ(written.has_value(), !fails);
        if (!written && fails) {
          EXPECT_EQ(written.error().step, want_step);
          if (refused) {
            EXPECT_EQ(written.error().error.kind(), IoErrorKind::AlreadyExists);
            EXPECT_NE(written.error().error.to_string().find(tmp.string()), std::string::npos)
                << written.error().error.to_string();
          } else {
            EXPECT_EQ(written.error().error.raw_os_error(), 5);
          }
        }
        EXPECT_EQ(after, want);
        const bool row_sound = written.has_value() == !fails && after == want &&
                               (written || written.error().step == want_step);
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[160];
        std::snprintf(line, sizeof line, "%-7s planted %c  failing %-7s %-9s %s\n", place_name, kind, f.name,
                      written ? "written" : "failed", row_sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
  }
  std::printf("write_made_then_rename: place x what stands at the temporary name x failing step (%zu rows, %zu sound)\n%s",
              rows, sound, matrix.c_str());

  // The flush only when asked; a folder at the destination fails the rename
  // (the temporary made goes); a missing folder fails the creation.
  fs::remove_all(tmp);
  faults::fail_nth(FileStep::Sync, 1000000);  // counts the flushes, fails none
  ASSERT_TRUE(run_coro(write_made_then_rename(tmp, fin, SharedBytes::copy_of("a"), false, false, nullptr)));
  EXPECT_EQ(faults::steps_seen(FileStep::Sync), 0u);
  ASSERT_TRUE(run_coro(write_made_then_rename(tmp, fin, SharedBytes::copy_of("b"), true, false, nullptr)));
  EXPECT_EQ(faults::steps_seen(FileStep::Sync), 1u);
  faults::reset();
  EXPECT_EQ(get(fin), "b");
  fs::create_directories(dir / "busy" / "child");
  auto busy = run_coro(write_made_then_rename(dir / "busy.tmp", dir / "busy", SharedBytes::copy_of("x"), false, false, nullptr));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().step, ReplaceStep::Rename);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "busy.tmp")));
  auto missing = run_coro(
      write_made_then_rename(dir / "absent" / "f.tmp", dir / "absent" / "f", SharedBytes::copy_of("x"), false, false, nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceStep::Open);
  EXPECT_EQ(missing.error().error.kind(), IoErrorKind::NotFound);
}

using Refusal = std::optional<IoError>;

template <typename T>
Refusal error_of(IoResult<T> r) {
  if (r) return std::nullopt;
  return r.error();
}

// A path with a NUL byte names something else to the system than to the
// caller ("root/..\0" would reach the kernel as "root/.."): every operation
// refuses it before any system call, and nothing outside (or inside) the
// sandbox changes.
TEST_F(IoDriverTest, PathsWithNulAreRefusedByEveryOperation) {
  fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  put(root / "sub" / "inner", "inner");
  put(dir / "precious", "outside the sandbox");
  put(root / "plain", "plain");
  const std::string rows[] = {
      std::string("..\0", 3),       std::string("..\0x", 4),      std::string("a\0b", 3),
      std::string("\0", 1),         std::string("sub/..\0/..", 10), std::string("plain\0", 6),
      std::string("sub\0/inner", 10),
  };
  using Operation = std::function<Refusal(const fs::path&, const fs::path&)>;
  auto data = [] { return SharedBytes::copy_of("x"); };
  const std::vector<std::pair<std::string, Operation>> operations = {
      {"remove_dir_all", [](auto& p, auto&) { return error_of(run_coro(remove_dir_all(p))); }},
      {"remove_dir", [](auto& p, auto&) { return error_of(run_coro(remove_dir(p))); }},
      {"remove_file", [](auto& p, auto&) { return error_of(run_coro(remove_file(p))); }},
      {"create_dir_all", [](auto& p, auto&) { return error_of(run_coro(create_dir_all(p))); }},
      {"set_permissions", [](auto& p, auto&) { return error_of(run_coro(set_permissions(p, kAttributeReadOnly))); }},
      {"add_execute_permission", [](auto& p, auto&) { return error_of(run_coro(add_execute_permission(p))); }},
      {"metadata", [](auto& p, auto&) { return error_of(run_coro(metadata(p))); }},
      {"symlink_metadata", [](auto& p, auto&) { return error_of(run_coro(symlink_metadata(p))); }},
      {"read_dir", [](auto& p, auto&) { return error_of(run_coro(read_dir(p))); }},
      {"read_dir_names", [](auto& p, auto&) { return error_of(run_coro(read_dir_names(p))); }},
      {"read_file", [](auto& p, auto&) { return error_of(run_coro(read_file(p))); }},
      {"write_file", [&](auto& p, auto&) { return error_of(run_coro(write_file(p, data(), false))); }},
      {"stamp_file", [](auto& p, auto&) { return error_of(run_coro(stamp_file(p))); }},
      {"open", [](auto& p, auto&) { return error_of(run_coro(io::open(p, opts("read write create truncate")))); }},
      {"read_prefix", [](auto& p, auto&) { return error_of(run_coro(read_prefix(p, opts("read"), 4))); }},
      {"read_small_prefix_now", [](auto& p, auto&) { return error_of(read_small_prefix_now(p, opts("read"), 4)); }},
      {"write_segments",
       [&](auto& p, auto&) { return error_of(run_coro(write_segments(p, opts("write create"), chunked_from(data()), false))); }},
      {"sync_folder_of", [](auto& p, auto&) { return error_of(run_coro(sync_folder_of(p))); }},
      {"rename from", [](auto& p, auto& ok) { return error_of(run_coro(io::rename(p, ok))); }},
      {"rename to", [](auto& p, auto& ok) { return error_of(run_coro(io::rename(ok, p))); }},
      {"copy_file from", [](auto& p, auto& ok) { return error_of(run_coro(io::copy_file(p, ok))); }},
      {"copy_file to", [](auto& p, auto& ok) { return error_of(run_coro(io::copy_file(ok, p))); }},
      {"write_then_rename temporary",
       [&](auto& p, auto& ok) {
         return error_of(run_coro(write_then_rename(p, ok, opts("write create truncate"), chunked_from(data()))));
       }},
      {"write_then_rename final",
       [&](auto& p, auto& ok) {
         return error_of(run_coro(write_then_rename(ok, p, opts("write create truncate"), chunked_from(data()))));
       }},
      {"write_made_then_rename temporary",
       [&](auto& p, auto& ok) {
         auto r = run_coro(write_made_then_rename(p, ok, data(), false, false, nullptr));
         return r ? Refusal() : Refusal(r.error().error);
       }},
  };
  const auto before = snapshot(dir);
  for (const auto& row : rows) {
    fs::path hostile = root / row;
    for (const auto& [name, operation] : operations) {
      auto refusal = operation(hostile, root / "plain");
      ASSERT_TRUE(refusal) << name << " accepted a path with NUL (row of " << row.size() << " bytes)";
      EXPECT_EQ(refusal->kind(), IoErrorKind::InvalidInput) << name;
      EXPECT_EQ(refusal->to_string(), kNulInPathText) << name;
    }
    EXPECT_EQ(run_coro(name_matches_on_disk(hostile)), NameMatch::Absent);
    EXPECT_FALSE(DirReader::open_blocking(hostile));
  }
  EXPECT_EQ(snapshot(dir), before);
}

TEST_F(IoDriverTest, RemoveDirAllRefusesDotNames) {
  fs::create_directories(dir / "keep" / "sub");
  put(dir / "keep" / "file", "f");
  const auto before = snapshot(dir);
  for (const char* tail : {"keep/sub/..", "keep/sub/../", "keep/.", "keep/sub/./"}) {
    auto r = run_coro(remove_dir_all(dir / tail));
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << tail;
  }
  EXPECT_EQ(snapshot(dir), before);
  // A trailing slash still names the folder itself.
  ASSERT_TRUE(run_coro(remove_dir_all(dir / "keep" / "sub" / "")));
  EXPECT_FALSE(fs::exists(dir / "keep" / "sub"));
  EXPECT_TRUE(fs::exists(dir / "keep" / "file"));
}

// A link at the copy's destination is replaced by the copy; what it pointed
// to is never written.
TEST_F(IoDriverTest, CopyOntoALinkReplacesTheLink) {
  put(dir / "src", "new content");
  put(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "to_victim");
  fs::create_symlink(dir / "absent", dir / "dangling");
  for (const char* destination : {"to_victim", "dangling"}) {
    auto copied = run_coro(io::copy_file(dir / "src", dir / destination));
    ASSERT_TRUE(copied) << destination << ": " << copied.error().to_string();
    EXPECT_EQ(*copied, 11u);
    EXPECT_FALSE(fs::is_symlink(dir / destination)) << destination;
    EXPECT_EQ(get(dir / destination), "new content") << destination;
  }
  EXPECT_EQ(get(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// FIFOs and devices are never opened: opening one could block a worker for
// ever. The refusal comes at once (a FIFO without a writer would block open).
TEST_F(IoDriverTest, NonRegularFilesAreRefusedWithoutBlocking) {
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  put(dir / "plain", "p");
  auto expect_refused = [](const std::optional<IoError>& e, const char* what) {
    ASSERT_TRUE(e) << what;
    EXPECT_EQ(e->to_string(), "not a regular file") << what;
  };
  expect_refused(error_of(run_coro(read_file(fifo))), "read_file");
  expect_refused(error_of(run_coro(io::open(fifo, opts("read")))), "open for reading");
  expect_refused(error_of(run_coro(io::open(fifo, opts("write")))), "open for writing");
  expect_refused(error_of(run_coro(read_prefix(fifo, opts("read"), 10))), "read_prefix");
  expect_refused(error_of(read_small_prefix_now(fifo, opts("read"), 10)), "read_small_prefix_now");
  expect_refused(error_of(read_small_prefix_now("/dev/zero", opts("read"), 10)), "small prefix of a device");
  expect_refused(error_of(run_coro(write_file(fifo, SharedBytes::copy_of("x"), false))), "write_file");
  expect_refused(error_of(run_coro(stamp_file(fifo))), "stamp_file");
  expect_refused(error_of(run_coro(io::copy_file(fifo, dir / "copy"))), "copy from");
  expect_refused(error_of(run_coro(io::copy_file(dir / "plain", fifo))), "copy onto");
  expect_refused(error_of(run_coro(read_file("/dev/zero"))), "device");
  EXPECT_FALSE(fs::exists(dir / "copy"));
  auto folder = run_coro(read_file(dir));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().raw_os_error(), EISDIR);
}

// Occupies every worker of the process-wide pool until `release`, so that the
// next driver jobs stay queued.
struct PoolBlocker {
  std::shared_ptr<std::latch> gate = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> drained;
  PoolBlocker() {
    auto pool = io_pool();
    unsigned n = pool->max_threads();
    auto entered = std::make_shared<std::latch>(n);
    drained = std::make_shared<std::latch>(n);
    for (unsigned i = 0; i < n; ++i) {
      pool->submit([gate = gate, entered, drained = drained] {
        entered->count_down();
        gate->wait();
        drained->count_down();
      });
    }
    entered->wait();
  }
  void release() {
    gate->count_down();
    drained->wait();
  }
  ~PoolBlocker() {
    if (gate->try_wait()) return;
    release();
  }
};

// Runs `operation` under a cancellation signal that is emitted as soon as the
// operation waits; answers the error the wait ended with (success: none).
template <typename T>
std::optional<boost::system::error_code> cancelled_at_once(asio::awaitable<T> operation) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<boost::system::error_code> outcome;
  asio::co_spawn(ctx, std::move(operation), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                   try {
                     if (e) std::rethrow_exception(e);
                     outcome = boost::system::error_code();
                   } catch (const boost::system::system_error& failure) {
                     outcome = failure.code();
                   }
                 }));
  ctx.poll();
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  return outcome;
}

// A read of a large file whose job cannot start yet: the cancelled wait ends
// at once with operation_aborted, and the job still runs afterwards.
TEST_F(IoDriverTest, CancelledReadOfALargeFileEndsAtOnce) {
  auto p = dir / "large";
  put(p, std::string(kWholeFileLimit, 'L'));
  auto f = open_rw(p);
  PoolBlocker blocker;
  auto whole = cancelled_at_once(read_file(p));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, asio::error::operation_aborted);
  auto metadata_wait = cancelled_at_once(file_metadata(f));
  ASSERT_TRUE(metadata_wait);
  EXPECT_EQ(*metadata_wait, asio::error::operation_aborted);
  blocker.release();
  // The pool goes on serving once its workers are free.
  EXPECT_EQ(run_coro(read_file(p))->size(), kWholeFileLimit);
}

// The result of `operation` when it ends within a bound far beyond its run
// time; none when it is still waiting then (a job queued behind held workers).
template <typename T>
std::optional<T> finished_within_bound(asio::awaitable<T> operation) {
  auto ctx = std::make_unique<asio::io_context>();
  std::optional<T> outcome;
  asio::co_spawn(*ctx, std::move(operation), [&](std::exception_ptr e, T value) {
    if (!e) outcome.emplace(std::move(value));
  });
  ctx->run_for(std::chrono::seconds(30));
  return outcome;
}

// Every operation that ends in a flush to the device runs on the sync pool's
// threads ("kestrine-sync-"): with each I/O pool worker held, they all still
// finish, while an unsynced write waits for a free worker.
TEST_F(IoDriverTest, SyncedOperationsRunBesideABusyIoPool) {
  auto p = dir / "file";
  put(p, "0123456789");
  auto f = open_rw(p);
  PoolBlocker blocker;
  auto replaced = finished_within_bound(write_then_rename(dir / "replaced.tmp", dir / "replaced",
                                                          opts("write create truncate"),
                                                          chunked_from(SharedBytes::copy_of("new"))));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(get(dir / "replaced"), "new");
  auto segments = finished_within_bound(write_segments(p, opts("write"), chunked_from(SharedBytes::copy_of("ab")), true));
  ASSERT_TRUE(segments);
  EXPECT_TRUE(*segments);
  EXPECT_EQ(get(p), "ab23456789");
  auto whole = finished_within_bound(write_file(dir / "whole", SharedBytes::copy_of("whole"), true));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole);
  EXPECT_EQ(get(dir / "whole"), "whole");
  auto file_sync = finished_within_bound(sync(f, false));
  ASSERT_TRUE(file_sync);
  EXPECT_TRUE(*file_sync);
  auto folder_sync = finished_within_bound(sync_folder_of(p));
  ASSERT_TRUE(folder_sync);
  EXPECT_TRUE(*folder_sync);
  auto missing = finished_within_bound(sync_folder_of(dir / "missing" / "file"));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().kind(), IoErrorKind::NotFound);

  auto name = std::make_shared<std::string>();
  auto named = std::make_shared<std::latch>(1);
  sync_pool()->submit([name, named] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    *name = buffer;
    named->count_down();
  });
  named->wait();
  EXPECT_EQ(name->rfind("kestrine-sync-", 0), 0u) << *name;

  auto late = cancelled_at_once(write_segments(p, opts("write"), chunked_from(SharedBytes::copy_of("cd")), false));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, asio::error::operation_aborted);
  blocker.release();
}

// A positioned read of a FIFO with no data: under the completion back end the
// submission stays in the ring, so the wait must end by cancellation (a timer
// of 100 ms wins the race); the blocking back end refuses the positioned read.
TEST_F(IoDriverTest, CancelledReadOfAFifoEndsInBoundedTime) {
  using namespace asio::experimental::awaitable_operators;
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto driver = io_backend();
  IoFile file{driver, std::make_shared<FileHandle>(fd)};
  auto race = [&]() -> asio::awaitable<std::variant<IoResult<SharedBytes>, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_return co_await (read_exact_at(file, 0, 16) || timer.async_wait(asio::use_awaitable));
  };
  auto outcome = run_coro(race());
  if (driver->completion_port()) {
    EXPECT_EQ(outcome.index(), 1u) << "the timer should win against a read that has no data";
    // The submission runs on: data for it completes it, and its result is dropped.
    ASSERT_EQ(::write(writer, std::string(16, 'd').data(), 16), 16);
    while (driver->completion_port()->in_flight() != 0) std::this_thread::yield();
  } else {
    ASSERT_EQ(outcome.index(), 0u);
    ASSERT_FALSE(std::get<0>(outcome));
    EXPECT_EQ(std::get<0>(outcome).error().raw_os_error(), ESPIPE);
  }
  ::close(writer);
}

// The awaiting context goes away while operations are out, under either back
// end: pool jobs held in the queue, and under the completion back end ring
// submissions that have no data yet. Nothing is posted to the dead context
// when they end later.
TEST_F(IoDriverTest, ContextDestroyedWithOperationsInFlight) {
  auto p = dir / "data";
  put(p, std::string(1 << 16, 'q'));
  auto f = open_rw(p);
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo_fd, 0);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto driver = io_backend();
  IoFile pipe_file{driver, std::make_shared<FileHandle>(fifo_fd)};
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto blocker = std::make_unique<PoolBlocker>();
    auto ctx = std::make_unique<asio::io_context>();
    auto body = [](fs::path p) -> asio::awaitable<void> {
      auto metadata_awaitable = metadata(p);
      auto m = co_await std::move(metadata_awaitable);
      EXPECT_TRUE(m);
    };
    asio::co_spawn(*ctx, body(p), asio::detached);
    asio::co_spawn(*ctx, read_file(p), asio::detached);
    asio::co_spawn(*ctx, read_exact_at(f, 0, 4096), asio::detached);
    if (driver->completion_port()) asio::co_spawn(*ctx, read_exact_at(pipe_file, 0, 8), asio::detached);
    ctx->poll();
    if (round % 2 == 1) {
      // The queued jobs end while the context is being destroyed.
      std::thread destroy([&ctx] { ctx.reset(); });
      blocker->release();
      destroy.join();
    } else {
      ctx.reset();
      blocker->release();
    }
  }
  if (driver->completion_port()) {
    std::string bytes(8 * kRounds, 'z');
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    while (driver->completion_port()->in_flight() != 0) std::this_thread::yield();
  }
  ::close(writer);
  // The pool has run everything that was queued and serves on.
  EXPECT_EQ(run_coro(read_file(p))->size(), 1u << 16);
}

// Entries removed while the folder is listed are left out; the listing ends
// normally (the folder's entries were fetched before they went).
TEST_F(IoDriverTest, ListingGoesOnPastEntriesThatVanished) {
  auto sub = dir / "vanishing";
  fs::create_directories(sub);
  for (int i = 0; i < 400; ++i) put(sub / ("f" + std::to_string(i)), "");
  auto listed = [&]() -> asio::awaitable<std::pair<int, int>> {
    auto read_dir_awaitable = read_dir(sub);
    auto reader = co_await std::move(read_dir_awaitable);
    EXPECT_TRUE(reader);
    int entries = 0, errors = 0;
    for (int i = 0; i < 256; ++i) {
      auto item = co_await reader->next_entry();
      if (item && *item) ++entries;
    }
    // Everything not yet handed out goes now; the next batch meets names that
    // are gone.
    for (int i = 0; i < 400; ++i) fs::remove(sub / ("f" + std::to_string(i)));
    for (;;) {
      auto item = co_await reader->next_entry();
      if (!item) break;
      if (*item) {
        ++entries;
      } else {
        ++errors;
      }
    }
    co_return std::pair{entries, errors};
  };
  auto [entries, errors] = run_coro(listed());
  EXPECT_EQ(entries, 256);
  EXPECT_EQ(errors, 0);
}

// What the process tears down at exit after the driver and the pools were
// built: its end comes after theirs, and leaves a thread that runs on through
// the exit the time to reach them again.
struct TornDownAfterTheDriver {
  ~TornDownAfterTheDriver() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
};

// A thread that runs on through the exit (a worker of the library's runtime,
// which is never destroyed) still reaches the process-wide driver and pools
// while the exit runs the destructors of the statics: they are never
// destroyed. Shown by the sanitizer, which finds a freed driver or pool read.
TEST(IoDriverAtExit, TheDriverAndThePoolsOutliveTheStaticsThatTheExitDestroys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static TornDownAfterTheDriver later;
        static std::atomic<bool> running{false};
        std::thread([] {
          for (;;) {
            const auto driver = io_backend();
            const auto pool = io_pool();
            const auto sync = sync_pool();
            if (!driver || !pool || !sync) std::_Exit(3);
            running.store(true);
          }
        }).detach();
        while (!running.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrine::io
