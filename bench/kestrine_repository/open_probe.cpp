// The probe of the repository open benchmark (see run.sh):
//
//   kestrine_repository_open_probe <tree> [times]
//
// takes the write token of <tree>, opens its repository with `Write` access
// (the exclusive lock, the configuration, the identity files, the instance
// and the stores), lets every handle go and waits for the stores to close;
// `times` repeats that in one process. Prints the time of the last open and
// release and the peak resident size.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/descriptor_room.h"

using namespace kestrine;
namespace repository = kestrine::revision::repository;

namespace {

boost::asio::awaitable<repository::RepositoryResult<void>> open_and_release(std::string tree) {
  auto locking = repository::lock_write_token(repository::acquire_write_token(tree));
  auto token = co_await std::move(locking);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto opening = repository::open_repository(std::move(*token), tree, repository::RepositoryAccess::Write);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  opened->reset();
  co_return repository::RepositoryResult<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  // While the process has one thread, the room for the store's descriptors costs no wait.
  kestrine::storage::reserve_descriptor_room();
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <tree> [times]\n", argv[0]);
    return 2;
  }
  const int times = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::string tree = std::filesystem::absolute(argv[1]).string();
  base::Runtime runtime{base::RuntimeOptions{"open-probe", "open-probe-", 2, 2}};
  double millis = 0;
  for (int i = 0; i < times; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto done = runtime.handle().block_on(open_and_release(tree));
    if (!done) {
      std::fprintf(stderr, "open: %s\n", done.error().display().c_str());
      return 1;
    }
    millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("ms %.2f rss_kib %ld\n", millis, usage.ru_maxrss);
  return 0;
}
