// Chunking and hashing a large file without storing it (the dry run of the
// file fragmenter: read-ahead chunker, FastCDC cuts, BLAKE3 of every chunk in
// a task of its own, fragment list tree) on a runtime of 1 and of 8 workers,
// beside b3sum with one thread and with its default threads over the same
// file in the same run. The file is made of 1 MiB blocks, alternately random
// and compressible (repeated text with small changes), and is read once before
// timing so that every run finds it in the page cache. Each figure is the best
// of a few rounds. Prints GB/s (10^9 bytes per second), GB/s per worker and
// the ratio to single-thread b3sum.
//
//   kestrine_pipeline [folder] [bytes] [rounds]
//   (defaults: $TMPDIR or /tmp, 1 GiB, 3)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_fragmenting.h"

namespace fs = std::filesystem;
namespace base = kestrine::base;
namespace storage = kestrine::storage;
using Clock = std::chrono::steady_clock;

namespace {

void write_mixed_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(42);
  const std::string line = "vertex 0.125 0.250 0.500 normal 0 0 1 uv 0.5 0.5 material Steel_Brushed_04\n";
  std::vector<char> block(1 << 20);
  for (std::uint64_t done = 0, index = 0; done < size; ++index) {
    if (index % 2 == 0) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
      }
    } else {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = line[i % line.size()];
      for (int k = 0; k < 64; ++k) block[random() % block.size()] = static_cast<char>(random());
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_command(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

boost::asio::awaitable<bool> dry_run(fs::path path, std::uint64_t size) {
  auto opened = co_await storage::open_file_for_read_with_retry(path);
  if (!opened) co_return false;
  auto address = co_await storage::fragment_file_dry_run(opened->file, size, 0, {});
  co_return address.has_value();
}

double time_dry_run(const fs::path& path, std::uint64_t size, std::uint64_t workers) {
  base::RuntimeOptions options;
  options.name = "bench";
  options.thread_prefix = "bench-";
  options.workers = workers;
  base::Runtime runtime(options);
  auto start = Clock::now();
  if (!runtime.handle().block_on(dry_run(path, size))) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp");
  const std::uint64_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1ULL << 30);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::string pattern = (folder / "kestrine-pipeline-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  const fs::path file = work / "mixed.bin";
  write_mixed_file(file, size);
  std::system(("cat '" + file.string() + "' > /dev/null").c_str());  // warm the page cache

  double b3_one = 1e30, b3_all = 1e30, ours_one = 1e30, ours_eight = 1e30;
  for (int round = 0; round < rounds; ++round) {
    b3_one = std::min(b3_one, time_command("b3sum --num-threads 1 '" + file.string() + "' > /dev/null"));
    b3_all = std::min(b3_all, time_command("b3sum '" + file.string() + "' > /dev/null"));
    ours_one = std::min(ours_one, time_dry_run(file, size, 1));
    ours_eight = std::min(ours_eight, time_dry_run(file, size, 8));
  }
  fs::remove_all(work);

  auto gbps = [&](double seconds) { return seconds > 0 ? static_cast<double>(size) / seconds / 1e9 : 0.0; };
  const double reference = gbps(b3_one);
  std::printf("file: %llu bytes, alternating 1 MiB random and compressible blocks, page cache warm, best of %d\n",
              static_cast<unsigned long long>(size), rounds);
  std::printf("%-34s %8s %12s %14s\n", "run", "GB/s", "GB/s/worker", "x b3sum -T1");
  std::printf("%-34s %8.2f %12.2f %14.2f\n", "b3sum --num-threads 1", reference, reference, 1.0);
  std::printf("%-34s %8.2f %12s %14.2f\n", "b3sum (default threads)", gbps(b3_all), "-", gbps(b3_all) / reference);
  std::printf("%-34s %8.2f %12.2f %14.2f\n", "chunk+hash dry run, 1 worker", gbps(ours_one), gbps(ours_one),
              gbps(ours_one) / reference);
  std::printf("%-34s %8.2f %12.2f %14.2f\n", "chunk+hash dry run, 8 workers", gbps(ours_eight), gbps(ours_eight) / 8,
              gbps(ours_eight) / reference);
  std::printf("load average: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
