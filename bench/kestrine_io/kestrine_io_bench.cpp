// Sequential writes and reads of one file through the I/O driver (blocking
// back end and io_uring back end), in 1 MiB and 64 KiB blocks, beside dd with
// the same block sizes in the same run, in two settings:
//   cached: the file is in the page cache (overwrites without flush, reads of
//           cached pages), so the driver's own cost per block shows;
//   disk:   writes of a new file ending in a flush, reads after the file's
//           pages were dropped from the cache.
// Each figure is the best of a few rounds, dd and the driver taking turns in
// every round so that both see the same machine load. Prints MB/s, the ratios
// to dd and the load average.
//
//   kestrine_io_bench [folder] [disk bytes] [cached bytes] [rounds]
//   (defaults: $TMPDIR or /tmp, 512 MiB, 256 MiB, 3)
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

asio::awaitable<bool> write_sequential(io::IoFile file, std::uint64_t total, std::uint64_t block, bool flush) {
  io::GrowableBuffer b(block);
  for (std::uint64_t i = 0; i < block; ++i) b.data()[i] = static_cast<std::uint8_t>(i * 31);
  io::SharedBytes data(std::move(b));
  for (std::uint64_t off = 0; off < total; off += block) {
    auto op = io::write_all_at(file, off, data);
    auto r = co_await std::move(op);
    if (!r) co_return false;
    data = std::move(*r);
  }
  if (!flush) co_return true;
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

double mbps(std::uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }

// Runs dd and answers its own measured seconds (its closing line: "..., S s, ...").
double dd_seconds(const std::string& args) {
  std::string command = "dd " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return 0;
  auto copied = out.rfind("copied, ");
  if (copied == std::string::npos) return 0;
  return std::strtod(out.c_str() + copied + 8, nullptr);
}

void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

io::IoFile open_file(const std::shared_ptr<io::IoDriver>& driver, const std::string& path, bool fresh) {
  if (fresh) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  return io::IoFile{driver, std::make_shared<io::FileHandle>(fd)};
}

struct Figures {
  double write = 0, read = 0;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
  std::uint64_t disk_total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (512ULL << 20);
  std::uint64_t cached_total = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (256ULL << 20);
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::string path = folder + "/kestrine_io_bench.dat";

  std::vector<std::pair<const char*, std::shared_ptr<io::IoDriver>>> drivers;
  drivers.emplace_back("blocking", *io::build_io_backend(io::IoBackendKind::Psync));
  auto uring = io::build_io_backend(io::IoBackendKind::Iocp);
  if (uring) {
    drivers.emplace_back("io_uring", *uring);
  } else {
    std::printf("io_uring back end unavailable: %s\n", uring.error().to_string().c_str());
  }

  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("%-7s %-10s %-6s %11s %11s %7s %7s\n", "setting", "backend", "block", "write MB/s", "read MB/s", "w/dd",
              "r/dd");
  for (bool cached : {true, false}) {
    const std::uint64_t total = cached ? cached_total : disk_total;
    for (std::uint64_t block : {1ULL << 20, 64ULL << 10}) {
      const std::uint64_t count = total / block;
      const std::uint64_t bytes = count * block;
      const std::string bs = std::to_string(block / 1024) + "K";
      const std::string dd_write_args = "if=/dev/zero of=" + path + " bs=" + bs + " count=" + std::to_string(count) +
                                        (cached ? " conv=notrunc" : " conv=fsync");
      const std::string dd_read_args = "if=" + path + " of=/dev/null bs=" + bs;
      Figures dd;
      std::vector<Figures> best(drivers.size());
      for (int round = 0; round < rounds; ++round) {
        // dd
        if (!cached) ::unlink(path.c_str());
        double w = dd_seconds(dd_write_args);
        if (cached) {
          dd_seconds(dd_read_args);  // every page of the file in the cache
        } else {
          drop_cache(path);
        }
        double r = dd_seconds(dd_read_args);
        dd.write = std::max(dd.write, mbps(bytes, w));
        dd.read = std::max(dd.read, mbps(bytes, r));
        // the driver, each back end
        for (std::size_t d = 0; d < drivers.size(); ++d) {
          auto file = open_file(drivers[d].second, path, !cached);
          auto start = Clock::now();
          bool ok = run(write_sequential(file, bytes, block, !cached));
          double ws = std::chrono::duration<double>(Clock::now() - start).count();
          if (cached) {
            ok = run(read_sequential(file, bytes, block)) && ok;
          } else {
            drop_cache(path);
          }
          start = Clock::now();
          ok = run(read_sequential(file, bytes, block)) && ok;
          double rs = std::chrono::duration<double>(Clock::now() - start).count();
          best[d].write = std::max(best[d].write, mbps(bytes, ws));
          best[d].read = std::max(best[d].read, mbps(bytes, rs));
          best[d].ok = best[d].ok && ok;
        }
      }
      const char* setting = cached ? "cached" : "disk";
      std::printf("%-7s %-10s %-6s %11.1f %11.1f %7s %7s\n", setting, "dd", bs.c_str(), dd.write, dd.read, "1.00",
                  "1.00");
      for (std::size_t d = 0; d < drivers.size(); ++d) {
        std::printf("%-7s %-10s %-6s %11.1f %11.1f %7.2f %7.2f%s\n", setting, drivers[d].first, bs.c_str(),
                    best[d].write, best[d].read, dd.write > 0 ? best[d].write / dd.write : 0.0,
                    dd.read > 0 ? best[d].read / dd.read : 0.0, best[d].ok ? "" : "  (FAILED)");
      }
      std::fflush(stdout);
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  ::unlink(path.c_str());
  return 0;
}
