// Sequential write then read of one file through the I/O driver, blocking back
// end against the io_uring back end, in 1 MiB and 64 KiB blocks, beside dd with
// the same block sizes in the same run. Prints MB/s and the ratios to dd.
//
//   kestrine_io_bench [folder] [bytes]     (defaults: $TMPDIR or /tmp, 1 GiB)
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrine/io/driver/driver.h"

namespace io = kestrine::io;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return f.get();
}

asio::awaitable<bool> write_sequential(io::IoFile file, std::uint64_t total, std::uint64_t block) {
  io::GrowableBuffer b(block);
  for (std::uint64_t i = 0; i < block; ++i) b.data()[i] = static_cast<std::uint8_t>(i * 31);
  io::SharedBytes data(std::move(b));
  for (std::uint64_t off = 0; off < total; off += block) {
    auto op = io::write_all_at(file, off, data);
    auto r = co_await std::move(op);
    if (!r) co_return false;
    data = std::move(*r);
  }
  auto s = io::sync(file, false);
  co_return (co_await std::move(s)).has_value();
}

asio::awaitable<bool> read_sequential(io::IoFile file, std::uint64_t total, std::uint64_t block) {
  for (std::uint64_t off = 0; off < total; off += block) {
    auto op = io::read_exact_at(file, off, block);
    auto r = co_await std::move(op);
    if (!r) co_return false;
  }
  co_return true;
}

double mbps(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double dd(const std::string& args, std::uint64_t bytes) {
  auto start = Clock::now();
  int rc = std::system(("dd " + args + " status=none").c_str());
  auto d = Clock::now() - start;
  return rc == 0 ? mbps(bytes, d) : 0.0;
}

void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
  std::uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1ULL << 30);
  std::string path = folder + "/kestrine_io_bench.dat";

  auto blocking = *io::build_io_backend(io::IoBackendKind::Psync);
  auto uring = io::build_io_backend(io::IoBackendKind::Iocp);
  if (!uring) std::printf("io_uring back end unavailable: %s\n", uring.error().to_string().c_str());

  std::printf("%-10s %-8s %12s %12s %10s %10s\n", "backend", "block", "write MB/s", "read MB/s", "w/dd", "r/dd");
  for (std::uint64_t block : {1ULL << 20, 64ULL << 10}) {
    std::uint64_t count = total / block;
    std::uint64_t bytes = count * block;
    std::string bs = std::to_string(block / 1024) + "K";
    double dd_write = dd("if=/dev/zero of=" + path + " bs=" + bs + " count=" + std::to_string(count) + " conv=fsync",
                         bytes);
    drop_cache(path);
    double dd_read = dd("if=" + path + " of=/dev/null bs=" + bs, bytes);
    std::printf("%-10s %-8s %12.1f %12.1f %10s %10s\n", "dd", bs.c_str(), dd_write, dd_read, "1.00", "1.00");
    for (int which = 0; which < 2; ++which) {
      std::shared_ptr<io::IoDriver> driver = which == 0 ? blocking : (uring ? *uring : nullptr);
      if (!driver) continue;
      ::unlink(path.c_str());
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      io::IoFile file{driver, std::make_shared<io::FileHandle>(fd)};
      auto start = Clock::now();
      bool ok = run(write_sequential(file, bytes, block));
      double w = mbps(bytes, Clock::now() - start);
      drop_cache(path);
      start = Clock::now();
      ok = run(read_sequential(file, bytes, block)) && ok;
      double r = mbps(bytes, Clock::now() - start);
      std::printf("%-10s %-8s %12.1f %12.1f %10.2f %10.2f%s\n", which == 0 ? "blocking" : "io_uring", bs.c_str(), w, r,
                  dd_write > 0 ? w / dd_write : 0.0, dd_read > 0 ? r / dd_read : 0.0, ok ? "" : "  (FAILED)");
    }
  }
  ::unlink(path.c_str());
  return 0;
}
