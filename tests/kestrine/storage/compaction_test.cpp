// Compaction of the local immutable store: the resume point's walk, the bytes
// it gives back, and what survives a failure or a power loss at any of its
// file steps.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/clock/clock.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/log_capture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

struct Payload {
  Bytes bytes;
  base::Address address;
  base::Fragment fragment;
};

// A plain payload whose address falls into `group`.
Payload payload_in(std::uint8_t group, std::uint64_t seed, std::size_t size) {
  std::mt19937_64 rng(seed);
  Payload p;
  p.bytes.resize(size);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
  p.address.hash = payload_hash(p.bytes);
  p.address.hash.bytes[0] = group;
  p.fragment = base::Fragment{0, static_cast<std::uint32_t>(size), size};
  return p;
}

base::AddressContext partition_of(std::uint8_t n) {
  base::AddressContext p;
  p.bytes[0] = n;
  return p;
}

ImmutableStoreOptions options_with(std::uint64_t parallelism) {
  ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();  // only `flush` writes buckets
  options.compaction_parallelism = parallelism;
  return options;
}

std::shared_ptr<LocalImmutableStore> open_store(const std::optional<fs::path>& parent, ImmutableStoreOptions options) {
  auto opened = run_coro(LocalImmutableStore::open(parent, options));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return opened ? *opened : nullptr;
}

bool put(ImmutableStore& store, base::AddressContext partition, const Payload& p, bool force = false) {
  auto done = run_coro(store.put(partition, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), force));
  EXPECT_TRUE(done) << (done ? "" : describe(done.error()));
  return done.has_value();
}

bool obliterate(ImmutableStore& store, base::AddressContext partition, const Payload& p) {
  auto done = run_coro(store.obliterate(partition, p.address, std::make_shared<ObliterateCounters>()));
  EXPECT_TRUE(done) << (done ? "" : describe(done.error()));
  return done.has_value();
}

std::uint64_t packfile_bytes(const fs::path& store_dir) {
  std::uint64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(store_dir / "index")) {
    if (item.is_regular_file() && item.path().parent_path().filename() == "pack") total += item.file_size();
  }
  return total;
}

// Runs compaction steps from the stored resume point until one says it is
// finished; the first failed step ends the run and is its result.
std::expected<std::uint64_t, std::string> compact_to_end(ImmutableStore& store, std::uint64_t max_size) {
  std::optional<std::uint64_t> point = run_coro(store.compaction_resume_point());
  for (std::uint64_t steps = 1; steps < 1000; ++steps) {
    auto step = run_coro(store.compact(point, max_size, false, nullptr));
    if (!step) return std::unexpected(step.error().display());
    if (!step->more) return steps;
    point = step->group;
  }
  return std::unexpected("compaction does not end");
}

// Live payloads in groups 0x21 and 0x87 (two partitions share some), and
// bytes nothing points at any more: obliterated payloads and payloads stored
// again over an obliterated entry.
struct Fixture {
  std::vector<std::pair<base::AddressContext, Payload>> live;
  std::uint64_t live_bytes = 0;
};
Fixture fill(ImmutableStore& store) {
  Fixture f;
  for (std::uint64_t i = 0; i < 12; ++i) {
    Payload p = payload_in(i % 2 ? 0x21 : 0x87, 100 + i, 700 + 13 * i);
    EXPECT_TRUE(put(store, partition_of(1), p));
    if (i % 3 == 0) {
      EXPECT_TRUE(obliterate(store, partition_of(1), p));
      if (i % 2 == 0) {
        EXPECT_TRUE(put(store, partition_of(1), p));  // a second copy; the first stays behind
        f.live.emplace_back(partition_of(1), p);
        f.live_bytes += p.bytes.size();
      }
      continue;
    }
    f.live.emplace_back(partition_of(1), p);
    f.live_bytes += p.bytes.size();
    if (i % 4 == 1) {
      // Another partition's entry for the same payload.
      EXPECT_TRUE(run_coro(store.copy(partition_of(1), p.address, partition_of(2), p.address.context, false)));
      f.live.emplace_back(partition_of(2), p);
    }
  }
  return f;
}

void expect_all_read_back(ImmutableStore& store, const Fixture& f, const std::string& where) {
  for (const auto& [partition, p] : f.live) {
    auto got = run_coro(store.get(partition, p.address));
    ASSERT_TRUE(got) << where << ": " << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes) << where;
  }
}

TEST(Compaction, ReclaimsBytesNoEntryPointsAtAndKeepsEveryPayload) {
  TempFolder root;
  auto store = open_store(root.path(), options_with(300));
  ASSERT_TRUE(store);
  Fixture f = fill(*store);
  ASSERT_TRUE(run_coro(store->flush(true)));
  const fs::path dir = *store->directory();
  // Below the threshold a fresh step does nothing.
  auto skipped = run_coro(store->compact(std::nullopt, 1 << 30, false, nullptr));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->more);
  const std::uint64_t before = packfile_bytes(dir);
  EXPECT_GT(before, f.live_bytes);

  auto steps = compact_to_end(*store, 0);
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_EQ(*steps, 1u);  // 300 groups a step: one step does them all
  EXPECT_EQ(packfile_bytes(dir), f.live_bytes);
  EXPECT_FALSE(fs::exists(dir / COMPACTION_RESUME_FILE));
  expect_all_read_back(*store, f, "after compaction");

  // Again: nothing left to give back, nothing lost.
  ASSERT_TRUE(compact_to_end(*store, 0));
  EXPECT_EQ(packfile_bytes(dir), f.live_bytes);
  store.reset();
  auto reopened = open_store(root.path(), options_with(300));
  ASSERT_TRUE(reopened);
  expect_all_read_back(*reopened, f, "after reopen");
  // New payloads still find a writable packfile.
  Payload extra = payload_in(0x21, 999, 500);
  ASSERT_TRUE(put(*reopened, partition_of(1), extra));
  EXPECT_TRUE(run_coro(reopened->get(partition_of(1), extra.address)));
}

TEST(Compaction, ResumePointWalksTheBatchesAndIsRemovedAtTheEnd) {
  TempFolder root;
  auto store = open_store(root.path(), options_with(16));
  ASSERT_TRUE(store);
  Fixture f = fill(*store);
  ASSERT_TRUE(run_coro(store->flush(true)));
  const fs::path file = *store->directory() / COMPACTION_RESUME_FILE;
  std::optional<std::uint64_t> point;
  for (std::uint64_t expected = 16; expected <= 240; expected += 16) {
    auto step = run_coro(store->compact(point, 0, false, nullptr));
    ASSERT_TRUE(step) << step.error().display();
    ASSERT_EQ(*step, (CompactionStep{true, expected}));
    std::string bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), 8u);
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data(), 8);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(run_coro(store->compaction_resume_point()), std::optional<std::uint64_t>(expected));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    point = step->group;
  }
  auto last = run_coro(store->compact(point, 0, false, nullptr));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->more);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(packfile_bytes(*store->directory()), f.live_bytes);
  expect_all_read_back(*store, f, "after the walk");
}

TEST(Compaction, ResumePointFileOfAnyOtherLengthCountsAsNone) {
  TempFolder root;
  auto store = open_store(root.path(), options_with(16));
  ASSERT_TRUE(store);
  const fs::path file = *store->directory() / COMPACTION_RESUME_FILE;
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {std::string("\x20\0\0\0\0\0\0\0", 8), 32},
      {std::string("\x20\0\0\0\0\0\0", 7), std::nullopt},
      {std::string("\x20\0\0\0\0\0\0\0\0", 9), std::nullopt},
      {std::string(), std::nullopt},
      {std::string("\x01\x02\0\0\0\0\0\0", 8), 0x201},
  };
  for (const auto& c : cases) {
    write_bytes(file, c.bytes);
    EXPECT_EQ(run_coro(store->compaction_resume_point()), c.expected) << c.bytes.size();
  }
  fs::remove(file);
  EXPECT_EQ(run_coro(store->compaction_resume_point()), std::nullopt);
  // A resume point of 256 or more is a fresh start: below the threshold it does nothing.
  auto fresh = run_coro(store->compact(300, 1 << 30, false, nullptr));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->more);
}

TEST(Compaction, InMemoryAndPausedStoresCompactNothing) {
  auto memory = open_store(std::nullopt, options_with(0));
  ASSERT_TRUE(memory);
  Fixture f = fill(*memory);
  auto step = run_coro(memory->compact(std::nullopt, 0, false, nullptr));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (CompactionStep{true, 1}));  // parallelism 0 handles one group
  EXPECT_EQ(run_coro(memory->compaction_resume_point()), std::nullopt);
  expect_all_read_back(*memory, f, "in memory");

  TempFolder root;
  auto store = open_store(root.path(), options_with(300));
  ASSERT_TRUE(store);
  Fixture g = fill(*store);
  const std::uint64_t before = packfile_bytes(*store->directory());
  run_coro(store->pause_maintenance(true));
  auto paused = run_coro(store->compact(std::nullopt, 0, false, nullptr));
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->more);
  EXPECT_EQ(packfile_bytes(*store->directory()), before);
}

// A failure or a power loss at any file step of a compaction: the step fails
// (or the data it reached survives), and after a reopen every payload reads
// back and a resumed compaction gives the space back. One instance per kind
// of step, with the number of such steps a whole compaction makes plus one.
struct FaultWalk {
  io::faults::FileStep step;
  std::uint64_t steps;
  int least_failures;
};
class CompactionFaults : public ::testing::TestWithParam<FaultWalk> {};

TEST_P(CompactionFaults, AFaultAtAnyStepLosesNothingAndResumingReclaims) {
  const FaultWalk walk = GetParam();
  // The store every run starts from, filled and flushed once.
  TempFolder origin;
  Fixture f;
  {
    io::faults::reset();
    auto store = open_store(origin.path(), options_with(128));
    ASSERT_TRUE(store);
    f = fill(*store);
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  int failures_seen = 0;
  bool past_the_end = false;
  for (std::uint64_t n = 1; n <= walk.steps; ++n) {
    const std::string where = std::to_string(static_cast<int>(walk.step)) + " #" + std::to_string(n);
    TempFolder root;
    fs::copy(origin.path(), root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(root.path() / "immutable" / "lock");
    {
      io::faults::reset();
      auto store = open_store(root.path(), options_with(128));
      ASSERT_TRUE(store);
      // Every packstore loaded first, so that the steps counted are compaction's.
      (void)run_coro(store->compact(std::nullopt, 1ull << 40, false, nullptr));
      io::faults::track_unsynced();
      io::faults::fail_nth(walk.step, n);
      auto outcome = compact_to_end(*store, 0);
      // A failed write of the resume point is only logged (the batch is
      // repeated); every other failed step fails the compaction.
      if (io::faults::steps_seen(walk.step) < n) {
        EXPECT_TRUE(outcome) << where << ": " << outcome.error();
        past_the_end = true;
      } else if (!outcome) {
        ++failures_seen;
      }
      io::faults::drop_unsynced();
      io::faults::reset();
    }
    auto store = open_store(root.path(), options_with(128));
    ASSERT_TRUE(store) << where;
    expect_all_read_back(*store, f, where + " after the power loss");
    auto resumed = compact_to_end(*store, 0);
    ASSERT_TRUE(resumed) << where << ": " << resumed.error();
    // A resumed walk finishes the groups after the batch it repeats; a
    // fresh one then reaches those before it.
    ASSERT_TRUE(compact_to_end(*store, 0)) << where;
    EXPECT_EQ(packfile_bytes(*store->directory()), f.live_bytes) << where;
    expect_all_read_back(*store, f, where + " after resuming");
  }
  EXPECT_GE(failures_seen, walk.least_failures);
  EXPECT_TRUE(past_the_end) << "the walk reaches a compaction without a fault";
}

std::string fault_walk_name(const ::testing::TestParamInfo<FaultWalk>& info) {
  static const char* const names[] = {"Write", "Sync", "Rename", "Truncate"};
  return names[static_cast<int>(info.param.step)];
}
INSTANTIATE_TEST_SUITE_P(EveryFileStep, CompactionFaults,
                         ::testing::Values(FaultWalk{io::faults::FileStep::Write, 42, 20},
                                           FaultWalk{io::faults::FileStep::Sync, 53, 20},
                                           FaultWalk{io::faults::FileStep::Rename, 14, 3},
                                           FaultWalk{io::faults::FileStep::Truncate, 3, 2}),
                         fault_walk_name);

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(CompactionMaintenance, ThePassCompactsToTheEndAndKeepsEveryPayload) {
  TempFolder root;
  auto store = open_store(root.path(), options_with(64));
  ASSERT_TRUE(store);
  Fixture f = fill(*store);
  ASSERT_TRUE(run_coro(store->flush(true)));
  // Tiny limits and no remote: compaction gives back what nothing points at,
  // eviction drops nothing.
  run_coro(run_store_maintenance(store, 1, 1, false, nullptr));
  EXPECT_EQ(packfile_bytes(*store->directory()), f.live_bytes);
  EXPECT_EQ(run_coro(store->compaction_resume_point()), std::nullopt);
  EXPECT_EQ(run_coro(store->entry_count()), f.live.size() + 2);  // and the two obliterated entries
  expect_all_read_back(*store, f, "after the pass");
}

TEST(CompactionMaintenance, TheTriggerStartsAPassOnceTheSizeLimitIsPassed) {
  TempFolder root;
  auto store = open_store(root.path(), options_with(64));
  ASSERT_TRUE(store);
  Fixture f = fill(*store);
  ASSERT_TRUE(run_coro(store->flush(true)));
  store->trigger()->set_limits(store->trigger()->stored_bytes() + 100, 0);
  EXPECT_FALSE(store->trigger()->size_run_started());
  Payload extra = payload_in(0x40, 4242, 600);
  ASSERT_TRUE(put(*store, partition_of(1), extra));
  f.live.emplace_back(partition_of(1), extra);
  f.live_bytes += extra.bytes.size();
  ASSERT_TRUE(run_coro(store->flush(true)));
  EXPECT_TRUE(store->trigger()->size_run_started());
  // The pass runs on the library's runtime; it ends once the last group is done.
  for (int i = 0; i < 600 && packfile_bytes(*store->directory()) != f.live_bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(packfile_bytes(*store->directory()), f.live_bytes);
  run_coro(store->pause_maintenance(false));  // waits for a step still under way
  expect_all_read_back(*store, f, "after the triggered pass");
}


// Size eviction. Group 0x21 (one bucket) holds five payloads, written ten
// seconds apart but for E, which is older than all of them:
//   A 300 bytes (also copied into partition 2), B 300, C 500, D 200: marked
//   as held by the remote; E 400: not marked, the only copy.
struct SizedPayloads {
  Payload a, b, c, d, e;
};

SizedPayloads put_sized_payloads(ImmutableStore& store, vellumo::common::ManualClock& clock) {
  SizedPayloads s;
  auto make = [](std::uint64_t seed, std::size_t size, bool held) {
    Payload p = payload_in(0x21, seed, size);
    if (held) p.fragment.flags |= FRAGMENT_FLAG_REMOTE_DURABLE;
    return p;
  };
  s.e = make(905, 400, false);
  EXPECT_TRUE(put(store, partition_of(1), s.e));
  clock.advance(std::chrono::seconds(10));
  s.a = make(901, 300, true);
  EXPECT_TRUE(put(store, partition_of(1), s.a));
  EXPECT_TRUE(run_coro(store.copy(partition_of(1), s.a.address, partition_of(2), s.a.address.context, true)));
  clock.advance(std::chrono::seconds(10));
  s.b = make(902, 300, true);
  EXPECT_TRUE(put(store, partition_of(1), s.b));
  clock.advance(std::chrono::seconds(10));
  s.c = make(903, 500, true);
  EXPECT_TRUE(put(store, partition_of(1), s.c));
  clock.advance(std::chrono::seconds(10));
  s.d = make(904, 200, true);
  EXPECT_TRUE(put(store, partition_of(1), s.d));
  return s;
}

// The max size whose step gives each group the target `group_target`.
std::uint64_t max_size_for_group_target(std::uint64_t group_target) {
  const std::uint64_t max_size = (group_target * 256 * 100 + 69) / 70;
  EXPECT_EQ((max_size * 70 / 100) >> 8, group_target);
  return max_size;
}

bool stored_locally(ImmutableStore& store, base::AddressContext partition, const Payload& p) {
  auto got = run_coro(store.get(partition, p.address));
  if (!got) return false;
  EXPECT_EQ(got->payload, p.bytes);
  return true;
}

struct SizeEvictionCase {
  const char* name;
  std::uint64_t group_target;
  bool gate;
  bool tagged_only;
  std::string evicted;  // of "abcd"; E is never given up
  std::vector<std::string> logs;
};

class SizeEvictionCases : public ::testing::TestWithParam<SizeEvictionCase> {};

TEST_P(SizeEvictionCases, GivesUpThePayloadsTheCutOffReaches) {
  const SizeEvictionCase c = GetParam();
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  ImmutableStoreOptions options = options_with(1);
  options.clock = clock;
  options.tagged_entries = c.tagged_only;
  auto store = open_store(std::nullopt, options);
  ASSERT_TRUE(store);
  SizedPayloads s = put_sized_payloads(*store, *clock);
  store->set_remote_holds_every_entry(c.gate);
  testing::TargetLogCapture logs{std::string(IMMUTABLE_STORE_LOG_TARGET)};
  auto step = run_coro(store->compact(std::optional<std::uint64_t>(0x21), max_size_for_group_target(c.group_target),
                                      false, nullptr));
  ASSERT_TRUE(step) << step.error().display();
  EXPECT_EQ(*step, (CompactionStep{true, 0x22}));
  const std::pair<char, const Payload*> named[] = {{'a', &s.a}, {'b', &s.b}, {'c', &s.c}, {'d', &s.d}, {'e', &s.e}};
  for (const auto& [letter, p] : named) {
    const bool evicted = c.evicted.find(letter) != std::string::npos;
    EXPECT_EQ(stored_locally(*store, partition_of(1), *p), !evicted) << letter;
  }
  // Both entries of the shared payload go together.
  EXPECT_EQ(stored_locally(*store, partition_of(2), s.a), c.evicted.find('a') == std::string::npos);
  EXPECT_EQ(run_coro(store->entry_count()), 6u);  // evicted entries stay
  for (const auto& line : c.logs) EXPECT_TRUE(logs.has(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Compaction, SizeEvictionCases,
    ::testing::Values(
        // Sorted by size then age: D, A, B, E, C. The walk gets below 1000
        // after B (1700 - 800): every payload not newer than B goes, but E,
        // which only this store holds.
        SizeEvictionCase{"cut_off_at_the_crossing_payload", 1000, true, false, "ab",
                         {"Size eviction for group 33 targeting 1000 bytes, currently 1700 bytes, target 1000 per "
                          "bucket",
                          "Size evicted for group 33 with 2 of 5 payloads, 600 of 1700 bytes orphaned in pack store",
                          "Packstore compactor evicted 2 fragments, 600 bytes for group 33"}},
        // Live bytes equal to the target are evicted: the first payload of
        // the walk (D, the newest) already crosses.
        SizeEvictionCase{"live_bytes_equal_to_the_target", 1700, true, false, "abcd",
                         {"Size evicted for group 33 with 4 of 5 payloads, 1300 of 1700 bytes orphaned in pack store"}},
        SizeEvictionCase{"live_bytes_below_the_target", 1701, true, false, "",
                         {"Size eviction for group 33 skipped, currently 1700 bytes, target 1701",
                          "Packstore compactor evicted 0 fragments, 0 bytes for group 33"}},
        // Only marked entries are sized: 1300 bytes, below 1000 after D and A.
        SizeEvictionCase{"tagged_entries_only", 1000, true, true, "a",
                         {"Size evicted for group 33 with 1 of 4 payloads, 300 of 1300 bytes orphaned in pack store"}},
        // A target below the bucket count: no walk gets below 0.
        SizeEvictionCase{"zero_share_per_bucket", 0, true, false, "abcd",
                         {"Size evicted for group 33 with 4 of 5 payloads, 1300 of 1700 bytes orphaned in pack store"}},
        SizeEvictionCase{"without_a_remote_holding_every_entry", 0, false, false, "",
                         {"Packstore compactor evicted 0 fragments, 0 bytes for group 33"}}),
    [](const ::testing::TestParamInfo<SizeEvictionCase>& info) { return std::string(info.param.name); });

TEST(Compaction, SizeEvictionIsSavedAndItsBytesReclaimed) {
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  ImmutableStoreOptions options = options_with(1);
  options.clock = clock;
  SizedPayloads s;
  std::uint64_t before = 0;
  {
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    s = put_sized_payloads(*store, *clock);
    ASSERT_TRUE(run_coro(store->flush(true)));
    before = packfile_bytes(*store->directory());
    store->set_remote_holds_every_entry(true);
    auto step =
        run_coro(store->compact(std::optional<std::uint64_t>(0x21), max_size_for_group_target(1000), false, nullptr));
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_EQ(packfile_bytes(*store->directory()), before - 600);  // A and B: their bytes are gone
  }
  // The evictions reached the bucket file: a reopened store has A and B no more.
  auto reopened = open_store(root.path(), options);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(stored_locally(*reopened, partition_of(1), s.a));
  EXPECT_FALSE(stored_locally(*reopened, partition_of(2), s.a));
  EXPECT_FALSE(stored_locally(*reopened, partition_of(1), s.b));
  EXPECT_TRUE(stored_locally(*reopened, partition_of(1), s.c));
  EXPECT_TRUE(stored_locally(*reopened, partition_of(1), s.d));
  EXPECT_TRUE(stored_locally(*reopened, partition_of(1), s.e));
  auto metadata = run_coro(reopened->metadata(partition_of(1), s.a.address));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->fragment.flags & ENTRY_FLAG_LOCAL_PAYLOAD, 0u);
}

// A compaction writes its group through the group's commit: a group whose marker did not record
// every bucket's file (an older program's) has every file and a marker that records it once the
// compaction is over, so that a bucket file deleted afterwards is refused naming it, never read as
// an empty bucket (the other writers' rows are in the index test).
TEST(Compaction, ACompactedGroupsMarkerRecordsEveryBucketFile) {
  TempFolder root;
  Fixture f;
  fs::path dir;
  {
    auto store = open_store(root.path(), options_with(300));
    ASSERT_TRUE(store);
    f = fill(*store);
    ASSERT_TRUE(run_coro(store->flush(true)));
    dir = *store->directory();
  }
  for (const std::uint32_t g : {0x21u, 0x87u}) {
    const fs::path marker = group_folder(dir, g) / "level";
    const std::string bytes = read_bytes(marker);
    auto level = parse_level_marker(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(level);
    const auto older = level_header_bytes(level->level, false);
    write_bytes(marker, std::string(older.begin(), older.end()));
  }
  {
    auto store = open_store(root.path(), options_with(300));
    ASSERT_TRUE(store);
    auto steps = compact_to_end(*store, 0);
    ASSERT_TRUE(steps) << steps.error();
    EXPECT_EQ(packfile_bytes(dir), f.live_bytes);
  }
  const auto& [partition, payload] = f.live.front();
  const std::uint32_t g = payload.address.hash.bytes[0];
  const std::string bytes = read_bytes(group_folder(dir, g) / "level");
  auto level = parse_level_marker(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(level);
  EXPECT_TRUE(level->every_bucket) << "the compacted group's marker records nothing";
  const fs::path lost = fan_out_index_path(dir, g, bucket_of(level->level, payload.address.hash.bytes[1]));
  const std::string kept = read_bytes(lost);
  ASSERT_TRUE(fs::remove(lost));
  {
    auto store = open_store(root.path(), options_with(300));
    ASSERT_TRUE(store);
    auto got = run_coro(store->get(partition, payload.address));
    ASSERT_FALSE(got) << "read as an empty bucket";
    EXPECT_NE(describe(got.error()).find(lost.string()), std::string::npos) << describe(got.error());
  }
  write_bytes(lost, kept);
  auto store = open_store(root.path(), options_with(300));
  ASSERT_TRUE(store);
  expect_all_read_back(*store, f, "with the bucket file back");
}

}  // namespace
}  // namespace kestrine::storage
