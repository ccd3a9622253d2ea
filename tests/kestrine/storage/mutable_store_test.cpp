#include "kestrine/storage/mutable_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/clock/clock.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "kestrine/store_handle/store_handle.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/log_capture.h"
#include "tests/kestrine/storage/file_damage.h"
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

std::shared_ptr<MutableStore> open_store(const fs::path& root, MutableStoreOptions options = {}) {
  auto store = run_coro(MutableStore::open(root, options));
  EXPECT_TRUE(store) << (store ? "" : describe(store.error()));
  return store ? *store : nullptr;
}

// A group's level as its first use reads it (the open of a store with a marker leaves it unread).
std::uint32_t opened_level(MutableStore& store, std::uint32_t g) {
  auto opened = run_coro(store.open_group(g));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return store.group(g).level.load();
}

base::Hash key_of(std::uint8_t group, std::uint8_t second, std::uint8_t third = 0, std::uint8_t last = 0) {
  base::Hash key;
  key.bytes[0] = group;
  key.bytes[1] = second;
  key.bytes[2] = third;
  key.bytes[31] = last;
  return key;
}

MutableValue value_of(std::uint8_t v) {
  MutableValue value{};
  value[0] = v;
  value[31] = v;
  return value;
}

base::AddressContext partition_of(std::uint8_t p) {
  base::AddressContext partition;
  partition.bytes[0] = p;
  return partition;
}

std::string record_bytes(const base::AddressContext& partition, const base::Hash& typed, const MutableValue& value) {
  std::string out(reinterpret_cast<const char*>(partition.bytes.data()), 16);
  out.append(reinterpret_cast<const char*>(typed.bytes.data()), 32);
  out.append(reinterpret_cast<const char*>(value.data()), 32);
  return out;
}

std::string bucket_file(std::uint32_t version, std::uint32_t count, const std::vector<std::uint32_t>& positions,
                        const std::vector<std::string>& records) {
  auto header = mutable_bucket_header(version, count);
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  for (auto p : positions) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(p >> (8 * i)));
  }
  for (const auto& r : records) out += r;
  return out;
}

// ---------------------------------------------------------------------------

TEST(MutableStoreOpen, NewFolderGetsVersion3AndTheInitialLevel) {
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(read_bytes(root.path() / "mutable" / "version"), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(store->group(7).level.load(), 1u);
  EXPECT_EQ(store->group(7).store_version, 3u);
  EXPECT_FALSE(store->needs_upgrade());
}

// A version file lost or damaged over a store of the current version (its groups carry level
// markers): damaged in every way the shared kinds give but a folder, or put in place of the
// immutable store's info file, it is rebuilt as that version and the rebuild logged, the damage
// told as such and never as a newer program's store; its records read as before and nothing asks
// for an upgrade. One that is not a file is refused, naming it.
TEST(MutableStoreOpen, ALostVersionFileOverMarkedGroupsIsRebuilt) {
  TempFolder outside;
  testing::DamageSources sources;
  sources.outside = outside.path();
  std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages;
  for (const FileDamage kind : kFileDamages) {
    // Every older copy of the file holds its version, and no other file is of its kind.
    if (kind == FileDamage::folder) continue;  // refused, below
    if (auto reason = testing::not_applicable("whole", kind, sources)) {
      std::cout << "n/a: " << damage_name(kind) << ": " << *reason << "\n";
      continue;
    }
    damages.emplace_back(damage_name(kind),
                         [kind, &sources](const fs::path& file) { damage_file(file, read_bytes(file), kind, sources); });
  }
  damages.emplace_back("the immutable store's info file", [](const fs::path& file) {
    write_bytes(file, std::string("IS_I\0\0\0\0\xff\xff\xff\xff", 12));
  });
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempFolder root;
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(run_coro(store->store(partition_of(1), key_of(4, 0, 0, 1), value_of(1), 1)));
      ASSERT_TRUE(run_coro(store->flush(true)));
    }
    const fs::path version = root.path() / "mutable" / "version";
    damage(version);
    testing::TargetLogCapture logs{std::string(MUTABLE_STORE_LOG_TARGET)};
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->needs_upgrade());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(version))) << "a link in the file's place was kept";
    EXPECT_EQ(read_bytes(version), std::string("\x03\0\0\0", 4));
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("Rebuilt the mutable store's version file " + version.string());
    }));
    for (const auto& line : lines) EXPECT_EQ(line.find("Incompatible"), std::string::npos) << line;
    auto got = run_coro(store->get(partition_of(1), key_of(4, 0, 0, 1), 1));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(*got, std::optional<MutableValue>(value_of(1)));
  }
  TempFolder root;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(run_coro(store->store(partition_of(1), key_of(4, 0, 0, 1), value_of(1), 1)));
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const fs::path version = root.path() / "mutable" / "version";
  fs::remove(version);
  fs::create_directory(version);
  auto refused = run_coro(MutableStore::open(root.path()));
  ASSERT_FALSE(refused);
  EXPECT_NE(describe(refused.error()).find(version.string()), std::string::npos) << describe(refused.error());
}

TEST(MutableStoreOpen, VersionFileTable) {
  struct Row {
    const char* name;
    std::optional<std::string> version_file;
    bool index_folder;
    bool refused;
    std::string version_after;  // when not refused
    bool needs_upgrade;
    bool damaged = false;  // refused as damaged, not as a newer program's store
  };
  const std::vector<Row> rows = {
      {"no file, index", std::nullopt, true, false, std::string("\x01\0\0\0", 4), true},
      {"short file", std::string("\x03\0", 2), false, false, std::string("\x03\0\0\0", 4), false},
      {"holds 1", std::string("\x01\0\0\0", 4), false, false, std::string("\x03\0\0\0", 4), false},
      {"holds 2", std::string("\x02\0\0\0", 4), false, false, std::string("\x02\0\0\0", 4), false},
      {"holds 4 (newer)", std::string("\x04\0\0\0", 4), true, true, "", false},
      {"holds 255 (newer)", std::string("\xff\0\0\0", 4), true, true, "", false},
      {"holds 3 with a flipped byte", std::string("\x03\0\x5a\0", 4), true, true, "", false, true},
      {"holds 4 and more bytes", std::string("\x04\0\0\0\0", 5), false, true, "", false, true},
      {"holds the info file", std::string("IS_I\0\0\0\0\xff\xff\xff\xff", 12), true, true, "", false, true},
  };
  for (const Row& row : rows) {
    TempFolder root;
    fs::path dir = root.path() / "mutable";
    fs::create_directories(dir);
    if (row.index_folder) fs::create_directories(dir / "index");
    if (row.version_file) write_bytes(dir / "version", *row.version_file);
    auto store = run_coro(MutableStore::open(root.path()));
    if (row.refused) {
      ASSERT_FALSE(store) << row.name;
      // The refusal names the file, and tells damage as damage.
      if (row.damaged) {
        EXPECT_TRUE(describe(store.error()).starts_with("Failed to open mutable store: The mutable store's version file " +
                                                        (dir / "version").string() + " is damaged ("))
            << row.name << ": " << describe(store.error());
      } else {
        EXPECT_EQ(describe(store.error()),
                  "Failed to open mutable store: Incompatible store version encountered, please update your client to "
                  "the latest version (version file " + (dir / "version").string() + ")")
            << row.name;
      }
      EXPECT_EQ(read_bytes(dir / "version"), *row.version_file) << row.name;  // kept as it was
      continue;
    }
    ASSERT_TRUE(store) << row.name;
    EXPECT_EQ(read_bytes(dir / "version"), row.version_after) << row.name;
    EXPECT_EQ((*store)->needs_upgrade(), row.needs_upgrade) << row.name;
  }
}

TEST(MutableStoreOpen, GroupLevelsFromTheFolders) {
  TempFolder root;
  fs::path dir = root.path() / "mutable";
  write_bytes(dir / "version", std::string("\x02\0\0\0", 4));
  write_bytes(dir / "index" / "07" / "index_07", "");
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    // Version 2, bucket files and no marker anywhere: every group is split into 256.
    EXPECT_EQ(store->group(7).level.load(), 256u);
    EXPECT_EQ(store->group(8).level.load(), 256u);
    EXPECT_EQ(store->group(8).store_version, 2u);
  }
  write_bytes(dir / "index" / "09" / "level", std::string("LVNO\x01\0\0\0\x20\0\0\0\0\0\0\0", 16));
  write_bytes(dir / "index" / "0a" / "index_00.new", "");
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(opened_level(*store, 9), 32u);
  EXPECT_EQ(store->group(9).disk_level.load(), 32u);
  EXPECT_EQ(opened_level(*store, 7), 256u);
  EXPECT_EQ(opened_level(*store, 10), 1u);  // only a ".new" file
  EXPECT_FALSE(fs::exists(dir / "index" / "0a" / "index_00.new"));  // removed at the group's first use
  EXPECT_EQ(opened_level(*store, 8), 1u);
  EXPECT_EQ(store->group(8).store_version, 3u);
}

// The open leaves the group unread; its first use fails as the open used to, and so does every
// later one while the marker stays bad.
TEST(MutableStoreOpen, ABadLevelMarkerFailsTheFirstUseOfItsGroup) {
  TempFolder root;
  write_bytes(root.path() / "mutable" / "index" / "03" / "level", std::string("LVNO\x01\0\0\0\x30\0\0\0\0\0\0\0", 16));
  auto store = run_coro(MutableStore::open(root.path()));
  ASSERT_TRUE(store) << describe(store.error());
  // The refusal names the marker's file.
  const std::string refusal = "Failed to read level marker " +
                              (root.path() / "mutable" / "index" / "03" / "level").string() +
                              " for group: level header file has unsupported level 48, expected 1, 32, "
                              "64, 128 or 256";
  // Reading every group ahead reads the levels of the others and leaves this one to its first use.
  run_coro((*store)->load_current_buckets(3));
  EXPECT_FALSE((*store)->group(3).is_opened());
  EXPECT_TRUE((*store)->group(4).is_opened());
  EXPECT_EQ((*store)->group(4).level.load(), 1u);
  auto first_use = run_coro((*store)->open_group(3));
  ASSERT_FALSE(first_use);
  EXPECT_EQ(describe(first_use.error()), refusal);
  for (int use = 0; use < 2; ++use) {
    auto got = run_coro((*store)->load(partition_of(1), key_of(3, 0, 0, 1), 1));
    ASSERT_FALSE(got) << use;
    EXPECT_EQ(describe(got.error()), "Failed to deserialize mutable store bucket for get: " + refusal);
    auto stored = run_coro((*store)->store(partition_of(1), key_of(3, 0, 0, 1), value_of(1), 1));
    ASSERT_FALSE(stored) << use;
  }
  // The other groups answer and flush as before.
  ASSERT_TRUE(run_coro((*store)->store(partition_of(1), key_of(4, 0, 0, 1), value_of(1), 1)));
  ASSERT_TRUE(run_coro((*store)->flush(true)));
  EXPECT_TRUE(run_coro((*store)->get(partition_of(1), key_of(4, 0, 0, 1), 1)));
}

// ---------------------------------------------------------------------------
// Bucket formats: fixture -> loaded, empty, refused and left in place (a whole
// copy put back reads again), refused and kept, reset behind the gate.

struct BucketCase {
  const char* name;
  std::string file;
  enum class Outcome { Loaded, Empty, RefusedInPlace, RefusedKept } outcome;
  std::string error;  // exact text (describe) for the refusals, "{path}" filled in
};

// The bucket file of the rows' one record, whole.
std::string one_record_bucket() {
  base::Hash typed = typed_key_of(key_of(0x11, 0x22, 0, 1), 5);
  return bucket_file(3, 1, {0}, {record_bytes(partition_of(1), typed, value_of(9))});
}

std::vector<BucketCase> bucket_cases() {
  base::Hash typed = typed_key_of(key_of(0x11, 0x22, 0, 1), 5);
  std::string record = record_bytes(partition_of(1), typed, value_of(9));
  std::string one = one_record_bucket();
  using O = BucketCase::Outcome;
  return {
      {"one record", one, O::Loaded, ""},
      {"one record, 10 trailing bytes", one + std::string(10, 'x'), O::Loaded, ""},
      {"version 65535", bucket_file(65535, 1, {0}, {record}), O::Loaded, ""},
      {"header only", bucket_file(3, 0, {}, {}), O::Empty, ""},
      // A header that names records the file is too short to hold is a cut file, never an empty bucket.
      {"99 bytes, version 99", bucket_file(99, 7, {}, {}) + std::string(83, 'x'), O::RefusedInPlace,
       "corrupt mutable store bucket {path}: mutable store bucket header has invalid count 7 when expecting 0"},
      {"one record cut short", one.substr(0, one.size() - 1), O::RefusedInPlace,
       "corrupt mutable store bucket {path}: mutable store bucket header has invalid count 1 when expecting 0"},
      {"header only naming no records", bucket_file(3, 0, {}, {}) + std::string(40, 'x'), O::Empty, ""},
      {"10 bytes", std::string(10, 'x'), O::RefusedInPlace,
       "corrupt mutable store bucket {path}: file size 10 smaller than header size 16"},
      {"count 2 for one record", bucket_file(3, 2, {0}, {record}), O::RefusedInPlace,
       "corrupt mutable store bucket {path}: mutable store bucket header has invalid count 2 when expecting 1"},
      {"index value out of range", bucket_file(3, 1, {1}, {record}), O::RefusedInPlace,
       "corrupt mutable store bucket {path}: sorted index value 1 at 0 is not below the count 1"},
      {"index value repeated", bucket_file(3, 2, {0, 0}, {record, record}), O::RefusedInPlace,
       "corrupt mutable store bucket {path}: sorted index value 0 at 1 is repeated"},
      {"version 4", bucket_file(4, 1, {0}, {record}), O::RefusedKept,
       "Failed to get: Failed to deserialize storage bucket: Incompatible store version encountered, please update "
       "your client to the latest version"},
  };
}

std::string fill(std::string text, const std::string& path) {
  if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
  return text;
}

TEST(MutableBucketFiles, FormatTable) {
  const base::Hash key = key_of(0x11, 0x22, 0, 1);
  for (const BucketCase& row : bucket_cases()) {
    TempFolder root;
    fs::path dir = root.path() / "mutable";
    fs::path file = dir / "index" / "11" / "index_00";
    write_bytes(dir / "version", std::string("\x03\0\0\0", 4));
    write_bytes(file.parent_path() / "level", std::string("LVNO\x01\0\0\0\x01\0\0\0\0\0\0\0", 16));
    write_bytes(file, row.file);
    auto store = open_store(root.path());
    ASSERT_TRUE(store) << row.name;
    auto got = run_coro(store->load(partition_of(1), key, 5));
    switch (row.outcome) {
      case BucketCase::Outcome::Loaded:
        ASSERT_TRUE(got) << row.name;
        EXPECT_EQ(*got, std::optional<MutableValue>(value_of(9))) << row.name;
        break;
      case BucketCase::Outcome::Empty:
        ASSERT_TRUE(got) << row.name;
        EXPECT_FALSE(*got) << row.name;
        EXPECT_EQ(read_bytes(file), row.file) << row.name;  // not deleted
        break;
      case BucketCase::Outcome::RefusedInPlace: {
        ASSERT_FALSE(got) << row.name;
        // The file stays as it was, under its own name, and nothing is set aside.
        EXPECT_EQ(read_bytes(file), row.file) << row.name;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
          EXPECT_EQ(entry.path().filename().string().find(".corrupt."), std::string::npos) << row.name;
        }
        EXPECT_EQ(describe(got.error()),
                  "Failed to deserialize mutable store bucket for get: " + fill(row.error, file.string()))
            << row.name;
        // Every later load fails too, naming the file.
        auto again = run_coro(store->load(partition_of(1), key, 5));
        ASSERT_FALSE(again) << row.name;
        EXPECT_NE(describe(again.error()).find(file.string()), std::string::npos) << row.name;
        // A later open finds it corrupt again, and names it.
        store.reset();
        {
          auto reopened = run_coro(MutableStore::open(root.path()));
          ASSERT_TRUE(reopened) << row.name;
          auto refused = run_coro((*reopened)->load(partition_of(1), key, 5));
          ASSERT_FALSE(refused) << row.name;
          EXPECT_NE(describe(refused.error()).find("corrupt mutable store bucket " + file.string()), std::string::npos)
              << describe(refused.error());
          EXPECT_EQ(read_bytes(file), row.file) << row.name;
        }
        // With a whole copy put back in its place, the record reads as before.
        write_bytes(file, one_record_bucket());
        auto mended = run_coro(MutableStore::open(root.path()));
        ASSERT_TRUE(mended) << row.name;
        auto back = run_coro((*mended)->load(partition_of(1), key, 5));
        ASSERT_TRUE(back) << row.name << ": " << describe(back.error());
        EXPECT_EQ(*back, std::optional<MutableValue>(value_of(9))) << row.name;
        break;
      }
      case BucketCase::Outcome::RefusedKept:
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ("Failed to get: " + describe(got.error()).substr(std::string("Failed to deserialize mutable store bucket for get: ").size()), row.error) << row.name;
        EXPECT_EQ(read_bytes(file), row.file) << row.name;
        break;
    }
  }
}

TEST(MutableBucketFiles, CorruptFileIsReportedOrResetBehindTheGate) {
  const base::Hash key = key_of(0x11, 0x22, 0, 1);
  for (int mode = 0; mode < 2; ++mode) {
    TempFolder root;
    fs::path file = root.path() / "mutable" / "index" / "11" / "index_00";
    write_bytes(file.parent_path() / "level", std::string("LVNO\x01\0\0\0\x01\0\0\0\0\0\0\0", 16));
    write_bytes(file, std::string(15, 'x'));
    MutableStoreOptions options;
    options.report_corrupt = mode == 0;
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    if (mode == 1) store->set_remote_holds_every_entry(true);
    auto got = run_coro(store->load(partition_of(1), key, 5));
    if (mode == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(describe(got.error()), "Failed to deserialize mutable store bucket for get: corrupt mutable store "
                                       "bucket " + file.string() + ": file size 15 smaller than header size 16");
      EXPECT_EQ(read_bytes(file), std::string(15, 'x'));
    } else {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

TEST(MutableBucketFiles, AFailingGroupEndsTheListingWithItsError) {
  TempFolder root;
  fs::path file = root.path() / "mutable" / "index" / "11" / "index_00";
  write_bytes(file.parent_path() / "level", std::string("LVNO\x01\0\0\0\x01\0\0\0\0\0\0\0", 16));
  write_bytes(file, std::string(15, 'x'));
  MutableStoreOptions options;
  options.report_corrupt = true;
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  auto stream = run_coro(store->list(base::AddressContext{}, 5));
  auto items = run_coro(stream.collect());
  ASSERT_FALSE(items);
  EXPECT_EQ(describe(items.error()), "Failed to deserialize mutable store bucket: corrupt mutable store bucket " +
                                         file.string() + ": file size 15 smaller than header size 16");
  // The whole-group load reports the same file, and keeps it.
  auto group_load = run_coro(store->load_group_buckets(0x11));
  ASSERT_FALSE(group_load);
  EXPECT_EQ(read_bytes(file), std::string(15, 'x'));
  EXPECT_TRUE(run_coro(store->load_group_buckets(0x12)));
}

TEST(MutableBucketFiles, WrittenLayout) {
  // Records A (typed key 00 01 03 ...) and B (00 01 02 ...), added A then B:
  // header, positions 1, 0, then A, then B: 184 bytes.
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  base::Hash a = key_of(0, 1, 0);
  a.bytes[3] = 3;
  base::Hash b = key_of(0, 1, 0);
  b.bytes[3] = 2;
  ASSERT_TRUE(run_coro(store->store(partition_of(1), a, value_of(1), 7)));
  ASSERT_TRUE(run_coro(store->store(partition_of(1), b, value_of(2), 7)));
  ASSERT_TRUE(run_coro(store->flush(false)));
  std::string expected = bucket_file(3, 2, {1, 0},
                                     {record_bytes(partition_of(1), typed_key_of(a, 7), value_of(1)),
                                      record_bytes(partition_of(1), typed_key_of(b, 7), value_of(2))});
  // The header's reserved words hold the level the file was written under (1) with the checksum
  // flag, and the checksum of the index and the records.
  {
    auto* bytes = reinterpret_cast<std::uint8_t*>(expected.data());
    const std::span<const std::uint8_t> body[] = {std::span<const std::uint8_t>(bytes + 16, expected.size() - 16)};
    seal_bucket_header(std::span<std::uint8_t>(bytes, 16), 1, bucket_checksum(body));
    EXPECT_EQ(expected.substr(4, 4), std::string("\x01\0\x01\0", 4));
  }
  fs::path group_dir = root.path() / "mutable" / "index" / "00";
  EXPECT_EQ(read_bytes(group_dir / "index_00"), expected);
  EXPECT_EQ(expected.size(), 184u);
  EXPECT_FALSE(fs::exists(group_dir / "index_00.tmp"));
  EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
  // The marker records that every bucket of its level has its file.
  EXPECT_EQ(read_bytes(group_dir / "level"), std::string("LVNO\x01\0\0\0\x01\0\0\0\x01\0\0\0", 16));
}

// ---------------------------------------------------------------------------
// Operations

TEST(MutableStoreOperations, GetStoreCompareAndSwapAndList) {
  for (bool on_disk : {true, false}) {
    TempFolder root;
    auto store = on_disk ? open_store(root.path()) : *run_coro(MutableStore::open(std::nullopt));
    ASSERT_TRUE(store);
    base::AddressContext p = partition_of(1);
    base::Hash key = key_of(0x40, 0x80, 0x99, 1);
    // Absent and all-zero both answer AddressNotFound with the caller's key.
    auto missing = run_coro(store->get(p, key, 3));
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().holds<error_set::AddressNotFound>());
    EXPECT_EQ(missing.error().get_if<error_set::AddressNotFound>()->inner.address.hash, key);
    ASSERT_TRUE(run_coro(store->store(p, key, MutableValue{}, 3)));
    EXPECT_EQ(store->bucket_groups()[0x40].dirty[0].load(), 0);  // zero to absent: nothing
    ASSERT_TRUE(run_coro(store->store(p, key, value_of(5), 3)));
    EXPECT_EQ(*run_coro(store->get(p, key, 3)), value_of(5));
    // Byte 2 of the key never counts; the key type does.
    EXPECT_EQ(*run_coro(store->get(p, key_of(0x40, 0x80, 0x00, 1), 3)), value_of(5));
    EXPECT_FALSE(run_coro(store->get(p, key, 4)));
    // Compare-and-swap.
    EXPECT_EQ(*run_coro(store->compare_and_swap(p, key, value_of(6), value_of(7), 3)), value_of(5));  // wrong
    EXPECT_EQ(*run_coro(store->get(p, key, 3)), value_of(5));
    EXPECT_EQ(*run_coro(store->compare_and_swap(p, key, value_of(5), value_of(7), 3)), value_of(5));
    EXPECT_EQ(*run_coro(store->get(p, key, 3)), value_of(7));
    base::Hash fresh = key_of(0x41, 0, 0, 2);
    EXPECT_EQ(*run_coro(store->compare_and_swap(p, fresh, value_of(1), value_of(2), 3)), MutableValue{});
    EXPECT_FALSE(run_coro(store->get(p, fresh, 3)));
    EXPECT_EQ(*run_coro(store->compare_and_swap(p, fresh, MutableValue{}, value_of(2), 3)), MutableValue{});
    EXPECT_EQ(*run_coro(store->compare_and_swap(p, fresh, MutableValue{}, value_of(3), 3)), value_of(2));
    // A stored zero stays listed.
    ASSERT_TRUE(run_coro(store->store(p, fresh, MutableValue{}, 3)));
    ASSERT_TRUE(run_coro(store->store(partition_of(2), key, value_of(8), 3)));
    auto listed = [&](base::AddressContext part, std::uint32_t type) {
      auto stream = run_coro(store->list(part, type));
      auto items = run_coro(stream.collect());
      EXPECT_TRUE(items);
      std::multiset<std::pair<std::uint8_t, std::uint8_t>> out;  // (group, value byte)
      for (const auto& e : *items) out.insert({e.key.bytes[0], e.value[0]});
      return out;
    };
    using Set = std::multiset<std::pair<std::uint8_t, std::uint8_t>>;
    EXPECT_EQ(listed(p, 3), (Set{{0x40, 7}, {0x41, 0}}));
    EXPECT_EQ(listed(base::AddressContext{}, 3), (Set{{0x40, 7}, {0x40, 8}, {0x41, 0}}));
    EXPECT_EQ(listed(p, 0), Set{});
    EXPECT_EQ(listed(p, 4), Set{});
  }
}

TEST(MutableStoreOperations, StoreHandleForwardsLoadAndList) {
  auto store = *run_coro(MutableStore::open(std::nullopt));
  store_handle::StoreHandle<MutableStore> handle{store};
  base::Hash key = key_of(9, 9, 0, 9);
  ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(4), 6)));
  EXPECT_EQ(**run_coro(store_handle::load_store_key(handle, partition_of(1), key, 6)), value_of(4));
  auto stream = run_coro(store_handle::list_store_keys(handle, partition_of(1), 6));
  auto items = run_coro(stream.collect());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().key, typed_key_of(key, 6));
}

// 1,001 keys of group 0x5A: one more than a bucket threshold of 1,000 holds,
// enough to grow the group from level 1 to 32.
std::map<int, base::Hash> growth_keys() {
  std::map<int, base::Hash> keys;
  for (int i = 0; i < 1001; ++i) {
    base::Hash key = key_of(0x5A, static_cast<std::uint8_t>(i * 37), 0, static_cast<std::uint8_t>(i));
    key.bytes[30] = static_cast<std::uint8_t>(i >> 8);
    keys[i] = key;
  }
  return keys;
}

// Every key reads back the value it was stored with (`i | 1`).
void expect_values_read_back(MutableStore& store, const std::map<int, base::Hash>& keys) {
  for (const auto& [i, key] : keys) {
    auto got = run_coro(store.get(partition_of(1), key, 2));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, value_of(static_cast<std::uint8_t>(i | 1))) << i;
  }
}

// A store under `root` holding the growth keys (group 0x5A grown to level 32)
// and one key in each of 40 other groups, flushed; `keys` gets every key.
void write_grown_store(const fs::path& root, const MutableStoreOptions& options, std::map<int, base::Hash>& keys) {
  keys = growth_keys();
  auto store = open_store(root, options);
  ASSERT_TRUE(store);
  for (int i = 0; i < 40; ++i) keys[2000 + i] = key_of(static_cast<std::uint8_t>(i * 6 + 1), 7, 0, 1);
  for (const auto& [i, key] : keys) {
    ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(static_cast<std::uint8_t>(i | 1)), 2)));
  }
  ASSERT_TRUE(run_coro(store->flush(true)));
}

// Growth 1 -> 32 in one group, flushed, reopened, everything read back and listed.
TEST(MutableStoreOperations, GrowthReopenAndReadBack) {
  TempFolder root;
  MutableStoreOptions options;
  options.bucket_threshold = 1000;
  const std::map<int, base::Hash> keys = growth_keys();
  {
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    for (const auto& [i, key] : keys) {
      ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(static_cast<std::uint8_t>(i | 1)), 2)));
    }
    ASSERT_TRUE(run_coro(store->flush(true)));
    EXPECT_EQ(store->group(0x5A).level.load(), 32u);
    EXPECT_EQ(store->group(0x5A).disk_level.load(), 32u);
  }
  fs::path group_dir = root.path() / "mutable" / "index" / "5a";
  EXPECT_EQ(read_bytes(group_dir / "level"), std::string("LVNO\x01\0\0\0\x20\0\0\0\x01\0\0\0", 16));
  EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
  EXPECT_TRUE(fs::exists(group_dir / "index_1f"));
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  EXPECT_EQ(opened_level(*store, 0x5A), 32u);
  expect_values_read_back(*store, keys);
  auto stream = run_coro(store->list(partition_of(1), 2));
  auto items = run_coro(stream.collect());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1001u);
}

// A look-up's first use of a group reads the group's level and the key's
// bucket at that level together: the values of a group grown to level 32 and
// of groups at level 1 read back with no group opened first, and values stored
// into buckets read that way are kept beside the others.
TEST(MutableStoreOperations, AGroupsFirstLookUpReadsItsLevelAndTheKeysBucket) {
  TempFolder root;
  MutableStoreOptions options;
  options.bucket_threshold = 1000;
  std::map<int, base::Hash> keys;
  ASSERT_NO_FATAL_FAILURE(write_grown_store(root.path(), options, keys));
  {
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->group(0x5A).is_opened());
    // The group's first look-up is of a key outside its first bucket.
    ASSERT_NE(keys.at(1000).bytes[1] / 8, 0);
    auto first = run_coro(store->get(partition_of(1), keys.at(1000), 2));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, value_of(static_cast<std::uint8_t>(1000 | 1)));
    expect_values_read_back(*store, keys);
    EXPECT_EQ(store->group(0x5A).level.load(), 32u);
    for (int i = 0; i < 40; ++i) {
      keys[3000 + i] = key_of(static_cast<std::uint8_t>(i * 6 + 1), 7, 0, 2);
      keys[4000 + i] = key_of(0x5A, static_cast<std::uint8_t>(i * 5), 1, 3);
    }
    for (const auto& [i, key] : keys) {
      if (i < 3000) continue;
      ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(static_cast<std::uint8_t>(i | 1)), 2)));
    }
    expect_values_read_back(*store, keys);
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  auto reopened = open_store(root.path(), options);
  ASSERT_TRUE(reopened);
  expect_values_read_back(*reopened, keys);
}

// Loading the current buckets ahead reads every bucket file of every group
// at its level: with the files gone afterwards, every value still reads back.
TEST(MutableStoreOperations, LoadedAheadBucketsAnswerWithoutTheirFiles) {
  TempFolder root;
  MutableStoreOptions options;
  options.bucket_threshold = 1000;
  std::map<int, base::Hash> keys;
  ASSERT_NO_FATAL_FAILURE(write_grown_store(root.path(), options, keys));
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  ASSERT_EQ(opened_level(*store, 0x5A), 32u);
  run_coro(store->load_current_buckets(3));
  std::size_t removed = 0;
  for (const auto& group : fs::directory_iterator(root.path() / "mutable" / "index")) {
    for (const auto& file : fs::directory_iterator(group.path())) {
      if (file.path().filename().string().starts_with("index_")) removed += fs::remove(file.path()) ? 1 : 0;
    }
  }
  EXPECT_EQ(removed, 32u + 40u);
  expect_values_read_back(*store, keys);
}

// The load ahead hands on each group once, after every bucket of its level
// is in memory, so that a reader can take the group while others still load.
TEST(MutableStoreOperations, TheLoadAheadHandsOnEachGroupOnceItsBucketsAreIn) {
  TempFolder root;
  MutableStoreOptions options;
  options.bucket_threshold = 1000;
  std::map<int, base::Hash> keys;
  ASSERT_NO_FATAL_FAILURE(write_grown_store(root.path(), options, keys));
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  auto calls = std::make_shared<std::array<std::atomic<int>, 256>>();
  auto unloaded = std::make_shared<std::atomic<int>>(0);
  MutableStore* raw = store.get();
  run_coro(store->load_current_buckets(3, [calls, unloaded, raw](std::uint32_t g) {
    (*calls)[g].fetch_add(1);
    const std::uint32_t level = raw->group(g).level.load();
    for (std::uint32_t b = 0; b < level; ++b) {
      if (!raw->bucket_groups()[g].bucket(b)->loaded.load()) unloaded->fetch_add(1);
    }
  }));
  for (std::uint32_t g = 0; g < 256; ++g) EXPECT_EQ((*calls)[g].load(), 1) << g;
  EXPECT_EQ(unloaded->load(), 0) << "a group was handed on before its buckets were in memory";
  EXPECT_EQ(store->group(0x5A).level.load(), 32u);
}

// A bucket that cannot be loaded ahead still fails its reader, as it would
// have without the load ahead.
TEST(MutableStoreOperations, ABucketLoadedAheadInVainStillFailsItsReader) {
  TempFolder root;
  fs::path file = root.path() / "mutable" / "index" / "11" / "index_00";
  write_bytes(file.parent_path() / "level", std::string("LVNO\x01\0\0\0\x01\0\0\0\0\0\0\0", 16));
  write_bytes(file, std::string(15, 'x'));
  MutableStoreOptions options;
  options.report_corrupt = true;
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  run_coro(store->load_current_buckets(4));
  auto got = run_coro(store->get(partition_of(1), key_of(0x11, 0), 2));
  ASSERT_FALSE(got);
  EXPECT_EQ(describe(got.error()), "Failed to deserialize mutable store bucket for get: corrupt mutable store bucket " +
                                       file.string() + ": file size 15 smaller than header size 16");
  EXPECT_EQ(read_bytes(file), std::string(15, 'x'));
}

// A FIFO where a bucket file belongs is never opened as a file to wait on:
// the load ahead passes it over and its reader is refused. Should a read
// block on it, a helper opens the FIFO's other end to free it, and the test
// fails saying so.
TEST(MutableStoreOperations, AFifoForABucketFileBlocksNeitherTheLoadAheadNorItsReader) {
  TempFolder root;
  fs::path file = root.path() / "mutable" / "index" / "11" / "index_00";
  write_bytes(file.parent_path() / "level", std::string("LVNO\x01\0\0\0\x01\0\0\0\0\0\0\0", 16));
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto store = open_store(root.path(), MutableStoreOptions{});
  ASSERT_TRUE(store);
  std::atomic<bool> done{false};
  std::atomic<bool> freed{false};
  std::thread rescue([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (!done.load()) {
      // Succeeds only while a reader waits in its open.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        freed.store(true);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  run_coro(store->load_current_buckets(4));
  auto got = run_coro(store->get(partition_of(1), key_of(0x11, 0), 2));
  done.store(true);
  rescue.join();
  EXPECT_FALSE(freed.load()) << "a read waited on the FIFO until its other end was opened";
  EXPECT_FALSE(got) << "a FIFO read as an empty bucket";
}

// Stores race flushes that grow their group: every value stored reads back
// after a last flush(true) and a reopen.
TEST(MutableStoreOperations, StoresRacingGrowthAllReadBack) {
  TempFolder root;
  MutableStoreOptions options;
  options.bucket_threshold = 8;
  std::vector<base::Hash> keys;
  for (int i = 0; i < 300; ++i) {
    base::Hash key = key_of(0x60, static_cast<std::uint8_t>(i * 13), 0, static_cast<std::uint8_t>(i));
    key.bytes[30] = static_cast<std::uint8_t>(i >> 8);
    keys.push_back(key);
  }
  {
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store);
    boost::asio::io_context context;
    bool writers_done = false;
    int failures = 0;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          for (std::size_t i = 0; i < keys.size(); ++i) {
            auto stored = co_await store->store(partition_of(1), keys[i], value_of(static_cast<std::uint8_t>(i | 1)), 1);
            if (!stored) ++failures;
            co_await boost::asio::post(context, boost::asio::use_awaitable);
          }
          writers_done = true;
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          while (!writers_done) {
            auto flushed = co_await store->flush(false);
            if (!flushed) ++failures;
            co_await boost::asio::post(context, boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
    context.run();
    EXPECT_EQ(failures, 0);
    // One more change, so the last flush commits the group (and grows it,
    // when no racing flush did) whatever the interleaving was.
    ASSERT_TRUE(run_coro(store->store(partition_of(1), keys[0], value_of(0xEE), 1)));
    ASSERT_TRUE(run_coro(store->flush(true)));
    EXPECT_GE(store->group(0x60).level.load(), 32u);
  }
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto got = run_coro(store->get(partition_of(1), keys[i], 1));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, value_of(i == 0 ? 0xEE : static_cast<std::uint8_t>(i | 1))) << i;
  }
}

TEST(MutableStoreOperations, LevelChangeIsRetriedAfterAFailedCommit) {
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  base::Hash key = key_of(3, 3, 0, 3);
  ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(3), 1)));
  io::faults::reset();
  io::faults::fail_nth(io::faults::FileStep::Rename, 3);  // .tmp, level.pending.tmp, then the .new file
  auto failed = run_coro(store->flush(true));
  io::faults::reset();
  ASSERT_FALSE(failed);
  EXPECT_NE(describe(failed.error()).find("Failed to flush store to disk: Failed to rename .new bucket file during "
                                          "fan-out commit"),
            std::string::npos)
      << describe(failed.error());
  EXPECT_EQ(store->bucket_groups()[3].dirty[0].load(), 1);
  ASSERT_TRUE(run_coro(store->flush(true)));
  store.reset();
  auto reopened = open_store(root.path());
  EXPECT_EQ(*run_coro(reopened->get(partition_of(1), key, 1)), value_of(3));
}

// ---------------------------------------------------------------------------
// Faults through the file layer's seam at every step of a flush: the error
// is reported, and after a power loss and a reopen the last successful
// flush(true) reads back.

TEST(MutableStoreFaults, EveryStepOfAFlushAndALevelChange) {
  using io::faults::FileStep;
  struct Point {
    FileStep step;
    std::uint64_t nth;
  };
  std::vector<Point> points;
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    for (std::uint64_t n = 1; n <= 40; ++n) points.push_back({step, n});
  }
  int failures_seen = 0;
  for (const Point& point : points) {
    TempFolder root;
    MutableStoreOptions options;
    options.bucket_threshold = 4;
    std::map<int, MutableValue> durable;  // what the last good flush(true) wrote
    {
      auto store = open_store(root.path(), options);
      ASSERT_TRUE(store);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(run_coro(store->store(partition_of(1), key_of(7, static_cast<std::uint8_t>(i * 80), 0, 1), value_of(static_cast<std::uint8_t>(i + 1)), 1)));
        durable[i] = value_of(static_cast<std::uint8_t>(i + 1));
      }
      ASSERT_TRUE(run_coro(store->flush(true)));
      io::faults::reset();
      io::faults::track_unsynced();
      // Enough records to grow the group to 32 on the next flush.
      for (int i = 3; i < 8; ++i) {
        ASSERT_TRUE(run_coro(store->store(partition_of(1), key_of(7, static_cast<std::uint8_t>(i * 30), 0, 1), value_of(static_cast<std::uint8_t>(i + 1)), 1)));
      }
      io::faults::fail_nth(point.step, point.nth);
      auto flushed = run_coro(store->flush(true));
      bool fault_hit = io::faults::steps_seen(point.step) >= point.nth;
      if (fault_hit) {
        EXPECT_FALSE(flushed) << static_cast<int>(point.step) << " " << point.nth;
        ++failures_seen;
      } else {
        EXPECT_TRUE(flushed);
        for (int i = 3; i < 8; ++i) durable[i] = value_of(static_cast<std::uint8_t>(i + 1));
      }
      io::faults::drop_unsynced();
      io::faults::reset();
    }
    auto store = open_store(root.path(), options);
    ASSERT_TRUE(store) << static_cast<int>(point.step) << " " << point.nth;
    for (const auto& [i, value] : durable) {
      std::uint8_t second = static_cast<std::uint8_t>(i < 3 ? i * 80 : i * 30);
      auto got = run_coro(store->get(partition_of(1), key_of(7, second, 0, 1), 1));
      ASSERT_TRUE(got) << static_cast<int>(point.step) << " " << point.nth << " record " << i;
      EXPECT_EQ(*got, value);
    }
  }
  EXPECT_GT(failures_seen, 10);
}

// A record handed to `store_after_sync` (a witness) never reaches the disk ahead of what the store
// held when it was handed over: at every step of the flushes where a write, a sync or a rename
// fails, with every unsynced write then lost (a power cut), the witness found on reopening is new
// only where the record it follows is new too. It waits for a synced flush (an unsynced one leaves
// it out, in memory too), a synced flush that fails before its sync keeps it for the next one (a
// later value for it replacing the one that waited), and once a synced flush has gone through
// both are on disk.
TEST(MutableStoreFaults, ARecordStoredAfterTheSyncNeverRunsAheadOfIt) {
  using io::faults::FileStep;
  const base::Hash record = key_of(7, 1, 0, 1);
  const base::Hash witness = key_of(9, 1, 0, 1);
  auto value_at = [](MutableStore& store, const base::Hash& key) {
    auto got = run_coro(store.load(partition_of(1), key, 1));
    EXPECT_TRUE(got);
    return got && *got ? (**got)[0] : 0;
  };
  int failures_seen = 0;
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    for (std::uint64_t nth = 1; nth <= 8; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(step)) + " " + std::to_string(nth));
      TempFolder root;
      int first_flush = -1;  // 1: the first synced flush went through
      {
        auto store = open_store(root.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE(run_coro(store->store(partition_of(1), record, value_of(1), 1)));
        ASSERT_TRUE(run_coro(store->store(partition_of(1), witness, value_of(1), 1)));
        ASSERT_TRUE(run_coro(store->flush(true)));
        ASSERT_TRUE(run_coro(store->store(partition_of(1), record, value_of(2), 1)));
        ASSERT_TRUE(run_coro(store->store_after_sync(partition_of(1), witness, value_of(2), 1)));
        ASSERT_TRUE(run_coro(store->flush(false)));
        EXPECT_EQ(value_at(*store, witness), 1) << "an unsynced flush stored the witness";
        io::faults::reset();
        io::faults::track_unsynced();
        io::faults::fail_nth(step, nth);
        first_flush = run_coro(store->flush(true)) ? 1 : 0;
        failures_seen += io::faults::steps_seen(step) >= nth;
        io::faults::drop_unsynced();
        io::faults::reset();
      }
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      const int on_disk_record = value_at(*store, record), on_disk_witness = value_at(*store, witness);
      EXPECT_TRUE(on_disk_witness == 1 || on_disk_record == 2)
          << "the witness " << on_disk_witness << " reached the disk ahead of its record " << on_disk_record;
      // The witness itself is written unsynced after the sync: a power cut may take it (behind).
      if (first_flush == 1) {
        EXPECT_EQ(on_disk_record, 2);
      }
    }
  }
  EXPECT_GT(failures_seen, 4);
  // No fault: a synced flush carries both, and a failed one keeps the witness for the next.
  TempFolder root;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(run_coro(store->store(partition_of(1), record, value_of(2), 1)));
    ASSERT_TRUE(run_coro(store->store_after_sync(partition_of(1), witness, value_of(2), 1)));
    io::faults::reset();
    io::faults::fail_nth(FileStep::Sync, 1);
    EXPECT_FALSE(run_coro(store->flush(true)));
    io::faults::reset();
    EXPECT_EQ(value_at(*store, witness), 0);
    // A later value for the same item, handed over while the first waits, is the one stored.
    ASSERT_TRUE(run_coro(store->store_after_sync(partition_of(1), witness, value_of(5), 1)));
    ASSERT_TRUE(run_coro(store->flush(true)));
    EXPECT_EQ(value_at(*store, witness), 5);
  }
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(value_at(*store, record), 2);
  EXPECT_EQ(value_at(*store, witness), 5);
  // An in-memory store has nothing to wait for.
  auto memory = run_coro(MutableStore::open(std::nullopt));
  ASSERT_TRUE(memory);
  ASSERT_TRUE(run_coro((*memory)->store_after_sync(partition_of(1), witness, value_of(3), 1)));
  EXPECT_EQ(value_at(**memory, witness), 3);
}

// A synced flush never passes over a write still in flight: a delayed write (or an unsynced
// flush) has taken its bucket's dirty mark and sets its unsynced mark only once its write is done,
// holding its group's commit lock all the while, so a flush that looked at the marks alone would
// sync neither that file nor wait for it, and then store what follows the sync (the witness) ahead
// of it. The group's lock held stands for such a write: the synced flush waits for it, stores
// nothing handed over to follow it meanwhile, and once the lock is let go syncs and follows.
TEST(MutableStoreDelayedFlush, ASyncedFlushWaitsForAWriteInFlight) {
  const base::Hash record = key_of(0x31, 1, 0, 1);
  const base::Hash witness = key_of(0x51, 1, 0, 1);
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  MutableStoreOptions options;
  options.flush_delay = 2;
  options.clock = clock;
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  auto value_at = [&](const base::Hash& key) {
    auto got = run_coro(store->load(partition_of(1), key, 1));
    EXPECT_TRUE(got);
    return got && *got ? (**got)[0] : 0;
  };
  ASSERT_TRUE(run_coro(store->store(partition_of(1), record, value_of(1), 1)));
  ASSERT_TRUE(run_coro(store->store(partition_of(1), witness, value_of(1), 1)));
  ASSERT_TRUE(run_coro(store->flush(true)));
  ASSERT_TRUE(run_coro(store->store(partition_of(1), record, value_of(2), 1)));
  ASSERT_TRUE(run_coro(store->store_after_sync(partition_of(1), witness, value_of(2), 1)));
  for (const std::uint32_t group : {std::uint32_t{0x31}, std::uint32_t{0x51}, std::uint32_t{0x07}}) {
    SCOPED_TRACE(group);
    auto in_flight = store->group_commit_lock(group).try_lock();
    ASSERT_TRUE(in_flight);
    std::atomic<bool> done{false};
    bool flushed = false;
    std::thread flushing([&] {
      flushed = static_cast<bool>(run_coro(store->flush(true)));
      done = true;
    });
    // Only the lock lets the flush go on: however long it waits, it does not finish meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool passed_over = done.load();
    in_flight.reset();
    flushing.join();
    // A group never opened holds no write: a flush passes over it.
    if (store->group(group).is_opened()) {
      EXPECT_FALSE(passed_over) << "the synced flush went on past a write in flight in group " << group;
    }
    EXPECT_TRUE(flushed);
    EXPECT_EQ(value_at(witness), 2);
  }
  EXPECT_EQ(value_at(record), 2);
}

// ---------------------------------------------------------------------------
// Delayed writes on an injected clock.

TEST(MutableStoreDelayedFlush, WritesAfterTheDelayAndNeverLosesAMarkSetWhileItRuns) {
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  MutableStoreOptions options;
  options.flush_delay = 2;
  options.clock = clock;
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  fs::path group_dir = root.path() / "mutable" / "index" / "21";
  base::Hash key = key_of(0x21, 0, 0, 1);
  ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(1), 1)));
  ASSERT_TRUE(clock->wait_for_waiters(1));
  EXPECT_FALSE(fs::exists(group_dir / "index_00"));
  clock->advance(std::chrono::seconds(2));
  auto wait_until = [](auto done, int limit_ms = 5000) {
    for (int i = 0; i < limit_ms && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  auto& cell = store->bucket_groups()[0x21];
  ASSERT_TRUE(wait_until([&] { return cell.dirty[0].load() == 0 && fs::exists(group_dir / "level"); }));
  // Written through the group's commit: the marker records that every bucket has its file.
  EXPECT_EQ(read_bytes(group_dir / "level"), std::string("LVNO\x01\0\0\0\x01\0\0\0\x01\0\0\0", 16));
  // The lost flush, forced: the job has written the bucket and is about to
  // take its last look at the flag when a second change marks the bucket.
  auto bucket = cell.bucket(0);
  ASSERT_TRUE(run_coro(store->store(partition_of(1), key, value_of(3), 1)));
  // Once the job sleeps on the clock, hold the slot: the job then stops before its last look. (The
  // job may need the slot on its way to sleep, so the slot is taken only after it sleeps.)
  ASSERT_TRUE(clock->wait_for_waiters(1));
  std::unique_lock slot(bucket->flush_slot_mutex);
  base::TaskHandle job = bucket->flush_task;
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return cell.dirty[0].load() == 0; }));  // written, job now waits on the slot
  std::thread second_change([&] { (void)run_coro(store->store(partition_of(1), key, value_of(2), 1)); });
  ASSERT_TRUE(wait_until([&] { return cell.dirty[0].load() == 1; }));  // marked; its marker waits on the slot
  slot.unlock();
  second_change.join();
  // The running job looked again and sleeps for another round: it neither
  // ended (leaving the change unwritten) nor handed over to a second job.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  EXPECT_FALSE(wait_until([&] { return job.is_finished(); }, 200));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(wait_until([&] { return cell.dirty[0].load() == 0; }));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard look(bucket->flush_slot_mutex);
    return !bucket->flush_job_running;
  }));
  store.reset();
  auto reopened = open_store(root.path());
  EXPECT_EQ(*run_coro(reopened->get(partition_of(1), key, 1)), value_of(2));
}

// What the delayed write left unsynced (bucket file, first level marker) is made durable by the
// next flush(true): after a power loss every record reads back, and the group is not opened at
// level 256 for want of its marker.
TEST(MutableStoreDelayedFlush, ASyncedFlushAfterTheDelayedWriteMakesItDurable) {
  for (int records : {1, 3}) {
    TempFolder root;
    auto clock = std::make_shared<vellumo::common::ManualClock>();
    MutableStoreOptions options;
    options.flush_delay = 2;
    options.clock = clock;
    std::vector<base::Hash> keys;
    {
      io::faults::reset();
      io::faults::track_unsynced();
      auto store = open_store(root.path(), options);
      ASSERT_TRUE(store);
      for (int i = 0; i < records; ++i) {
        keys.push_back(key_of(0x23, static_cast<std::uint8_t>(i * 90), 0, 1));
        ASSERT_TRUE(run_coro(store->store(partition_of(1), keys.back(), value_of(static_cast<std::uint8_t>(i + 1)), 1)));
      }
      auto& cell = store->bucket_groups()[0x23];
      fs::path group_dir = root.path() / "mutable" / "index" / "23";
      for (int round = 0; round < 1000 && (cell.dirty[0].load() != 0 || !fs::exists(group_dir / "level")); ++round) {
        if (clock->wait_for_waiters(1, std::chrono::milliseconds(5))) clock->advance(std::chrono::seconds(2));
      }
      ASSERT_EQ(cell.dirty[0].load(), 0) << records;
      ASSERT_TRUE(fs::exists(group_dir / "level")) << records;
      auto flushed = run_coro(store->flush(true));
      ASSERT_TRUE(flushed) << describe(flushed.error());
      io::faults::drop_unsynced();
      io::faults::reset();
    }
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(opened_level(*store, 0x23), 1u) << records;
    for (int i = 0; i < records; ++i) {
      auto got = run_coro(store->get(partition_of(1), keys[i], 1));
      ASSERT_TRUE(got) << records << " " << i;
      EXPECT_EQ(*got, value_of(static_cast<std::uint8_t>(i + 1))) << records << " " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Every writer of a level marker.

// Every way a group of the keyed store gets its level marker written leaves one that records
// every bucket's file, so that a bucket file deleted afterwards is refused naming it, never read
// as an empty bucket: a synced and an unsynced flush, a delayed flush (alone, and followed by a
// synced flush), a growth, the next write of a group whose marker an older program wrote, and the
// next writes of a group of the older layout (its first marker says nothing of the files it never
// had; the write after it writes them all). The rows run and their outcome are printed.
TEST(MutableStoreMarkers, EveryWriterOfAMarkerRecordsEveryBucketFile) {
  constexpr std::uint32_t kGroup = 0x44;
  constexpr std::uint32_t kType = 1;
  const base::Hash key = key_of(kGroup, 0x91, 0, 7);
  const base::Hash other = key_of(kGroup, 0x13, 0, 8);
  auto wait_until = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  MutableStoreOptions wide;
  wide.initial_level = 32;
  auto put = [&](MutableStore& store, const base::Hash& k, std::uint8_t v) {
    auto stored = run_coro(store.store(partition_of(1), k, value_of(v), kType));
    ASSERT_TRUE(stored) << describe(stored.error());
  };
  auto flushed = [](MutableStore& store, bool sync) {
    auto done = run_coro(store.flush(sync));
    ASSERT_TRUE(done) << describe(done.error());
  };
  auto delayed = [&](const fs::path& root, bool then_sync) {
    auto clock = std::make_shared<vellumo::common::ManualClock>();
    MutableStoreOptions options = wide;
    options.flush_delay = 2;
    options.clock = clock;
    auto store = open_store(root, options);
    ASSERT_TRUE(store);
    put(*store, key, 1);
    const fs::path level = root / "mutable" / "index" / "44" / "level";
    auto& cell = store->bucket_groups()[kGroup];
    ASSERT_TRUE(wait_until([&] {
      if (clock->wait_for_waiters(1, std::chrono::milliseconds(1))) clock->advance(std::chrono::seconds(2));
      bool clean = true;
      for (std::uint32_t b = 0; b < 32; ++b) clean = clean && cell.dirty[b].load() == 0;
      return clean && fs::exists(level);
    }));
    if (then_sync) flushed(*store, true);
  };
  struct Writer {
    std::string name;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Writer> writers = {
      {"synced flush",
       [&](const fs::path& root) {
         auto store = open_store(root, wide);
         put(*store, key, 1);
         flushed(*store, true);
       }},
      {"unsynced flush",
       [&](const fs::path& root) {
         auto store = open_store(root, wide);
         put(*store, key, 1);
         flushed(*store, false);
       }},
      {"delayed flush", [&](const fs::path& root) { delayed(root, false); }},
      {"delayed flush, then a synced flush", [&](const fs::path& root) { delayed(root, true); }},
      {"growth",
       [&](const fs::path& root) {
         MutableStoreOptions small;
         small.bucket_threshold = 4;
         auto store = open_store(root, small);
         put(*store, key, 1);
         for (std::uint8_t i = 0; i < 12; ++i) put(*store, key_of(kGroup, static_cast<std::uint8_t>(i * 21), 1, i), i);
         flushed(*store, true);
         EXPECT_GT(store->group(kGroup).level.load(), 1u);
       }},
      {"an older program's marker, then a write",
       [&](const fs::path& root) {
         {
           auto store = open_store(root, wide);
           put(*store, key, 1);
           flushed(*store, true);
         }
         const auto older = level_header_bytes(32, false);
         write_bytes(root / "mutable" / "index" / "44" / "level", std::string(older.begin(), older.end()));
         auto store = open_store(root);
         put(*store, other, 2);
         flushed(*store, true);
       }},
      {"the older layout, then two writes",
       [&](const fs::path& root) {
         const fs::path group_dir = root / "mutable" / "index" / "44";
         fs::create_directories(group_dir);
         open_store(root).reset();  // the store's folder and version file, as an older program left them
         write_bytes(group_dir / "index_91",
                     bucket_file(3, 1, {0}, {record_bytes(partition_of(1), typed_key_of(key, kType), value_of(1))}));
         auto store = open_store(root);
         put(*store, other, 2);
         flushed(*store, true);
         put(*store, other, 3);
         flushed(*store, true);
       }},
  };
  std::string matrix = "writer | marker records every bucket | deleted bucket file refused naming it\n";
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempFolder root;
    writer.write(root.path());
    const fs::path group_dir = root.path() / "mutable" / "index" / "44";
    const std::string marker_bytes = read_bytes(group_dir / "level");
    auto marker = parse_level_marker(
        std::span(reinterpret_cast<const std::uint8_t*>(marker_bytes.data()), marker_bytes.size()));
    ASSERT_TRUE(marker) << marker.error().to_string();
    EXPECT_TRUE(marker->every_bucket) << "the marker of level " << marker->level << " records nothing";
    for (std::uint32_t b = 0; b < marker->level; ++b) EXPECT_TRUE(fs::exists(bucket_path(group_dir, b))) << b;
    const fs::path lost = bucket_path(group_dir, bucket_of(marker->level, typed_key_of(key, kType).bytes[1]));
    const std::string kept = read_bytes(lost);
    ASSERT_TRUE(fs::remove(lost));
    bool refused = false;
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store);
      auto got = run_coro(store->get(partition_of(1), key, kType));
      refused = !got && describe(got.error()).find(lost.string()) != std::string::npos;
      EXPECT_TRUE(refused) << (got ? "read as an empty bucket" : describe(got.error()));
    }
    write_bytes(lost, kept);
    {
      auto store = open_store(root.path());
      auto got = run_coro(store->get(partition_of(1), key, kType));
      ASSERT_TRUE(got) << describe(got.error());
      EXPECT_EQ(*got, value_of(1));
    }
    matrix += writer.name + " | " + (marker->every_bucket ? "yes" : "NO") + " | " + (refused ? "yes" : "NO") + "\n";
  }
  std::cout << matrix;
}

// ---------------------------------------------------------------------------
// A second process waits for the folder's lock.

// Run only as the child of the test below: opens the store named by the
// environment and succeeds once it holds the lock.
TEST(MutableStoreLock, OpenInChildProcess) {
  const char* root = std::getenv("KESTRINE_TEST_MUTABLE_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by ASecondProcessWaits";
  auto store = run_coro(MutableStore::open(fs::path(root)));
  ASSERT_TRUE(store);
}

TEST(MutableStoreLock, ASecondProcessWaits) {
  TempFolder root;
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  pid_t child = ::fork();
  if (child == 0) {
    // A fresh program: the I/O threads of this one do not survive a fork.
    ::setenv("KESTRINE_TEST_MUTABLE_ROOT", root.path().c_str(), 1);
    ::execl("/proc/self/exe", "kestrine_storage_index_test", "--gtest_filter=MutableStoreLock.OpenInChildProcess",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // While the first store holds the lock the child does not get through.
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the second open did not wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  store.reset();
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrine::storage
