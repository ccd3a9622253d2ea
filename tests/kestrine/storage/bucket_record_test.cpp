// The record each group folder of an immutable store keeps of the bucket files the store wrote
// last: every bucket file of a store built over several turns, put back as its older copy (from
// a snapshot taken turns earlier) and as a sibling's copy, is named by verify and keeps
// compaction off its group's payloads; with the newer file back everything reads and compaction
// reclaims. A bucket file the store wrote over such a copy keeps its group doubted, through
// every rebuild of a lost or damaged record, until a full check finds the group whole and clears
// the doubt (a kill at any step of that write leaves the old record or the new). The record's
// own damage is told as the record's, and heals at the group's next write. A failure and a power loss at every write, sync and rename of a group commit and of a
// compaction leave no false damage and lose nothing acknowledged, and so does a kill of the
// process before each of a group commit's steps.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/bucket_record.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kGrown = 0x21;  // grows to 32 buckets
constexpr std::uint8_t kSmall = 0x87;  // stays at one

struct Payload {
  Bytes bytes;
  base::Address address;
  base::Fragment fragment;
};

// A plain payload whose address (the hash of its bytes, which verify checks) falls into `group`:
// the first of the random byte strings drawn from `seed` that does.
Payload payload_in(std::uint8_t group, std::uint64_t seed, std::size_t size) {
  std::mt19937_64 rng(seed);
  Payload p;
  p.bytes.resize(size);
  do {
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
    p.address.hash = payload_hash(p.bytes);
  } while (p.address.hash.bytes[0] != group);
  p.fragment = base::Fragment{0, static_cast<std::uint32_t>(size), size};
  return p;
}

base::AddressContext partition() {
  base::AddressContext p;
  p.bytes[0] = 1;
  return p;
}

ImmutableStoreOptions options() {
  ImmutableStoreOptions o;
  o.clock = std::make_shared<vellumo::common::ManualClock>();  // only `flush` writes buckets
  o.bucket_threshold = 8;
  o.compaction_parallelism = 300;
  return o;
}

std::shared_ptr<LocalImmutableStore> open_store(const fs::path& parent) {
  auto opened = run_coro(LocalImmutableStore::open(parent, options()));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return opened ? *opened : nullptr;
}

std::string put(ImmutableStore& store, const Payload& p) {
  auto done = run_coro(store.put(partition(), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  return done ? "" : describe(done.error());
}

std::string flush(ImmutableStore& store) {
  auto done = run_coro(store.flush(true));
  return done ? "" : describe(done.error());
}

std::string verify(ImmutableStore& store) {
  auto done = run_coro(store.verify(false));
  return done ? "" : describe(done.error());
}

// The index read whole, no payload (the check a restore runs).
std::string check_index(ImmutableStore& store) {
  auto done = run_coro(store.check_index());
  return done ? "" : describe(done.error());
}

// Compaction steps from the stored resume point until one says it is finished: "" when every
// step succeeded, else the first failure's text.
std::string compact_to_end(ImmutableStore& store) {
  std::optional<std::uint64_t> point = run_coro(store.compaction_resume_point());
  for (int steps = 0; steps < 1000; ++steps) {
    auto step = run_coro(store.compact(point, 0, false, nullptr));
    if (!step) return step.error().display();
    if (!step->more) return "";
    point = step->group;
  }
  return "compaction does not end";
}

fs::path store_dir(const fs::path& parent) { return parent / "immutable"; }

// A group's level as its first use reads it.
std::uint32_t opened_level(LocalImmutableStore& store, std::uint32_t g) {
  auto opened = run_coro(store.index().open_group(g));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return store.index().group(g).level.load();
}

std::uint64_t group_pack_bytes(const fs::path& parent, std::uint8_t group) {
  std::uint64_t total = 0;
  const fs::path pack = store_dir(parent) / "index" / fmt::format("{:02x}", group) / "pack";
  if (!fs::exists(pack)) return 0;
  for (const auto& item : fs::directory_iterator(pack)) {
    if (item.is_regular_file()) total += item.file_size();
  }
  return total;
}

// The store as its turns left it: what it holds, and the bytes nothing points at any more.
struct Model {
  std::vector<Payload> live;
  std::map<std::uint8_t, std::uint64_t> live_bytes;  // per group
};

// Four turns of puts into both groups, each flushed; turn 4 also obliterates two payloads of
// turn 1, whose bytes compaction then gives back. `snapshot` is called after turns 1 and 2 with
// the turn's number.
Model build(const fs::path& parent, const std::function<void(int)>& snapshot) {
  Model model;
  auto store = open_store(parent);
  EXPECT_TRUE(store);
  std::vector<Payload> first_turn;
  for (int turn = 1; turn <= 4; ++turn) {
    for (int i = 0; i < 12; ++i) {
      const std::uint8_t group = i == 0 ? kSmall : kGrown;
      Payload p = payload_in(group, 1000 * turn + i, 300 + 7 * i + turn);
      EXPECT_EQ(put(*store, p), "");
      if (turn == 1) first_turn.push_back(p);
      model.live.push_back(p);
    }
    if (turn == 4) {
      for (const Payload& gone : {first_turn[1], first_turn[2]}) {
        EXPECT_TRUE(run_coro(store->obliterate(partition(), gone.address, std::make_shared<ObliterateCounters>())));
        std::erase_if(model.live, [&](const Payload& p) { return p.address.hash == gone.address.hash; });
      }
    }
    EXPECT_EQ(flush(*store), "");
    if (turn <= 2) snapshot(turn);
  }
  for (const Payload& p : model.live) model.live_bytes[p.address.hash.bytes[0]] += p.bytes.size();
  return model;
}

void copy_store(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove(store_dir(to) / "lock");
}

// "" when every live payload reads as stored, else the first that does not.
std::string read_all(ImmutableStore& store, const Model& model) {
  for (const Payload& p : model.live) {
    auto got = run_coro(store.get(partition(), p.address));
    if (!got) return describe(got.error());
    if (got->payload != p.bytes) return "other bytes";
  }
  return "";
}

std::vector<fs::path> bucket_files(const fs::path& parent) {
  std::vector<fs::path> files;
  for (const std::uint8_t group : {kGrown, kSmall}) {
    for (const auto& entry : fs::directory_iterator(store_dir(parent) / "index" / fmt::format("{:02x}", group))) {
      if (entry.is_regular_file() && bucket_file_number(entry.path().filename().string())) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class RecordedStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    io::faults::reset();
    origin_ = new TempFolder;
    snapshots_ = new TempFolder;
    model_ = new Model(build(origin_->path(), [](int turn) {
      copy_store(origin_->path(), snapshots_->path() / std::to_string(turn));
    }));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete snapshots_;
    delete origin_;
  }
  static TempFolder* origin_;
  static TempFolder* snapshots_;
  static Model* model_;
};
TempFolder* RecordedStore::origin_ = nullptr;
TempFolder* RecordedStore::snapshots_ = nullptr;
Model* RecordedStore::model_ = nullptr;

// With the store's own files everything reads, verify is clean and compaction gives back exactly
// the bytes nothing points at.
TEST_F(RecordedStore, TheStoresOwnFilesVerifyAndCompact) {
  TempFolder work;
  copy_store(origin_->path(), work.path());
  for (const std::uint8_t group : {kGrown, kSmall}) {
    EXPECT_TRUE(fs::is_regular_file(store_dir(work.path()) / "index" / fmt::format("{:02x}", group) / BUCKET_RECORD_NAME));
  }
  auto store = open_store(work.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(read_all(*store, *model_), "");
  EXPECT_EQ(check_index(*store), "");
  EXPECT_EQ(verify(*store), "");
  EXPECT_GT(group_pack_bytes(work.path(), kGrown), model_->live_bytes[kGrown]);
  EXPECT_EQ(compact_to_end(*store), "");
  EXPECT_EQ(group_pack_bytes(work.path(), kGrown), model_->live_bytes[kGrown]);
  EXPECT_EQ(group_pack_bytes(work.path(), kSmall), model_->live_bytes[kSmall]);
  EXPECT_EQ(read_all(*store, *model_), "");
}

// Every bucket file of both groups, in its place: its copy from each earlier snapshot that holds
// other bytes under its name ("older-1", "older-2"), and the copy of the group's or other group's
// bucket file holding the most entries besides its own ("sibling"). The oracle: a file whose
// bytes differ from the store's own is not the one the store wrote last, so the index check and
// verify fail naming it and compaction fails naming it and leaves its group's packfiles as they
// were (every payload an entry of the store's own file points at stays); with the newer file
// back, in a new process, every payload reads, the index check and verify are clean and
// compaction gives back what nothing points at.
TEST_F(RecordedStore, EveryBucketFilePutBackAsAnOlderOrSiblingCopyIsNamedAndKeepsItsPayloads) {
  const std::vector<fs::path> files = bucket_files(origin_->path());
  ASSERT_EQ(files.size(), 33u);  // 32 of the grown group (11 entries a turn), 1 of the small one
  std::ostringstream matrix;
  matrix << "cells: index check named it / verify named it / compaction named it and kept the group / newer back "
            "reads, checks, verifies, reclaims\n"
         << std::left << std::setw(14) << "file" << std::setw(12) << "older-1" << std::setw(12) << "older-2"
         << "sibling\n";
  std::vector<std::string> faults;
  std::size_t rows = 0;
  for (const fs::path& file : files) {
    const fs::path relative = fs::relative(file, origin_->path());
    const std::string own = read_bytes(file);
    matrix << std::setw(14) << (file.parent_path().filename() / file.filename()).string();
    struct Source {
      std::string name;
      std::optional<std::string> bytes;
    };
    std::vector<Source> sources;
    for (int turn = 1; turn <= 2; ++turn) {
      const fs::path older = snapshots_->path() / std::to_string(turn) / relative;
      sources.push_back({fmt::format("older-{}", turn),
                         fs::exists(older) ? std::optional<std::string>(read_bytes(older)) : std::nullopt});
    }
    std::optional<std::string> sibling;
    for (const fs::path& other : files) {
      if (other == file) continue;
      std::string held = read_bytes(other);
      if (held != own && (!sibling || held.size() > sibling->size())) sibling = std::move(held);
    }
    sources.push_back({"sibling", sibling});
    for (const Source& source : sources) {
      if (!source.bytes || *source.bytes == own) {
        matrix << std::setw(12) << "same";
        continue;
      }
      ++rows;
      const std::string where = fmt::format("{} {}", relative.string(), source.name);
      TempFolder work;
      copy_store(origin_->path(), work.path());
      const fs::path placed = work.path() / relative;
      write_bytes(placed, *source.bytes);
      const std::uint8_t group = static_cast<std::uint8_t>(std::stoul(file.parent_path().filename().string(), nullptr, 16));
      std::string cell;
      {
        auto store = open_store(work.path());
        if (!store) {
          faults.push_back(where + ": the open fails");
          matrix << std::setw(12) << "FAIL";
          continue;
        }
        const std::uint64_t before = group_pack_bytes(work.path(), group);
        const std::string checked = check_index(*store);
        const bool check_named = checked.find(placed.string()) != std::string::npos;
        if (!check_named) faults.push_back(where + ": the index check does not name the file: " + checked);
        const std::string verified = verify(*store);
        const bool verify_named = verified.find(placed.string()) != std::string::npos;
        if (!verify_named) faults.push_back(where + ": verify does not name the file: " + verified);
        const std::string compacted = compact_to_end(*store);
        const bool kept = group_pack_bytes(work.path(), group) == before;
        const bool compaction_named = compacted.find(placed.string()) != std::string::npos;
        if (!kept) faults.push_back(where + ": compaction removed payload bytes of the group");
        if (!compaction_named) faults.push_back(where + ": compaction does not name the file: " + compacted);
        cell += check_named ? "i" : "-";
        cell += verify_named ? "v" : "-";
        cell += compaction_named && kept ? "c" : "-";
      }
      write_bytes(placed, own);
      {
        auto store = open_store(work.path());
        if (!store) {
          faults.push_back(where + ": the open with the newer file back fails");
          matrix << std::setw(12) << "FAIL";
          continue;
        }
        const std::string read = read_all(*store, *model_);
        const std::string checked = check_index(*store);
        const std::string verified = verify(*store);
        const std::string compacted = compact_to_end(*store);
        const bool reclaimed = group_pack_bytes(work.path(), group) == model_->live_bytes[group];
        const std::string read_after = read_all(*store, *model_);
        if (!read.empty()) faults.push_back(where + ": with the newer file back a payload fails: " + read);
        if (!checked.empty()) faults.push_back(where + ": with the newer file back the index check fails: " + checked);
        if (!verified.empty()) faults.push_back(where + ": with the newer file back verify fails: " + verified);
        if (!compacted.empty()) faults.push_back(where + ": with the newer file back compaction fails: " + compacted);
        if (!reclaimed) faults.push_back(where + ": with the newer file back compaction does not reclaim");
        if (!read_after.empty()) faults.push_back(where + ": after compaction a payload fails: " + read_after);
        cell += read.empty() && checked.empty() && verified.empty() && compacted.empty() && reclaimed &&
                        read_after.empty()
                    ? "r"
                    : "-";
      }
      matrix << std::setw(12) << cell;
    }
    matrix << "\n";
  }
  std::cout << matrix.str() << rows << " rows\n";
  EXPECT_GT(rows, files.size());  // older copies of the grown group's buckets, and a sibling of each
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

// A bucket file put back as its older copy and then written over by the store (a put that falls
// into it, flushed) stays told: the entries the copy lacked are not in the file that replaced it.
TEST_F(RecordedStore, AnOlderCopyWrittenOverByTheStoreStaysTold) {
  TempFolder work;
  copy_store(origin_->path(), work.path());
  const fs::path group_dir = store_dir(work.path()) / "index" / fmt::format("{:02x}", kSmall);
  const fs::path file = bucket_path(group_dir, 0);
  const fs::path older = snapshots_->path() / "1" / fs::relative(file, work.path());
  ASSERT_NE(read_bytes(older), read_bytes(file));
  write_bytes(file, read_bytes(older));
  const std::uint64_t before = group_pack_bytes(work.path(), kSmall);
  for (int process = 0; process < 2; ++process) {
    auto store = open_store(work.path());
    ASSERT_TRUE(store);
    if (process == 0) {
      ASSERT_EQ(put(*store, payload_in(kSmall, 77, 500)), "");
      ASSERT_EQ(flush(*store), "");
    }
    const std::string verified = verify(*store);
    EXPECT_NE(verified.find(file.string()), std::string::npos) << process << ": " << verified;
    const std::string compacted = compact_to_end(*store);
    EXPECT_NE(compacted.find(file.string()), std::string::npos) << process << ": " << compacted;
    EXPECT_GE(group_pack_bytes(work.path(), kSmall), before) << process;
  }
}

// The record's own damage in each group, of every kind the shared list holds: deleted, emptied,
// cut, one byte flipped, its older copy, another group's record, a folder or a link in its place. The oracle: the store's bucket files all carry identities,
// so any record other than the store's own is told, as the record's damage (verify and
// compaction name the record, and compaction leaves the group's packfiles); nothing is refused
// for good: a put into the group, flushed, writes the record anew, after which verify is clean
// and compaction reclaims.
TEST_F(RecordedStore, TheRecordsOwnDamageIsToldAsItsOwnAndHealsAtTheNextWrite) {
  using testing::FileDamage;
  // Every kind of the shared damage list, the sibling (another group's record) among them.
  const auto& damages = testing::kFileDamages;
  std::ostringstream matrix;
  matrix << std::left << std::setw(10) << "group";
  for (FileDamage damage : damages) matrix << std::setw(14) << testing::damage_name(damage);
  matrix << "\n";
  std::vector<std::string> faults;
  TempFolder outside;
  for (const std::uint8_t group : {kGrown, kSmall}) {
    matrix << std::setw(10) << fmt::format("{:02x}", group);
    const fs::path relative = fs::relative(store_dir(origin_->path()) / "index" / fmt::format("{:02x}", group) /
                                               BUCKET_RECORD_NAME, origin_->path());
    const testing::DamageSources sources = testing::damage_sources(
        origin_->path(), relative, {snapshots_->path() / "1"}, {"after the first turn"}, outside.path());
    for (FileDamage damage : damages) {
      const std::string where = fmt::format("{} {}", relative.string(), testing::damage_name(damage));
      if (auto reason = testing::not_applicable(read_bytes(origin_->path() / relative), damage, sources)) {
        matrix << std::setw(14) << "n/a";
        continue;
      }
      TempFolder work;
      copy_store(origin_->path(), work.path());
      const fs::path record = work.path() / relative;
      testing::damage_file(record, read_bytes(record), damage, sources);
      std::string cell;
      {
        auto store = open_store(work.path());
        ASSERT_TRUE(store) << where;
        EXPECT_EQ(read_all(*store, *model_), "") << where;
        const std::uint64_t before = group_pack_bytes(work.path(), group);
        const std::string checked = check_index(*store);
        const std::string verified = verify(*store);
        const std::string compacted = compact_to_end(*store);
        const bool told = checked.find(record.string()) != std::string::npos &&
                          verified.find(record.string()) != std::string::npos &&
                          compacted.find(record.string()) != std::string::npos;
        const bool kept = group_pack_bytes(work.path(), group) == before;
        if (!told) {
          faults.push_back(where + ": not told as the record's damage: " + checked + " | " + verified + " | " + compacted);
        }
        if (!kept) faults.push_back(where + ": compaction removed payload bytes of the group");
        cell += told && kept ? "told" : "FAIL";
        // The group's next write.
        const Payload fresh = payload_in(group, 4242, 400);
        std::string wrote = put(*store, fresh);
        wrote += flush(*store);
        if (!wrote.empty()) faults.push_back(where + ": the next write fails: " + wrote);
      }
      {
        auto store = open_store(work.path());
        ASSERT_TRUE(store) << where;
        const std::string verified = verify(*store);
        const std::string compacted = compact_to_end(*store);
        const bool healed = verified.empty() && compacted.empty() &&
                            group_pack_bytes(work.path(), group) == model_->live_bytes[group] + 400;
        if (!healed) faults.push_back(where + ": after the next write: " + verified + " | " + compacted);
        if (const std::string read = read_all(*store, *model_); !read.empty()) faults.push_back(where + ": " + read);
        cell += healed ? "/healed" : "/FAIL";
      }
      matrix << std::setw(14) << cell;
    }
    matrix << "\n";
  }
  std::cout << matrix.str();
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

// A store of an older program (no record, bucket files without identities) is neither refused
// nor told as damaged, and gets its record at its next write; a record missing from a group
// whose files carry no identity (a write cut short before its record) is no damage either.
TEST(BucketRecord, AStoreWithoutRecordsIsUnknownNotDamaged) {
  TempFolder root;
  Model model = build(root.path(), [](int) {});
  for (const std::uint8_t group : {kGrown, kSmall}) {
    const fs::path dir = store_dir(root.path()) / "index" / fmt::format("{:02x}", group);
    fs::remove(bucket_record_path(dir));
    // What an older program writes: the level stamp word without the record's bits.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!bucket_file_number(entry.path().filename().string())) continue;
      std::string bytes = read_bytes(entry.path());
      std::uint32_t word = 0;
      std::memcpy(&word, bytes.data() + BUCKET_LEVEL_STAMP_OFFSET, 4);
      word &= BUCKET_LEVEL_STAMP_MASK | BUCKET_FLAG_CHECKSUM;
      std::memcpy(bytes.data() + BUCKET_LEVEL_STAMP_OFFSET, &word, 4);
      write_bytes(entry.path(), bytes);
    }
  }
  fs::remove(store_dir(root.path()) / "lock");
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(read_all(*store, model), "");
  EXPECT_EQ(verify(*store), "");
  ASSERT_EQ(put(*store, payload_in(kSmall, 555, 200)), "");
  ASSERT_EQ(flush(*store), "");
  EXPECT_TRUE(fs::is_regular_file(bucket_record_path(store_dir(root.path()) / "index" / fmt::format("{:02x}", kSmall))));
  EXPECT_EQ(verify(*store), "");
  EXPECT_EQ(compact_to_end(*store), "");
  EXPECT_EQ(group_pack_bytes(root.path(), kGrown), model.live_bytes[kGrown]);
}

// The record's bytes: what the writer makes reads back as written, and every cut and every
// single flipped bit of it is refused (never read as another record).
TEST(BucketRecord, EveryCutAndFlipOfARecordIsRefused) {
  BucketRecord record;
  for (std::size_t b = 0; b < BUCKET_RECORD_SLOTS; b += 7) {
    record.slots[b].after = BucketIdentity{static_cast<std::uint32_t>(b * 3 + 1), static_cast<std::uint32_t>(b), 0xabc0u + static_cast<std::uint32_t>(b)};
    if (b % 2) record.slots[b].before = BucketIdentity{static_cast<std::uint32_t>(b * 3), 1, 2};
    record.slots[b].doubted = b % 5 == 0;
  }
  const Bytes bytes = bucket_record_bytes(record);
  auto parsed = parse_bucket_record(bytes);
  ASSERT_TRUE(parsed) << parsed.error().reason;
  EXPECT_EQ(bucket_record_bytes(*parsed), bytes);
  std::size_t refused = 0, total = 0;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    ++total;
    refused += !parse_bucket_record(std::span<const std::uint8_t>(bytes.data(), cut)).has_value();
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = bytes;
      flipped[at] ^= static_cast<std::uint8_t>(1u << bit);
      ++total;
      auto again = parse_bucket_record(flipped);
      // A flip in the version word that reads as a newer version is refused as a newer program's.
      refused += !again.has_value();
    }
  }
  std::cout << refused << " of " << total << " cuts and flips refused\n";
  EXPECT_EQ(refused, total);
}

// A failure, then a power loss, at every write, sync and rename of a group commit (puts into
// both groups, one of them growing to its next level, flushed) and of a compaction: after the
// store is opened again, verify is clean (no false damage), every payload acknowledged before
// the failed step reads, and compaction then gives back what nothing points at. The walk of each
// kind of step goes one past the last step the whole operation makes.
// `commit` grows the grown group to its next level (every bucket file through "index_<YY>.new");
// `staged` puts within the level, whose commit stages each dirty bucket's file and renames it
// once the payloads are synced. `delayed` runs that staged commit after two delayed (unsynced)
// writes of the same buckets, as a delayed flush leaves them: none of their entries is
// acknowledged before the synced commit returns, and a power loss may take both writes back.
enum class Operation { commit, staged, compaction, delayed };
struct Walk {
  Operation operation;
  io::faults::FileStep step;
};
class RecordFaults : public ::testing::TestWithParam<Walk> {};

TEST_P(RecordFaults, AFaultAtAnyStepLeavesNoFalseDamageAndLosesNothing) {
  const Walk walk = GetParam();
  io::faults::reset();
  TempFolder origin;
  Model model;
  std::vector<Payload> late;  // the commit's payloads
  {
    auto store = open_store(origin.path());
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
      Payload p = payload_in(i == 0 ? kSmall : kGrown, 50 + i, 300 + i);
      ASSERT_EQ(put(*store, p), "");
      model.live.push_back(p);
    }
    // Bytes nothing points at, for the compaction to give back.
    ASSERT_TRUE(run_coro(store->obliterate(partition(), model.live[1].address, std::make_shared<ObliterateCounters>())));
    model.live.erase(model.live.begin() + 1);
    ASSERT_EQ(flush(*store), "");
  }
  // Enough for the grown group's one bucket to pass the threshold: the commit moves it to 32.
  for (int i = 0; i < 10; ++i) late.push_back(payload_in(i == 0 ? kSmall : kGrown, 90 + i, 400 + i));
  if (walk.operation == Operation::staged || walk.operation == Operation::delayed) late.resize(3);
  std::uint64_t steps = 0;
  bool past_the_end = false;
  std::size_t failed = 0;
  for (std::uint64_t n = 1; !past_the_end && n < 400; ++n) {
    const std::string where = fmt::format("step {} #{}", static_cast<int>(walk.step), n);
    TempFolder work;
    copy_store(origin.path(), work.path());
    std::vector<Payload> acknowledged = model.live;
    {
      io::faults::reset();
      auto store = open_store(work.path());
      ASSERT_TRUE(store) << where;
      if (walk.operation == Operation::compaction) {
        for (const Payload& p : late) ASSERT_EQ(put(*store, p), "");
        ASSERT_EQ(flush(*store), "");
        acknowledged.insert(acknowledged.end(), late.begin(), late.end());
        ASSERT_TRUE(run_coro(store->obliterate(partition(), late[1].address, std::make_shared<ObliterateCounters>())));
        ASSERT_EQ(flush(*store), "");
        std::erase_if(acknowledged, [&](const Payload& p) { return p.address.hash == late[1].address.hash; });
        // Every packstore loaded first, so that the steps counted are compaction's.
        (void)run_coro(store->compact(std::nullopt, 1ull << 40, false, nullptr));
      }
      io::faults::track_unsynced();
      std::vector<Payload> delayed;
      if (walk.operation == Operation::delayed) {
        // Two writes of each group's bucket, neither synced (the delayed flush's own kind).
        for (int round = 0; round < 2; ++round) {
          for (int i = 0; i < 2; ++i) {
            delayed.push_back(payload_in(i == 0 ? kSmall : kGrown, 170 + 2 * round + i, 350 + 2 * round + i));
            ASSERT_EQ(put(*store, delayed.back()), "") << where;
          }
          auto unsynced = run_coro(store->flush(false));
          ASSERT_TRUE(unsynced) << where << ": " << describe(unsynced.error());
        }
      }
      io::faults::fail_nth(walk.step, n);
      if (walk.operation != Operation::compaction) {
        bool all = true;
        for (const Payload& p : late) all = put(*store, p).empty() && all;
        const bool flushed = all && flush(*store).empty();
        if (flushed) acknowledged.insert(acknowledged.end(), late.begin(), late.end());
        if (flushed) acknowledged.insert(acknowledged.end(), delayed.begin(), delayed.end());
        failed += !flushed;
      } else {
        failed += !compact_to_end(*store).empty();
      }
      steps = io::faults::steps_seen(walk.step);
      past_the_end = steps < n;
      io::faults::drop_unsynced();
      io::faults::reset();
    }
    auto store = open_store(work.path());
    ASSERT_TRUE(store) << where;
    if ((walk.operation == Operation::commit || walk.operation == Operation::staged) && past_the_end) {
      // The walk's last run, without a fault: the commit was the one its name says.
      EXPECT_EQ(opened_level(*store, kGrown), walk.operation == Operation::commit ? 32u : 1u) << where;
    }
    Model now;
    now.live = acknowledged;
    EXPECT_EQ(read_all(*store, now), "") << where;
    EXPECT_EQ(verify(*store), "") << where;
    EXPECT_EQ(compact_to_end(*store), "") << where;
    EXPECT_EQ(read_all(*store, now), "") << where << " after compaction";
  }
  std::cout << "walked " << steps + 1 << " steps, " << failed << " failed the operation\n";
  EXPECT_TRUE(past_the_end);
  EXPECT_GT(failed, 0u);
}

// A bucket file written by a delayed (unsynced) write is synced before the next record write, and
// stays to be synced when the synced commit that found it fails. Something that is not a plain
// file put at its name then (each such damage in turn) is neither opened nor waited on: the next
// synced commit answers, and where the bucket's next file can be renamed over it (anything but a
// folder) it goes through and everything reads.
TEST(BucketRecord, SomethingNotAFileAtADelayedWritesNameIsNeitherOpenedNorWaitedOn) {
  std::vector<testing::FileDamage> damages;
  for (const testing::FileDamage damage : testing::kFileDamages) {
    if (testing::is_not_a_file_damage(damage)) damages.push_back(damage);
  }
  for (const testing::FileDamage damage : testing::kNotAFileDamages) damages.push_back(damage);
  std::string matrix;
  for (const testing::FileDamage damage : damages) {
    SCOPED_TRACE(testing::damage_name(damage));
    io::faults::reset();
    TempFolder work;
    Model model;
    auto store = open_store(work.path());
    ASSERT_TRUE(store);
    for (int i = 0; i < 2; ++i) {
      model.live.push_back(payload_in(i == 0 ? kSmall : kGrown, 60 + i, 300 + i));
      ASSERT_EQ(put(*store, model.live.back()), "");
    }
    ASSERT_EQ(flush(*store), "");
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 2; ++i) {
        model.live.push_back(payload_in(i == 0 ? kSmall : kGrown, 170 + 2 * round + i, 350 + 2 * round + i));
        ASSERT_EQ(put(*store, model.live.back()), "");
      }
      ASSERT_TRUE(run_coro(store->flush(false)));
    }
    // A synced commit that fails at its first sync: what it found to sync waits for the next.
    for (int i = 0; i < 2; ++i) {
      model.live.push_back(payload_in(i == 0 ? kSmall : kGrown, 180 + i, 370 + i));
      ASSERT_EQ(put(*store, model.live.back()), "");
    }
    io::faults::fail_nth(io::faults::FileStep::Sync, 1);
    const std::string failed_commit = flush(*store);
    io::faults::reset();
    const std::vector<fs::path> files = bucket_files(work.path());
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
      const std::string original = read_bytes(file);
      testing::DamageSources sources;
      sources.outside = work.path() / "outside";
      fs::create_directories(sources.outside);
      testing::damage_file(file, original, damage, sources);
    }
    for (int i = 0; i < 2; ++i) {
      model.live.push_back(payload_in(i == 0 ? kSmall : kGrown, 190 + i, 380 + i));
      ASSERT_EQ(put(*store, model.live.back()), "");
    }
    const std::string flushed = flush(*store);
    const bool replaceable = damage != testing::FileDamage::folder;
    if (replaceable) { EXPECT_EQ(flushed, ""); }
    std::string reads = "-";
    if (replaceable) {
      store.reset();
      auto reopened = open_store(work.path());
      ASSERT_TRUE(reopened);
      reads = read_all(*reopened, model);
      EXPECT_EQ(reads, "");
    }
    matrix += fmt::format("{:<14} failed commit {:<7} then commit {:<8} reads {}\n", testing::damage_name(damage),
                          failed_commit.empty() ? "ok" : "failed", flushed.empty() ? "ok" : "failed",
                          reads.empty() ? "all" : reads);
  }
  std::cout << "not a file at a delayed write's name, then a synced commit:\n" << matrix;
}

std::string walk_name(const ::testing::TestParamInfo<Walk>& info) {
  static const char* const names[] = {"Write", "Sync", "Rename"};
  static const char* const operations[] = {"Commit", "StagedCommit", "Compaction", "AfterDelayedWrites"};
  return std::string(operations[static_cast<int>(info.param.operation)]) + names[static_cast<int>(info.param.step)];
}
INSTANTIATE_TEST_SUITE_P(EveryFileStep, RecordFaults,
                         ::testing::Values(Walk{Operation::commit, io::faults::FileStep::Write},
                                           Walk{Operation::commit, io::faults::FileStep::Sync},
                                           Walk{Operation::commit, io::faults::FileStep::Rename},
                                           Walk{Operation::staged, io::faults::FileStep::Write},
                                           Walk{Operation::staged, io::faults::FileStep::Sync},
                                           Walk{Operation::staged, io::faults::FileStep::Rename},
                                           Walk{Operation::compaction, io::faults::FileStep::Write},
                                           Walk{Operation::compaction, io::faults::FileStep::Sync},
                                           Walk{Operation::compaction, io::faults::FileStep::Rename},
                                           Walk{Operation::delayed, io::faults::FileStep::Write},
                                           Walk{Operation::delayed, io::faults::FileStep::Sync},
                                           Walk{Operation::delayed, io::faults::FileStep::Rename}),
                         walk_name);

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

constexpr const char* kKillFolder = "BUCKET_RECORD_KILL_FOLDER";
constexpr const char* kKillStep = "BUCKET_RECORD_KILL_STEP";
constexpr const char* kKillAt = "BUCKET_RECORD_KILL_AT";
constexpr const char* kKillPuts = "BUCKET_RECORD_KILL_PUTS";
constexpr io::faults::FileStep kKillSteps[] = {io::faults::FileStep::Write, io::faults::FileStep::Sync,
                                               io::faults::FileStep::Rename};
constexpr const char* kKillStepNames[] = {"write", "sync", "rename"};

// The payloads a killed commit puts: 3 keep the grown group at its level (a staged commit), 10
// move it to the next one.
std::vector<Payload> kill_payloads(std::size_t count) {
  std::vector<Payload> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(payload_in(i == 0 ? kSmall : kGrown, 700 + i, 350 + i));
  return out;
}

// Run only as the child of the walk below: puts into the store in the folder and flushes it,
// killed before the nth step of one kind (none with an `at` of 0: the steps are counted into
// "steps"); "acknowledged" is written once the flush returned.
TEST(BucketRecordKillChild, Commits) {
  const char* dir = std::getenv(kKillFolder);
  if (dir == nullptr) GTEST_SKIP() << "run by AKillAtAnyStepOfACommitLeavesNoFalseDamage";
  const std::size_t step = std::strtoul(std::getenv(kKillStep), nullptr, 10);
  const std::uint64_t at = std::strtoull(std::getenv(kKillAt), nullptr, 10);
  const std::size_t puts = std::strtoul(std::getenv(kKillPuts), nullptr, 10);
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) io::faults::kill_at_nth(kKillSteps[k], k == step ? at : 0);
  bool stored = true;
  for (const Payload& p : kill_payloads(puts)) stored = put(*store, p).empty() && stored;
  stored = stored && flush(*store).empty();
  std::uint64_t seen[std::size(kKillSteps)];
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) seen[k] = io::faults::steps_seen(kKillSteps[k]);
  io::faults::reset();
  if (!stored) ::_exit(3);
  std::ofstream(fs::path(dir) / "acknowledged") << "yes";
  std::ofstream(fs::path(dir) / "steps") << seen[0] << " " << seen[1] << " " << seen[2];
  ::_exit(0);
}

// 0 when the child ran to its end, SIGKILL when it was killed, else what went wrong.
int run_kill_child(const fs::path& dir, std::size_t step, std::uint64_t at, std::size_t puts) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kKillFolder, dir.c_str(), 1);
    ::setenv(kKillStep, std::to_string(step).c_str(), 1);
    ::setenv(kKillAt, std::to_string(at).c_str(), 1);
    ::setenv(kKillPuts, std::to_string(puts).c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_storage_bucket_record_test", "--gtest_filter=BucketRecordKillChild.Commits",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? SIGKILL : -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// The process killed before each write, sync and rename of a group commit (a staged one, and one
// that changes the grown group's level): opened again, the store reads every payload it held and,
// when the flush had returned, every new one; verify is clean (no false damage) and compaction
// runs and reads them all after.
TEST(BucketRecord, AKillAtAnyStepOfACommitLeavesNoFalseDamage) {
  TempFolder origin;
  Model model;
  {
    auto store = open_store(origin.path());
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
      Payload p = payload_in(i == 0 ? kSmall : kGrown, 50 + i, 300 + i);
      ASSERT_EQ(put(*store, p), "");
      model.live.push_back(p);
    }
    ASSERT_EQ(flush(*store), "");
  }
  fs::remove(store_dir(origin.path()) / "lock");
  std::size_t runs = 0, killed = 0;
  for (const std::size_t puts : {std::size_t{3}, std::size_t{10}}) {
    TempFolder counting;
    copy_store(origin.path(), counting.path());
    ASSERT_EQ(run_kill_child(counting.path(), 0, 0, puts), 0);
    std::uint64_t steps[std::size(kKillSteps)] = {};
    std::ifstream(counting.path() / "steps") >> steps[0] >> steps[1] >> steps[2];
    ASSERT_GT(steps[2], 0u);
    for (std::size_t k = 0; k < std::size(kKillSteps); ++k) {
      for (std::uint64_t n = 1; n <= steps[k]; ++n) {
        SCOPED_TRACE(::testing::Message() << puts << " puts, killed before " << kKillStepNames[k] << " " << n);
        TempFolder work;
        copy_store(origin.path(), work.path());
        const int outcome = run_kill_child(work.path(), k, n, puts);
        ++runs;
        ASSERT_TRUE(outcome == SIGKILL || outcome == 0) << outcome;
        killed += outcome == SIGKILL;
        fs::remove(store_dir(work.path()) / "lock");
        Model now = model;
        if (fs::exists(work.path() / "acknowledged")) {
          for (const Payload& p : kill_payloads(puts)) now.live.push_back(p);
        }
        auto store = open_store(work.path());
        ASSERT_TRUE(store);
        EXPECT_EQ(read_all(*store, now), "");
        EXPECT_EQ(verify(*store), "");
        EXPECT_EQ(compact_to_end(*store), "");
        EXPECT_EQ(read_all(*store, now), "");
      }
    }
  }
  std::cout << runs << " killed runs, " << killed << " killed before the flush returned\n";
  EXPECT_GT(killed, 0u);
}

}  // namespace
}  // namespace kestrine::storage
