#include "kestrine/io/driver/mapped_view.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kestrine::io {
namespace {

namespace fs = std::filesystem;

const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrine-mapped-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { remove(); }
  // A death test's child ends with `_Exit`, past every destructor: it removes
  // its folder first (an open or mapped file outlives its name).
  void remove() const {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A file of `size` bytes, byte i holding i % 251, opened for reading.
struct OpenFile {
  fs::path path;
  int fd = -1;
  OpenFile(const fs::path& at, std::uint64_t size) : path(at) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~OpenFile() { ::close(fd); }
  void cut_to(std::uint64_t size) const { fs::resize_file(path, size); }
};

// Reads byte `at` of the view under the guard; -1 when the page was gone.
int guarded_byte(const MappedView& view, std::uint64_t at) {
  int seen = -1;
  auto touch = [&] { seen = view.data()[at]; };
  if (!view.read_guarded(touch)) return -1;
  return seen;
}

TEST(MappedView, AFileCutShorterUnderTheViewFailsTheTouchAndTheProcessGoesOn) {
  Folder folder;
  OpenFile file(folder.path / "f", 4 * kPage + 100);
  auto view = MappedView::map(file.fd, 4 * kPage + 100);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->still_holds_length());
  EXPECT_EQ(guarded_byte(*view, 3 * kPage + 7), static_cast<int>((3 * kPage + 7) % 251));

  file.cut_to(kPage + 10);
  EXPECT_FALSE(view->still_holds_length());
  // The pages past the new end are gone; the touch fails, again and again
  // (the signal is not left blocked after the first), and what is still
  // there reads as before.
  EXPECT_EQ(guarded_byte(*view, 3 * kPage + 7), -1);
  EXPECT_EQ(guarded_byte(*view, 2 * kPage), -1);
  EXPECT_EQ(guarded_byte(*view, 5), 5);
  // Past the new end inside its last page reads zeros, not a fault: only the
  // length tells that the file shrank there.
  EXPECT_EQ(guarded_byte(*view, kPage + 20), 0);
}

TEST(MappedView, AThreadThatBlocksEverySignalIsGuardedToo) {
  Folder folder;
  OpenFile file(folder.path / "f", 4 * kPage);
  auto view = MappedView::map(file.fd, 4 * kPage);
  ASSERT_TRUE(view.has_value());
  file.cut_to(kPage);
  int seen = 1;
  std::thread blocked([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    seen = guarded_byte(*view, 3 * kPage);
  });
  blocked.join();
  EXPECT_EQ(seen, -1);
}

TEST(MappedView, GivenBackPagesLeaveTheRestReadable) {
  Folder folder;
  OpenFile file(folder.path / "f", 8 * kPage);
  auto view = MappedView::map(file.fd, 8 * kPage);
  ASSERT_TRUE(view.has_value());
  view->release_before(3 * kPage + 1);
  view->release_before(2 * kPage);  // nothing more to give back
  EXPECT_EQ(guarded_byte(*view, 3 * kPage), static_cast<int>((3 * kPage) % 251));
  EXPECT_EQ(guarded_byte(*view, 8 * kPage - 1), static_cast<int>((8 * kPage - 1) % 251));
}

TEST(MappedView, OnlyARegularFileMaps) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(MappedView::map(pipe_ends[0], 10).has_value());
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  Folder folder;
  OpenFile file(folder.path / "f", 10);
  EXPECT_FALSE(MappedView::map(file.fd, 0).has_value());
  EXPECT_TRUE(MappedView::map(file.fd, 10).has_value());
}

// Touches a page of a view of a file cut shorter, outside any guard.
void touch_a_gone_page_unguarded() {
  Folder folder;
  OpenFile file(folder.path / "f", 4 * kPage);
  auto view = MappedView::map(file.fd, 4 * kPage);
  if (!view) {
    folder.remove();
    std::_Exit(9);
  }
  file.cut_to(0);
  folder.remove();
  volatile std::uint8_t seen = view->data()[2 * kPage];
  (void)seen;
  std::_Exit(0);
}

TEST(MappedViewDeathTest, ABusErrorOutsideAGuardEndsTheProcessAsBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // What was there before is the default (a sanitizer's run-time installs a handler of its
    // own at start; the test process starts anew, so the guard is installed over this one).
    ::signal(SIGBUS, SIG_DFL);
    touch_a_gone_page_unguarded();
  };
  EXPECT_EXIT(body(), testing::KilledBySignal(SIGBUS), "");
}

void previous_handler(int) {
  constexpr char text[] = "the handler that was there before\n";
  [[maybe_unused]] ssize_t written = ::write(2, text, sizeof text - 1);
  std::_Exit(3);
}

TEST(MappedViewDeathTest, ABusErrorOutsideAGuardGoesToTheHandlerThatWasThereBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // The test process starts anew: the guard is installed over this one.
    struct sigaction action {};
    action.sa_handler = &previous_handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
    touch_a_gone_page_unguarded();
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(3), "the handler that was there before");
}

TEST(MappedViewDeathTest, AHandlerInstalledOverTheGuardMeansNoView) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    Folder folder;
    OpenFile file(folder.path / "f", 10);
    if (!MappedView::map(file.fd, 10)) std::_Exit(1);
    struct sigaction action {};
    action.sa_handler = &previous_handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
    const bool mapped = MappedView::map(file.fd, 10).has_value();
    folder.remove();
    std::_Exit(mapped ? 1 : 0);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrine::io
