#include "kestrine/storage/local_immutable_store.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "common/async/task_set.h"
#include "common/clock/clock.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/fragment_engine.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/compression_encode.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/store_cache.h"
#include "kestrine/storage/store_factory.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/kestrine/storage/log_capture.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::damage_file;
using testing::damage_name;
using testing::FileDamage;
using testing::kFileDamages;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

using testing::open_store;
using testing::Payload;
using testing::quiet_options;
using testing::random_bytes;

base::AddressContext partition_of(std::uint8_t n) {
  base::AddressContext p;
  p.bytes[0] = n;
  return p;
}

// A plain payload and its address (hash of the bytes, zero context).
Payload payload_of(std::uint64_t seed, std::size_t size = 1000) { return testing::random_payload(seed, size); }

// A group's level and marker level as its first use reads them (the open leaves them unread).
std::uint32_t opened_level(LocalImmutableStore& store, std::uint32_t g) {
  auto opened = run_coro(store.index().open_group(g));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return store.index().group(g).level.load();
}

bool put(ImmutableStore& store, base::AddressContext partition, const Payload& p, bool force = false) {
  auto done = run_coro(store.put(partition, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), force));
  EXPECT_TRUE(done) << (done ? "" : describe(done.error()));
  return done.has_value();
}

std::string error_text(const StoreError& error) { return describe(error); }

class StoreOperations : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { store_ = open_store(GetParam() ? std::optional<fs::path>(root_.path()) : std::nullopt); }
  TempFolder root_;
  std::shared_ptr<LocalImmutableStore> store_;
};

TEST_P(StoreOperations, PutGetAndGetInto) {
  ImmutableStore& store = *store_;
  Payload a = payload_of(1);
  ASSERT_TRUE(put(store, partition_of(1), a));
  auto got = run_coro(store.get(partition_of(1), a.address));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, a.bytes);
  EXPECT_EQ(got->match_level, 3u);
  EXPECT_EQ(got->fragment.size_payload, 1000u);
  EXPECT_EQ(got->fragment.flags & ENTRY_FLAG_LOCAL_PAYLOAD, 0u);  // a plain put carries no location bit

  Bytes destination(1200, 0xEE);
  auto into = run_coro(store.get_into(partition_of(1), a.address, destination));
  ASSERT_TRUE(into);
  EXPECT_TRUE(into->payload.empty());
  EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.end(), destination.begin()));
  EXPECT_EQ(destination[1000], 0xEE);

  Bytes small(999);
  auto too_small = run_coro(store.get_into(partition_of(1), a.address, small));
  ASSERT_FALSE(too_small);
  EXPECT_NE(error_text(too_small.error()).find("content of 1000 bytes exceeds the 999 byte destination buffer"),
            std::string::npos);

  // Another partition finds it by hash unless partitions are strict.
  auto other = run_coro(store.get(partition_of(2), a.address));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->match_level, 1u);
  EXPECT_EQ(other->partition, partition_of(1));

  auto missing = run_coro(store.get(partition_of(1), payload_of(2).address));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::AddressNotFound>());
}

TEST_P(StoreOperations, CompressedPayloadComesBackAsStoredBesideTheBuffer) {
  ImmutableStore& store = *store_;
  Payload a = payload_of(3);
  a.fragment.flags = FRAGMENT_FLAG_LZ4;
  a.fragment.size_content = 4000;  // as stored; the bytes stand for compressed data
  ASSERT_TRUE(put(store, partition_of(1), a));
  Bytes destination(10, 0x11);
  auto into = run_coro(store.get_into(partition_of(1), a.address, destination));
  ASSERT_TRUE(into);
  EXPECT_EQ(into->payload, a.bytes);
  EXPECT_EQ(destination, Bytes(10, 0x11));
}

TEST_P(StoreOperations, DedupCollisionAndForce) {
  LocalImmutableStore& store = *store_;
  Payload a = payload_of(4);
  ASSERT_TRUE(put(store, partition_of(1), a));
  ASSERT_TRUE(put(store, partition_of(1), a));  // nothing new
  auto first = run_coro(store.index().lookup_entry(partition_of(1), a.address));
  ASSERT_TRUE(first);
  ASSERT_TRUE(put(store, partition_of(2), a));  // another partition: the same stored copy
  auto second = run_coro(store.index().lookup_entry(partition_of(2), a.address));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entry.pack_file, first->entry.pack_file);
  EXPECT_EQ(second->entry.pack_offset, first->entry.pack_offset);
  auto size = run_coro(store.packstore(a.address.hash.bytes[0]).total_size());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 1000u);

  Payload collision = a;
  collision.fragment.size_content = 999;
  collision.fragment.flags = FRAGMENT_FLAG_LZ4;
  auto refused = run_coro(store.put(partition_of(1), collision.address, collision.fragment,
                                    std::span<const std::uint8_t>(collision.bytes), true));
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused.error()).find("Hash collision"), std::string::npos);

  ASSERT_TRUE(put(store, partition_of(1), a, true));  // force: appended again, both entries follow
  auto forced = run_coro(store.index().lookup_entry(partition_of(1), a.address));
  auto shared = run_coro(store.index().lookup_entry(partition_of(2), a.address));
  ASSERT_TRUE(forced && shared);
  EXPECT_NE(forced->entry.pack_offset, first->entry.pack_offset);
  EXPECT_EQ(shared->entry.pack_offset, forced->entry.pack_offset);
}

TEST_P(StoreOperations, SizeChecksOnPut) {
  ImmutableStore& store = *store_;
  Payload a = payload_of(5);
  struct Row {
    base::Fragment fragment;
    bool with_payload;
    std::size_t payload_size;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{0, 0, 0}, false, 0, "Invalid payload"},
      {{0, 262145, 10}, false, 0, "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on put"},
      {{0, 1000, 1000}, true, 999, "fragment payload length mismatch: buffer 999 vs size_payload 1000"},
      {{0, 1000, 262145}, true, 1000, "unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
  };
  for (const auto& row : rows) {
    Bytes bytes(row.payload_size);
    std::optional<std::span<const std::uint8_t>> payload;
    if (row.with_payload) payload = std::span<const std::uint8_t>(bytes);
    auto done = run_coro(store.put(partition_of(1), a.address, row.fragment, payload, false));
    ASSERT_FALSE(done) << row.text;
    EXPECT_NE(error_text(done.error()).find(row.text), std::string::npos) << error_text(done.error());
  }
}

TEST_P(StoreOperations, ResolveMetadataCopyAndObliterate) {
  ImmutableStore& store = *store_;
  Payload a = payload_of(6), b = payload_of(7), c = payload_of(8);
  ASSERT_TRUE(put(store, partition_of(1), a));
  ASSERT_TRUE(put(store, partition_of(1), b));
  // A descriptor without payload bytes.
  ASSERT_TRUE(run_coro(store.put(partition_of(1), c.address, c.fragment, std::nullopt, false)));

  std::vector<base::Address> addresses = {a.address, c.address, payload_of(9).address};
  std::vector<ResolveResult> results(2);
  ASSERT_TRUE(run_coro(store.resolve(partition_of(1), addresses, results)));
  EXPECT_EQ(results[0].match_level, 3u);
  EXPECT_TRUE(results[0].has_local_payload);
  EXPECT_EQ(results[1].match_level, 3u);
  EXPECT_FALSE(results[1].has_local_payload);

  auto meta = run_coro(store.metadata(partition_of(1), a.address));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->fragment.flags, ENTRY_FLAG_LOCAL_PAYLOAD);
  EXPECT_EQ(meta->fragment.size_content, 1000u);
  auto no_payload = run_coro(store.get(partition_of(1), c.address));
  ASSERT_FALSE(no_payload);
  EXPECT_TRUE(no_payload.error().holds<error_set::PayloadNotFound>());

  base::AddressContext target_context;
  target_context.bytes[3] = 7;
  ASSERT_TRUE(run_coro(store.copy(partition_of(1), a.address, partition_of(5), target_context, true)));
  auto copied = run_coro(store.get(partition_of(5), base::Address{a.address.hash, target_context}));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->payload, a.bytes);
  EXPECT_EQ(copied->match_level, 3u);
  std::vector<ResolveResult> tagged(1);
  std::vector<base::Address> copied_address = {base::Address{a.address.hash, target_context}};
  ASSERT_TRUE(run_coro(store.resolve(partition_of(5), copied_address, tagged)));
  EXPECT_EQ(tagged[0].tag, 1);
  auto no_source = run_coro(store.copy(partition_of(9), a.address, partition_of(5), target_context, false));
  ASSERT_FALSE(no_source);
  EXPECT_TRUE(no_source.error().holds<error_set::AddressNotFound>());

  // The copy still uses the payload: obliterating the original keeps the bytes.
  auto counters = std::make_shared<ObliterateCounters>();
  ASSERT_TRUE(run_coro(store.obliterate(partition_of(1), a.address, counters)));
  EXPECT_EQ(counters->fragments_obliterated.load(), 1u);
  EXPECT_EQ(counters->payloads_removed.load(), 0u);
  std::vector<ResolveResult> gone(1);
  std::vector<base::Address> just_a = {a.address};
  ASSERT_TRUE(run_coro(store.resolve(partition_of(1), just_a, gone)));
  EXPECT_EQ(gone[0].match_level, 0u);  // hidden although the copy matches by hash
  auto meta_gone = run_coro(store.metadata(partition_of(1), a.address));
  ASSERT_TRUE(meta_gone);
  EXPECT_EQ(*meta_gone, FragmentMetadata{});
  ASSERT_TRUE(run_coro(store.obliterate(partition_of(1), a.address, counters)));  // twice: nothing more
  EXPECT_EQ(counters->fragments_obliterated.load(), 1u);
  ASSERT_TRUE(run_coro(store.obliterate(partition_of(5), base::Address{a.address.hash, target_context}, counters)));
  EXPECT_EQ(counters->payloads_removed.load(), 1u);
  auto not_exact = run_coro(store.obliterate(partition_of(2), b.address, counters));
  ASSERT_FALSE(not_exact);
  EXPECT_TRUE(not_exact.error().holds<error_set::AddressNotFound>());

  // Put over an obliterated entry stores the payload again.
  ASSERT_TRUE(put(store, partition_of(1), a));
  auto back = run_coro(store.get(partition_of(1), a.address));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, a.bytes);
}

TEST_P(StoreOperations, ObliteratesTheChildrenOfAFragmentList) {
  ImmutableStore& store = *store_;
  std::vector<Payload> children = {payload_of(20), payload_of(21), payload_of(22)};
  Bytes list;
  for (const auto& child : children) {
    ASSERT_TRUE(put(store, partition_of(1), child));
    list.insert(list.end(), child.address.hash.bytes.begin(), child.address.hash.bytes.end());
    list.insert(list.end(), 8, 0);
  }
  list.insert(list.end(), 5, 0xAB);  // a trailing part shorter than a record is ignored
  Payload parent;
  parent.bytes = list;
  parent.address.hash = payload_hash(list);
  parent.fragment = base::Fragment{FRAGMENT_FLAG_FRAGMENTED, static_cast<std::uint32_t>(list.size()), 3000};
  ASSERT_TRUE(put(store, partition_of(1), parent));
  auto counters = std::make_shared<ObliterateCounters>();
  ASSERT_TRUE(run_coro(store.obliterate(partition_of(1), parent.address, counters)));
  EXPECT_EQ(counters->fragments_obliterated.load(), 4u);
  EXPECT_EQ(counters->payloads_removed.load(), 4u);
  for (const auto& child : children) {
    EXPECT_FALSE(run_coro(store.get(partition_of(1), child.address)));
  }
}

TEST_P(StoreOperations, StrictPartitionsAndEntryCount) {
  ImmutableStoreOptions options = quiet_options();
  options.strict_partitions = true;
  TempFolder other_root;
  auto strict = open_store(GetParam() ? std::optional<fs::path>(other_root.path()) : std::nullopt, options);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->full_match_level(), 3u);
  EXPECT_EQ(strict->resolve_match_level(), 2u);
  EXPECT_EQ(run_coro(strict->entry_count()), 0u);
  Payload a = payload_of(30);
  ASSERT_TRUE(put(*strict, partition_of(1), a));
  EXPECT_FALSE(run_coro(strict->get(partition_of(2), a.address)));
  base::Address other_context = a.address;
  other_context.context.bytes[0] = 1;
  EXPECT_FALSE(run_coro(strict->get(partition_of(1), other_context)));
  std::vector<ResolveResult> results(1);
  std::vector<base::Address> addresses = {other_context};
  ASSERT_TRUE(run_coro(strict->resolve(partition_of(1), addresses, results)));
  EXPECT_EQ(results[0].match_level, 2u);
  EXPECT_EQ(run_coro(strict->entry_count()), 1u);
}

INSTANTIATE_TEST_SUITE_P(OnDiskAndInMemory, StoreOperations, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST(ImmutableStoreOpen, GrowsReopensAndReadsEverythingBack) {
  TempFolder root;
  ImmutableStoreOptions options = quiet_options();
  options.bucket_threshold = 4;
  std::vector<Payload> payloads;
  {
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    // Forty payloads in one group: its single bucket must split.
    for (std::uint64_t seed = 100; payloads.size() < 40; ++seed) {
      Payload p = payload_of(seed, 200);
      if (p.address.hash.bytes[0] != 0x77) {
        p.address.hash.bytes[0] = 0x77;  // the address need not be the hash for these reads
      }
      payloads.push_back(p);
      ASSERT_TRUE(put(*store, partition_of(1), p));
    }
    ASSERT_TRUE(run_coro(store->flush(true)));
    EXPECT_EQ(store->index().group(0x77).level.load(), 32u);
  }
  fs::path dir = root.path() / "immutable";
  EXPECT_EQ(read_bytes(dir / "info"), std::string("\x49\x53\x5f\x49\0\0\0\0\xff\xff\xff\xff", 12));
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->index().group(0x77).is_opened());  // the open read no group
  EXPECT_EQ(opened_level(*store, 0x77), 32u);
  EXPECT_EQ(run_coro(store->entry_count()), 0u);  // nothing loaded yet
  for (const auto& p : payloads) {
    auto got = run_coro(store->get(partition_of(1), p.address));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes);
  }
  EXPECT_EQ(run_coro(store->entry_count()), 40u);
}

// The info file holds only constants: beside an index, one damaged in every way the shared kinds
// give, or put in place of the keyed store's version file, is written anew and the rebuild logged
// (the damage told as such), and the store reads as before; a folder in its place is refused,
// naming it. Never "incompatible": that is a newer program's version only.
TEST(ImmutableStoreOpen, ALostOrDamagedInfoFileBesideAnIndexIsRebuilt) {
  TempFolder outside;
  testing::DamageSources sources;
  sources.outside = outside.path();
  std::vector<std::pair<std::string, std::function<void(const fs::path&, const std::string&)>>> damages;
  for (const FileDamage kind : kFileDamages) {
    // Every older copy of the file holds its constants, and no other file is of its kind.
    if (auto reason = testing::not_applicable("whole", kind, sources)) {
      std::cout << "n/a: " << damage_name(kind) << ": " << *reason << "\n";
      continue;
    }
    damages.emplace_back(damage_name(kind), [kind, &sources](const fs::path& file, const std::string& whole) {
      damage_file(file, whole, kind, sources);
    });
  }
  damages.emplace_back("the keyed store's version file", [](const fs::path& file, const std::string&) {
    write_bytes(file, std::string("\x03\0\0\0", 4));
  });
  for (const auto& [damage, apply] : damages) {
    SCOPED_TRACE(damage);
    TempFolder root;
    Payload p = payload_of(4800, 200);
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(put(*store, partition_of(1), p));
      ASSERT_TRUE(run_coro(store->flush(true)));
    }
    const fs::path info = root.path() / "immutable" / "info";
    const std::string whole = read_bytes(info);
    apply(info, whole);
    testing::TargetLogCapture logs{std::string(IMMUTABLE_STORE_LOG_TARGET)};
    auto opened = run_coro(LocalImmutableStore::open(root.path(), quiet_options()));
    if (fs::is_directory(fs::symlink_status(info))) {
      ASSERT_FALSE(opened);
      EXPECT_NE(describe(opened.error()).find(info.string()), std::string::npos) << describe(opened.error());
      continue;
    }
    ASSERT_TRUE(opened) << describe(opened.error());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(info))) << "a link in the file's place was kept";
    EXPECT_EQ(read_bytes(info), whole);
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("Rebuilt the immutable store's info file " + info.string());
    }));
    for (const auto& line : lines) EXPECT_EQ(line.find("Incompatible"), std::string::npos) << line;
    auto got = run_coro((*opened)->get(partition_of(1), p.address));
    ASSERT_TRUE(got) << describe(got.error());
  }
}

struct InfoRow {
  const char* name;
  std::string bytes;
  std::optional<std::string> refusal;
};

TEST(ImmutableStoreOpen, InfoFileTable) {
  const std::vector<InfoRow> rows = {
      {"current", std::string("IS_I\0\0\0\0\xff\xff\xff\xff", 12), std::nullopt},
      {"13 bytes", std::string("IS_I\0\0\0\0\1\0\0\0\7", 13), std::nullopt},
      {"11 bytes", std::string("IS_I\0\0\0\0\0\0\0", 11), "Info file is 11 bytes, expected 12"},
      {"magic ABCD", std::string("ABCD\0\0\0\0\0\0\0\0", 12),
       "it is damaged (Info file has invalid magic 0x44434241, expected 0x495f5349)"},
      {"version 1", std::string("IS_I\1\0\0\0\0\0\0\0", 12), "Info file has unsupported version 1, expected 0"},
      {"version 255", std::string("IS_I\xff\0\0\0\0\0\0\0", 12), "Info file has unsupported version 255, expected 0"},
      {"a flipped version", std::string("IS_I\0\0\x5a\0\xff\xff\xff\xff", 12),
       "it is damaged (Info file has unsupported version 5898240, expected 0)"},
  };
  for (const auto& row : rows) {
    TempFolder root;
    write_bytes(root.path() / "immutable" / "info", row.bytes);
    auto opened = run_coro(LocalImmutableStore::open(root.path(), quiet_options()));
    if (!row.refusal) {
      ASSERT_TRUE(opened) << row.name << ": " << describe(opened.error());
      EXPECT_EQ(read_bytes(root.path() / "immutable" / "info"), row.bytes) << row.name;  // never rewritten
      continue;
    }
    ASSERT_FALSE(opened) << row.name;
    // The refusal names the file.
    EXPECT_EQ(describe(opened.error()),
              "Failed to load store info file " + (root.path() / "immutable" / "info").string() + ": " + *row.refusal)
        << row.name;
    EXPECT_EQ(read_bytes(root.path() / "immutable" / "info"), row.bytes) << row.name;
  }
}

// A bad level marker refuses the first use of its group (and every later one while it remains),
// naming the marker's file; a corrupt bucket file refuses every read of what it held, naming the
// file (a put goes beside it), and stays in place, so that a whole copy put back reads as before;
// a bucket an earlier version
// moved aside refuses its group while no file is back in its place. The other groups answer as
// before.
TEST(ImmutableStoreOpen, RefusesBadLevelMarkersAndCorruptBucketsNamingTheirFiles) {
  Payload in_group_5 = payload_of(41);
  in_group_5.address.hash.bytes[0] = 5;
  for (std::uint32_t level : {1u, 16u, 32u, 200u, 256u, 512u}) {
    TempFolder root;
    auto header = level_header_bytes(level);
    write_bytes(root.path() / "immutable" / "index" / "05" / "level",
                std::string(reinterpret_cast<const char*>(header.data()), header.size()));
    auto opened = run_coro(LocalImmutableStore::open(root.path(), quiet_options()));
    ASSERT_TRUE(opened) << level << ": " << describe(opened.error());
    auto first_use = run_coro((*opened)->index().open_group(5));
    EXPECT_EQ(first_use.has_value(), is_fan_out_level(level)) << level;
    auto got = run_coro((*opened)->get(partition_of(1), in_group_5.address));
    ASSERT_FALSE(got) << level;
    if (first_use) {
      EXPECT_EQ((*opened)->index().group(5).level.load(), level);
      EXPECT_EQ((*opened)->index().group(5).disk_level.load(), level);
      EXPECT_NE(describe(got.error()).find("not found"), std::string::npos) << describe(got.error());
      continue;
    }
    const std::string marker = (root.path() / "immutable" / "index" / "05" / "level").string();
    EXPECT_EQ(describe(first_use.error()).rfind("Failed to read level marker " + marker + " for group: ", 0), 0u)
        << describe(first_use.error());
    EXPECT_NE(describe(got.error()).find(": " + describe(first_use.error())), std::string::npos) << level;
    EXPECT_FALSE((*opened)->index().group(5).is_opened());
    // The rest of the store is usable, and flushes as before.
    Payload elsewhere = payload_of(42);
    elsewhere.address.hash.bytes[0] = 6;
    ASSERT_TRUE(put(**opened, partition_of(1), elsewhere));
    ASSERT_TRUE(run_coro((*opened)->flush(true)));
    EXPECT_TRUE(run_coro((*opened)->get(partition_of(1), elsewhere.address)));
  }
  TempFolder root;
  Payload a = payload_of(40);
  const fs::path bucket = fan_out_index_path(root.path() / "immutable", a.address.hash.bytes[0], 0);
  std::string whole;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(put(*store, partition_of(1), a));
    ASSERT_TRUE(run_coro(store->flush(true)));
    whole = read_bytes(bucket);
    write_bytes(bucket, std::string(10, 'x'));
  }
  {
    auto store = open_store(root.path());
    auto got = run_coro(store->get(partition_of(1), a.address));
    ASSERT_FALSE(got);
    EXPECT_NE(describe(got.error()).find("corrupt immutable store bucket " + bucket.string()), std::string::npos)
        << describe(got.error());
  }
  EXPECT_EQ(read_bytes(bucket), std::string(10, 'x'));  // left as it was
  {
    auto reopened = open_store(root.path());
    ASSERT_TRUE(reopened);
    for (int use = 0; use < 2; ++use) {
      auto refused = run_coro(reopened->get(partition_of(1), a.address));
      ASSERT_FALSE(refused) << use;
      EXPECT_NE(describe(refused.error()).find("corrupt immutable store bucket " + bucket.string()), std::string::npos)
          << describe(refused.error());
    }
    // A put of what the file held goes beside the file, and reads back from there.
    EXPECT_TRUE(run_coro(reopened->put(partition_of(1), a.address, a.fragment,
                                       std::span<const std::uint8_t>(a.bytes), false)));
    auto beside = run_coro(reopened->get(partition_of(1), a.address));
    ASSERT_TRUE(beside) << describe(beside.error());
    EXPECT_EQ(beside->payload, a.bytes);
    ASSERT_TRUE(run_coro(reopened->flush(true)));
    auto verified = run_coro(reopened->verify(false));
    ASSERT_FALSE(verified);
    EXPECT_NE(describe(verified.error()).find(bucket.string()), std::string::npos) << describe(verified.error());
  }
  EXPECT_EQ(read_bytes(bucket), std::string(10, 'x'));  // no write replaced it
  // The whole file put back: everything reads as before.
  write_bytes(bucket, whole);
  {
    auto mended = open_store(root.path());
    ASSERT_TRUE(mended);
    auto got = run_coro(mended->get(partition_of(1), a.address));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_TRUE(run_coro(mended->verify(false)));
  }
  // A bucket an earlier version moved aside refuses its group while its name holds no file, and
  // no longer once the file is back.
  const fs::path aside = bucket.string() + ".corrupt.7";
  fs::rename(bucket, aside);
  {
    auto store = open_store(root.path());
    auto refused = run_coro(store->get(partition_of(1), a.address));
    ASSERT_FALSE(refused);
    EXPECT_NE(describe(refused.error()).find("store holds a corrupt bucket file moved aside: " + aside.string()),
              std::string::npos)
        << describe(refused.error());
  }
  write_bytes(bucket, whole);
  {
    auto store = open_store(root.path());
    auto got = run_coro(store->get(partition_of(1), a.address));
    ASSERT_TRUE(got) << describe(got.error());
  }
}

TEST(ImmutableStoreOpen, OneObjectPerFolderAndTheFactoryOpensIt) {
  TempFolder root;
  auto first = run_coro(get_or_create_immutable_store(root.path(), quiet_options()));
  ASSERT_TRUE(first);
  auto second = run_coro(get_or_create_immutable_store(root.path() / "x" / "..", quiet_options()));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->type_identity(), LOCAL_IMMUTABLE_STORE_TYPE);
  EXPECT_TRUE((*first)->is_local());
}

TEST(ImmutableStoreFlush, FaultsAtEveryStepKeepTheLastGoodFlush) {
  using io::faults::FileStep;
  int failures_seen = 0;
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    for (std::uint64_t n = 1; n <= 12; ++n) {
      TempFolder root;
      ImmutableStoreOptions options = quiet_options();
      options.bucket_threshold = 3;
      std::vector<Payload> durable;
      {
        // Tracking starts before the packfiles are opened, so that unsynced
        // payload bytes are lost with the power as well.
        io::faults::reset();
        io::faults::track_unsynced();
        auto store = open_store(root.path(), options);
        ASSERT_TRUE(store);
        for (std::uint64_t i = 0; i < 3; ++i) {
          Payload p = payload_of(1000 + i, 300);
          p.address.hash.bytes[0] = 0x21;
          ASSERT_TRUE(put(*store, partition_of(1), p));
          durable.push_back(p);
        }
        ASSERT_TRUE(run_coro(store->flush(true)));
        std::vector<Payload> more;
        for (std::uint64_t i = 3; i < 8; ++i) {
          Payload p = payload_of(1000 + i, 300);
          p.address.hash.bytes[0] = 0x21;
          ASSERT_TRUE(put(*store, partition_of(1), p));
          more.push_back(p);
        }
        io::faults::fail_nth(step, n);
        auto flushed = run_coro(store->flush(true));
        if (io::faults::steps_seen(step) >= n) {
          EXPECT_FALSE(flushed) << static_cast<int>(step) << " " << n;
          ++failures_seen;
        } else {
          ASSERT_TRUE(flushed) << describe(flushed.error());
          durable.insert(durable.end(), more.begin(), more.end());
        }
        io::faults::drop_unsynced();
        io::faults::reset();
      }
      auto store = open_store(root.path(), options);
      ASSERT_TRUE(store);
      for (const auto& p : durable) {
        auto got = run_coro(store->get(partition_of(1), p.address));
        ASSERT_TRUE(got) << static_cast<int>(step) << " " << n << ": " << describe(got.error());
        EXPECT_EQ(got->payload, p.bytes) << static_cast<int>(step) << " " << n;
      }
    }
  }
  EXPECT_GT(failures_seen, 5);
}

// The pack folder and its entry in the group folder are synced by a process's
// first synced flush of the group, by the next one after a folder sync failed,
// and not by the flushes in between, which sync the packfile and the index only.
TEST(ImmutableStoreFlush, PackFoldersAreSyncedOnlyWhileANameMayNotBe) {
  using io::faults::FileStep;
  TempFolder root;
  auto payload_in_group = [](std::uint64_t seed) {
    Payload p = payload_of(seed, 300);
    p.address.hash.bytes[0] = 0x21;
    return p;
  };
  // The syncs one synced flush of a fresh put runs, counted; with `fail_all`
  // every sync fails and the flush must fail.
  auto syncs_of_flush = [&](LocalImmutableStore& store, std::uint64_t seed, bool fail_all = false) {
    if (seed != 0) { EXPECT_TRUE(put(store, partition_of(1), payload_in_group(seed))); }
    io::faults::fail_nth(FileStep::Sync, fail_all ? 1 : 1'000'000, 5, fail_all);
    auto flushed = run_coro(store.flush(true));
    const std::uint64_t seen = io::faults::steps_seen(FileStep::Sync);
    io::faults::reset();
    EXPECT_EQ(flushed.has_value(), !fail_all) << (flushed ? "" : describe(flushed.error()));
    return seen;
  };
  std::uint64_t first = 0;
  std::uint64_t later = 0;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    (void)syncs_of_flush(*store, 1);
    later = syncs_of_flush(*store, 2);
  }
  {
    // A new process cannot know whether the names it finds were ever synced.
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    first = syncs_of_flush(*store, 3);
    EXPECT_EQ(first, later + 2);
    EXPECT_EQ(syncs_of_flush(*store, 4), later);
  }
  {
    // A flush whose folder syncs failed leaves the folders to the next one.
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    (void)syncs_of_flush(*store, 5, true);
    EXPECT_EQ(syncs_of_flush(*store, 0), first);
    EXPECT_EQ(syncs_of_flush(*store, 6), later);
  }
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Payload p = payload_in_group(seed);
    auto got = run_coro(store->get(partition_of(1), p.address));
    ASSERT_TRUE(got) << seed << ": " << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes) << seed;
  }
}

// Waits (bounded, in real time) until the group's delayed flush has run and ended.
bool delayed_flush_ended(LocalImmutableStore& store, std::uint32_t group) {
  ImmutableGroup& state = store.index().group(group);
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(state.flush_task_mutex);
      if (!state.flush_task_running) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Writes that reached the disk unsynced first (the delayed flush, or flush(false)) are made durable
// by the next flush(true), also when that flush fails once at any step and is repeated: after a
// power loss every acknowledged payload reads back.
TEST(ImmutableStoreFlush, SyncedFlushReachesWhatUnsyncedWritesLeft) {
  using io::faults::FileStep;
  struct Row {
    const char* name;
    bool delayed;       // the delayed flush wrote first; else flush(false)
    std::uint64_t puts;  // more than 3 grow the group
  };
  const std::vector<Row> rows = {
      {"delayed flush, one bucket", true, 3},
      {"delayed flush, then growth by the synced flush", true, 8},
      {"unsynced flush, one bucket", false, 3},
      {"unsynced flush growing the group", false, 8},
  };
  struct Fault {
    std::optional<FileStep> step;
    std::uint64_t nth = 0;
  };
  std::vector<Fault> faults = {{std::nullopt, 0}};
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    for (std::uint64_t n = 1; n <= 6; ++n) faults.push_back({step, n});
  }
  for (const Row& row : rows) {
    for (const Fault& fault : faults) {
      const std::string label = std::string(row.name) + " fault " +
                                (fault.step ? std::to_string(static_cast<int>(*fault.step)) : "-") + "/" +
                                std::to_string(fault.nth);
      TempFolder root;
      auto clock = std::make_shared<vellumo::common::ManualClock>();
      ImmutableStoreOptions options;
      options.clock = clock;
      options.bucket_threshold = 3;
      std::vector<Payload> written;
      {
        io::faults::reset();
        io::faults::track_unsynced();
        auto store = open_store(root.path(), options);
        ASSERT_TRUE(store) << label;
        for (std::uint64_t i = 0; i < row.puts; ++i) {
          Payload p = payload_of(3000 + i, 300);
          p.address.hash.bytes[0] = 0x21;
          p.address.hash.bytes[1] = static_cast<std::uint8_t>(i * 31);
          ASSERT_TRUE(put(*store, partition_of(1), p)) << label;
          written.push_back(p);
        }
        if (row.delayed) {
          ASSERT_TRUE(clock->wait_for_waiters(1)) << label;
          clock->advance(std::chrono::seconds(options.flush_delay));
          ASSERT_TRUE(delayed_flush_ended(*store, 0x21)) << label;
          ASSERT_TRUE(fs::exists(group_folder(root.path() / "immutable", 0x21) / "level")) << label;
        } else {
          ASSERT_TRUE(run_coro(store->flush(false))) << label;
        }
        if (fault.step) {
          io::faults::fail_nth(*fault.step, fault.nth);
          (void)run_coro(store->flush(true));
          io::faults::fail_nth(*fault.step, 0);
        }
        auto flushed = run_coro(store->flush(true));
        ASSERT_TRUE(flushed) << label << ": " << describe(flushed.error());
        io::faults::drop_unsynced();
        io::faults::reset();
      }
      auto store = open_store(root.path(), quiet_options());
      ASSERT_TRUE(store) << label;
      for (const auto& p : written) {
        auto got = run_coro(store->get(partition_of(1), p.address));
        ASSERT_TRUE(got) << label << ": " << describe(got.error());
        EXPECT_EQ(got->payload, p.bytes) << label;
      }
    }
  }
}

// A kill during or right after an obliteration (everything not synced by then is lost) never leaves
// a live entry over zeroed bytes: the address is either gone or reads back whole, and storing the
// content again always reads back.
TEST(ImmutableStoreObliterate, AKillAtAnyStepLeavesNoLiveEntryOverZeroedBytes) {
  using io::faults::FileStep;
  struct Fault {
    std::optional<FileStep> step;
    std::uint64_t nth = 0;
  };
  std::vector<Fault> faults = {{std::nullopt, 0}};
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    for (std::uint64_t n = 1; n <= 8; ++n) faults.push_back({step, n});
  }
  for (const Fault& fault : faults) {
    const std::string label = (fault.step ? std::to_string(static_cast<int>(*fault.step)) : std::string("-")) + "/" +
                              std::to_string(fault.nth);
    TempFolder root;
    Payload gone = payload_of(4100, 500), kept = payload_of(4101, 500);
    kept.address.hash.bytes[0] = gone.address.hash.bytes[0];  // one group, one packfile
    bool obliterated = false;
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(put(*store, partition_of(1), gone));
      ASSERT_TRUE(put(*store, partition_of(1), kept));
      ASSERT_TRUE(run_coro(store->flush(true)));
      io::faults::reset();
      io::faults::track_unsynced();
      if (fault.step) io::faults::fail_nth(*fault.step, fault.nth);
      auto counters = std::make_shared<ObliterateCounters>();
      auto done = run_coro(store->obliterate(partition_of(1), gone.address, counters));
      obliterated = done.has_value();
      if (!fault.step) {
        ASSERT_TRUE(done) << describe(done.error());
      }
      if (!done) {
        // A failed obliteration leaves the entry whole, or obliterated.
        auto got = run_coro(store->get(partition_of(1), gone.address));
        if (got) {
          EXPECT_EQ(got->payload, gone.bytes) << label;
        }
      }
      io::faults::drop_unsynced();
      io::faults::reset();
    }
    auto store = open_store(root.path());
    ASSERT_TRUE(store) << label;
    auto got = run_coro(store->get(partition_of(1), gone.address));
    if (obliterated) {
      EXPECT_FALSE(got) << label << ": an acknowledged obliteration survives the kill";
    } else if (got) {
      EXPECT_EQ(got->payload, gone.bytes) << label;
    }
    auto other = run_coro(store->get(partition_of(1), kept.address));
    ASSERT_TRUE(other) << label;
    EXPECT_EQ(other->payload, kept.bytes) << label;
    ASSERT_TRUE(put(*store, partition_of(1), gone)) << label;
    auto again = run_coro(store->get(partition_of(1), gone.address));
    ASSERT_TRUE(again) << label << ": " << describe(again.error());
    EXPECT_EQ(again->payload, gone.bytes) << label;
  }
}

// Zeroes the stored bytes of `p` (put under partition 1 and flushed) in its packfile, behind
// its live index entry.
void zero_stored_payload(LocalImmutableStore& store, const fs::path& root, const Payload& p) {
  auto found = run_coro(store.index().lookup_entry(partition_of(1), p.address));
  ASSERT_TRUE(found);
  const fs::path packfile =
      group_folder(root / "immutable", p.address.hash.bytes[0]) / "pack" / std::to_string(found->entry.pack_file);
  std::string bytes = read_bytes(packfile);
  std::fill_n(bytes.begin() + found->entry.pack_offset, p.bytes.size(), '\0');
  write_bytes(packfile, bytes);
}

// A store damaged before this was mended holds live entries over zeroed payloads: a put of the same
// content stores it again instead of deduplicating onto the dead copy, whichever partition asks.
TEST(ImmutableStorePut, NeverDeduplicatesOntoAPayloadThatFailsItsCheck) {
  struct Row {
    const char* name;
    std::uint8_t partition;  // of the second put; the dead copy is under partition 1
    bool compressed;         // the second put offers another encoding of the content
  };
  const std::vector<Row> rows = {
      {"same partition, same encoding", 1, false},
      {"other partition, same encoding", 2, false},
      {"same partition, compressed", 1, true},
      {"other partition, compressed", 2, true},
  };
  for (const Row& row : rows) {
    TempFolder root;
    Payload p;  // compressible content
    for (std::size_t i = 0; i < 4000; ++i) p.bytes.push_back(static_cast<std::uint8_t>("kestrine"[i % 8] + i / 1000));
    p.address.hash = payload_hash(p.bytes);
    p.fragment = base::Fragment{0, static_cast<std::uint32_t>(p.bytes.size()), p.bytes.size()};
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(put(*store, partition_of(1), p));
      ASSERT_TRUE(run_coro(store->flush(true)));
      // The payload's bytes zeroed on disk behind a live entry.
      zero_stored_payload(*store, root.path(), p);
    }
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    Payload offered = p;
    if (row.compressed) {
      auto compressed = compress_payload(p.fragment, p.bytes, ServerCompressionMode::Zstd);
      ASSERT_TRUE(compressed) << row.name;
      offered.fragment = compressed->fragment;
      offered.bytes.assign(compressed->payload.data(), compressed->payload.data() + compressed->payload.size());
    }
    ASSERT_TRUE(put(*store, partition_of(row.partition), offered)) << row.name;
    for (std::uint8_t partition : {std::uint8_t{1}, row.partition}) {
      auto got = run_coro(store->get(partition_of(partition), p.address));
      ASSERT_TRUE(got) << row.name << ": " << describe(got.error());
      Bytes content = got->payload;
      if (got->fragment.flags & 0xFE) {
        auto decoded = decompress_fragment(got->fragment, got->payload);
        ASSERT_TRUE(decoded) << row.name;
        content.assign(decoded->content.data(), decoded->content.data() + decoded->content.size());
      }
      EXPECT_EQ(content, p.bytes) << row.name << " partition " << int(partition);
    }
    EXPECT_TRUE(run_coro(store->verify(false))) << row.name;
  }
}

// Damage the store's verification found stays on record, and every put of known content checks
// the stored copy meanwhile, until the payload is stored again or obliterated: then it leaves the
// record (in memory and on disk, whichever partition the put came through), so that the store's
// writers deduplicate by the index entry alone again (`damage_on_record` is their gate).
TEST(ImmutableStorePut, AMendedPayloadLeavesTheDamageRecord) {
  struct Row {
    const char* name;
    std::uint8_t partition;  // of the put that stores the payload again; 0: obliterated instead
  };
  for (const Row row : {Row{"put again", 1}, Row{"put again through another partition", 2}, Row{"obliterated", 0}}) {
    SCOPED_TRACE(row.name);
    TempFolder root;
    const Payload p = payload_of(4711, 3000);
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(put(*store, partition_of(1), p));
      ASSERT_TRUE(run_coro(store->flush(true)));
      // The payload's bytes zeroed on disk behind a live entry.
      zero_stored_payload(*store, root.path(), p);
    }
    const fs::path record = root.path() / "immutable" / std::string(KNOWN_DAMAGE_FILE);
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      EXPECT_FALSE(run_coro(store->verify(false)));
      EXPECT_TRUE(run_coro(store->damage_on_record()));
      EXPECT_TRUE(fs::exists(record));
    }
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(run_coro(store->damage_on_record())) << "the record outlives the process that found the damage";
    if (row.partition != 0) {
      ASSERT_TRUE(put(*store, partition_of(row.partition), p));
      auto got = run_coro(store->get(partition_of(1), p.address));
      ASSERT_TRUE(got) << describe(got.error());
      EXPECT_EQ(got->payload, p.bytes);
    } else {
      auto removed = run_coro(store->obliterate(partition_of(1), p.address, nullptr));
      ASSERT_TRUE(removed) << describe(removed.error());
    }
    EXPECT_FALSE(run_coro(store->damage_on_record())) << "the damage stays on record";
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(run_coro(store->verify(false)));
    store.reset();
    auto reopened = open_store(root.path());
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(run_coro(reopened->damage_on_record()));
  }
}

// Payloads of one group (their hashes share the first byte), so that one packfile holds them all.
std::vector<Payload> payloads_of_one_group(std::size_t count) {
  std::vector<Payload> out{payload_of(9000, 1200)};
  for (std::uint64_t seed = 9001; out.size() < count; ++seed) {
    Payload p = payload_of(seed, 1200);
    if (p.address.hash.bytes[0] == out.front().address.hash.bytes[0]) out.push_back(std::move(p));
  }
  return out;
}

// The arguments of one piece's write into partition 1, sharing the write's note of damage met
// (none: the piece asks the record alone) and its list of pieces taken as stored (none: kept by nobody).
StoreFragmentArguments piece_write(const std::shared_ptr<LocalImmutableStore>& store, const Payload& piece,
                                   const DamageSeen& seen, const std::shared_ptr<PiecesTakenAsStored>& taken = nullptr) {
  StoreFragmentArguments a;
  a.damage_seen = seen;
  a.taken_as_stored = taken;
  a.buffer = io::SharedBytes::copy_of(std::span<const std::uint8_t>(piece.bytes));
  a.partition = partition_of(1);
  a.address = piece.address;
  a.fragment = piece.fragment;
  a.store = store;
  a.counts = std::make_shared<base::LiveFragmentWriteCounts>();
  return a;
}

// A content stored again through the write engine, piece by piece in the order given, each put
// ended before the next piece's gate asks whether any damage is on record.
// `seen`: the write's shared note of damage met (none: each piece asks the record alone).
void store_again_in_order(const std::shared_ptr<LocalImmutableStore>& store, const std::vector<Payload>& pieces,
                          const std::vector<std::size_t>& order, const DamageSeen& seen = nullptr) {
  for (std::size_t i : order) {
    auto stored = run_coro(store_fragment(piece_write(store, pieces[i], seen)));
    ASSERT_TRUE(stored) << describe(stored.error());
  }
}

// A packfile that lost several stored copies (deleted, or cut short after its first payload):
// the read that meets one of them puts every copy the packfile lost on record, so that storing
// the content again writes each lost piece again, whichever lost piece the read met first and in
// whatever order the content's pieces are stored again (every order is tried); afterwards every
// piece reads back and nothing is left on record.
TEST(ImmutableStorePut, StoringAgainOverALostPackfileRewritesEveryLostPiece) {
  const std::vector<Payload> pieces = payloads_of_one_group(3);
  TempFolder stored;
  std::uint32_t pack_file = 0;
  std::vector<std::uint32_t> offsets;
  {
    auto store = open_store(stored.path());
    ASSERT_TRUE(store);
    for (const Payload& p : pieces) ASSERT_TRUE(put(*store, partition_of(1), p));
    ASSERT_TRUE(run_coro(store->flush(true)));
    for (const Payload& p : pieces) {
      auto found = run_coro(store->index().lookup_entry(partition_of(1), p.address));
      ASSERT_TRUE(found);
      if (pack_file == 0) pack_file = found->entry.pack_file;
      ASSERT_EQ(found->entry.pack_file, pack_file) << "one packfile holds every piece";
      offsets.push_back(found->entry.pack_offset);
    }
  }
  const fs::path packfile = group_folder(stored.path() / "immutable", pieces[0].address.hash.bytes[0]) / "pack" /
                            std::to_string(pack_file);
  const std::uint32_t first_offset = *std::min_element(offsets.begin(), offsets.end());
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    std::function<bool(std::size_t)> lost;  // whether piece i is lost
  };
  const std::vector<Damage> damages = {
      {"packfile deleted", [](const fs::path& file) { fs::remove(file); }, [](std::size_t) { return true; }},
      {"packfile cut after its first payload",
       [&](const fs::path& file) { fs::resize_file(file, first_offset + pieces[0].bytes.size()); },
       [&](std::size_t i) { return offsets[i] != first_offset; }},
  };
  std::printf("lost packfile: damage x piece the read meets first -> orders of the put again that read back\n");
  for (const Damage& damage : damages) {
    for (std::size_t first = 0; first < pieces.size(); ++first) {
      if (!damage.lost(first)) continue;
      SCOPED_TRACE(std::string(damage.name) + ", the read meets piece " + std::to_string(first));
      std::vector<std::size_t> order(pieces.size());
      std::iota(order.begin(), order.end(), 0);
      std::size_t orders = 0, whole = 0;
      do {
        ++orders;
        TempFolder copy;
        fs::copy(stored.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        damage.apply(group_folder(copy.path() / "immutable", pieces[0].address.hash.bytes[0]) / "pack" /
                     std::to_string(pack_file));
        auto store = open_store(copy.path());
        ASSERT_TRUE(store);
        ASSERT_FALSE(run_coro(store->get(partition_of(1), pieces[first].address))) << "the lost piece was read";
        EXPECT_TRUE(run_coro(store->damage_on_record()));
        store_again_in_order(store, pieces, order);
        bool all = true;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          auto got = run_coro(store->get(partition_of(1), pieces[i].address));
          const bool back = got && got->payload == pieces[i].bytes;
          EXPECT_TRUE(back) << "piece " << i << " after the put again in order " << ::testing::PrintToString(order);
          all = all && back;
        }
        EXPECT_FALSE(run_coro(store->damage_on_record())) << ::testing::PrintToString(order);
        EXPECT_TRUE(run_coro(store->verify(false))) << ::testing::PrintToString(order);
        if (all) ++whole;
      } while (std::next_permutation(order.begin(), order.end()));
      std::printf("  %-38s read meets piece %zu: %zu of %zu orders whole\n", damage.name, first, whole, orders);
    }
  }
}

// Stores `pieces` under partition 1 in a store in `root`, flushed, then zeroes every piece's
// stored bytes in place behind its live entry (the packfile stays whole).
void store_with_every_piece_zeroed(const fs::path& root, const std::vector<Payload>& pieces) {
  auto store = open_store(root);
  ASSERT_TRUE(store);
  for (const Payload& p : pieces) ASSERT_TRUE(put(*store, partition_of(1), p));
  ASSERT_TRUE(run_coro(store->flush(true)));
  for (const Payload& p : pieces) zero_stored_payload(*store, root, p);
}

// Every piece of a content damaged in place (its bytes fail their check; the packfile is whole),
// and the read that found it put only the piece it met on record: storing the content again writes
// every damaged piece again, whichever piece the read met and in whatever order the pieces are
// stored, because the pieces of one write share what the first of them found on record. The same
// pieces stored as separate writes (each asking the record alone) show what that sharing mends:
// once the noted piece is written again the record is empty, and a damaged piece stored after it
// would be deduplicated onto its bad copy. Oracle: a piece reads back when the pieces share the
// note, when it was the noted one, or when it was stored before the noted one.
TEST(ImmutableStorePut, StoringAgainOverPiecesDamagedInPlaceRewritesEveryOne) {
  const std::vector<Payload> pieces = payloads_of_one_group(3);
  TempFolder stored;
  ASSERT_NO_FATAL_FAILURE(store_with_every_piece_zeroed(stored.path(), pieces));
  std::printf("pieces damaged in place: noted piece x order x shared note -> pieces that read back\n");
  std::size_t cells = 0, wrong = 0;
  for (const bool shared : {true, false}) {
    for (std::size_t noted = 0; noted < pieces.size(); ++noted) {
      std::vector<std::size_t> order(pieces.size());
      std::iota(order.begin(), order.end(), 0);
      do {
        SCOPED_TRACE(std::string(shared ? "one write" : "separate writes") + ", noted piece " +
                     std::to_string(noted) + ", order " + ::testing::PrintToString(order));
        TempFolder copy;
        fs::copy(stored.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        auto store = open_store(copy.path());
        ASSERT_TRUE(store);
        // What a failed read of the noted piece puts on record.
        run_coro(store->note_damaged(partition_of(1), pieces[noted].address));
        ASSERT_TRUE(run_coro(store->damage_on_record()));
        store_again_in_order(store, pieces, order, shared ? new_damage_seen() : nullptr);
        const std::size_t noted_at = std::find(order.begin(), order.end(), noted) - order.begin();
        std::string row;
        for (std::size_t at = 0; at < order.size(); ++at) {
          const std::size_t i = order[at];
          auto got = run_coro(store->get(partition_of(1), pieces[i].address));
          const bool back = got && got->payload == pieces[i].bytes;
          const bool expected = shared || i == noted || at < noted_at;
          ++cells;
          if (back != expected) ++wrong;
          EXPECT_EQ(back, expected) << "piece " << i;
          row += back ? '+' : '-';
        }
        if (shared) {
          EXPECT_TRUE(run_coro(store->verify(false)));
        }
        std::printf("  %-15s noted %zu order %s: %s\n", shared ? "one write" : "separate writes", noted,
                    ::testing::PrintToString(order).c_str(), row.c_str());
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
  std::printf("%zu cells, %zu against the model\n", cells, wrong);
}

// A stored copy damaged while the store was closed (its bytes zeroed in place, or its packfile cut
// short inside it), met first by each way the store is read or checked. Every way that reports
// the damage to its caller leaves it on record, so that the next store of the content through the
// write engine (a write of its own, sharing no note) writes it again. Oracle: each of these ways
// reads the copy's bytes, so each reports the damage; reported, it is on record, and the content
// stored again reads back.
TEST(ImmutableStorePut, EveryReadOrCheckThatReportsDamagePutsItOnRecord) {
  struct Finder {
    const char* name;
    std::function<bool(const std::shared_ptr<LocalImmutableStore>&, const Payload&)> reports;
  };
  const auto read_with = [](bool sparse) {
    return [sparse](const std::shared_ptr<LocalImmutableStore>& store, const Payload& p) {
      ReadOptions options;
      options.sparse = sparse;
      options.remote = false;
      return !run_coro(read_fragment(options, store, partition_of(1), p.address, nullptr));
    };
  };
  const auto check_fragment = [](std::uint32_t level, bool heal) {
    return [level, heal](const std::shared_ptr<LocalImmutableStore>& store, const Payload& p) {
      auto checked = run_coro(store->verify_fragment(p.address, partition_of(1), level, heal));
      return !checked || checked->error.has_value();
    };
  };
  const std::vector<Finder> finders = {
      {"read", read_with(false)},
      {"sparse read", read_with(true)},
      {"fragment check, level 1", check_fragment(1, false)},
      {"fragment check, level 3", check_fragment(3, false)},
      {"fragment check with heal", check_fragment(3, true)},
      {"store check", [](const std::shared_ptr<LocalImmutableStore>& store,
                         const Payload&) { return !run_coro(store->verify(false)); }},
  };
  struct Damage {
    const char* name;
    bool zeroed;  // else the packfile cut short inside the copy
  };
  std::printf("a damaged stored copy: damage x first check -> reported, on record, reads back once stored again\n");
  std::size_t cells = 0, wrong = 0;
  for (const Damage damage : {Damage{"zeroed in place", true}, Damage{"packfile cut short", false}}) {
    for (const Finder& finder : finders) {
      SCOPED_TRACE(std::string(damage.name) + ", met by " + finder.name);
      TempFolder root;
      const Payload p = payload_of(5150, 3000);
      {
        auto store = open_store(root.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE(put(*store, partition_of(1), p));
        ASSERT_TRUE(run_coro(store->flush(true)));
        if (damage.zeroed) {
          zero_stored_payload(*store, root.path(), p);
        } else {
          auto found = run_coro(store->index().lookup_entry(partition_of(1), p.address));
          ASSERT_TRUE(found);
          const fs::path packfile = group_folder(root.path() / "immutable", p.address.hash.bytes[0]) / "pack" /
                                    std::to_string(found->entry.pack_file);
          fs::resize_file(packfile, found->entry.pack_offset + p.bytes.size() / 2);
        }
      }
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      ASSERT_FALSE(run_coro(store->damage_on_record()));
      const bool reported = finder.reports(store, p);
      const bool on_record = run_coro(store->damage_on_record());
      store_again_in_order(store, {p}, {0});
      auto got = run_coro(store->get(partition_of(1), p.address));
      const bool back = got && got->payload == p.bytes;
      EXPECT_TRUE(reported) << "the damage went unreported";
      EXPECT_EQ(on_record, reported) << "reported damage left off the record";
      EXPECT_EQ(back, on_record) << "the content stored again does not read back";
      cells += 3;
      wrong += (!reported) + (on_record != reported) + (back != on_record);
      std::printf("  %-18s %-25s reported %d, on record %d, reads back %d\n", damage.name, finder.name, reported,
                  on_record, back);
    }
  }
  std::printf("%zu cells, %zu against the model\n", cells, wrong);
}

// Two writes of one content at once in one process (each with its own note of damage met, as two
// commits or a commit and a put have), over pieces all damaged in place of which a failed read put
// one on record: every interleaving of their puts, every order of each write's pieces and each
// noted piece. Oracle: each write, once its last piece is stored (its acknowledgment), reads back
// whole, though the other write mended the noted piece, and emptied the record, first.
TEST(ImmutableStorePut, TwoWritesOfOneContentAtOnceEachReadBackWhenAcknowledged) {
  const std::vector<Payload> pieces = payloads_of_one_group(2);
  TempFolder stored;
  ASSERT_NO_FATAL_FAILURE(store_with_every_piece_zeroed(stored.path(), pieces));
  const std::vector<std::vector<std::size_t>> orders = {{0, 1}, {1, 0}};
  // Which write takes each step: every way to interleave two steps of each.
  std::vector<std::vector<int>> interleavings;
  std::vector<int> steps = {0, 0, 1, 1};
  do interleavings.push_back(steps);
  while (std::next_permutation(steps.begin(), steps.end()));
  std::printf("two writes at once: noted piece x orders x interleaving -> each write reads back when acknowledged\n");
  std::size_t cells = 0, wrong = 0;
  for (std::size_t noted = 0; noted < pieces.size(); ++noted) {
    for (const auto& first_order : orders) {
      for (const auto& second_order : orders) {
        for (const auto& interleaving : interleavings) {
          const std::vector<std::size_t>* order[2] = {&first_order, &second_order};
          std::string label = "noted " + std::to_string(noted) + ", orders " + ::testing::PrintToString(first_order) +
                              " " + ::testing::PrintToString(second_order) + ", steps ";
          for (int w : interleaving) label += char('A' + w);
          SCOPED_TRACE(label);
          TempFolder copy;
          fs::copy(stored.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
          auto store = open_store(copy.path());
          ASSERT_TRUE(store);
          run_coro(store->note_damaged(partition_of(1), pieces[noted].address));
          // Both writes begun before either stores a piece.
          const DamageSeen seen[2] = {new_damage_seen(), new_damage_seen()};
          std::size_t done[2] = {0, 0};
          std::string row;
          for (int w : interleaving) {
            store_again_in_order(store, pieces, {(*order[w])[done[w]]}, seen[w]);
            if (++done[w] < pieces.size()) continue;
            bool whole = true;
            for (const Payload& p : pieces) {
              auto got = run_coro(store->get(partition_of(1), p.address));
              whole = whole && got && got->payload == p.bytes;
            }
            ++cells;
            if (!whole) ++wrong;
            EXPECT_TRUE(whole) << "write " << char('A' + w) << " acknowledged, its content does not read back";
            row += std::string(1, char('A' + w)) + (whole ? "+ " : "- ");
          }
          std::printf("  %-40s %s\n", label.c_str(), row.c_str());
        }
      }
    }
  }
  std::printf("%zu cells, %zu against the model\n", cells, wrong);
}

// A small model of the record of damage and of one write's note, for the write below.
struct RecordModel {
  std::set<std::size_t> damaged;    // pieces whose stored copy fails its check
  std::set<std::size_t> gone;       // pieces whose stored copy was obliterated
  std::set<std::size_t> on_record;  // pieces on the record of damage
  std::set<std::size_t> taken;      // pieces the write took as stored on their entry's word
  bool note = false;                // the write's note of damage met
  void record(std::size_t i) { note = on_record.insert(i).second || note; }
  void off_record(std::size_t i) { note = on_record.erase(i) != 0 || note; }
  // A put of piece `i` of the write (gate, then the put's own check of the stored copy).
  void store_piece(std::size_t i) {
    if (gone.erase(i) != 0) return;  // no entry: written anew
    if (!note && on_record.empty()) {
      taken.insert(i);
      return;
    }
    note = true;
    if (damaged.erase(i) != 0) off_record(i);
  }
  // The write's end: once noted, a piece taken as stored whose copy fails or went fails the write.
  bool acknowledged() const {
    if (!note) return true;
    return std::none_of(taken.begin(), taken.end(), [&](std::size_t i) { return damaged.contains(i) || gone.contains(i); });
  }
};

// Every event that puts damage on the record (a read, a sparse read, a fragment check with and
// without repair, a store check with and without repair) or meets it off the record (the put of a
// write that met damage before) on piece x of a content, followed by
// every event that takes it off (a put of x, a forced put, another write of x, x's bytes put back
// and the store checked with repair, x obliterated) or none, at every moment of a write of the
// same content in flight (before its first piece, between each two, after its last, before the
// write answers), with the damage on x alone or on x and one other piece. Oracle: the model above,
// where every change of the record sets the note of the write in flight; every write it
// acknowledges reads back whole, and one whose piece taken as stored was damaged (or went) since
// answers failure, after which the content stored again reads back.
TEST(ImmutableStorePut, EveryChangeOfTheRecordDuringAWriteLeavesItWholeOrFailed) {
  const std::vector<Payload> pieces = payloads_of_one_group(3);
  const std::size_t n = pieces.size();
  TempFolder stored;
  struct Place {
    fs::path packfile;  // relative to the store's folder
    std::uint32_t offset = 0;
  };
  std::vector<Place> places;
  {
    auto store = open_store(stored.path());
    ASSERT_TRUE(store);
    for (const Payload& p : pieces) ASSERT_TRUE(put(*store, partition_of(1), p));
    ASSERT_TRUE(run_coro(store->flush(true)));
    for (const Payload& p : pieces) {
      auto found = run_coro(store->index().lookup_entry(partition_of(1), p.address));
      ASSERT_TRUE(found);
      places.push_back(Place{fs::relative(group_folder(stored.path() / "immutable", p.address.hash.bytes[0]) / "pack" /
                                              std::to_string(found->entry.pack_file),
                                          stored.path()),
                             found->entry.pack_offset});
    }
  }
  const auto overwrite = [&](const fs::path& root, std::size_t i, bool zeroed) {
    const fs::path file = root / places[i].packfile;
    std::string bytes = read_bytes(file);
    for (std::size_t k = 0; k < pieces[i].bytes.size(); ++k) {
      bytes[places[i].offset + k] = zeroed ? '\0' : static_cast<char>(pieces[i].bytes[k]);
    }
    write_bytes(file, bytes);
  };
  using Store = std::shared_ptr<LocalImmutableStore>;
  struct Event {
    const char* name;
    std::function<void(const Store&, const fs::path& root, std::size_t x)> run;
    std::function<void(RecordModel&, std::size_t x)> model;
  };
  const auto read_with = [&](bool sparse) {
    return [&pieces, sparse](const Store& store, const fs::path&, std::size_t x) {
      ReadOptions options;
      options.sparse = sparse;
      options.remote = false;
      EXPECT_FALSE(run_coro(read_fragment(options, store, partition_of(1), pieces[x].address, nullptr)));
    };
  };
  const auto check_fragment = [&](bool heal) {
    return [&pieces, heal](const Store& store, const fs::path&, std::size_t x) {
      auto checked = run_coro(store->verify_fragment(pieces[x].address, partition_of(1), 3, heal));
      EXPECT_TRUE(!checked || checked->error.has_value());
    };
  };
  const auto check_store = [](bool heal) {
    return [heal](const Store& store, const fs::path&, std::size_t) { EXPECT_FALSE(run_coro(store->verify(heal))); };
  };
  const auto met_on_x = [](RecordModel& m, std::size_t x) { m.record(x); };
  const auto met_everywhere = [](RecordModel& m, std::size_t) {
    for (std::size_t d : m.damaged) m.record(d);
  };
  const std::vector<Event> adds = {
      {"read", read_with(false), met_on_x},
      {"sparse read", read_with(true), met_on_x},
      {"fragment check", check_fragment(false), met_on_x},
      {"fragment check+repair", check_fragment(true), met_on_x},
      {"store check", check_store(false), met_everywhere},
      {"store check+repair", check_store(true), met_everywhere},
      // A write that met damage on record before the record emptied puts x through the put, which
      // finds its stored copy failing its check and writes it again: the record never changes.
      {"noted write's put",
       [&](const Store& store, const fs::path&, std::size_t x) {
         const DamageSeen noted = new_damage_seen();
         noted->store(true);
         store_again_in_order(store, pieces, {x}, noted);
       },
       [](RecordModel& m, std::size_t x) {
         m.damaged.erase(x);
         m.note = true;
       }},
  };
  const auto mended = [](RecordModel& m, std::size_t x) {
    m.damaged.erase(x);
    m.off_record(x);
  };
  const std::vector<Event> takes = {
      {"nothing", [](const Store&, const fs::path&, std::size_t) {}, [](RecordModel&, std::size_t) {}},
      {"put", [&](const Store& store, const fs::path&, std::size_t x) { put(*store, partition_of(1), pieces[x]); },
       mended},
      {"forced put",
       [&](const Store& store, const fs::path&, std::size_t x) { put(*store, partition_of(1), pieces[x], true); },
       mended},
      {"another write",
       [&](const Store& store, const fs::path&, std::size_t x) {
         store_again_in_order(store, pieces, {x}, new_damage_seen());
       },
       mended},
      {"put back+check",
       [&](const Store& store, const fs::path& root, std::size_t x) {
         overwrite(root, x, false);
         (void)run_coro(store->verify(true));
       },
       [](RecordModel& m, std::size_t x) {
         m.damaged.erase(x);
         m.off_record(x);
         for (std::size_t d : m.damaged) m.record(d);
       }},
      {"obliterated",
       [&](const Store& store, const fs::path&, std::size_t x) {
         auto removed = run_coro(store->obliterate(partition_of(1), pieces[x].address, nullptr));
         EXPECT_TRUE(removed) << (removed ? "" : describe(removed.error()));
       },
       [](RecordModel& m, std::size_t x) {
         m.damaged.erase(x);
         m.gone.insert(x);
         m.off_record(x);
       }},
  };
  std::printf("damage met and taken off during a write of 3 pieces: add x take x moment x met piece x damage -> "
              "acknowledged (A) or failed (F), + reads back, - not\n");
  std::size_t rows = 0, wrong = 0, broken = 0;
  for (const Event& add : adds) {
    for (const Event& take : takes) {
      std::string line;
      for (std::size_t moment = 0; moment <= n; ++moment) {
        for (std::size_t x = 0; x < n; ++x) {
          for (std::size_t other = 0; other < n; ++other) {  // other == x: the damage on x alone
            SCOPED_TRACE(fmt::format("{} then {}, at moment {}, met piece {}, damage on {}", add.name, take.name,
                                     moment, x, other == x ? "it alone" : "it and piece " + std::to_string(other)));
            TempFolder copy;
            fs::copy(stored.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            RecordModel model;
            for (std::size_t d : {x, other}) {
              overwrite(copy.path(), d, true);
              model.damaged.insert(d);
            }
            auto store = open_store(copy.path());
            ASSERT_TRUE(store);
            const DamageSeen seen = new_damage_seen();
            const auto taken = std::make_shared<PiecesTakenAsStored>();
            for (std::size_t at = 0; at <= n; ++at) {
              if (at == moment) {
                add.run(store, copy.path(), x);
                add.model(model, x);
                take.run(store, copy.path(), x);
                take.model(model, x);
              }
              if (at == n) break;
              auto piece = run_coro(store_fragment(piece_write(store, pieces[at], seen, taken)));
              ASSERT_TRUE(piece) << describe(piece.error());
              model.store_piece(at);
            }
            auto confirmed = run_coro(confirm_pieces_taken_as_stored(store, partition_of(1), seen, *taken));
            const bool acknowledged = confirmed.has_value();
            bool whole = true;
            for (const Payload& p : pieces) {
              ReadOptions options;
              options.remote = false;
              auto got = run_coro(read_fragment(options, store, partition_of(1), p.address, nullptr));
              whole = whole && got && Bytes(got->payload.span().begin(), got->payload.span().end()) == p.bytes;
            }
            ++rows;
            if (acknowledged != model.acknowledged()) ++wrong;
            if (acknowledged && !whole) ++broken;
            EXPECT_EQ(acknowledged, model.acknowledged());
            EXPECT_TRUE(!acknowledged || whole) << "acknowledged, the content does not read back";
            if (!acknowledged) {
              EXPECT_NE(describe(confirmed.error()).find("that this write took as stored does not read back"),
                        std::string::npos)
                  << describe(confirmed.error());
            }
            if (!acknowledged) {
              // What the failure asks for: the content stored again reads back.
              store_again_in_order(store, pieces, {0, 1, 2}, new_damage_seen());
              bool again = true;
              for (const Payload& p : pieces) {
                ReadOptions options;
                options.remote = false;
                auto got = run_coro(read_fragment(options, store, partition_of(1), p.address, nullptr));
                again = again && got && Bytes(got->payload.span().begin(), got->payload.span().end()) == p.bytes;
              }
              EXPECT_TRUE(again) << "failed, the content stored again does not read back";
              if (!again) ++broken;
            }
            line += acknowledged ? (whole ? "A+" : "A-") : (whole ? "F+" : "F-");
            line += other == n - 1 ? (x == n - 1 ? "  " : " ") : "";
          }
        }
        line += moment == n ? "" : "| ";
      }
      std::printf("  %-22s %-15s %s\n", add.name, take.name, line.c_str());
    }
  }
  std::printf("(per moment: met piece 0..2, each with damage on pieces 0..2 beside it)\n");
  std::printf("%zu rows, %zu against the model, %zu acknowledged (or failed and stored again) not reading back\n",
              rows, wrong, broken);
}

// The write engine's end: a content of several leaves, each stored before and since damaged in
// place with nothing on record, written again through `fragment_buffer` with background puts. The
// tracker's hook hears of the first leaf once its put decided, and there (in one row) the record
// changes as any event that meets or mends damage changes it (every write in flight alerted).
// Oracle: alerted, the write took at least that leaf as stored and answers failure, naming a
// piece; the content written again then reads back whole. Not alerted, nothing is read back
// (damage nobody met is not looked for) and the write is acknowledged as before.
TEST(ImmutableStorePut, AWriteAlertedInFlightReadsBackWhatItTookAsStoredBeforeItAnswers) {
  Bytes content = random_bytes(777, 4000);
  const base::AddressContext context = partition_of(9);
  const WriteOptions options{1000, 0, 0, 0, 0};
  std::vector<Payload> leaves;
  for (std::size_t at = 0; at < content.size(); at += 1000) {
    Payload leaf;
    leaf.bytes.assign(content.begin() + at, content.begin() + at + 1000);
    leaf.address = base::Address{payload_hash(leaf.bytes), context};
    leaves.push_back(std::move(leaf));
  }
  const auto write = [&](const std::shared_ptr<LocalImmutableStore>& store, std::shared_ptr<WriteTracker> tracker) {
    StoreContext target{store, partition_of(1), nullptr, std::move(tracker),
                        std::make_shared<base::LiveFragmentWriteCounts>()};
    auto written = run_coro(fragment_buffer(target, options, io::SharedBytes::copy_of(std::span<const std::uint8_t>(content)),
                                            context));
    if (target.tracker) {
      auto settled = run_coro(target.tracker->await_all());
      if (written && !settled) return std::expected<FragmentTreeResult, error_set::StorageError>(std::unexpected(settled.error()));
    }
    return written;
  };
  const auto reads_back = [&](const std::shared_ptr<LocalImmutableStore>& store) {
    bool whole = true;
    for (const Payload& leaf : leaves) {
      ReadOptions read_options;
      read_options.remote = false;
      auto got = run_coro(read_fragment(read_options, store, partition_of(1), leaf.address, nullptr));
      whole = whole && got && Bytes(got->payload.span().begin(), got->payload.span().end()) == leaf.bytes;
    }
    return whole;
  };
  TempFolder stored;
  {
    auto store = open_store(stored.path());
    ASSERT_TRUE(store);
    auto first = write(store, nullptr);
    ASSERT_TRUE(first) << describe(first.error());
    ASSERT_TRUE(run_coro(store->flush(true)));
    for (const Payload& leaf : leaves) {
      auto found = run_coro(store->index().lookup_entry(partition_of(1), leaf.address));
      ASSERT_TRUE(found);
      const fs::path packfile = group_folder(stored.path() / "immutable", leaf.address.hash.bytes[0]) / "pack" /
                                std::to_string(found->entry.pack_file);
      std::string bytes = read_bytes(packfile);
      std::fill_n(bytes.begin() + found->entry.pack_offset, found->entry.size_payload, '\0');
      write_bytes(packfile, bytes);
    }
  }
  std::printf("a write alerted in flight: alerted -> answer, content written again reads back\n");
  for (const bool alerted : {true, false}) {
    SCOPED_TRACE(alerted ? "alerted" : "not alerted");
    TempFolder copy;
    fs::copy(stored.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto store = open_store(copy.path());
    ASSERT_TRUE(store);
    // The tracker hears each stored piece on whichever worker stored it.
    std::atomic<bool> heard{false};
    auto tracker = std::make_shared<WriteTracker>([&](const base::Fragment&, bool) {
      if (!heard.exchange(true) && alerted) alert_writes_in_flight();
    });
    auto written = write(store, tracker);
    ASSERT_TRUE(heard.load());
    EXPECT_EQ(written.has_value(), !alerted);
    if (!written) {
      EXPECT_NE(describe(written.error()).find("that this write took as stored does not read back"), std::string::npos)
          << describe(written.error());
      EXPECT_TRUE(run_coro(store->damage_on_record())) << "the damaged piece the write read is on record";
      auto again = write(store, nullptr);
      ASSERT_TRUE(again) << describe(again.error());
      EXPECT_TRUE(reads_back(store));
    }
    std::printf("  %-12s %s%s\n", alerted ? "alerted" : "not alerted", written ? "acknowledged" : "failed",
                written ? "" : (reads_back(store) ? ", written again: reads back" : ", written again: does not read back"));
  }
}

// A packfile damaged in each way a disk or a crash damages one, and each step after it, each
// step on its own copy of the store and each open of the store a new process's:
//   read             every read and the check name the packfile by its path; the file is left as
//                    the damage left it (a deleted one is not made again);
//   put              a put into the store succeeds, into another packfile than the damaged one
//                    (after a reopen too), and reads back; the damaged file is left as it is
//                    (a flipped byte is found only by a check: the check comes first);
//   put back, read   after the put, the original file is put back: every payload stored before
//                    the damage and every one stored since reads back, and the check is clean.
TEST(ImmutableStorePackfiles, EveryDamageEveryStep) {
  const std::vector<Payload> pieces = payloads_of_one_group(5);
  const std::vector<Payload> before(pieces.begin(), pieces.begin() + 3);
  const std::vector<Payload> since(pieces.begin() + 3, pieces.end());
  TempFolder stored;
  {
    auto store = open_store(stored.path());
    ASSERT_TRUE(store);
    for (const Payload& p : before) ASSERT_TRUE(put(*store, partition_of(1), p));
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const std::uint8_t group = before[0].address.hash.bytes[0];
  const fs::path relative = fs::path("immutable") / "index" / fmt::format("{:02x}", group) / "pack" / "1";
  ASSERT_TRUE(fs::is_regular_file(stored.path() / relative));
  const std::string whole = read_bytes(stored.path() / relative);
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    bool found_by_check_only;
  };
  const std::vector<Damage> damages = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }, false},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }, false},
      {"cut", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }, false},
      {"flipped",
       [](const fs::path& file) {
         std::string bytes = read_bytes(file);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
         write_bytes(file, bytes);
       },
       true},
  };
  enum class Step { read, put, put_back };
  const std::pair<Step, const char*> steps[] = {{Step::read, "read"}, {Step::put, "put"}, {Step::put_back, "put back, read"}};
  std::printf("packfile damage x step (each open a new process)\n");
  for (const Damage& damage : damages) {
    std::string line = fmt::format("  {:<8}", damage.name);
    for (const auto& [step, step_name] : steps) {
      SCOPED_TRACE(std::string(damage.name) + " x " + step_name);
      TempFolder copy;
      fs::copy(stored.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      const fs::path file = copy.path() / relative;
      damage.apply(file);
      const std::optional<std::string> damaged =
          fs::exists(file) ? std::optional<std::string>(read_bytes(file)) : std::nullopt;
      auto left_as_damaged = [&] {
        if (!damaged) return !fs::exists(fs::symlink_status(file));
        return fs::is_regular_file(file) && read_bytes(file) == *damaged;
      };
      std::string cell;
      if (step == Step::read) {
        auto store = open_store(copy.path());
        ASSERT_TRUE(store);
        std::size_t failed = 0;
        for (const Payload& p : before) {
          auto got = run_coro(store->get(partition_of(1), p.address));
          if (got) continue;
          ++failed;
          EXPECT_NE(describe(got.error()).find(file.string()), std::string::npos) << describe(got.error());
        }
        EXPECT_EQ(failed != 0, !damage.found_by_check_only);
        auto checked = run_coro(store->verify(false));
        ASSERT_FALSE(checked);
        EXPECT_NE(describe(checked.error()).find("in packfile " + file.string()), std::string::npos)
            << describe(checked.error());
        EXPECT_TRUE(run_coro(store->damage_on_record()));
        store.reset();
        EXPECT_TRUE(left_as_damaged());
        cell = fmt::format("{} of {} reads fail, check names it", failed, before.size());
      } else {
        if (damage.found_by_check_only) {
          auto store = open_store(copy.path());
          ASSERT_TRUE(store);
          ASSERT_FALSE(run_coro(store->verify(false)));
        }
        std::set<std::uint32_t> used;
        for (const Payload& p : since) {
          auto store = open_store(copy.path());
          ASSERT_TRUE(store);
          ASSERT_TRUE(put(*store, partition_of(1), p));
          auto found = run_coro(store->index().lookup_entry(partition_of(1), p.address));
          ASSERT_TRUE(found);
          EXPECT_NE(found->entry.pack_file, 1u) << "stored into the damaged packfile";
          used.insert(found->entry.pack_file);
          auto got = run_coro(store->get(partition_of(1), p.address));
          ASSERT_TRUE(got) << describe(got.error());
          EXPECT_EQ(got->payload, p.bytes);
          ASSERT_TRUE(run_coro(store->flush(true)));
        }
        EXPECT_TRUE(left_as_damaged());
        cell = fmt::format("{} puts into packfile {}", since.size(), fmt::join(used, ","));
        if (step == Step::put_back) {
          fs::remove_all(file);
          write_bytes(file, whole);
          auto store = open_store(copy.path());
          ASSERT_TRUE(store);
          std::size_t back = 0;
          for (const Payload& p : pieces) {
            auto got = run_coro(store->get(partition_of(1), p.address));
            EXPECT_TRUE(got && got->payload == p.bytes) << (got ? "other bytes" : describe(got.error()));
            if (got && got->payload == p.bytes) ++back;
          }
          auto verified = run_coro(store->verify(false));
          EXPECT_TRUE(verified) << describe(verified.error());
          cell = fmt::format("{} of {} read back, check {}", back, pieces.size(), verified ? "clean" : "fails");
        }
      }
      line += fmt::format(" | {}: {}", step_name, cell);
    }
    std::printf("%s\n", line.c_str());
  }
}

// A bucket file cut anywhere is corrupt: its reader refuses it naming the file and leaves it in
// place, `verify` reports it, and no payload is silently lost behind an empty bucket.
TEST(ImmutableStoreBuckets, ACutBucketFileIsCorruptNeverEmpty) {
  TempFolder source;
  std::vector<Payload> stored;
  {
    auto store = open_store(source.path());
    ASSERT_TRUE(store);
    for (std::uint64_t i = 0; i < 3; ++i) {
      Payload p = payload_of(4300 + i, 200);
      p.address.hash.bytes[0] = 0x44;
      ASSERT_TRUE(put(*store, partition_of(1), p));
      stored.push_back(p);
    }
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const fs::path bucket_rel = fs::path("immutable") / "index" / "44" / "index_00";
  const std::string whole = read_bytes(source.path() / bucket_rel);
  ASSERT_EQ(whole.size(), IMMUTABLE_BUCKET_HEADER_SIZE + 3 * 100);
  for (std::size_t cut = IMMUTABLE_BUCKET_HEADER_SIZE; cut < whole.size(); cut += 13) {
    TempFolder root;
    fs::copy(source.path(), root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    write_bytes(root.path() / bucket_rel, whole.substr(0, cut));
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store) << cut;
      auto checked = run_coro(store->verify(false));
      ASSERT_FALSE(checked) << "cut at " << cut << " passed verify";
      EXPECT_NE(describe(checked.error()).find("corrupt immutable store bucket"), std::string::npos)
          << cut << ": " << describe(checked.error());
      auto got = run_coro(store->get(partition_of(1), stored[0].address));
      ASSERT_FALSE(got) << cut;
      EXPECT_NE(describe(got.error()).find((root.path() / bucket_rel).string()), std::string::npos) << cut;
    }
    EXPECT_EQ(read_bytes(root.path() / bucket_rel), whole.substr(0, cut)) << cut;
    auto reopened = open_store(root.path());
    ASSERT_TRUE(reopened) << cut;
    auto refused = run_coro(reopened->get(partition_of(1), stored[1].address));
    ASSERT_FALSE(refused) << cut << ": the bucket refuses while its file is cut";
    EXPECT_NE(describe(refused.error()).find("corrupt immutable store bucket"), std::string::npos) << cut;
  }
}

// A stored payload length with a high bit flipped is refused before anything of that size is read:
// get fails, verify reports the entry, and a put of the content stores it again.
TEST(ImmutableStoreBuckets, AFlippedPayloadLengthIsRefusedBeforeReading) {
  TempFolder root;
  Payload p = payload_of(4500, 700);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(put(*store, partition_of(1), p));
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const fs::path bucket = fan_out_index_path(root.path() / "immutable", p.address.hash.bytes[0], 0);
  std::string file = read_bytes(bucket);
  ASSERT_EQ(file.size(), IMMUTABLE_BUCKET_HEADER_SIZE + 100);
  // The file as an older program wrote it, without the header's checksum (with it, the flip makes
  // the whole bucket corrupt, refused naming the file: lost_index_files_test.cpp).
  file[BUCKET_LEVEL_STAMP_OFFSET + 2] = static_cast<char>(file[BUCKET_LEVEL_STAMP_OFFSET + 2] & ~0x01);
  for (std::size_t i = 0; i < 4; ++i) file[BUCKET_CHECKSUM_OFFSET + i] = 0;
  file[IMMUTABLE_BUCKET_HEADER_SIZE + 4 + 68 + 3] ^= 0x40;  // bit 30 of size_payload
  write_bytes(bucket, file);
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  auto got = run_coro(store->get(partition_of(1), p.address));
  ASSERT_FALSE(got);
  auto checked = run_coro(store->verify(false));
  ASSERT_FALSE(checked);
  EXPECT_NE(describe(checked.error()).find("exceeds FRAGMENT_SIZE_THRESHOLD"), std::string::npos)
      << describe(checked.error());
  ASSERT_TRUE(put(*store, partition_of(1), p));
  auto again = run_coro(store->get(partition_of(1), p.address));
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(again->payload, p.bytes);
}

// Names under our temporary endings never count as bucket files, the open removes what an
// unfinished write left, and a level change leaves none of an earlier attempt's files.
TEST(ImmutableStoreOpen, TemporaryNamesAreCleanedAndNeverOpenAGroupAtLevel256) {
  TempFolder root;
  {
    // A store in use: another group already has its marker.
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    Payload other = payload_of(4399, 100);
    other.address.hash.bytes[0] = 0x53;
    ASSERT_TRUE(put(*store, partition_of(1), other));
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const fs::path group = group_folder(root.path() / "immutable", 0x52);
  const std::vector<std::string> stray = {"index_00.new.tmp", "index_00.tmp", "index_07.new", "level.tmp",
                                          "level.pending.tmp"};
  for (const auto& name : stray) write_bytes(group / name, "stale");
  write_bytes(group / "notes.tmp", "not ours");
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(opened_level(*store, 0x52), 1u);
    for (const auto& name : stray) EXPECT_FALSE(fs::exists(group / name)) << name;
    EXPECT_TRUE(fs::exists(group / "notes.tmp"));
    // A stale level-change file of bucket 31 that a growth to 32 leaves unwritten.
    write_bytes(group / "index_1f.new", "stale");
    ImmutableStoreOptions options = quiet_options();
    std::vector<Payload> stored;
    for (std::uint64_t i = 0; i < 5; ++i) {
      Payload p = payload_of(4400 + i, 100);
      p.address.hash.bytes[0] = 0x52;
      p.address.hash.bytes[1] = static_cast<std::uint8_t>(i * 8);  // buckets 0 to 4 at level 32
      stored.push_back(p);
    }
    store.reset();
    options.bucket_threshold = 3;
    store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    write_bytes(group / "index_1f.new", "stale");
    for (const auto& p : stored) ASSERT_TRUE(put(*store, partition_of(1), p));
    ASSERT_TRUE(run_coro(store->flush(true)));
    EXPECT_EQ(store->index().group(0x52).disk_level.load(), 32u);
    EXPECT_FALSE(fs::exists(group / "index_1f.new"));
  }
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(opened_level(*store, 0x52), 32u);
}

TEST(ImmutableStoreVerify, ReportsDamagedPayloadsAndHealsThem) {
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  Payload good = payload_of(50), bad = payload_of(51);
  bad.address.hash.bytes[0] = good.address.hash.bytes[0];  // one group, one packfile
  ASSERT_TRUE(put(*store, partition_of(1), good));
  ASSERT_TRUE(put(*store, partition_of(1), bad));  // its bytes do not hash to its address
  ASSERT_TRUE(run_coro(store->flush(true)));
  auto checked = run_coro(store->verify(false));
  ASSERT_FALSE(checked);
  EXPECT_NE(describe(checked.error()).find("found 1 damaged payload(s) in 2 checked"), std::string::npos);
  EXPECT_NE(describe(checked.error()).find(base::fmt_address(bad.address)), std::string::npos);
  EXPECT_TRUE(run_coro(store->get(partition_of(1), bad.address)));  // not healed: still there

  // Healing takes nothing out: the entry stays, on the record of damage, and the next put of the
  // content writes it again.
  auto healed = run_coro(store->verify(true));
  ASSERT_FALSE(healed);
  EXPECT_TRUE(run_coro(store->get(partition_of(1), bad.address)));
  EXPECT_TRUE(run_coro(store->get(partition_of(1), good.address)));
  EXPECT_TRUE(run_coro(store->damage_on_record()));
  auto again = run_coro(store->verify(true));
  ASSERT_FALSE(again);
  EXPECT_NE(describe(again.error()).find(base::fmt_address(bad.address)), std::string::npos);
  EXPECT_EQ(describe(again.error()).find("removed"), std::string::npos) << describe(again.error());
}

// A check never takes out what it cannot read: a packfile deleted, cut or flipped is named in the
// failure, its entries stay, and with the file put back the store reads and verifies as before,
// its record of damage emptied by the full read.
TEST(ImmutableStoreVerify, APackfilePutBackReadsAsBefore) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"cut", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"flipped",
       [](const fs::path& file) {
         std::string bytes = read_bytes(file);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
         write_bytes(file, bytes);
       }},
  };
  for (const auto& [name, damage] : damages) {
    for (const bool heal : {false, true}) {
      SCOPED_TRACE(std::string(name) + (heal ? ", healing" : ""));
      TempFolder root;
      // Three sound payloads of one group: two stored, one stored while the packfile is damaged.
      std::vector<Payload> stored;
      Payload later;
      {
        std::map<std::uint8_t, std::vector<Payload>> of_group;
        for (std::uint64_t seed = 4700; stored.empty(); ++seed) {
          Payload p = payload_of(seed, 300);
          auto& same = of_group[p.address.hash.bytes[0]];
          same.push_back(p);
          if (same.size() == 3) {
            stored = {same[0], same[1]};
            later = same[2];
          }
        }
        auto store = open_store(root.path());
        ASSERT_TRUE(store);
        for (const Payload& p : stored) ASSERT_TRUE(put(*store, partition_of(1), p));
        ASSERT_TRUE(run_coro(store->flush(true)));
      }
      const fs::path pack = group_folder(root.path() / "immutable", stored[0].address.hash.bytes[0]) / "pack" / "1";
      const std::string whole = read_bytes(pack);
      damage(pack);
      const std::string damaged = fs::exists(pack) ? read_bytes(pack) : std::string();
      {
        auto store = open_store(root.path());
        auto checked = run_coro(store->verify(heal));
        ASSERT_FALSE(checked);
        EXPECT_NE(describe(checked.error()).find("in packfile " + pack.string()), std::string::npos)
            << describe(checked.error());
        const fs::path bucket = fan_out_index_path(root.path() / "immutable", stored[0].address.hash.bytes[0], 0);
        EXPECT_NE(describe(checked.error()).find("entry in bucket " + bucket.string()), std::string::npos)
            << describe(checked.error());
        EXPECT_TRUE(run_coro(store->damage_on_record()));
        // What is stored now goes to another packfile than the damaged one.
        ASSERT_TRUE(put(*store, partition_of(1), later));
        ASSERT_TRUE(run_coro(store->flush(true)));
      }
      if (std::string_view(name) != "deleted") {
        EXPECT_EQ(read_bytes(pack), damaged);  // as the damage left it: nothing appended
      }
      fs::remove_all(pack);
      write_bytes(pack, whole);
      stored.push_back(later);
      auto store = open_store(root.path());
      for (const Payload& p : stored) {
        auto got = run_coro(store->get(partition_of(1), p.address));
        ASSERT_TRUE(got) << describe(got.error());
        EXPECT_EQ(got->payload, p.bytes);
      }
      auto verified = run_coro(store->verify(heal));
      ASSERT_TRUE(verified) << describe(verified.error());
      EXPECT_EQ(verified->entries_checked, stored.size());
      EXPECT_FALSE(run_coro(store->damage_on_record()));
    }
  }
}

// What verification logs of a damaged entry, and the overlap report: a good
// payload of 100 bytes, then an entry that fails its check, damaged further
// in one way per row.
using base::ImmutableEntry;

struct VerifyLogRow {
  const char* name;
  std::function<void(ImmutableEntry& damaged, const ImmutableEntry& good)> damage;
  // Expected lines; "{group}", "{offset}", "{good}" and "{damaged}" are filled in.
  std::vector<std::string> lines;
  std::vector<std::string> prefixes;
  bool overlap;
};

TEST(ImmutableStoreVerify, LogsEachDamageAndTheEntriesItsBytesOverlap) {
  const std::vector<VerifyLogRow> rows = {
      {"bytes_inside_another_payload",
       [](ImmutableEntry& d, const ImmutableEntry& g) { d.pack_offset = g.pack_offset + 50; },
       {"Raw data failed hash validation: group {group} bucket 0 payload size 100 content size 100 packfile 1 offset "
        "{offset} size 100"},
       {"First 64 bytes ["},
       true},
      {"unreadable_packfile", [](ImmutableEntry& d, const ImmutableEntry&) { d.pack_file = 9; },
       {"Failed to load data for verification: packfile 9 offset {offset} payload size 100"},
       {},
       false},
      {"undecompressable", [](ImmutableEntry& d, const ImmutableEntry&) { d.flags |= 0x10; },
       {},
       {"Failed decompress payload data: group {group} bucket 0 payload size 100 content size 100 packfile 1 offset "
        "{offset} size 100: ",
        "First 64 bytes ["},
       false},
  };
  for (const VerifyLogRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder root;
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    Payload good = payload_of(70, 100), damaged = payload_of(71, 100);
    damaged.address.hash.bytes[0] = good.address.hash.bytes[0];  // one group; its bytes no longer hash to it
    const std::uint32_t g = good.address.hash.bytes[0];
    ASSERT_TRUE(put(*store, partition_of(1), good));
    ASSERT_TRUE(put(*store, partition_of(1), damaged));
    ASSERT_EQ(opened_level(*store, g), 1u);
    auto bucket = store->index().group(g).bucket(0);
    ImmutableEntry good_entry{}, damaged_entry{};
    {
      auto write = run_coro(bucket->lock.write());
      ASSERT_EQ(bucket->entries.len(), 2u);
      good_entry = *bucket->entries.get(0);
      ImmutableEntry& d = *bucket->entries.get_mut(1);
      row.damage(d, good_entry);
      damaged_entry = d;
    }
    auto fill = [&](std::string text) {
      auto replace = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      };
      replace("{group}", std::to_string(g));
      replace("{offset}", std::to_string(damaged_entry.pack_offset));
      return text;
    };
    testing::TargetLogCapture logs{std::string(IMMUTABLE_STORE_LOG_TARGET)};
    EXPECT_FALSE(run_coro(store->verify(false)));
    const std::vector<std::string> lines = logs.lines();
    auto has_prefix = [&lines](const std::string& prefix) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    for (const auto& line : row.lines) EXPECT_TRUE(logs.has(fill(line))) << fill(line);
    for (const auto& prefix : row.prefixes) EXPECT_TRUE(has_prefix(fill(prefix))) << fill(prefix);
    EXPECT_TRUE(logs.has("Verified 1 fragments with payloads of 2 total fragments"));
    EXPECT_TRUE(logs.has("1 invalid fragments"));
    EXPECT_TRUE(logs.has("Store verification complete"));
    EXPECT_FALSE(logs.has("Store healing complete"));
    const std::string overlap = fmt::format(
        "Data overlap, failing data {} overlaps with data {} in group {} bucket 0 entry 0",
        immutable_data_text(damaged_entry), immutable_data_text(good_entry), g);
    EXPECT_EQ(logs.has(overlap), row.overlap) << overlap;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Data overlap", 0) == 0; }),
              row.overlap ? 1 : 0);
    // The first bytes as decimal numbers: 64 of them.
    for (const auto& l : lines) {
      if (l.rfind("First 64 bytes [", 0) == 0) { EXPECT_EQ(std::count(l.begin(), l.end(), ','), 63) << l; }
    }

    testing::TargetLogCapture healing{std::string(IMMUTABLE_STORE_LOG_TARGET)};
    EXPECT_FALSE(run_coro(store->verify(true)));
    EXPECT_TRUE(healing.has("Store healing complete"));
    // The damaged entry stays, on the record of damage.
    EXPECT_TRUE(run_coro(store->damage_on_record()));
    EXPECT_TRUE(run_coro(store->get(partition_of(1), good.address)));
  }
}

TEST(ImmutableStoreVerify, AStoreWithoutLocalPayloadsVerifiesNothingOfAllItsEntries) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  for (std::uint64_t seed = 80; seed < 83; ++seed) {
    Payload p = payload_of(seed, 100);
    auto done = run_coro(store->put(partition_of(1), p.address, p.fragment, std::nullopt, false));
    ASSERT_TRUE(done) << describe(done.error());
  }
  testing::TargetLogCapture logs{std::string(IMMUTABLE_STORE_LOG_TARGET)};
  ASSERT_TRUE(run_coro(store->verify(true)));
  EXPECT_TRUE(logs.has("Verified 0 fragments with payloads of 3 total fragments"));
  EXPECT_TRUE(logs.has("Store verification complete"));
  EXPECT_FALSE(logs.has("Store healing complete"));  // nothing to heal: no flush
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("invalid fragments"), std::string::npos) << l;
}

// A heal of one fragment takes out no entry whose payload fails its check: it goes on the record
// of damage, for the next put of the content to write it again.
TEST(ImmutableStoreVerify, VerifyFragmentChecksAndRecordsAPayloadThatFailsItsCheck) {
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  Payload good = payload_of(60), bad = payload_of(61);
  bad.address.hash = good.address.hash;
  bad.address.hash.bytes[31] ^= 1;
  ASSERT_TRUE(put(*store, partition_of(1), good));
  ASSERT_TRUE(put(*store, partition_of(2), good));
  ASSERT_TRUE(put(*store, partition_of(1), bad));
  auto ok = run_coro(store->verify_fragment(good.address, partition_of(1), 1, true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->matches.size(), 2u);
  EXPECT_EQ(ok->packfile_entry_count, 1u);
  EXPECT_FALSE(ok->error);
  EXPECT_FALSE(ok->dropped);
  auto damaged = run_coro(store->verify_fragment(bad.address, partition_of(1), 3, true));
  ASSERT_TRUE(damaged);
  ASSERT_TRUE(damaged->error);
  EXPECT_EQ(damaged->error->rfind("hash mismatch: expected ", 0), 0u);
  EXPECT_FALSE(damaged->dropped);
  EXPECT_TRUE(run_coro(store->get(partition_of(1), bad.address)));
  EXPECT_TRUE(run_coro(store->damage_on_record()));
  auto again = run_coro(store->verify_fragment(bad.address, partition_of(1), 3, false));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->error);
  EXPECT_EQ(again->error->rfind("hash mismatch: expected ", 0), 0u);
  auto memory = open_store(std::nullopt);
  auto refused = run_coro(memory->verify_fragment(good.address, partition_of(1), 1, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotFound>());
}

TEST(ImmutableStorePut, VerifyWriteCatchesBytesThatDoNotMatchTheAddress) {
  ImmutableStoreOptions options = quiet_options();
  options.verify_write = true;
  auto store = open_store(std::nullopt, options);
  ASSERT_TRUE(store);
  Payload good = payload_of(70);
  ASSERT_TRUE(put(*store, partition_of(1), good));
  Payload bad = payload_of(71);
  bad.address.hash.bytes[5] ^= 0xFF;
  auto refused = run_coro(store->put(partition_of(1), bad.address, bad.fragment,
                                     std::span<const std::uint8_t>(bad.bytes), false));
  ASSERT_FALSE(refused);
  EXPECT_NE(describe(refused.error()).find("Failed to verify written data"), std::string::npos);
  EXPECT_TRUE(run_coro(store->get(partition_of(1), bad.address)));  // the entry stays
}

TEST(ImmutableStoreOptions, VerifyWriteEnvironmentValues) {
  EXPECT_TRUE(verify_write_from_environment("1"));
  EXPECT_TRUE(verify_write_from_environment("TRUE"));
  EXPECT_TRUE(verify_write_from_environment("tRuE"));
  EXPECT_FALSE(verify_write_from_environment("yes"));
  EXPECT_FALSE(verify_write_from_environment("on"));
  EXPECT_FALSE(verify_write_from_environment("2"));
  EXPECT_FALSE(verify_write_from_environment(nullptr));
}

TEST(FragmentHash, HashesContentAndChecksSizes) {
  Payload plain = payload_of(80, 500);
  auto hash = verify_fragment_hash(plain.fragment, plain.bytes);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, plain.address.hash);
  base::Fragment list{FRAGMENT_FLAG_FRAGMENTED, 500, 9000};  // a list is hashed as stored
  EXPECT_EQ(*verify_fragment_hash(list, plain.bytes), plain.address.hash);
  auto short_payload = verify_fragment_hash(plain.fragment, std::span(plain.bytes).first(499));
  ASSERT_FALSE(short_payload);
  EXPECT_NE(short_payload.error().display().find("Invalid payload size for fragment hash"), std::string::npos);
  // An LZ4 block of 16 literal bytes: token 0x00 would be empty; 0xF0 + length 1 = 16 literals.
  Bytes block = {0xF0, 0x01};
  for (int i = 0; i < 16; ++i) block.push_back(static_cast<std::uint8_t>('a' + i));
  Bytes content(block.begin() + 2, block.end());
  base::Fragment compressed{FRAGMENT_FLAG_LZ4, static_cast<std::uint32_t>(block.size()), 16};
  auto decoded = verify_fragment_hash(compressed, block);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, payload_hash(content));
  compressed.size_content = 17;
  EXPECT_FALSE(verify_fragment_hash(compressed, block));
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(ImmutableStorePreload, LoadsEveryBucketOnceAndReportsACorruptOne) {
  TempFolder root;
  std::vector<Payload> payloads;
  {
    auto store = open_store(root.path());
    for (std::uint64_t seed = 300; seed < 340; ++seed) {
      payloads.push_back(payload_of(seed, 100));
      ASSERT_TRUE(put(*store, partition_of(1), payloads.back()));
    }
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  {
    auto store = open_store(root.path());
    EXPECT_EQ(run_coro(store->entry_count()), 0u);
    ASSERT_TRUE(run_coro(store->preload_buckets()));
    EXPECT_EQ(run_coro(store->entry_count()), 40u);
    ASSERT_TRUE(run_coro(store->preload_buckets()));  // once is enough
  }
  write_bytes(fan_out_index_path(root.path() / "immutable", payloads[0].address.hash.bytes[0], 0), "short");
  auto store = open_store(root.path());
  auto preloaded = run_coro(store->preload_buckets());
  ASSERT_FALSE(preloaded);
  EXPECT_NE(describe(preloaded.error()).find("Failed to deserialize storage bucket"), std::string::npos);
  // The other buckets were loaded all the same.
  EXPECT_EQ(run_coro(store->entry_count()), 39u);
}

TEST(ImmutableStoreConcurrency, PutsRacingGrowthAllReadBack) {
  TempFolder root;
  ImmutableStoreOptions options = quiet_options();
  options.bucket_threshold = 2;
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  std::vector<Payload> payloads;
  for (std::uint64_t i = 0; i < 120; ++i) {
    Payload p = payload_of(500 + i, 64);
    p.address.hash.bytes[0] = 0x42;  // one group, so every flush may grow it
    payloads.push_back(p);
  }
  auto run = [](std::shared_ptr<LocalImmutableStore> s, std::vector<Payload>* all) -> boost::asio::awaitable<bool> {
    vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    auto failures = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < all->size(); ++i) {
      auto one = [](std::shared_ptr<LocalImmutableStore> s, const Payload* p,
                    std::shared_ptr<std::atomic<int>> failed) -> boost::asio::awaitable<void> {
        auto done = co_await s->put(partition_of(1), p->address, p->fragment,
                                    std::span<const std::uint8_t>(p->bytes), false);
        if (!done) failed->fetch_add(1);
      };
      tasks.spawn(one(s, &(*all)[i], failures));
      if (i % 10 == 9) {
        auto flusher = [](std::shared_ptr<LocalImmutableStore> s,
                          std::shared_ptr<std::atomic<int>> failed) -> boost::asio::awaitable<void> {
          if (!co_await s->flush(false)) failed->fetch_add(1);
        };
        tasks.spawn(flusher(s, failures));
      }
    }
    co_await tasks.join();
    co_return failures->load() == 0 && !tasks.first_error();
  };
  ASSERT_TRUE(run_coro(run(store, &payloads)));
  ASSERT_TRUE(run_coro(store->flush(true)));
  EXPECT_GE(store->index().group(0x42).level.load(), 32u);
  store.reset();
  auto reopened = open_store(root.path(), options);
  for (const auto& p : payloads) {
    auto got = run_coro(reopened->get(partition_of(1), p.address));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes);
  }
  EXPECT_EQ(run_coro(reopened->entry_count()), 120u);
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(ImmutableStoreObliterate, AMissingChildStopsAndKeepsTheParent) {
  auto store = open_store(std::nullopt);
  Payload child = payload_of(600), absent = payload_of(601);
  ASSERT_TRUE(put(*store, partition_of(1), child));
  Bytes list(child.address.hash.bytes.begin(), child.address.hash.bytes.end());
  list.resize(40);
  list.insert(list.end(), absent.address.hash.bytes.begin(), absent.address.hash.bytes.end());
  list.resize(80);
  Payload parent;
  parent.bytes = list;
  parent.address.hash = payload_hash(list);
  parent.fragment = base::Fragment{FRAGMENT_FLAG_FRAGMENTED, 80, 2000};
  ASSERT_TRUE(put(*store, partition_of(1), parent));
  auto counters = std::make_shared<ObliterateCounters>();
  auto done = run_coro(store->obliterate(partition_of(1), parent.address, counters));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().holds<error_set::AddressNotFound>());
  EXPECT_NE(describe(done.error()).find("Failed to obliterate immutable " + base::fmt_address(parent.address) + "."),
            std::string::npos);
  EXPECT_EQ(counters->fragments_obliterated.load(), 1u);  // the first child went
  EXPECT_FALSE(run_coro(store->get(partition_of(1), child.address)));
  EXPECT_TRUE(run_coro(store->get(partition_of(1), parent.address)));
}

TEST(ImmutableStoreFactory, CreatesTheStoreInTheFolder) {
  TempFolder root;
  auto factory = make_local_store_factory();
  auto created = run_coro(factory->create_immutable_store(root.path(), config::StoreConfig{},
                                                          std::array<std::uint64_t, 8>{5, 70, 70, 8, 1, 1000, 1, 1}));
  ASSERT_TRUE(created);
  EXPECT_EQ(read_bytes(root.path() / "immutable" / "info").size(), 12u);
  ImmutableStoreOptions options = immutable_store_options_from({5, 0, 100, 8, 32, 1000, 1, 1}, config::StoreConfig{});
  EXPECT_EQ(options.flush_delay, 5u);
  EXPECT_EQ(options.initial_level, 32u);
  EXPECT_TRUE(options.flush_tagged_writes);
  EXPECT_FALSE(options.verify_write);
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(ImmutableStoreEvict, DropsNothingWithoutTheGateAndTheOldestBehindIt) {
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  ImmutableStoreOptions options;
  options.clock = clock;
  options.eviction_target_percent = 0;  // the open makes it 70
  auto store = open_store(std::nullopt, options);
  EXPECT_EQ(store->options().eviction_target_percent, 70u);
  // Group 0x10 at level 1 keeps T = 70 * 3200 / 25600 = 8 entries. Every
  // entry but the oldest is marked as held by the remote.
  std::vector<Payload> payloads;
  for (std::uint64_t i = 0; i < 13; ++i) {
    Payload p = payload_of(700 + i, 50);
    p.address.hash.bytes[0] = 0x10;
    if (i != 0) p.fragment.flags |= FRAGMENT_FLAG_REMOTE_DURABLE;
    payloads.push_back(p);
    ASSERT_TRUE(put(*store, partition_of(1), p));
    clock->advance(std::chrono::seconds(10));  // each later put is newer
  }
  ImmutableStore& as_interface = *store;
  EXPECT_EQ(run_coro(as_interface.evict(3200, 0, nullptr)), 0u);
  EXPECT_EQ(run_coro(store->entry_count()), 13u);
  store->set_remote_holds_every_entry(true);
  EXPECT_EQ(run_coro(as_interface.evict(3200, 0, nullptr)), 5u);
  EXPECT_EQ(run_coro(store->entry_count()), 8u);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The oldest is the only copy: kept; the five oldest of the others go.
    EXPECT_EQ(run_coro(store->get(partition_of(1), payloads[i].address)).has_value(), i == 0 || i >= 6) << i;
  }
  EXPECT_EQ(run_coro(as_interface.evict(3200, 0, nullptr)), 0u);  // exactly T left: untouched
  run_coro(store->pause_maintenance(true));
  EXPECT_EQ(run_coro(as_interface.evict(0, 0, nullptr)), 0u);  // paused
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(ImmutableStoreWaitIdle, FalseWhileABucketIsHeldForWriting) {
  ImmutableStoreOptions options;  // the system clock: the time-out must pass
  auto store = open_store(std::nullopt, options);
  ImmutableStore& as_interface = *store;
  EXPECT_TRUE(run_coro(as_interface.wait_idle(0, 50'000'000)));
  auto bucket = store->index().group(9).bucket(0);
  auto held = bucket->lock.try_write();
  ASSERT_TRUE(held);
  EXPECT_FALSE(run_coro(as_interface.wait_idle(0, 50'000'000)));
  held->release();
  EXPECT_TRUE(run_coro(as_interface.wait_idle(0, 50'000'000)));
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(ImmutableStoreMaintenance, APassThroughTheTriggerEndsAndKeepsEveryPayload) {
  TempFolder root;
  auto store = open_store(root.path());
  std::vector<Payload> payloads;
  for (std::uint64_t seed = 800; seed < 820; ++seed) {
    payloads.push_back(payload_of(seed, 100));
    ASSERT_TRUE(put(*store, partition_of(1), payloads.back()));
  }
  std::shared_ptr<MaintainedStore> maintained = store;
  run_coro(run_store_maintenance(maintained, 1, 1, false, nullptr));  // tiny limits, no remote
  ImmutableStore& as_interface = *store;
  EXPECT_FALSE(run_coro(as_interface.compaction_resume_point()));  // the pass ran compaction to its end
  auto step = run_coro(as_interface.compact(std::nullopt, 1, false, nullptr));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (CompactionStep{true, 8}));  // eight groups a step
  EXPECT_EQ(run_coro(as_interface.compaction_resume_point()), std::optional<std::uint64_t>(8));
  for (const auto& p : payloads) EXPECT_TRUE(run_coro(store->get(partition_of(1), p.address)));
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

// A store of the older layout: group 0x61's bucket in version 2, its
// payloads in the store-wide "pack" folder.
void write_legacy_store(const fs::path& dir, const std::vector<Payload>& payloads, const std::vector<base::ImmutableEntry>& entries) {
  std::string pack;
  for (const auto& p : payloads) pack.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  write_bytes(dir / "pack" / "1", pack);
  auto header = immutable_bucket_header(2, static_cast<std::uint32_t>(entries.size()));
  std::string file(reinterpret_cast<const char*>(header.data()), header.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) file.append(reinterpret_cast<const char*>(&i), 4);
  for (const auto& e : entries) file.append(reinterpret_cast<const char*>(&e), 88);
  file.append(4 * entries.size(), '\0');
  write_bytes(fan_out_index_path(dir, 0x61, 0), file);
}

TEST(ImmutableStoreUpgrade, MovesOldPayloadsIntoTheGroupAndRemovesTheOldFolder) {
  TempFolder root;
  fs::path dir = root.path() / "immutable";
  std::vector<Payload> payloads = {payload_of(900, 100), payload_of(901, 200)};
  std::vector<base::ImmutableEntry> entries;
  std::uint32_t offset = 0;
  for (auto& p : payloads) {
    p.address.hash.bytes[0] = 0x61;
    p.address.hash.bytes[1] = 0;  // a group with bucket files and no marker has 256 buckets
    base::ImmutableEntry e{};
    e.hash = p.address.hash;
    e.partition = partition_of(1);
    e.size_payload = static_cast<std::uint32_t>(p.bytes.size());
    e.size_content = p.bytes.size();
    e.pack_file = 1;
    e.pack_offset = offset;
    offset += e.size_payload;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
  write_legacy_store(dir, payloads, entries);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(fs::exists(dir / "pack"));
    for (const auto& p : payloads) {
      auto got = run_coro(store->get(partition_of(1), p.address));
      ASSERT_TRUE(got) << describe(got.error());
      EXPECT_EQ(got->payload, p.bytes);
    }
  }
  auto reopened = open_store(root.path());
  for (const auto& p : payloads) EXPECT_EQ(run_coro(reopened->get(partition_of(1), p.address))->payload, p.bytes);
}

TEST(ImmutableStoreUpgrade, AnUnreadableOldPayloadKeepsTheOldFolderAndRefusesTheOpen) {
  TempFolder root;
  fs::path dir = root.path() / "immutable";
  std::vector<Payload> payloads = {payload_of(910, 100)};
  payloads[0].address.hash.bytes[0] = 0x61;
  payloads[0].address.hash.bytes[1] = 0;
  base::ImmutableEntry e{};
  e.hash = payloads[0].address.hash;
  e.partition = partition_of(1);
  e.size_payload = 100;
  e.size_content = 100;
  e.pack_file = 1;
  e.pack_offset = 50;  // runs past the end of the old packfile
  write_legacy_store(dir, payloads, {e});
  std::string bucket_before = read_bytes(fan_out_index_path(dir, 0x61, 0));
  auto opened = run_coro(LocalImmutableStore::open(root.path(), quiet_options()));
  ASSERT_FALSE(opened);
  EXPECT_NE(describe(opened.error()).find("the old packstore is kept"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "pack" / "1"));
  EXPECT_EQ(read_bytes(fan_out_index_path(dir, 0x61, 0)), bucket_before);
}

}  // namespace
}  // namespace kestrine::storage
