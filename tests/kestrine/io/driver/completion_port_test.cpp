#include "kestrine/io/driver/completion_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kestrine/io/driver/driver.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

TEST(CompletionPort, ReapersAreNamedAndStopAfterInFlightWork) {
  auto port = CompletionPort::start(4);
  if (!port) GTEST_SKIP() << "io_uring is not usable here: " << port.error().to_string();
  auto names = thread_names();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(names.count("kestrine-io-ioc")) << "kestrine-io-iocp-" << i;

  std::string path = testing::TempDir() + "kio-port-" + std::to_string(::getpid());
  { std::ofstream(path) << std::string(4096, 'z'); }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  IoFile file{std::make_shared<IoDriver>(*port), std::make_shared<FileHandle>(fd)};
  for (int i = 0; i < 20; ++i) {
    auto r = run_coro(read_exact_at(file, 0, 4096));
    ASSERT_TRUE(r);
  }
  // A read past the end gives 0 bytes, reported as the short-read refusal.
  auto past = run_coro(read_exact_at(file, 10000, 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "file ended before the requested read length");
  EXPECT_EQ((*port)->submitted(), (*port)->completed());
  EXPECT_EQ((*port)->in_flight(), 0);
  (*port)->stop();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace kestrine::io
