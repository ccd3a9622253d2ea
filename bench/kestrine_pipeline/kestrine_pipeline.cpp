// Three parts, over files generated under a temporary folder that is removed
// at the end:
//
// 1. Chunk+hash: a large file cut and hashed without storing it (the dry run
//    of the file fragmenter: read-ahead chunker, FastCDC cuts, BLAKE3 of every
//    chunk, fragment list tree) on a runtime of 1 and of 4 workers, beside
//    `b3sum --num-threads 1` and `--num-threads 4` over the same file. The file
//    is made of 1 MiB blocks, alternately random and compressible (repeated
//    text with small changes), and is read once before timing so that every
//    run finds it in the page cache. The four runs alternate within a round;
//    medians over the rounds. The figure that matters is our 1->4 speed-up
//    over b3sum's own 1->4 speed-up (goal 0.75 or more).
// 2. Store write: the same file stored into a fresh local immutable store
//    (cut, hash, zstd at the level the program uses — the library default
//    unless KESTRINE_COMPRESSION_LEVEL is set — write, synced flush) on 1 and
//    4 workers, alternated with `borg create` (no encryption, its default
//    compression) of the same file into a fresh repository; medians over the
//    store rounds. The ratio is borg's wall time over ours (goal 1.0 or more).
//    `zstd -T1` and `-T4` at the same level, to /dev/null, once each, as a
//    reference.
// 3. Dedupe: a generated file shaped like a .blend (headed blocks of floats,
//    indices and names, ~200 MiB) and the largest shared library under
//    /usr/lib, each stored once, then in versions with small edits (bytes
//    changed, 4 KiB inserted near the start, a block moved); for each version
//    logical bytes ÷ new content bytes stored (the write counters), with
//    content-defined chunks and with 256 KiB fixed chunks.
//
// Prints GB/s (10^9 bytes per second), speed-ups and ratios.
//
//   kestrine_pipeline [folder] [bytes] [rounds] [blend bytes] [store rounds]
//   (defaults: $TMPDIR or /tmp, 1 GiB, 5, 200 MiB, 5; blend bytes 0 skips part 3)
//   KESTRINE_PIPELINE_PROFILE_STORE=1: only our 4-worker store write, for a profiler.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/kestrine_pipeline/blend_like_file.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/compression_encode.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_fragmenting.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"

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
  auto open_file_for_read_with_retry_awaitable = storage::open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return false;
  const base::AddressContext unset_context{};
  auto fragment_file_dry_run_awaitable = storage::fragment_file_dry_run(opened->file, size, 0, unset_context);
  auto address = co_await std::move(fragment_file_dry_run_awaitable);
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

// Stores `path` into the store under `folder` (opened fresh when `store` is
// null) on a runtime of `workers`; the counters of that one write.
struct StoreRun {
  double seconds = -1;
  base::FragmentWriteCounts counts;
};

boost::asio::awaitable<bool> store_file(std::shared_ptr<storage::ImmutableStore> store, fs::path path,
                                        std::uint64_t step, std::shared_ptr<base::LiveFragmentWriteCounts> counts) {
  storage::StoreContext target{store, {}, nullptr, nullptr, counts};
  const storage::WriteOptions options{step, 0, 0, 0, 0};
  const base::AddressContext unset_context{};
  auto write_file_content_awaitable = storage::write_file_content(target, options, path, unset_context);
  auto stored = co_await std::move(write_file_content_awaitable);
  if (!stored) std::fprintf(stderr, "store %s: %s\n", path.c_str(), stored.error().display().c_str());
  co_return stored.has_value();
}

boost::asio::awaitable<std::shared_ptr<storage::ImmutableStore>> open_store(fs::path folder) {
  storage::ImmutableStoreOptions options;
  auto open_awaitable = storage::LocalImmutableStore::open(folder, options);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", storage::describe(opened.error()).c_str());
    co_return nullptr;
  }
  co_return *opened;
}

StoreRun time_store(const std::shared_ptr<storage::ImmutableStore>& store, const fs::path& path, std::uint64_t step,
                    base::Runtime& runtime) {
  auto counts = std::make_shared<base::LiveFragmentWriteCounts>();
  StoreRun out;
  auto start = Clock::now();
  if (!runtime.handle().block_on(store_file(store, path, step, counts))) return out;
  if (!runtime.handle().block_on([](std::shared_ptr<storage::ImmutableStore> s) -> boost::asio::awaitable<bool> {
        co_return (co_await s->flush(true)).has_value();
      }(store))) {
    return out;
  }
  out.seconds = seconds_since(start);
  out.counts = counts->copy();
  return out;
}

base::RuntimeOptions runtime_options(std::uint64_t workers) {
  base::RuntimeOptions options;
  options.name = "bench";
  options.thread_prefix = "bench-";
  options.workers = workers;
  return options;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The edited versions of a file's bytes.
std::vector<std::pair<std::string, std::string>> edited_versions(const std::string& original) {
  std::vector<std::pair<std::string, std::string>> out;
  std::mt19937_64 random(11);
  std::string changed = original;
  for (int i = 0; i < 16; ++i) changed[random() % changed.size()] ^= 0x5a;
  out.emplace_back("16 bytes changed", std::move(changed));
  std::string inserted = original;
  std::string block(4096, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  inserted.insert(std::min<std::size_t>(8192, inserted.size()), block);
  out.emplace_back("4 KiB inserted near the start", std::move(inserted));
  // A 1 MiB block from a third of the way in moved to two thirds.
  std::string moved = original;
  const std::size_t from = original.size() / 3, length = std::min<std::size_t>(1 << 20, original.size() / 4);
  std::string cut = moved.substr(from, length);
  moved.erase(from, length);
  moved.insert(std::min(moved.size(), 2 * original.size() / 3), cut);
  out.emplace_back("1 MiB block moved", std::move(moved));
  return out;
}

fs::path largest_shared_library() {
  fs::path best;
  std::uintmax_t best_size = 0;
  std::error_code error;
  std::uint64_t seen = 0;
  for (auto it = fs::recursive_directory_iterator("/usr/lib", fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator() && seen < 200000; it.increment(error), ++seen) {
    if (error) break;
    if (it.depth() > 4) it.disable_recursion_pending();
    const fs::path& p = it->path();
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    const std::string name = p.filename().string();
    if (name.find(".so") == std::string::npos) continue;
    const auto size = it->file_size(error);
    if (!error && size > best_size) {
      best_size = size;
      best = p;
    }
  }
  return best;
}

// Stores `original` then each edited version into one store; prints the ratios.
void dedupe_rows(const char* label, const fs::path& work, const std::string& original, std::uint64_t step) {
  base::Runtime runtime(runtime_options(8));
  const fs::path folder = work / "dedupe-store";
  fs::remove_all(folder);
  auto store = runtime.handle().block_on(open_store(folder));
  if (!store) return;
  const fs::path base_file = work / "dedupe-base.bin";
  write_all(base_file, original);
  StoreRun first = time_store(store, base_file, step, runtime);
  std::printf("%-16s %-8s %-32s %12llu %14llu %8.2f\n", label, step ? "256 KiB" : "FastCDC", "first version",
              static_cast<unsigned long long>(original.size()),
              static_cast<unsigned long long>(first.counts.dataContentBytes),
              first.counts.dataContentBytes ? static_cast<double>(original.size()) / first.counts.dataContentBytes : 0.0);
  for (const auto& [name, bytes] : edited_versions(original)) {
    const fs::path version = work / "dedupe-version.bin";
    write_all(version, bytes);
    StoreRun run = time_store(store, version, step, runtime);
    const double stored = static_cast<double>(run.counts.dataContentBytes);
    std::printf("%-16s %-8s %-32s %12llu %14llu %8.1f\n", label, step ? "256 KiB" : "FastCDC", name.c_str(),
                static_cast<unsigned long long>(bytes.size()),
                static_cast<unsigned long long>(run.counts.dataContentBytes),
                stored > 0 ? static_cast<double>(bytes.size()) / stored : 0.0);
  }
  store.reset();
  fs::remove_all(folder);
}

double median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return v < 0; });
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One `borg create` of `file` into a fresh repository under `work`; the create alone is timed.
double time_borg(const fs::path& work, const fs::path& file) {
  const fs::path repo = work / "borg-repo";
  fs::remove_all(repo);
  if (std::system(("borg init -e none " + quoted(repo) + " > /dev/null 2>&1").c_str()) != 0) return -1;
  const double seconds = time_command("borg create " + quoted(repo) + "::a " + quoted(file) + " > /dev/null");
  fs::remove_all(repo);
  return seconds;
}

// One synced write of `file` into a fresh store on `workers`; opening the store is not timed.
double time_fresh_store(const fs::path& work, const fs::path& file, std::uint64_t workers) {
  base::Runtime runtime(runtime_options(workers));
  const fs::path folder = work / ("store-" + std::to_string(workers));
  fs::remove_all(folder);
  auto store = runtime.handle().block_on(open_store(folder));
  if (!store) return -1;
  const double seconds = time_store(store, file, 0, runtime).seconds;
  store.reset();
  fs::remove_all(folder);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp");
  const std::uint64_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1ULL << 30);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::uint64_t blend_size = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : (200ULL << 20);
  const int store_rounds = argc > 5 ? std::max(0, std::atoi(argv[5])) : 5;
  const int level = storage::current_compression_level();
  constexpr std::uint64_t WORKERS = 4;

  std::string pattern = (folder / "kestrine-pipeline-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  ::setenv("BORG_BASE_DIR", (work / "borg-home").c_str(), 1);
  ::setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
  const fs::path file = work / "mixed.bin";
  write_mixed_file(file, size);
  std::system(("cat " + quoted(file) + " > /dev/null").c_str());  // warm the page cache

  // For a profiler: only our store write on 4 workers, `store rounds` times, no peers.
  if (const char* only = std::getenv("KESTRINE_PIPELINE_PROFILE_STORE"); only && *only == '1') {
    for (int round = 0; round < store_rounds; ++round) {
      std::printf("store, %llu workers: %.3f s\n", static_cast<unsigned long long>(WORKERS),
                  time_fresh_store(work, file, WORKERS));
    }
    fs::remove_all(work);
    return 0;
  }

  std::vector<double> b3_one, b3_four, ours_one, ours_four;
  for (int round = 0; round < rounds; ++round) {
    b3_one.push_back(time_command("b3sum --num-threads 1 " + quoted(file) + " > /dev/null"));
    ours_one.push_back(time_dry_run(file, size, 1));
    b3_four.push_back(time_command("b3sum --num-threads " + std::to_string(WORKERS) + " " + quoted(file) +
                                   " > /dev/null"));
    ours_four.push_back(time_dry_run(file, size, WORKERS));
  }
  auto gbps = [&](double seconds) { return seconds > 0 ? static_cast<double>(size) / seconds / 1e9 : 0.0; };
  const double b3_1 = median(b3_one), b3_4 = median(b3_four), our_1 = median(ours_one), our_4 = median(ours_four);
  const double b3_gain = b3_1 / b3_4, our_gain = our_1 / our_4;
  std::printf("file: %llu bytes, alternating 1 MiB random and compressible blocks, page cache warm, median of %d\n",
              static_cast<unsigned long long>(size), rounds);
  std::printf("%-34s %8s %10s %12s\n", "run", "GB/s", "seconds", "x b3sum -T1");
  const std::string b3_4_name = "b3sum --num-threads " + std::to_string(WORKERS);
  const std::string our_4_name = "chunk+hash dry run, " + std::to_string(WORKERS) + " workers";
  for (auto [name, seconds] : {std::pair<std::string, double>{"b3sum --num-threads 1", b3_1}, {b3_4_name, b3_4},
                               {"chunk+hash dry run, 1 worker", our_1}, {our_4_name, our_4}}) {
    std::printf("%-34s %8.2f %10.3f %12.2f\n", name.c_str(), gbps(seconds), seconds, gbps(seconds) / gbps(b3_1));
  }
  std::printf("1->%llu speed-up: b3sum %.2f, ours %.2f; ours / b3sum's %.2f (goal >= 0.75)\n",
              static_cast<unsigned long long>(WORKERS), b3_gain, our_gain, our_gain / b3_gain);

  if (store_rounds > 0) {
    std::vector<double> borg, store_one, store_four;
    for (int round = 0; round < store_rounds; ++round) {
      borg.push_back(time_borg(work, file));
      store_one.push_back(time_fresh_store(work, file, 1));
      store_four.push_back(time_fresh_store(work, file, WORKERS));
    }
    const std::string l = std::to_string(level);
    const double zstd_one = time_command("zstd -q -" + l + " -T1 -c " + quoted(file) + " > /dev/null");
    const double zstd_four =
        time_command("zstd -q -" + l + " -T" + std::to_string(WORKERS) + " -c " + quoted(file) + " > /dev/null");
    const double borg_seconds = median(borg);
    std::printf("\nstore write into a fresh local store, zstd level %d, synced; median of %d (zstd: one run)\n",
                level, store_rounds);
    std::printf("%-34s %8s %10s %12s\n", "run", "GB/s", "seconds", "borg / ours");
    const std::string store_4_name = "store, " + std::to_string(WORKERS) + " workers";
    for (auto [name, seconds] :
         {std::pair<std::string, double>{"borg create (defaults)", borg_seconds}, {"store, 1 worker", median(store_one)},
          {store_4_name, median(store_four)}, {"zstd -" + l + " -T1 (reference)", zstd_one},
          {"zstd -" + l + " -T" + std::to_string(WORKERS) + " (reference)", zstd_four}}) {
      std::printf("%-34s %8.2f %10.3f %12.2f\n", name.c_str(), gbps(seconds), seconds,
                  seconds > 0 ? borg_seconds / seconds : 0.0);
    }
  }
  fs::remove(file);

  if (blend_size == 0) {
    fs::remove_all(work);
    return 0;
  }
  std::printf("\ndedupe: logical bytes / new content bytes stored (dataContentBytes)\n");
  std::printf("%-16s %-8s %-32s %12s %14s %8s\n", "file", "chunks", "version", "logical", "new content", "ratio");
  const fs::path blend = work / "scene.blend";
  bench::write_blend_like_file(blend, blend_size);
  const std::string blend_bytes = read_all(blend);
  fs::remove(blend);
  for (std::uint64_t step : {0ULL, 262144ULL}) dedupe_rows("blend-like", work, blend_bytes, step);
  const fs::path library = largest_shared_library();
  if (!library.empty()) {
    const std::string library_bytes = read_all(library);
    std::printf("(shared library: %s, %zu bytes)\n", library.c_str(), library_bytes.size());
    for (std::uint64_t step : {0ULL, 262144ULL}) dedupe_rows("shared library", work, library_bytes, step);
  }
  fs::remove_all(work);

  std::printf("load average: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
