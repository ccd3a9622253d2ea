// Puts into a bucket whose file the immutable store cannot read: every bucket file of the store
// (found at run time) damaged in each of the shared kinds that leave a file the store cannot take
// for the bucket's (deleted while the group's marker records every bucket's file, emptied, cut to
// half, a byte flipped mid-file, replaced by a folder, replaced by another group's bucket file, a
// link to nothing, to itself or to a whole copy outside; an older whole copy is a file the store
// reads as its own, which the table says in its cell), each on its own copy. For every row: a piece whose entry was in the
// damaged file is put again and reads back, a new piece into that bucket reads back, a piece of
// the file never put again fails naming the file, and so do the store's checks; the group's
// commit writes what was put beside the file and never the file itself; a restart keeps all of
// that; with the whole file put back every piece reads, old and new, and the beside file is gone
// after the next flush, also when a crash came between the merged write and its removal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::Payload;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

using Damage = kestrine::storage::testing::FileDamage;
using kestrine::storage::testing::damage_name;
constexpr const auto& kDamages = kestrine::storage::testing::kFileDamages;

// How the whole file comes back: put back and read; then the beside file put back as a crash
// between the merged write and its removal leaves it; or the merged write failing at its rename.
enum class Return { whole, crash_before_removal, merged_write_fails };
constexpr Return kReturns[] = {Return::whole, Return::crash_before_removal, Return::merged_write_fails};

const char* return_name(Return way) {
  switch (way) {
    case Return::whole: return "back";
    case Return::crash_before_removal: return "crash";
    case Return::merged_write_fails: return "failed-write";
  }
  return "?";
}

base::AddressContext partition_of(std::uint8_t p) {
  base::AddressContext partition;
  partition.bytes[0] = p;
  return partition;
}

constexpr std::array<std::uint8_t, 3> kGroups = {0x21, 0x6e, 0xc4};
constexpr std::size_t kPerGroup = 4;

// Random payloads of `group` from seeds counting up from `seed`, `count` of them.
std::vector<Payload> payloads_of(std::uint8_t group, std::uint64_t seed, std::size_t count,
                                 std::optional<std::uint32_t> bucket_at_32 = std::nullopt) {
  std::vector<Payload> out;
  for (; out.size() < count; ++seed) {
    Payload p = testing::random_payload(seed, 700);
    if (p.address.hash.bytes[0] != group) continue;
    if (bucket_at_32 && bucket_of(32, p.address.hash.bytes[1]) != *bucket_at_32) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string put(LocalImmutableStore& store, const Payload& p) {
  auto done = run_coro(store.put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  return done ? "" : describe(done.error());
}

// "" when the piece reads as stored, else what came instead.
std::string read(LocalImmutableStore& store, const Payload& p) {
  auto got = run_coro(store.get(partition_of(1), p.address));
  if (!got) return describe(got.error());
  return got->payload == p.bytes ? "" : "other bytes";
}

struct Stored {
  std::map<std::uint8_t, std::vector<Payload>> old;  // stored before the damage, by group
  std::map<std::uint8_t, Payload> fresh;              // never stored before the damage
};

Stored pieces() {
  Stored stored;
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    stored.old[kGroups[i]] = payloads_of(kGroups[i], 1 + 100000 * i, kPerGroup);
    stored.fresh[kGroups[i]] = payloads_of(kGroups[i], (1ull << 40) + 100000 * i, 1).front();
  }
  return stored;
}

// Every bucket file of the store folder.
std::vector<fs::path> bucket_files(const fs::path& store_folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(store_folder / "index")) {
    if (entry.is_regular_file() && bucket_file_number(entry.path().filename().string())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One row: the faults found (none when the row holds).
std::vector<std::string> run_row(const Stored& stored, const fs::path& work, const fs::path& file, Damage damage,
                                 Return way, const testing::DamageSources& sources) {
  std::vector<std::string> faults;
  auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  const std::string original = read_bytes(file);
  const std::string damaged = testing::damage_file(file, original, damage, sources);
  const auto group = static_cast<std::uint8_t>(std::stoul(file.parent_path().filename().string(), nullptr, 16));
  const std::uint32_t bucket = bucket_file_number(file.filename().string()).value_or(0);
  const fs::path beside = beside_path(file.parent_path(), bucket);
  const std::string named = file.string();
  auto names_file = [&](const std::string& text) { return text.find(named) != std::string::npos; };
  const std::vector<Payload>& old = stored.old.at(group);
  const Payload& fresh = stored.fresh.at(group);
  // The pieces of the damaged file: the first put again, the second never.
  const Payload& again = old[0];
  const Payload& never = old[1];
  auto expect_damaged_state = [&](LocalImmutableStore& store, const std::string& when) {
    if (auto text = read(store, again); !text.empty()) fault(when + ": the piece put again does not read: " + text);
    if (auto text = read(store, fresh); !text.empty()) fault(when + ": the new piece does not read: " + text);
    const std::string refused = read(store, never);
    if (refused.empty()) fault(when + ": a piece of the damaged file never put again reads");
    if (!refused.empty() && !names_file(refused)) fault(when + ": its refusal does not name the file: " + refused);
    auto checked = run_coro(store.check_index());
    if (checked) fault(when + ": the index check passes");
    if (!checked && !names_file(describe(checked.error()))) {
      fault(when + ": the index check does not name the file: " + describe(checked.error()));
    }
    if (!run_coro(store.damage_on_record())) fault(when + ": no damage on record");
    auto verified = run_coro(store.verify(false));
    if (verified) fault(when + ": verify passes");
    if (!verified && !names_file(describe(verified.error()))) {
      fault(when + ": verify does not name the file: " + describe(verified.error()));
    }
    // The other groups are untouched by it.
    for (const auto& [other, pieces] : stored.old) {
      if (other == group) continue;
      for (const Payload& p : pieces) {
        if (auto text = read(store, p); !text.empty()) fault(when + fmt::format(": a piece of group {:02x} fails: ", other) + text);
      }
    }
  };
  {
    auto store = testing::open_store(work);
    if (!store) return {"the store does not open"};
    if (auto text = put(*store, again); !text.empty()) fault("the put of a piece of the damaged file fails: " + text);
    if (auto text = put(*store, fresh); !text.empty()) fault("the put of a new piece into the bucket fails: " + text);
    auto flushed = run_coro(store->flush(true));
    if (!flushed) fault("the flush fails: " + describe(flushed.error()));
    if (!fs::is_regular_file(beside)) fault("no beside file after the flush");
    expect_damaged_state(*store, "before the restart");
  }
  if (!still_damaged(file, damage, damaged)) fault("the store wrote the damaged file anew");
  {
    auto store = testing::open_store(work);
    if (!store) return {"the store does not open again"};
    expect_damaged_state(*store, "after the restart");
    // A put of the piece again finds it beside and stores nothing more.
    if (auto text = put(*store, again); !text.empty()) fault("the second put of the piece fails: " + text);
  }
  if (!still_damaged(file, damage, damaged)) fault("the store wrote the damaged file anew after the restart");
  if (!testing::outside_copy_intact(damage, damaged, original)) fault("the copy outside was written through the link");
  const std::string beside_bytes = fs::is_regular_file(beside) ? read_bytes(beside) : std::string();
  fs::remove_all(file);
  write_bytes(file, original);
  auto expect_whole = [&](LocalImmutableStore& store, const std::string& when) {
    for (const auto& [g, pieces] : stored.old) {
      for (const Payload& p : pieces) {
        if (auto text = read(store, p); !text.empty()) fault(when + fmt::format(": a piece of group {:02x} fails: ", g) + text);
      }
    }
    if (auto text = read(store, fresh); !text.empty()) fault(when + ": the new piece fails: " + text);
  };
  {
    auto store = testing::open_store(work);
    if (!store) return {"the store does not open with the file back"};
    if (way == Return::merged_write_fails) {
      io::faults::reset();
      io::faults::fail_nth(io::faults::FileStep::Rename, 1, 5, true);
    }
    expect_whole(*store, "with the file back");
    io::faults::reset();
    if (way == Return::merged_write_fails && !fs::is_regular_file(beside)) {
      fault("the beside file is gone though the merged write failed");
    }
    if (way != Return::merged_write_fails) {
      auto verified = run_coro(store->verify(false));
      if (!verified) fault("with the file back verify fails: " + describe(verified.error()));
    }
    auto flushed = run_coro(store->flush(true));
    if (!flushed) fault("with the file back the flush fails: " + describe(flushed.error()));
    if (way != Return::merged_write_fails && fs::exists(fs::symlink_status(beside))) {
      fault("the beside file remains after the flush");
    }
  }
  if (way == Return::crash_before_removal) write_bytes(beside, beside_bytes);
  {
    auto store = testing::open_store(work);
    if (!store) return {"the store does not open after the merge"};
    expect_whole(*store, "after the merge");
    auto verified = run_coro(store->verify(false));
    if (!verified) fault("after the merge verify fails: " + describe(verified.error()));
    if (run_coro(store->damage_on_record())) fault("after the merge damage is still on record");
    auto flushed = run_coro(store->flush(true));
    if (!flushed) fault("after the merge the flush fails: " + describe(flushed.error()));
    if (fs::exists(fs::symlink_status(beside))) fault("the beside file remains after the merge and a flush");
  }
  return faults;
}

TEST(BesideBuckets, EveryBucketFileEveryDamage) {
  const Stored stored = pieces();
  TempFolder pristine;
  {
    auto store = testing::open_store(pristine.path());
    ASSERT_TRUE(store);
    for (const auto& [group, pieces] : stored.old) {
      for (const Payload& p : pieces) ASSERT_EQ(put(*store, p), "");
    }
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const std::vector<fs::path> files = bucket_files(pristine.path() / "immutable");
  ASSERT_EQ(files.size(), kGroups.size());
  std::ostringstream matrix;
  matrix << "bucket file, each damage and each way back:\n" << std::left << std::setw(14) << "file";
  for (const Damage damage : kDamages) {
    for (const Return way : kReturns) matrix << std::setw(22) << fmt::format("{}/{}", damage_name(damage), return_name(way));
  }
  matrix << "\n";
  std::vector<std::string> details;
  std::vector<std::string> details_na;
  TempFolder outside;
  for (const fs::path& file : files) {
    const fs::path relative = fs::relative(file, pristine.path());
    matrix << std::setw(14) << (file.parent_path().filename() / file.filename()).string();
    const testing::DamageSources sources = testing::damage_sources(pristine.path(), relative, {}, {}, outside.path());
    for (const Damage damage : kDamages) {
      for (const Return way : kReturns) {
        std::optional<std::string> not_here = testing::not_applicable(read_bytes(file), damage, sources);
        if (damage == Damage::older) {
          not_here = "an older whole copy is a file the store reads as its own: nothing goes beside it";
        }
        if (not_here) {
          matrix << std::setw(22) << "n/a";
          if (way == Return::whole) details_na.push_back(fmt::format("{} {}: n/a: {}", relative.string(), damage_name(damage), *not_here));
          continue;
        }
        TempFolder work;
        fs::copy(pristine.path(), work.path(), fs::copy_options::recursive);
        const std::vector<std::string> faults = run_row(stored, work.path(), work.path() / relative, damage, way, sources);
        matrix << std::setw(22) << (faults.empty() ? "ok" : "FAIL");
        for (const std::string& text : faults) {
          details.push_back(fmt::format("{} {}/{}: {}", relative.string(), damage_name(damage), return_name(way), text));
        }
      }
    }
    matrix << "\n";
  }
  std::cout << matrix.str();
  for (const std::string& line : details_na) std::cout << "  " << line << "\n";
  for (const std::string& detail : details) ADD_FAILURE() << detail;
}

// The beside file of a refused bucket damaged in turn, in each way the shared kinds give, each on
// its own copy of every group's store. Puts into the bucket go on, into the second beside file, so
// that a commit that needs one is never refused for it; a piece whose entry only the damaged
// beside file held fails naming that file (the bucket's file when it is deleted), and reads again
// once put again; the damaged beside file is never written; a restart keeps all of that. With the
// bucket's file put back whole every piece reads and the second beside file is merged and gone,
// while a piece only the damaged beside file held still fails naming it, also after a restart,
// until the damaged file is gone. With both beside files damaged, a put is refused naming both.
TEST(BesideBuckets, EveryBesideFileEveryDamage) {
  const Stored stored = pieces();
  TempFolder pristine;
  {
    auto store = testing::open_store(pristine.path());
    ASSERT_TRUE(store);
    for (const auto& [group, pieces] : stored.old) {
      for (const Payload& p : pieces) ASSERT_EQ(put(*store, p), "");
    }
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const std::vector<fs::path> files = bucket_files(pristine.path() / "immutable");
  ASSERT_EQ(files.size(), kGroups.size());
  std::ostringstream matrix;
  matrix << "beside file of a refused bucket, each damage:\n" << std::left << std::setw(14) << "bucket";
  for (const Damage damage : kDamages) matrix << std::setw(10) << damage_name(damage);
  matrix << std::setw(10) << "both" << "\n";
  std::vector<std::string> details, details_na;
  TempFolder outside;
  for (const fs::path& pristine_file : files) {
    const fs::path relative = fs::relative(pristine_file, pristine.path());
    const auto group =
        static_cast<std::uint8_t>(std::stoul(pristine_file.parent_path().filename().string(), nullptr, 16));
    const std::uint32_t bucket = bucket_file_number(pristine_file.filename().string()).value_or(0);
    const std::vector<Payload>& old = stored.old.at(group);
    const Payload& fresh = stored.fresh.at(group);
    const Payload newer = payloads_of(group, (1ull << 41) + group, 1).front();
    const Payload newest = payloads_of(group, (1ull << 42) + group, 1).front();
    // Put beside the refused file and never again: only the beside file holds it.
    const Payload kept = payloads_of(group, (1ull << 43) + group, 1).front();
    matrix << std::setw(14) << (pristine_file.parent_path().filename() / pristine_file.filename()).string();
    // The bucket's file refused (a byte flipped), a piece of it and a new one put beside it.
    TempFolder refused;
    fs::copy(pristine.path(), refused.path(), fs::copy_options::recursive);
    const std::string whole_bucket = read_bytes(refused.path() / relative);
    testing::damage_file(refused.path() / relative, whole_bucket, Damage::flipped);
    {
      auto store = testing::open_store(refused.path());
      ASSERT_TRUE(store);
      ASSERT_EQ(put(*store, old[0]), "");
      ASSERT_EQ(put(*store, fresh), "");
      ASSERT_EQ(put(*store, kept), "");
      ASSERT_TRUE(run_coro(store->flush(true)));
    }
    const fs::path refused_beside = beside_path((refused.path() / relative).parent_path(), bucket);
    ASSERT_TRUE(fs::is_regular_file(refused_beside));
    const testing::DamageSources sources =
        testing::damage_sources(refused.path(), fs::relative(refused_beside, refused.path()), {}, {}, outside.path());
    auto row = [&](std::optional<Damage> damage) {
      std::vector<std::string> faults;
      auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
      TempFolder work;
      fs::copy(refused.path(), work.path(), fs::copy_options::recursive);
      const fs::path file = work.path() / relative;
      const fs::path beside = beside_path(file.parent_path(), bucket);
      const fs::path second = second_beside_path(file.parent_path(), bucket);
      const std::string beside_whole = read_bytes(beside);
      const Damage kind = damage.value_or(Damage::flipped);
      const std::string damaged = testing::damage_file(beside, beside_whole, kind, sources);
      if (!damage) {
        // Both: the second beside file made by a put, then damaged too.
        {
          auto store = testing::open_store(work.path());
          if (!store) return std::vector<std::string>{"the store does not open"};
          if (auto text = put(*store, newer); !text.empty()) fault("the put into the second beside file fails: " + text);
          (void)run_coro(store->flush(true));
        }
        if (!fs::is_regular_file(second)) return std::vector<std::string>{"no second beside file"};
        testing::damage_file(second, read_bytes(second), Damage::flipped);
        auto store = testing::open_store(work.path());
        if (!store) return std::vector<std::string>{"the store does not open"};
        const std::string text = put(*store, newest);
        if (text.empty()) fault("a put went on with both beside files damaged");
        if (text.find(beside.string()) == std::string::npos || text.find(second.string()) == std::string::npos) {
          fault("the refused put does not name both beside files: " + text);
        }
        return faults;
      }
      const bool told_beside = kind != Damage::deleted;
      // A piece only the damaged beside file holds fails naming it (the bucket's file while that
      // refuses and the beside file is gone); with the bucket's file back it fails naming the
      // beside file while that stands, and is not found once it is gone.
      auto expect_kept_told = [&](LocalImmutableStore& store, const std::string& when, bool file_back) {
        const std::string lost = read(store, kept);
        if (lost.empty()) {
          fault(when + ": the piece only the damaged beside file held reads");
        } else if (told_beside && lost.find(beside.string()) == std::string::npos) {
          fault(when + ": the piece only the damaged beside file held fails without naming it: " + lost);
        } else if (!told_beside && !file_back && lost.find(file.string()) == std::string::npos) {
          fault(when + ": the piece only the lost beside file held fails without naming the bucket's file: " + lost);
        }
        if (told_beside && !run_coro(store.damage_on_record())) fault(when + ": no damage on record");
      };
      auto expect_state = [&](LocalImmutableStore& store, const std::string& when, bool fresh_put_again) {
        expect_kept_told(store, when, false);
        if (auto text = read(store, newer); !text.empty()) fault(when + ": the piece put after the damage fails: " + text);
        const std::string never = read(store, old[1]);
        if (never.empty() || never.find(file.string()) == std::string::npos) {
          fault(when + ": a piece of the refused bucket's file does not fail naming it: " + never);
        }
        const std::string lost = read(store, fresh);
        if (fresh_put_again) {
          if (!lost.empty()) fault(when + ": the piece put again fails: " + lost);
        } else if (lost.empty()) {
          fault(when + ": a piece only the damaged beside file held reads");
        } else if (lost.find(told_beside ? beside.string() : file.string()) == std::string::npos) {
          fault(when + ": the lost piece's failure names neither the beside file nor the bucket's: " + lost);
        }
      };
      {
        auto store = testing::open_store(work.path());
        if (!store) return std::vector<std::string>{"the store does not open"};
        if (auto text = put(*store, newer); !text.empty()) fault("the put into the bucket fails: " + text);
        expect_state(*store, "before the flush", false);
        if (auto text = put(*store, fresh); !text.empty()) fault("the put of the lost piece again fails: " + text);
        auto flushed = run_coro(store->flush(true));
        if (!flushed) fault("the flush fails: " + describe(flushed.error()));
        expect_state(*store, "after the flush", true);
      }
      if (told_beside && !testing::still_damaged(beside, kind, damaged)) fault("the damaged beside file was written");
      {
        auto store = testing::open_store(work.path());
        if (!store) return std::vector<std::string>{"the store does not open again"};
        expect_state(*store, "after the restart", true);
      }
      fs::remove_all(file);
      write_bytes(file, whole_bucket);
      {
        auto store = testing::open_store(work.path());
        if (!store) return std::vector<std::string>{"the store does not open with the bucket's file back"};
        for (const Payload& p : old) {
          if (auto text = read(*store, p); !text.empty()) fault("with the file back a piece of it fails: " + text);
        }
        for (const Payload* p : {&fresh, &newer}) {
          if (auto text = read(*store, *p); !text.empty()) fault("with the file back a piece put beside fails: " + text);
        }
        expect_kept_told(*store, "with the file back", true);
        auto flushed = run_coro(store->flush(true));
        if (!flushed) fault("with the file back the flush fails: " + describe(flushed.error()));
        expect_kept_told(*store, "with the file back, merged", true);
      }
      if (fs::exists(fs::symlink_status(second))) fault("the second beside file remains after the merge");
      if (told_beside && !testing::still_damaged(beside, kind, damaged)) fault("the damaged beside file was written");
      {
        auto store = testing::open_store(work.path());
        if (!store) return std::vector<std::string>{"the store does not open after the merge"};
        expect_kept_told(*store, "after the merge and a restart", true);
        // Once the damaged file is gone, nothing names it: the piece is not found.
        fs::remove_all(beside);
        const std::string gone = read(*store, kept);
        if (gone.find("Address not found") == std::string::npos || gone.find(beside.string()) != std::string::npos) {
          fault("with the damaged beside file gone the piece is not plainly not found: " + gone);
        }
        if (run_coro(store->damage_on_record())) fault("with the damaged beside file gone damage is still on record");
      }
      return faults;
    };
    std::vector<std::optional<Damage>> rows(std::begin(kDamages), std::end(kDamages));
    rows.push_back(std::nullopt);
    for (const auto& damage : rows) {
      std::optional<std::string> not_here;
      if (damage) not_here = testing::not_applicable(read_bytes(refused_beside), *damage, sources);
      if (damage == Damage::older) {
        not_here = "an older whole copy of a beside file is one the store reads as its own";
      }
      if (not_here) {
        matrix << std::setw(10) << "n/a";
        details_na.push_back(fmt::format("{} {}: n/a: {}", relative.string(), damage_name(*damage), *not_here));
        continue;
      }
      const auto faults = row(damage);
      matrix << std::setw(10) << (faults.empty() ? "ok" : "FAIL");
      for (const std::string& text : faults) {
        details.push_back(fmt::format("{} {}: {}", relative.string(), damage ? damage_name(*damage) : "both", text));
      }
    }
    matrix << "\n";
  }
  std::cout << matrix.str();
  for (const std::string& line : details_na) std::cout << "  " << line << "\n";
  for (const std::string& detail : details) ADD_FAILURE() << detail;
}

// A group with a bucket whose file refuses keeps its level: another of its buckets grown past the
// threshold stays where it is and reads back, and the refused file is never rewritten.
TEST(BesideBuckets, AGroupWithARefusedBucketKeepsItsLevel) {
  constexpr std::uint8_t kGroup = 0x5b;
  TempFolder root;
  ImmutableStoreOptions options = testing::quiet_options();
  options.bucket_threshold = 2;
  const std::vector<Payload> first = payloads_of(kGroup, 1, 10);
  {
    auto store = testing::open_store(root.path(), options);
    ASSERT_TRUE(store);
    for (const Payload& p : first) ASSERT_EQ(put(*store, p), "");
    ASSERT_TRUE(run_coro(store->flush(true)));
    ASSERT_EQ(store->index().group(kGroup).level.load(), 32u);
  }
  // The bucket of the first piece damaged; pieces for another bucket, more than the threshold.
  const std::uint32_t damaged_bucket = bucket_of(32, first[0].address.hash.bytes[1]);
  const fs::path file = fan_out_index_path(root.path() / "immutable", kGroup, damaged_bucket);
  std::string bytes = read_bytes(file);
  ASSERT_GT(bytes.size(), 16u);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  write_bytes(file, bytes);
  const std::vector<Payload> grown = payloads_of(kGroup, 1ull << 40, 4, (damaged_bucket + 1) % 32);
  {
    auto store = testing::open_store(root.path(), options);
    ASSERT_TRUE(store);
    ASSERT_EQ(put(*store, first[0]), "");
    for (const Payload& p : grown) ASSERT_EQ(put(*store, p), "");
    auto flushed = run_coro(store->flush(true));
    ASSERT_TRUE(flushed) << describe(flushed.error());
    EXPECT_EQ(store->index().group(kGroup).level.load(), 32u);
    for (const Payload& p : grown) EXPECT_EQ(read(*store, p), "");
  }
  EXPECT_EQ(read_bytes(file), bytes) << "the refused file was written";
  {
    auto store = testing::open_store(root.path(), options);
    ASSERT_TRUE(store);
    for (const Payload& p : grown) EXPECT_EQ(read(*store, p), "");
    EXPECT_EQ(read(*store, first[0]), "");
    EXPECT_EQ(store->index().group(kGroup).level.load(), 32u);
    EXPECT_EQ(read_bytes(file.parent_path() / "level").substr(8, 4), std::string("\x20\0\0\0", 4));
  }
}

// The beside file's name, and the number of a name that is one.
TEST(BesideBuckets, TheBesideFileOfABucket) {
  EXPECT_EQ(beside_path("g", 0x1f).filename().string(), "beside_1f");
  EXPECT_EQ(beside_file_number("beside_1f"), 0x1fu);
  EXPECT_FALSE(beside_file_number("beside_1F"));
  EXPECT_FALSE(beside_file_number("index_1f"));
  EXPECT_EQ(second_beside_path("g", 0x1f).filename().string(), "beside2_1f");
  EXPECT_EQ(second_beside_file_number("beside2_1f"), 0x1fu);
  EXPECT_FALSE(second_beside_file_number("beside_1f"));
  EXPECT_TRUE(is_group_temporary_name("beside2_1f.tmp"));
}

}  // namespace
}  // namespace kestrine::storage
