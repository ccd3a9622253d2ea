// Over the library: a full check with repair whose store check loses its lock file part-way and
// stops. What the store's check found before it stopped is damage the user must not lose sight of:
// every finding it handed on goes on the record of damage (damaged.json) beside what was on record
// before, and the answer says the check stopped and where; nothing of it reads as a whole check.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "kestrine/base/log.h"
#include "kestrine/storage/immutable_index.h"
#include "kestrine/storage/store_cache.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

namespace storage = ::kestrine::storage;

class StoppedCheckTest : public EngineFixture {};

// The moments of the store's check (the lines it logs as it reaches each unit of its work: "00/00"
// for a bucket, "last" after the last one, then each step's unit), and a hook run on the logging
// thread at moment `at`. The store cache's lines are kept too: they tell when a lock was found lost.
class StoreMoments {
 public:
  static constexpr std::string_view kBucketLine = "Verification reaches bucket ";
  static constexpr std::string_view kStepLine = "Verification reaches ";
  static constexpr std::string_view kLastLine = "Verification read its last bucket";
  static constexpr std::string_view kLockReplaced = "The lock file ";

  explicit StoreMoments(std::size_t at, std::function<void()> hook = {}) : at_(at), hook_(std::move(hook)) {
    ::kestrine::base::set_minimum_log_level(0);
    ::kestrine::base::set_host_log_callback(&StoreMoments::record, this);
  }
  ~StoreMoments() { ::kestrine::base::set_host_log_callback(nullptr, nullptr); }
  StoreMoments(const StoreMoments&) = delete;
  StoreMoments& operator=(const StoreMoments&) = delete;

  std::vector<std::string> reached() {
    std::lock_guard hold(mutex_);
    return reached_;
  }
  bool lock_found_replaced() const { return replaced_.load(); }

 private:
  static void record(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* self) {
    auto* moments = static_cast<StoreMoments*>(self);
    const std::string_view from(target, target_len);
    const std::string_view line(message, message_len);
    if (from == storage::STORE_CACHE_LOG_TARGET && line.starts_with(kLockReplaced)) moments->replaced_.store(true);
    if (from == storage::IMMUTABLE_STORE_LOG_TARGET) moments->seen(line);
  }
  void seen(std::string_view line) {
    std::string name;
    if (line.starts_with(kBucketLine)) {
      name = std::string(line.substr(kBucketLine.size()));
    } else if (line == kLastLine) {
      name = "last";
    } else if (line.starts_with(kStepLine)) {
      name = std::string(line.substr(kStepLine.size()));
    } else {
      return;
    }
    std::size_t index = 0;
    {
      std::lock_guard hold(mutex_);
      index = reached_.size();
      reached_.push_back(name);
    }
    if (index == at_ && hook_) hook_();
  }
  const std::size_t at_;
  const std::function<void()> hook_;
  std::mutex mutex_;
  std::vector<std::string> reached_;
  std::atomic<bool> replaced_{false};
};

// The folder of the project's content store (the one holding its lock file).
std::optional<fs::path> content_store_of(const fs::path& dot) {
  for (const auto& entry : fs::recursive_directory_iterator(dot)) {
    if (entry.is_directory() && entry.path().filename() == "immutable" && fs::exists(entry.path() / "lock")) {
      return entry.path();
    }
  }
  return std::nullopt;
}

// Where the store's check says it stopped when it loses its lock at `moment` (none: it goes on to
// its end, the record step keeping in memory what it cannot write): the unit it was about to
// begin, its bucket files and groups named by their path below the store's folder `store`.
std::optional<std::string> stop_of(const std::string& moment, const fs::path& store) {
  unsigned g = 0, b = 0;
  auto bucket_file = [&] {
    char group[3], bucket[3];
    std::snprintf(group, sizeof group, "%02x", g & 0xffu);
    std::snprintf(bucket, sizeof bucket, "%02x", b & 0xffu);
    return (store / "index" / group / (std::string("index_") + bucket)).string();
  };
  if (moment == "last") return std::string("after its last bucket");
  if (moment.size() == 5 && std::sscanf(moment.c_str(), "%x/%x", &g, &b) == 2) return "before bucket " + bucket_file();
  if (std::sscanf(moment.c_str(), "the lists of bucket %x/%x", &g, &b) == 2) {
    return "before the fragment lists of bucket " + bucket_file();
  }
  if (moment.starts_with("fragment list ")) return "before " + moment;
  if (std::sscanf(moment.c_str(), "the bucket record of group %x", &g) == 1) {
    char group[3];
    std::snprintf(group, sizeof group, "%02x", g & 0xffu);
    return "before the bucket record of group " + (store / "index" / group).string();
  }
  if (moment.starts_with("the overlaps of ")) {
    return "before the overlaps of damaged payload " + moment.substr(std::string("the overlaps of ").size());
  }
  const std::string aside = " to set it aside";
  if (moment.starts_with("packfile ") && moment.ends_with(aside)) {
    return "before setting " + moment.substr(0, moment.size() - aside.size()) + " aside";
  }
  if (moment == "the record of damaged payloads") return std::nullopt;
  return "an unknown moment: " + moment;
}

// Seventeen checkpoints, each a scene stored as one payload, every one damaged (more than the 16 the
// store's text names: the others reach the engine one by one); a full check without repair found
// the first one's damage before the others were damaged (the record names it and
// its payload). Then a full check with repair loses the store's lock file at each moment of its
// store check in turn (the moments from a check run to its end on the same files), the loss found
// by a second open of the store, as another process's would. The oracle: the check stops at the
// unit after the loss (the record step goes on, in memory); it has found each payload whose bucket
// it read before the loss; the record then holds the three checkpoints, what was on record, and
// every payload found by then; the answer names where it stopped and the first 16 payloads found,
// and says nothing is whole or repaired.
TEST_F(StoppedCheckTest, WhatAStoppedCheckFoundStaysOnRecordAtEveryMoment) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no content store";
  constexpr std::size_t kScenes = 17;
  constexpr std::size_t kShown = 16;  // the payloads an answer names
  std::vector<std::string> scenes;
  std::vector<Checkpoint> made;
  for (std::size_t at = 0; at < kScenes; ++at) {
    scenes.push_back(pseudo_random_bytes(20'000, 4241 + at));
    made.push_back(must_commit(scenes.back()));
  }
  std::vector<std::string> hashes;
  for (const Checkpoint& checkpoint : made) {
    auto address = engine_->file_info(project_, checkpoint.id);
    ASSERT_TRUE(address) << address.error().text();
    hashes.push_back(address->hash);
  }
  ASSERT_TRUE(engine_->flush_library());
  make_engine();
  ASSERT_EQ(flip_stored_window(dot(), scenes[0].substr(10'000, 64)), 1);
  make_engine();
  {
    auto earlier = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(earlier) << earlier.error().text();
  }
  auto earlier_record = record_entries(read_file(paths().damaged_path()));
  ASSERT_TRUE(earlier_record);
  ASSERT_TRUE(earlier_record->contains(hashes[0]) && earlier_record->contains(made[0].id))
      << read_file(paths().damaged_path());
  ASSERT_TRUE(engine_->flush_library());
  for (std::size_t at = 1; at < kScenes; ++at) ASSERT_EQ(flip_stored_window(dot(), scenes[at].substr(10'000, 64)), 1);
  // The project as made, put back before each run.
  const fs::path kept = temp_ / "kept-project";
  engine_.reset();
  fs::copy(project_dir(), kept, fs::copy_options::recursive);
  auto put_back = [&] {
    if (engine_) (void)engine_->flush_library();
    engine_.reset();
    fs::remove_all(project_dir());
    fs::copy(kept, project_dir(), fs::copy_options::recursive);
    make_engine();
  };

  // The moments, and the bucket each damaged payload was found in, from a check run to its end.
  std::vector<std::string> moments;
  std::map<std::string, std::size_t> found_at;  // hash -> index of its bucket's moment
  {
    put_back();
    StoreMoments all(SIZE_MAX);
    auto whole = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(whole) << whole.error().text();
    moments = all.reached();
    // Each payload's entry lies in the one bucket of its group (a store this small has one per
    // group): the group is its hash's first byte.
    for (const std::string& moment : moments) {
      ASSERT_FALSE(moment.size() == 5 && moment[2] == '/' && !moment.ends_with("/00")) << "a group of more buckets";
    }
    for (const std::string& hash : hashes) {
      const auto moment = std::find(moments.begin(), moments.end(), hash.substr(0, 2) + "/00");
      ASSERT_NE(moment, moments.end()) << hash;
      found_at[hash] = static_cast<std::size_t>(moment - moments.begin());
    }
  }
  ASSERT_FALSE(moments.empty());
  ASSERT_EQ(moments.back(), "the record of damaged payloads");

  std::ostringstream matrix;
  std::string run_first, run_shown;
  std::set<std::string> run_kinds;
  std::size_t run_length = 0;
  auto flush_run = [&] {
    if (run_length == 0) return;
    std::string kinds;
    for (const std::string& kind : run_kinds) kinds += (kinds.empty() ? "" : ", ") + kind;
    matrix << run_first << (run_length > 1 ? " (and " + std::to_string(run_length - 1) + " moments more)" : "")
           << " [" << kinds << "] | " << run_shown << "\n";
  };
  std::size_t failures = 0;
  for (std::size_t k = 0; k < moments.size() && failures < 3; ++k) {
    SCOPED_TRACE("lock file removed at " + moments[k]);
    put_back();
    const std::optional<fs::path> store = content_store_of(dot());
    ASSERT_TRUE(store);
    std::thread opener;
    std::optional<StoreMoments> seen;
    auto lose = [&] {
      fs::remove(*store / "lock");
      // A second open of the same store finds its lock file gone and marks the lock lost; it opens
      // nothing itself (the engine's next call opens the store anew).
      opener = std::thread([folder = *store] {
        storage::ImmutableStoreOpener refuse = [](fs::path) -> boost::asio::awaitable<storage::StoreResult<std::shared_ptr<storage::ImmutableStore>>> {
          co_return std::unexpected(storage::index_error("not opened by the test"));
        };
        (void)run_coro(storage::get_or_create_immutable_store(folder, refuse));
      });
      for (int i = 0; i < 10'000 && !seen->lock_found_replaced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    seen.emplace(k, lose);
    auto checked = engine_->verify_checkpoint_store(project_, true, true);
    seen.reset();
    if (opener.joinable()) opener.join();
    ASSERT_TRUE(checked) << checked.error().text();
    const std::string message = checked->message.value_or("");
    auto record = record_entries(read_file(paths().damaged_path()));
    ASSERT_TRUE(record) << read_file(paths().damaged_path());

    // The model.
    const std::optional<std::string> where = stop_of(moments[k], *store);
    std::set<std::string> found;
    for (const auto& [hash, at] : found_at) {
      if (!where || at < k) found.insert(hash);
    }
    std::set<std::string> expected_record(earlier_record->begin(), earlier_record->end());
    for (const Checkpoint& checkpoint : made) expected_record.insert(checkpoint.id);
    expected_record.insert(found.begin(), found.end());

    // What the answer says.
    std::string told_where = "no stop told";
    const std::string stop_mark = "the store's own check stopped ";
    if (const std::size_t at = message.find(stop_mark); at != std::string::npos) {
      const std::size_t end = message.find(", before it checked every payload", at);
      told_where = end == std::string::npos ? "a stop without its end" : message.substr(at + stop_mark.size(), end - at - stop_mark.size());
    }
    const std::string expected_where = where ? *where : "no stop told";
    const bool where_right = told_where == expected_where;
    // Named among what it found by then (the stop's own place may name a payload too).
    const std::string found_mark = "damaged content it found by then: ";
    const std::size_t found_at_text = message.find(found_mark);
    const std::string found_text =
        found_at_text == std::string::npos
            ? message.substr(0, message.find(" (kestrine op"))
            : message.substr(found_at_text, message.find(" (", found_at_text) - found_at_text);
    std::size_t named = 0;
    for (const std::string& hash : found) named += found_text.find(hash) != std::string::npos ? 1 : 0;
    std::size_t hashes_on_record = 0;
    for (const std::string& entry : *record) {
      hashes_on_record += std::find(hashes.begin(), hashes.end(), entry) != hashes.end() ? 1 : 0;
    }
    const bool whole_told = checked->intact || !checked->unrepaired || message.starts_with("Repaired");
    const std::string got = (where_right ? std::string("stop as modelled") : "stop told: " + told_where) + ", found " +
                            std::to_string(found.size()) + " named " + std::to_string(named) + ", payloads on record " +
                            std::to_string(hashes_on_record) + ", record " +
                            (*record == expected_record ? "as modelled" : "NOT as modelled") +
                            (whole_told ? ", TOLD WHOLE" : "");
    std::size_t hashes_expected = 0;
    for (const std::string& hash : hashes) hashes_expected += expected_record.contains(hash) ? 1 : 0;
    const std::string expected = "stop as modelled, found " + std::to_string(found.size()) + " named " +
                                 std::to_string(std::min(found.size(), kShown)) + ", payloads on record " +
                                 std::to_string(hashes_expected) + ", record as modelled";
    EXPECT_EQ(got, expected) << message.substr(0, 1500);
    if (got != expected) ++failures;
    std::string kind = moments[k];
    for (const std::string_view many : {"the lists of bucket ", "the bucket record of group ", "the overlaps of ",
                                        "packfile ", "fragment list "}) {
      if (kind.starts_with(many)) kind = std::string(many) + "...";
    }
    if (kind.size() == 5 && kind[2] == '/') kind = "bucket";
    const std::string shown = got + (got == expected ? "" : "   EXPECTED " + expected);
    // A run of moments alike in their outcome is shown by its first, its count and its kinds.
    if (run_length > 0 && shown == run_shown) {
      ++run_length;
    } else {
      flush_run();
      run_first = moments[k];
      if (const std::size_t p = run_first.find(store->string()); p != std::string::npos) {
        run_first.replace(p, store->string().size(), "<store>");
      }
      run_shown = shown;
      run_kinds.clear();
      run_length = 1;
    }
    run_kinds.insert(where ? kind : "the record of damaged payloads (ran to its end)");
  }
  flush_run();
  std::cout << "a full check with repair whose store check loses its lock at each moment:\n" << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
