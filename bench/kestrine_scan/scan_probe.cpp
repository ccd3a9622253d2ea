// The probe of the working-directory scan benchmark (see run.sh).
//
//   kestrine_scan_probe store <tree> <stores>
//     Stores every file of <tree> and a state naming them in the stores of
//     <stores>, writes the state's address to <stores>/state, runs one
//     recording scan (which records every file's time) and flushes the stores.
//   kestrine_scan_probe scan <tree> <stores> [expected-files]
//     What staging does per checkpoint: opens the stores, reads the stored
//     state as base and as working state, scans in a recording mode, writes no
//     state, prints the counts. With expected-files it fails unless every file
//     was settled by its time and none was read. With PROBE_DUMP set, it
//     prints every change first, one line each (node ids of new nodes differ
//     from run to run: folders add theirs side by side).
//   kestrine_scan_probe times <tree> <stores>
//     The recorded times alone: opens the stores and reads every recorded
//     time into the table a scan of the whole tree reads (every bucket of the
//     mutable store loaded); prints the records and the time.
//   kestrine_scan_probe loads <tree> <stores>
//     What a scan of the whole tree loads before it settles files, alone:
//     the stored state read, then its node blocks and every bucket of the
//     recorded times side by side, as the scan starts them; prints when each
//     was in and the process's CPU time so far.
//   kestrine_scan_probe list <tree> <threads>
//     The floor of any scan of <tree>: every folder listed with the facts of
//     its files (the listing the scan itself uses: the raw listing and one
//     status look-up per file) on <threads> threads, and nothing else.
//     Prints the entries and the time.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/scan/working_scan.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/descriptor_room.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrine;
using namespace kestrine::revision;

// A repository over the stores in one folder, its working tree elsewhere.
class ProbeRepository final : public repository::RepositoryContext,
                              public repository::Repository,
                              public std::enable_shared_from_this<ProbeRepository> {
 public:
  ProbeRepository(fs::path tree, std::shared_ptr<storage::LocalImmutableStore> immutable,
                  std::shared_ptr<storage::MutableStore> mutable_store)
      : immutable_(std::move(immutable)), mutable_(std::move(mutable_store)), tree_(std::move(tree)) {
    id_.bytes.fill(0x5c);
  }
  base::AddressContext id() const override { return id_; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {id_, id_}; }
  filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath&, bool,
                                       std::uint8_t) override {
    return filter::MatchResult{parent, filter::FilterDecision::Included};
  }
  filter::MatchResult match_entry_rules(const filter::FilterVerdict& parent, const paths::RepoPath&, std::string_view,
                                        bool, std::uint8_t) override {
    return filter::MatchResult{parent, filter::FilterDecision::Included};
  }
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(
      base::Hash address) override {
    auto st = co_await state::read_state_data(*this, address);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return repository::StateHandle(*st);
  }
  std::shared_ptr<repository::Repository> repository() const override {
    return std::const_pointer_cast<ProbeRepository>(shared_from_this());
  }
  boost::asio::awaitable<repository::RepositoryResult<std::shared_ptr<repository::RepositoryContext>>> context(
      base::AddressContext) override {
    co_return std::shared_ptr<repository::RepositoryContext>(shared_from_this());
  }
  std::shared_ptr<storage::ImmutableStore> immutable_store() const override { return immutable_; }
  base::AddressContext partition() const override { return id_; }
  std::shared_ptr<storage::MutableStore> mutable_store() const override { return mutable_; }
  std::optional<fs::path> working_tree_folder() const override { return tree_; }
  std::optional<fs::path> dot_kestrine_folder() const override { return tree_ / ".kestrine"; }

  std::shared_ptr<storage::LocalImmutableStore> immutable_;
  std::shared_ptr<storage::MutableStore> mutable_;

 private:
  fs::path tree_;
  base::AddressContext id_;
};

template <class T>
T must(std::expected<T, error_set::LibraryErrorKind> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::shared_ptr<ProbeRepository> open_repository(base::RuntimeHandle handle, const fs::path& tree,
                                                 const fs::path& stores) {
  fs::create_directories(tree / ".kestrine");
  // The two stores open side by side: each open is a chain of file-system
  // waits, and neither needs the other.
  auto mutable_opening = std::async(std::launch::async, [handle, stores] {
    return handle.block_on(storage::MutableStore::open(stores));
  });
  auto immutable = handle.block_on(storage::LocalImmutableStore::open(stores));
  auto mutable_store = mutable_opening.get();
  if (!immutable) throw std::runtime_error("immutable store: " + storage::describe(immutable.error()));
  if (!mutable_store) throw std::runtime_error("mutable store did not open");
  return std::make_shared<ProbeRepository>(tree, *immutable, *mutable_store);
}

base::Hash store_tree(base::RuntimeHandle handle, ProbeRepository& repository, const fs::path& tree) {
  auto st = state::RevisionState::new_empty(state::state_storage(repository));
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".kestrine") {
      it.disable_recursion_pending();
      continue;
    }
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  std::map<std::string, std::uint32_t> folders{{"", 0}};
  for (const fs::path& path : entries) {
    const std::string relative = fs::relative(path, tree).generic_string();
    const std::string parent = fs::path(relative).parent_path().generic_string();
    const std::string name = fs::path(relative).filename().string();
    node::Node record;
    record.name_hash = fsutil::folded_name_hash(name);
    if (fs::is_directory(path)) {
      folders[relative] = must(handle.block_on(state::add_child_node(*st, folders.at(parent), name, record)), "add");
      continue;
    }
    storage::StoreContext target;
    target.store = repository.immutable_store();
    target.partition = repository.partition();
    auto stored = handle.block_on(storage::write_file_content(target, storage::WriteOptions{}, path, repository.id()));
    if (!stored) throw std::runtime_error("store " + relative + ": " + stored.error().display());
    record.flags = node::flags::File;
    record.size = fs::file_size(path);
    record.address = stored->address;
    must(handle.block_on(state::add_child_node(*st, folders.at(parent), name, record)), "add");
  }
  return must(handle.block_on(state::serialize_state(st)), "write state");
}

double millis_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

scan::ScanCountValues recording_scan(base::RuntimeHandle handle, std::shared_ptr<ProbeRepository> repository,
                                     const base::Hash& address) {
  const auto started = std::chrono::steady_clock::now();
  auto base_state = must(handle.block_on(state::read_state_data(*repository, address)), "read state");
  auto working = must(handle.block_on(state::read_state_data(*repository, address)), "read state");
  const double read_ms = millis_since(started);
  scan::MarkingParameters marking;
  marking.mode = 0;
  auto settings = must(handle.block_on(scan::os_scan_settings(repository, working, base_state, marking)), "settings");
  const double settings_ms = millis_since(started) - read_ms;
  auto counts = std::make_shared<scan::ScanCounts>();
  if (std::getenv("PROBE_DUMP") != nullptr) {
    // Every change, one line each in the stream's order: action, flags and
    // both sides' path, node, flags, mode, address and what was observed.
    auto collect = [&]() -> boost::asio::awaitable<stream::StreamResult<std::vector<stream::NodeChange>>> {
      auto changes = scan::working_diff_stream(settings, scan::WorkingPathRequest{}, counts);
      co_return co_await changes.collect();
    };
    auto side = [](const stream::NodeChangeState& s) {
      std::string text = std::string(s.mapping.path.text()) + " node " + std::to_string(s.mapping.node) + " flags " +
                         std::to_string(s.flags) + " mode " + std::to_string(s.mode) + " " + base::fmt_hash(s.address.hash);
      if (s.observed) {
        if (const auto* file = std::get_if<stream::ObservedFile>(&*s.observed)) {
          text += " file " + std::to_string(file->size) + " " + std::to_string(file->mtime) + (file->executable ? " x" : "");
        } else {
          text += " folder";
        }
      }
      return text;
    };
    for (const stream::NodeChange& change : must(handle.block_on(collect()), "scan")) {
      std::printf("%d %u | %s | %s\n", static_cast<int>(change.action), static_cast<unsigned>(change.flags),
                  side(change.from).c_str(), side(change.to).c_str());
    }
  } else {
    auto task = [&]() -> boost::asio::awaitable<stream::StreamResult<void>> {
      auto changes = scan::working_diff_stream(settings, scan::WorkingPathRequest{}, counts);
      co_return co_await changes.finish();
    };
    must(handle.block_on(task()), "scan");
  }
  std::fprintf(stderr, "read states %.1f ms, settings %.1f ms, scan %.1f ms\n", read_ms, settings_ms,
               millis_since(started) - read_ms - settings_ms);
  return counts->values();
}

void print_counts(const scan::ScanCountValues& counts) {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("added %llu deleted %llu unchanged %llu changed %llu hash_checks %llu mtime_matches %llu rss_kib %ld\n",
              static_cast<unsigned long long>(counts.changes[0]), static_cast<unsigned long long>(counts.changes[1]),
              static_cast<unsigned long long>(counts.changes[2]), static_cast<unsigned long long>(counts.changes[3]),
              static_cast<unsigned long long>(counts.hash_checks),
              static_cast<unsigned long long>(counts.mtime_matches), usage.ru_maxrss);
}

// Lists every folder below `tree` (".kestrine" left out) on `threads`
// threads pulling folders from one queue; returns the entries listed.
std::uint64_t list_tree(const fs::path& tree, unsigned threads) {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<fs::path> queue{tree};
  std::size_t busy = 0;
  std::atomic<std::uint64_t> entries{0};
  auto work = [&] {
    std::unique_lock hold(lock);
    while (true) {
      wake.wait(hold, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) return;
      fs::path folder = std::move(queue.back());
      queue.pop_back();
      ++busy;
      hold.unlock();
      std::vector<fs::path> found;
      if (auto listed = io::list_folder_blocking(folder, scan::MAX_DIRECTORY_ENTRIES)) {
        entries.fetch_add(listed->size(), std::memory_order_relaxed);
        for (const io::FolderEntry& entry : *listed) {
          if (entry.kind == io::FolderEntry::Kind::Directory && entry.name != ".kestrine") {
            found.push_back(folder / entry.name);
          }
        }
      }
      hold.lock();
      --busy;
      for (fs::path& next : found) queue.push_back(std::move(next));
      wake.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(threads, 1u); ++t) pool.emplace_back(work);
  for (std::thread& thread : pool) thread.join();
  return entries.load();
}

}  // namespace

int main(int argc, char** argv) {
  // While the process has one thread, the room for the store's descriptors
  // costs no wait (the program makes it at start, as here): made later, on an
  // I/O thread, it waits for a grace period of the whole system, and so does
  // the process's exit while that wait lasts.
  kestrine::storage::reserve_descriptor_room();
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s store|scan|times|loads <tree> <stores> [expected-files] | list <tree> <threads>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path tree = fs::absolute(argv[2]);
  const fs::path stores = mode == "list" ? fs::path() : fs::absolute(argv[3]);
  try {
    if (mode == "list") {
      const auto started = std::chrono::steady_clock::now();
      const std::uint64_t listed = list_tree(tree, static_cast<unsigned>(std::stoul(argv[3])));
      std::printf("listed %llu entries in %.1f ms\n", static_cast<unsigned long long>(listed), millis_since(started));
      return 0;
    }
    const auto started = std::chrono::steady_clock::now();
    // The library's own runtime, as every caller of the library runs on: built
    // on first demand with one worker per processor (KESTRINE_MAX_THREADS
    // scaling it down), it lives until the process exits.
    const base::RuntimeHandle runtime = base::worker_runtime_handle();
    const double runtime_ms = millis_since(started);
    auto repository = open_repository(runtime, tree, stores);
    const double open_ms = millis_since(started) - runtime_ms;
    if (mode == "store") {
      const base::Hash address = store_tree(runtime, *repository, tree);
      std::ofstream(stores / "state") << base::fmt_hash(address);
      print_counts(recording_scan(runtime, repository, address));
      (void)runtime.block_on(file_times::flush_file_times(*repository, false));
      (void)runtime.block_on(repository->immutable_->flush(true));
      (void)runtime.block_on(repository->mutable_->flush(true));
      return 0;
    }
    if (mode == "times") {
      // The recorded times alone: every bucket of the mutable store loaded
      // and read into the scan's table, as a scan of the whole tree does.
      const auto reading = std::chrono::steady_clock::now();
      auto slot = std::make_shared<file_times::RecordedTimesSlot>(repository->id());
      auto task = [&]() -> boost::asio::awaitable<void> {
        auto finished = file_times::spawn_recorded_times_read(repository->mutable_, slot, repository->id(), 16);
        (void)co_await finished.wait();
      };
      runtime.block_on(task());
      const double read_ms = millis_since(reading);
      std::printf("recorded times %zu in %.1f ms\n", slot->get() ? slot->get()->size() : 0, read_ms);
      return 0;
    }
    std::string text;
    std::ifstream(stores / "state") >> text;
    auto address = base::hash_from_hex(text);
    if (!address) throw std::runtime_error("no stored state in " + stores.string());
    if (mode == "loads") {
      const auto loading = std::chrono::steady_clock::now();
      auto st = must(runtime.block_on(state::read_state_data(*repository, *address)), "read state");
      double blocks_ms = 0;
      double times_ms = 0;
      std::size_t records = 0;
      auto task = [&]() -> boost::asio::awaitable<void> {
        auto blocks = st->load_stored_node_blocks_aside(16);
        auto slot = std::make_shared<file_times::RecordedTimesSlot>(repository->id());
        auto times = file_times::spawn_recorded_times_read(repository->mutable_, slot, repository->id(), 16);
        (void)co_await blocks.wait();
        blocks_ms = millis_since(loading);
        (void)co_await times.wait();
        times_ms = millis_since(loading);
        records = slot->get() ? slot->get()->size() : 0;
      };
      runtime.block_on(task());
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      const double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
      std::printf("node blocks in %.1f ms, %zu recorded times in %.1f ms, process CPU %.1f ms\n", blocks_ms, records,
                  times_ms, cpu_ms);
      return 0;
    }
    const auto scan_started = std::chrono::steady_clock::now();
    const auto counts = recording_scan(runtime, repository, *address);
    const double scan_ms = millis_since(scan_started);
    print_counts(counts);
    // The close: the stores go as a caller's would (the runtime stays, as the library's does).
    const auto closing = std::chrono::steady_clock::now();
    repository.reset();
    std::fprintf(stderr, "runtime %.1f ms, open %.1f ms, read and scan %.1f ms, close %.1f ms\n",
                 runtime_ms, open_ms, scan_ms, millis_since(closing));
    if (argc > 4) {
      const auto files = std::stoull(argv[4]);
      if (counts.mtime_matches != files || counts.hash_checks != 0) {
        std::fprintf(stderr, "unchanged scan read files: mtime_matches %llu of %llu, hash_checks %llu\n",
                     static_cast<unsigned long long>(counts.mtime_matches), static_cast<unsigned long long>(files),
                     static_cast<unsigned long long>(counts.hash_checks));
        return 1;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
