// The store warm-up's probe:
//
//   kestrine_store_warm_probe <repository-tree> [times]
//
// opens the immutable store of <tree>'s repository, warms it (every group's level, buckets and
// packfile list) and closes it, `times` times in one process (default 5); prints the median time
// of one open + warm-up, the open alone, and the peak resident size.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/descriptor_room.h"

using namespace kestrine;

namespace {

struct Timing {
  double open_ms = 0;
  double total_ms = 0;
  bool ok = false;
};

boost::asio::awaitable<Timing> open_and_warm(std::filesystem::path dot) {
  Timing timing;
  const auto started = std::chrono::steady_clock::now();
  auto opening = storage::LocalImmutableStore::open(dot);
  auto opened = co_await std::move(opening);
  if (!opened) co_return timing;
  timing.open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  auto warming = (*opened)->warm_up();
  co_await std::move(warming);
  timing.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  timing.ok = true;
  co_return timing;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // While the process has one thread, the room for the store's descriptors costs no wait.
  kestrine::storage::reserve_descriptor_room();
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <repository-tree> [times]\n", argv[0]);
    return 2;
  }
  const int times = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::filesystem::path dot = std::filesystem::absolute(argv[1]) / ".kestrine";
  base::Runtime runtime{base::RuntimeOptions{"warm-probe", "warm-probe-", 2, 2}};
  std::vector<double> opens, totals;
  for (int i = 0; i < times; ++i) {
    Timing timing = runtime.handle().block_on(open_and_warm(dot));
    if (!timing.ok) {
      std::fprintf(stderr, "the store does not open\n");
      return 1;
    }
    opens.push_back(timing.open_ms);
    totals.push_back(timing.total_ms);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("open+warm_ms %.2f open_ms %.2f rss_kib %ld\n", median(totals), median(opens), usage.ru_maxrss);
  return 0;
}
