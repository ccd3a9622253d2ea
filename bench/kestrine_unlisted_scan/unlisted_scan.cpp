// What the look at packfile bytes no entry lists costs the store's verification: a store of
// `payloads` random payloads of `bytes` each is verified whole (every payload read and hashed,
// then every packfile's unlisted bytes read); then every 20th payload is obliterated (its bytes
// zeroed: ranges the look reads) and the store verified again. Prints the seconds of each
// verification, the best of three.
//
//   kestrine_unlisted_scan [folder] [payloads] [bytes]   (defaults: $TMPDIR or /tmp, 4000, 4096)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"

namespace fs = std::filesystem;
namespace base = kestrine::base;
namespace storage = kestrine::storage;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double healthy = 0, obliterated = 0;
  std::uint64_t checked = 0, failures = 0;
};

boost::asio::awaitable<void> run(fs::path root, std::uint64_t count, std::uint64_t size, Figures& figures) {
  storage::ImmutableStoreOptions options;
  auto opened = co_await storage::LocalImmutableStore::open(root, options);
  if (!opened) {
    ++figures.failures;
    co_return;
  }
  auto store = *opened;
  std::mt19937_64 rng(1);
  std::vector<base::Address> addresses;
  std::vector<std::uint8_t> bytes(size);
  for (std::uint64_t i = 0; i < count; ++i) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    base::Address address;
    address.hash = storage::payload_hash(bytes);
    addresses.push_back(address);
    const base::Fragment fragment{0, static_cast<std::uint32_t>(size), size};
    if (!co_await store->put(base::AddressContext{}, address, fragment, std::span<const std::uint8_t>(bytes), false)) {
      ++figures.failures;
    }
  }
  if (!co_await store->flush(true)) ++figures.failures;
  auto best_verify = [&]() -> boost::asio::awaitable<double> {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      auto verified = co_await store->verify(false);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      if (!verified) {
        ++figures.failures;
      } else {
        figures.checked = verified->entries_checked;
      }
    }
    co_return best;
  };
  figures.healthy = co_await best_verify();
  for (std::uint64_t i = 0; i < count; i += 20) {
    if (!co_await store->obliterate(base::AddressContext{}, addresses[i], std::make_shared<storage::ObliterateCounters>())) {
      ++figures.failures;
    }
  }
  if (!co_await store->flush(true)) ++figures.failures;
  figures.obliterated = co_await best_verify();
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = ::getenv("TMPDIR");
  const fs::path base_folder = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp");
  const std::uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4000;
  const std::uint64_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
  const fs::path root = base_folder / ("kestrine-unlisted-scan-" + std::to_string(::getpid()));
  fs::create_directories(root);
  Figures figures;
  {
    base::RuntimeOptions options;
    options.name = "bench";
    options.thread_prefix = "bench-";
    base::Runtime runtime(options);
    runtime.handle().block_on(run(root, count, size, figures));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::printf("payloads %llu of %llu bytes, %llu checked: verify %.3f s; with every 20th obliterated %.3f s; "
              "failures %llu\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(figures.checked), figures.healthy, figures.obliterated,
              static_cast<unsigned long long>(figures.failures));
  return figures.failures == 0 ? 0 : 1;
}
