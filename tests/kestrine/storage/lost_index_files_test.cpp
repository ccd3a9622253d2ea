// Every file of an index group of either store (its level marker and each of its bucket files,
// found in the group's folder at run time), damaged in each way a disk or a crash damages one:
// deleted, emptied, cut to half, one byte flipped in the middle, replaced by a folder; a level
// marker also replaced by a link to another group's marker, and its level word turned into
// another valid level (a flip that still parses). A level marker is rebuilt from the stamps of
// its group's bucket files: the quick look hands the group to the full step, the store reads
// every entry, takes new ones, reports the rebuild once, and the marker on disk is whole again;
// a lost marker whose files do not tell the level is refused naming the files, and nothing is
// written. For every bucket file's row, on its own copy of the store: every entry reads as
// stored or fails naming the file; a read
// of the whole store fails naming it; a put of every entry again either succeeds (the entry read)
// or fails naming the file, and never writes the file anew; a put of a new entry whose key falls
// into the damaged file (any bucket of the group, for its level marker) fails naming the file, or
// is acknowledged and reads back, then and after the store is opened again (every put into a
// damaged bucket file of the immutable store is acknowledged: it goes beside the file); with the
// file put back, every entry reads as before, and an acknowledged new one too.
// The groups of the older layout (bucket files and no marker ever written) read as they did.
// The files beside either store's index (its lock, its info or version file) likewise, each
// damage on its own copy: held, rebuilt and logged, or refused naming the file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/storage/corrupt_buckets.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/immutable_index.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/kestrine/storage/log_capture.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

// The shared kinds of damage, with their values, and two a level marker meets besides.
enum class Damage {
  deleted = static_cast<int>(testing::FileDamage::deleted),
  emptied = static_cast<int>(testing::FileDamage::emptied),
  cut = static_cast<int>(testing::FileDamage::cut),
  flipped = static_cast<int>(testing::FileDamage::flipped),
  folder = static_cast<int>(testing::FileDamage::folder),
  older = static_cast<int>(testing::FileDamage::older),
  sibling = static_cast<int>(testing::FileDamage::sibling),
  link_missing = static_cast<int>(testing::FileDamage::link_missing),
  link_loop = static_cast<int>(testing::FileDamage::link_loop),
  link_outside = static_cast<int>(testing::FileDamage::link_outside),
  link = 100,
  relevelled,
};
// What any file meets (every shared kind); a level marker meets the last two as well.
constexpr Damage kDamages[] = {Damage::deleted, Damage::emptied,      Damage::cut,       Damage::flipped,
                               Damage::folder,  Damage::older,        Damage::sibling,   Damage::link_missing,
                               Damage::link_loop, Damage::link_outside};
constexpr Damage kIndexDamages[] = {Damage::deleted, Damage::emptied,      Damage::cut,       Damage::flipped,
                                    Damage::folder,  Damage::older,        Damage::sibling,   Damage::link_missing,
                                    Damage::link_loop, Damage::link_outside, Damage::link,    Damage::relevelled};
bool marker_only(Damage damage) { return damage == Damage::link || damage == Damage::relevelled; }
bool shared(Damage damage) { return static_cast<int>(damage) < 100; }
testing::FileDamage as_shared(Damage damage) { return static_cast<testing::FileDamage>(damage); }

const char* damage_name(Damage damage) {
  if (shared(damage)) return testing::damage_name(as_shared(damage));
  return damage == Damage::link ? "link" : "relevelled";
}

std::string hex2(std::uint32_t value) { return fmt::format("{:02x}", value); }

// Two groups of the store: one grown to level 32 (most of its buckets hold an entry or two, a
// few none), one at level 1 holding a single entry.
constexpr std::uint8_t kGrownGroup = 0x3c;
constexpr std::uint8_t kSmallGroup = 0xa7;
constexpr std::size_t kGrownEntries = 40;
constexpr std::uint32_t kGrownLevel = 32;

// The second byte of a key that falls into `bucket` of the grown group (at its level), and the
// bucket of the small group's one.
std::uint8_t second_byte_in(std::uint8_t group, std::uint32_t bucket) {
  return group == kGrownGroup ? static_cast<std::uint8_t>(bucket_first_byte(kGrownLevel, bucket) + 7) : 0x45;
}

base::AddressContext partition_of(std::uint8_t p) {
  base::AddressContext partition;
  partition.bytes[0] = p;
  return partition;
}

// One store as the table drives it: built once, then opened over each row's copy.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual const char* name() const = 0;
  // The store's folder below `parent` ("immutable" or "mutable").
  virtual fs::path folder(const fs::path& parent) const = 0;
  // Writes the entries into a new store under `parent`, synced; and the first half of them into
  // another under `snapshot`, whose files are the older copies of the first one's (a store as it
  // stood with half the entries written).
  void build(const fs::path& parent, const fs::path& snapshot) {
    for (const auto& [folder, count] : {std::pair{parent, entry_count()}, std::pair{snapshot, entry_count() / 2}}) {
      ASSERT_FALSE(open(folder));
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(put_again(i), "") << i;
      ASSERT_EQ(flush(), "");
      close();
    }
  }
  // Opens the store under `parent`: none and the open's error when it fails.
  virtual std::optional<std::string> open(const fs::path& parent) = 0;
  virtual void close() = 0;
  virtual std::size_t entry_count() const = 0;
  // The group entry `i` falls in.
  virtual std::uint8_t group_of(std::size_t i) const = 0;
  // Entry `i` read back: "" when it reads as stored, else what came instead (an error's text).
  virtual std::string read(std::size_t i) = 0;
  // Entry `i` put again: "" when the put succeeds, else its error's text.
  virtual std::string put_again(std::size_t i) = 0;
  // Every entry of the store read: "" when it succeeds, else the error's text.
  virtual std::string read_whole() = 0;
  // A new entry, never stored before, whose key falls into bucket `bucket` of `group` (at the
  // level the store was built with): put, and read back ("" as for the others).
  virtual std::string put_new(std::uint8_t group, std::uint32_t bucket) = 0;
  virtual std::string read_new(std::uint8_t group, std::uint32_t bucket) = 0;
  virtual std::string flush() = 0;
  // The target of the store's log records.
  virtual std::string_view log_target() const = 0;
  // Whether puts into a bucket whose file refuses go on beside the file: every put into it is
  // then acknowledged.
  virtual bool puts_beside_refused_buckets() const { return false; }
};

class ImmutableUnderTest : public StoreUnderTest {
 public:
  ImmutableUnderTest() {
    // Payloads whose hashes fall into the two groups, found by their seeds.
    std::size_t small = 0;
    for (std::uint64_t seed = 1; payloads_.size() < kGrownEntries + 1; ++seed) {
      testing::Payload payload = testing::random_payload(seed, 64);
      const std::uint8_t group = payload.address.hash.bytes[0];
      if (group == kGrownGroup && payloads_.size() - small < kGrownEntries) payloads_.push_back(payload);
      if (group == kSmallGroup && small == 0) {
        payloads_.push_back(payload);
        small = 1;
      }
    }
    // A new payload for every bucket of the two groups, found by seeds far from those above.
    std::size_t wanted = kGrownLevel + 1;
    for (std::uint64_t seed = 1ull << 32; fresh_.size() < wanted; ++seed) {
      testing::Payload payload = testing::random_payload(seed, 64);
      const std::uint8_t group = payload.address.hash.bytes[0];
      if (group != kGrownGroup && group != kSmallGroup) continue;
      const std::uint32_t bucket = group == kGrownGroup ? bucket_of(kGrownLevel, payload.address.hash.bytes[1]) : 0;
      fresh_.try_emplace({group, bucket}, std::move(payload));
    }
  }
  const char* name() const override { return "immutable"; }
  std::string_view log_target() const override { return IMMUTABLE_STORE_LOG_TARGET; }
  bool puts_beside_refused_buckets() const override { return true; }
  fs::path folder(const fs::path& parent) const override { return parent / "immutable"; }
  std::optional<std::string> open(const fs::path& parent) override {
    ImmutableStoreOptions options = testing::quiet_options();
    options.bucket_threshold = 2;
    auto opened = run_coro(LocalImmutableStore::open(parent, options));
    if (!opened) return describe(opened.error());
    store_ = *opened;
    return std::nullopt;
  }
  void close() override { store_.reset(); }
  std::size_t entry_count() const override { return payloads_.size(); }
  std::uint8_t group_of(std::size_t i) const override { return payloads_[i].address.hash.bytes[0]; }
  std::string read(std::size_t i) override {
    auto got = run_coro(store_->get(partition_of(1), payloads_[i].address));
    if (!got) return describe(got.error());
    return got->payload == payloads_[i].bytes ? "" : "other bytes";
  }
  std::string put_again(std::size_t i) override {
    const testing::Payload& p = payloads_[i];
    auto done = run_coro(store_->put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
    return done ? "" : describe(done.error());
  }
  std::string read_whole() override {
    auto verified = run_coro(store_->verify(false));
    return verified ? "" : describe(verified.error());
  }
  std::string flush() override {
    auto flushed = run_coro(store_->flush(true));
    return flushed ? "" : describe(flushed.error());
  }
  std::string put_new(std::uint8_t group, std::uint32_t bucket) override {
    const testing::Payload& p = fresh_.at({group, bucket});
    auto done = run_coro(store_->put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
    return done ? "" : describe(done.error());
  }
  std::string read_new(std::uint8_t group, std::uint32_t bucket) override {
    const testing::Payload& p = fresh_.at({group, bucket});
    auto got = run_coro(store_->get(partition_of(1), p.address));
    if (!got) return describe(got.error());
    return got->payload == p.bytes ? "" : "other bytes";
  }

 private:
  std::vector<testing::Payload> payloads_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, testing::Payload> fresh_;
  std::shared_ptr<LocalImmutableStore> store_;
};

class MutableUnderTest : public StoreUnderTest {
 public:
  MutableUnderTest() {
    for (std::size_t i = 0; i < kGrownEntries; ++i) keys_.push_back(key_of(kGrownGroup, static_cast<std::uint8_t>(i * 6)));
    keys_.push_back(key_of(kSmallGroup, 0x44));
  }
  const char* name() const override { return "mutable"; }
  std::string_view log_target() const override { return MUTABLE_STORE_LOG_TARGET; }
  fs::path folder(const fs::path& parent) const override { return parent / "mutable"; }
  std::optional<std::string> open(const fs::path& parent) override {
    MutableStoreOptions options;
    options.bucket_threshold = 2;
    auto opened = run_coro(MutableStore::open(parent, options));
    if (!opened) return describe(opened.error());
    store_ = *opened;
    return std::nullopt;
  }
  void close() override { store_.reset(); }
  std::size_t entry_count() const override { return keys_.size(); }
  std::uint8_t group_of(std::size_t i) const override { return keys_[i].bytes[0]; }
  std::string read(std::size_t i) override {
    auto got = run_coro(store_->get(partition_of(1), keys_[i], 2));
    if (!got) return describe(got.error());
    return *got == value_of(i) ? "" : "another value";
  }
  std::string put_again(std::size_t i) override {
    auto done = run_coro(store_->store(partition_of(1), keys_[i], value_of(i), 2));
    return done ? "" : describe(done.error());
  }
  std::string read_whole() override {
    auto stream = run_coro(store_->list(partition_of(1), 2));
    auto items = run_coro(stream.collect());
    if (!items) return describe(items.error());
    return items->size() == keys_.size() ? "" : fmt::format("{} items listed of {}", items->size(), keys_.size());
  }
  std::string put_new(std::uint8_t group, std::uint32_t bucket) override {
    auto done = run_coro(store_->store(partition_of(1), key_of(group, second_byte_in(group, bucket)), kNewValue, 2));
    return done ? "" : describe(done.error());
  }
  std::string read_new(std::uint8_t group, std::uint32_t bucket) override {
    auto got = run_coro(store_->get(partition_of(1), key_of(group, second_byte_in(group, bucket)), 2));
    if (!got) return describe(got.error());
    return *got == kNewValue ? "" : "another value";
  }
  std::string flush() override {
    auto flushed = run_coro(store_->flush(true));
    return flushed ? "" : describe(flushed.error());
  }

 private:
  static base::Hash key_of(std::uint8_t group, std::uint8_t second) {
    base::Hash key;
    key.bytes[0] = group;
    key.bytes[1] = second;
    key.bytes[31] = 0x5e;
    return key;
  }
  // The value of every new entry (the stored ones' first bytes count from 1 up).
  static constexpr MutableValue kNewValue = [] {
    MutableValue value{};
    value[0] = 0xee;
    value[31] = 0x11;
    return value;
  }();
  static MutableValue value_of(std::size_t i) {
    MutableValue value{};
    value[0] = static_cast<std::uint8_t>(i + 1);
    value[31] = 0x77;
    return value;
  }
  std::vector<base::Hash> keys_;
  std::shared_ptr<MutableStore> store_;
};

// The level marker and every bucket file of the two groups, as the folders hold them.
std::vector<fs::path> index_files(const fs::path& store_folder) {
  std::vector<fs::path> files;
  for (const std::uint8_t group : {kGrownGroup, kSmallGroup}) {
    const fs::path folder = store_folder / "index" / hex2(group);
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && (name == "level" || bucket_file_number(name))) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Damages `file` (whose bytes were `original`) and gives the bytes it holds then, where it is a
// file still (for a link of the shared kinds, its target).
std::string apply_damage(const fs::path& file, const std::string& original, Damage damage,
                         const testing::DamageSources& sources = {}) {
  if (!marker_only(damage)) return testing::damage_file(file, original, as_shared(damage), sources);
  std::string damaged;
  switch (damage) {
    case Damage::link: {
      // The other group's marker of the two, reached through the index folder.
      const auto group = static_cast<std::uint8_t>(std::stoul(file.parent_path().filename().string(), nullptr, 16));
      fs::remove(file);
      fs::create_symlink(fs::path("..") / hex2(group == kGrownGroup ? kSmallGroup : kGrownGroup) / file.filename(), file);
      break;
    }
    case Damage::relevelled: {
      // The marker's level word (bytes 8 to 11) set to another level the marker format accepts.
      damaged = original;
      const std::uint32_t level = static_cast<std::uint8_t>(original[8]) | static_cast<std::uint8_t>(original[9]) << 8;
      const std::uint32_t other = level == 64 ? 128 : 64;
      for (int i = 0; i < 4; ++i) damaged[8 + i] = static_cast<char>(other >> (8 * i));
      write_bytes(file, damaged);
      break;
    }
    default: break;
  }
  return damaged;
}

// Whether `file` still stands as `apply_damage` left it.
bool as_damaged(const fs::path& file, Damage damage, const std::string& damaged) {
  if (damage == Damage::link) return fs::is_symlink(fs::symlink_status(file));
  if (damage == Damage::relevelled) return fs::is_regular_file(fs::symlink_status(file)) && read_bytes(file) == damaged;
  return testing::still_damaged(file, as_shared(damage), damaged);
}

// The lines of the fan-out index's log that report a rebuilt file naming `named`.
std::size_t rebuilds_logged(testing::TargetLogCapture& logs, const std::string& named) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("Rebuilt ") && line.find(named) != std::string::npos;
  }));
}

// A level marker's row: `marker` (a path inside `work`'s store folder) damaged, the store opened
// over it. The quick look hands the group to the full step; the store reads every entry, the
// marker is whole again once they are read (the rebuild logged once, the other group's marker as
// it was), every entry put again, a new one put into the group, acknowledged and read back, then
// and in the next process.
std::vector<std::string> run_marker_row(StoreUnderTest& store, const fs::path& work, const fs::path& marker,
                                        Damage damage, const testing::DamageSources& sources = {}) {
  std::vector<std::string> faults;
  auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  const fs::path group_dir = marker.parent_path();
  const auto group = static_cast<std::uint8_t>(std::stoul(group_dir.filename().string(), nullptr, 16));
  const fs::path other = group_dir.parent_path() / hex2(group == kGrownGroup ? kSmallGroup : kGrownGroup) / "level";
  const std::string original = read_bytes(marker);
  const std::string other_original = read_bytes(other);
  const std::string damaged = apply_damage(marker, original, damage, sources);
  if (quick_group_level_of(group_dir)) fault("the quick look reads the group's level over the damaged marker");
  const std::string named = (group_dir.filename() / marker.filename()).string();
  testing::TargetLogCapture logs{std::string(FAN_OUT_LOG_TARGET)};
  if (auto refused = store.open(work)) {
    fault("the open fails: " + *refused);
    return faults;
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    if (const std::string read = store.read(i); !read.empty()) fault(fmt::format("entry {} fails: {}", i, read));
  }
  if (const std::string whole = store.read_whole(); !whole.empty()) fault("the whole read fails: " + whole);
  if (!fs::is_regular_file(fs::symlink_status(marker)) || read_bytes(marker) != original) {
    fault("the marker on disk is not the one the store wrote at first");
  }
  if (read_bytes(other) != other_original) fault("the other group's marker changed");
  if (shared(damage) && !testing::outside_copy_intact(as_shared(damage), damaged, original)) {
    fault("the copy outside was written through the link");
  }
  if (const std::size_t logged = rebuilds_logged(logs, named); logged != 1) {
    fault(fmt::format("the rebuild is logged {} times", logged));
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    if (const std::string put = store.put_again(i); !put.empty()) fault(fmt::format("the put of entry {} fails: {}", i, put));
  }
  if (const std::string put = store.put_new(group, 0); !put.empty()) fault("a new entry's put fails: " + put);
  if (const std::string read = store.read_new(group, 0); !read.empty()) fault("the new entry does not read back: " + read);
  if (const std::string flushed = store.flush(); !flushed.empty()) fault("the flush fails: " + flushed);
  store.close();
  if (auto refused = store.open(work)) {
    fault("the next open fails: " + *refused);
    return faults;
  }
  if (const std::string read = store.read_new(group, 0); !read.empty()) {
    fault("the new entry does not read back in the next process: " + read);
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    if (const std::string read = store.read(i); !read.empty()) fault(fmt::format("in the next process entry {} fails: {}", i, read));
  }
  store.close();
  if (const std::size_t logged = rebuilds_logged(logs, named); logged != 1) {
    fault(fmt::format("the rebuild is logged {} times by the end", logged));
  }
  return faults;
}

struct RowOutcome {
  std::vector<std::string> faults;
  std::size_t refused_reads = 0;
  // The new entry's put: 'r' refused, 'a' acknowledged (and read back), '-' not tried.
  char new_put = '-';
};

// One row: `file` (a path inside `work`'s store folder) damaged, the store opened over it, read,
// put into, closed, the file put back, the store opened again.
// An older whole copy of a bucket file in its place: the store cannot tell it from its own file
// as it stood then, so every entry reads as stored or is not found (what the copy lacks), never
// as other bytes; every entry put again is acknowledged and reads back, then and in the next
// process, and so does a new one.
RowOutcome run_older_row(StoreUnderTest& store, const fs::path& work, const fs::path& file,
                         const testing::DamageSources& sources) {
  RowOutcome out;
  auto fault = [&](std::string text) { out.faults.push_back(std::move(text)); };
  const std::string original = read_bytes(file);
  (void)apply_damage(file, original, Damage::older, sources);
  const auto group = static_cast<std::uint8_t>(std::stoul(file.parent_path().filename().string(), nullptr, 16));
  const std::uint32_t bucket = bucket_file_number(file.filename().string()).value_or(0);
  auto other_bytes = [](const std::string& text) { return text == "other bytes" || text == "another value"; };
  if (auto refused = store.open(work)) {
    fault("the open fails over an older copy: " + *refused);
    return out;
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    const std::string read = store.read(i);
    if (read.empty()) continue;
    ++out.refused_reads;
    if (other_bytes(read)) fault(fmt::format("entry {} reads as other bytes", i));
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    if (const std::string put = store.put_again(i); !put.empty()) fault(fmt::format("the put of entry {} fails: {}", i, put));
  }
  const std::string put = store.put_new(group, bucket);
  if (!put.empty()) fault("a new entry's put fails: " + put);
  if (const std::string flushed = store.flush(); !flushed.empty()) fault("the flush fails: " + flushed);
  out.new_put = put.empty() ? 'a' : 'r';
  store.close();
  if (auto refused = store.open(work)) {
    fault("the next open fails: " + *refused);
    return out;
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    if (const std::string read = store.read(i); !read.empty()) fault(fmt::format("put again, entry {} fails: {}", i, read));
  }
  if (const std::string read = store.read_new(group, bucket); !read.empty()) fault("the new entry fails: " + read);
  store.close();
  return out;
}

RowOutcome run_row(StoreUnderTest& store, const fs::path& work, const fs::path& file, Damage damage,
                   const testing::DamageSources& sources = {}) {
  RowOutcome out;
  auto fault = [&](std::string text) { out.faults.push_back(std::move(text)); };
  const std::string original = read_bytes(file);
  const std::string damaged = apply_damage(file, original, damage, sources);
  // Where a new entry lands in the damaged file: its bucket, or bucket 0 of the marker's group.
  const auto group = static_cast<std::uint8_t>(std::stoul(file.parent_path().filename().string(), nullptr, 16));
  const std::uint32_t bucket = bucket_file_number(file.filename().string()).value_or(0);
  bool acknowledged = false;
  const std::string named = (file.parent_path().filename() / file.filename()).string();
  auto names_file = [&](const std::string& text) { return text.find(named) != std::string::npos; };
  if (auto refused = store.open(work)) {
    if (!names_file(*refused)) fault("the open fails without naming the file: " + *refused);
  } else {
    for (std::size_t i = 0; i < store.entry_count(); ++i) {
      const std::string read = store.read(i);
      if (read.empty()) continue;
      ++out.refused_reads;
      if (!names_file(read)) fault(fmt::format("entry {} fails without naming the file: {}", i, read));
    }
    const std::string whole = store.read_whole();
    if (whole.empty()) fault("the whole store reads");
    if (!whole.empty() && !names_file(whole)) fault("the whole read fails without naming the file: " + whole);
    const bool beside = store.puts_beside_refused_buckets() && bucket_file_number(file.filename().string());
    for (std::size_t i = 0; i < store.entry_count(); ++i) {
      const std::string put = store.put_again(i);
      if (!put.empty() && beside) fault(fmt::format("the put of entry {} is refused beside a damaged bucket file: {}", i, put));
      if (!put.empty() && !names_file(put)) fault(fmt::format("the put of entry {} fails without naming the file: {}", i, put));
    }
    // A new entry into the damaged file: refused naming it, or acknowledged and read back.
    const std::string put = store.put_new(group, bucket);
    if (!put.empty() && beside) fault("the put of a new entry is refused beside a damaged bucket file: " + put);
    if (put.empty()) {
      const std::string read = store.read_new(group, bucket);
      if (!read.empty()) fault("a new entry's put is acknowledged but the entry does not read back: " + read);
    } else if (!names_file(put)) {
      fault("the put of a new entry fails without naming the file: " + put);
    }
    const std::string flushed = store.flush();
    if (!flushed.empty() && !names_file(flushed)) fault("the flush fails without naming the file: " + flushed);
    acknowledged = put.empty() && flushed.empty();
    out.new_put = acknowledged ? 'a' : 'r';
    store.close();
    // What was acknowledged reads back in the next process, the file still damaged.
    if (acknowledged && !store.open(work)) {
      const std::string read = store.read_new(group, bucket);
      if (!read.empty()) fault("an acknowledged new entry does not read back once the store is opened again: " + read);
      store.close();
    }
  }
  // Never written anew over the loss.
  if (!as_damaged(file, damage, damaged)) fault("the store wrote the file anew");
  if (shared(damage) && !testing::outside_copy_intact(as_shared(damage), damaged, original)) {
    fault("the copy outside was written through the link");
  }
  fs::remove_all(file);
  write_bytes(file, original);
  if (auto refused = store.open(work)) {
    fault("with the file back the open fails: " + *refused);
    return out;
  }
  for (std::size_t i = 0; i < store.entry_count(); ++i) {
    const std::string read = store.read(i);
    if (!read.empty()) fault(fmt::format("with the file back entry {} fails: {}", i, read));
  }
  const std::string whole = store.read_whole();
  if (!whole.empty()) fault("with the file back the whole read fails: " + whole);
  if (acknowledged) {
    const std::string read = store.read_new(group, bucket);
    if (!read.empty()) fault("with the file back an acknowledged new entry fails: " + read);
  }
  store.close();
  return out;
}

void run_table(StoreUnderTest& store) {
  TempFolder pristine, snapshot, outside;
  store.build(pristine.path(), snapshot.path() / "copy");
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<fs::path> files = index_files(store.folder(pristine.path()));
  // A cell: ok/<entries refused>, then whether the new entry's put was refused (r) or
  // acknowledged and read back (a); "rebuilt" for a level marker the store wrote again; "n/a"
  // where the damage cannot be done to the file (the reason printed below the matrix).
  // The level markers of both groups, the grown group's 32 buckets, the small group's one.
  ASSERT_EQ(files.size(), 35u);
  std::ostringstream matrix;
  matrix << store.name() << " store, index files of groups " << hex2(kGrownGroup) << " (level 32) and "
         << hex2(kSmallGroup) << " (level 1):\n" << std::left << std::setw(12) << "file";
  for (const Damage damage : kIndexDamages) matrix << std::setw(13) << damage_name(damage);
  matrix << "\n";
  std::vector<std::string> details, not_applicable;
  for (const fs::path& file : files) {
    const fs::path relative = fs::relative(file, pristine.path());
    const bool is_marker = file.filename() == "level";
    matrix << std::setw(12) << (file.parent_path().filename() / file.filename()).string();
    const testing::DamageSources sources = testing::damage_sources(
        pristine.path(), relative, {snapshot.path() / "copy"}, {"with half the entries written"}, outside.path());
    for (const Damage damage : kIndexDamages) {
      if (marker_only(damage) && !is_marker) {
        matrix << std::setw(13) << "n/a";
        continue;
      }
      if (shared(damage)) {
        if (auto reason = testing::not_applicable(read_bytes(file), as_shared(damage), sources)) {
          matrix << std::setw(13) << "n/a";
          not_applicable.push_back(fmt::format("{} {}: {}", relative.string(), damage_name(damage), *reason));
          continue;
        }
      }
      TempFolder work;
      fs::copy(pristine.path(), work.path(), fs::copy_options::recursive);
      if (is_marker) {
        const std::vector<std::string> faults = run_marker_row(store, work.path(), work.path() / relative, damage, sources);
        matrix << std::setw(13) << (faults.empty() ? "rebuilt" : "FAIL");
        for (const std::string& text : faults) details.push_back(fmt::format("{} {}: {}", relative.string(), damage_name(damage), text));
        continue;
      }
      const bool older = damage == Damage::older;
      const RowOutcome row = older ? run_older_row(store, work.path(), work.path() / relative, sources)
                                   : run_row(store, work.path(), work.path() / relative, damage, sources);
      // A damaged file that held entries refuses at least one of them (an older copy lacks some).
      std::vector<std::string> faults = row.faults;
      const bool held_entries = fs::file_size(file) > IMMUTABLE_BUCKET_HEADER_SIZE;
      if (held_entries && row.refused_reads == 0 && !older) faults.push_back("every entry reads");
      const std::string cell = fmt::format("{}/{}{}", older ? "older" : "ok", row.refused_reads, row.new_put);
      matrix << std::setw(13) << (faults.empty() ? cell : std::string("FAIL"));
      for (const std::string& text : faults) {
        details.push_back(fmt::format("{} {}: {}", relative.string(), damage_name(damage), text));
      }
    }
    matrix << "\n";
  }
  for (const std::string& line : not_applicable) matrix << "  n/a: " << line << "\n";
  std::cout << matrix.str();
  for (const std::string& detail : details) ADD_FAILURE() << detail;
}

TEST(LostIndexFiles, EveryFileOfAnImmutableGroupEveryDamage) {
  ImmutableUnderTest store;
  run_table(store);
}

TEST(LostIndexFiles, EveryFileOfAMutableGroupEveryDamage) {
  MutableUnderTest store;
  run_table(store);
}

// What a group's bucket files are made to say besides the damaged marker, so that they no longer
// tell the level: one file stamped with another level, one stamped with no level, one of the
// level's files missing (where the level has more than one), a file with no place at the level.
enum class FilesDamage { other_stamp, no_level_stamp, missing, misplaced };
constexpr FilesDamage kFilesDamages[] = {FilesDamage::other_stamp, FilesDamage::no_level_stamp, FilesDamage::missing,
                                         FilesDamage::misplaced};
const char* files_damage_name(FilesDamage damage) {
  switch (damage) {
    case FilesDamage::other_stamp: return "other-stamp";
    case FilesDamage::no_level_stamp: return "no-level";
    case FilesDamage::missing: return "missing";
    case FilesDamage::misplaced: return "misplaced";
  }
  return "?";
}

// Every file of a folder with its bytes ("<link>"/"<folder>" for those), for telling that nothing
// was written there.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto status = fs::symlink_status(entry.path());
    const std::string name = entry.path().filename().string();
    if (fs::is_symlink(status)) {
      state[name] = "<link>";
    } else if (fs::is_directory(status)) {
      state[name] = "<folder>";
    } else {
      state[name] = read_bytes(entry.path());
    }
  }
  return state;
}

// Each group × marker damage × files damage, on its own copy of the store: every entry of the
// group refused naming the marker and the bucket file that keeps the level from being told, a
// new entry's put into the group refused naming them, and nothing written into the group's
// folder; the other group reads as stored.
void run_untold_table(StoreUnderTest& store) {
  TempFolder pristine, snapshot;
  store.build(pristine.path(), snapshot.path() / "copy");
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path index = store.folder(pristine.path()) / "index";
  std::ostringstream matrix;
  matrix << store.name() << " store, a lost level marker beside bucket files that do not tell its level:\n"
         << std::left << std::setw(26) << "group, marker";
  for (const FilesDamage files : kFilesDamages) matrix << std::setw(13) << files_damage_name(files);
  matrix << "\n";
  std::vector<std::string> details;
  for (const std::uint8_t group : {kGrownGroup, kSmallGroup}) {
    const std::uint32_t level = group == kGrownGroup ? kGrownLevel : 1;
    for (const Damage marker_damage : {Damage::deleted, Damage::flipped, Damage::relevelled}) {
      matrix << std::setw(26) << fmt::format("{} (level {}), {}", hex2(group), level, damage_name(marker_damage));
      for (const FilesDamage files : kFilesDamages) {
        if (files == FilesDamage::missing && level == 1) {
          matrix << std::setw(13) << "n/a";  // a folder with no file left tells nothing at all
          continue;
        }
        TempFolder work;
        fs::copy(pristine.path(), work.path(), fs::copy_options::recursive);
        const fs::path group_dir = store.folder(work.path()) / "index" / hex2(group);
        const fs::path marker = group_dir / "level";
        (void)apply_damage(marker, read_bytes(marker), marker_damage);
        // The bucket file the damage lands in, and so the one a refusal names.
        const std::uint32_t at = level == 1 ? 0 : 5;
        fs::path named_file = bucket_path(group_dir, at);
        std::string bytes = read_bytes(named_file);
        switch (files) {
          case FilesDamage::other_stamp:
            bytes[BUCKET_LEVEL_STAMP_OFFSET] = static_cast<char>(level == 1 ? 32 : 64);
            write_bytes(named_file, bytes);
            break;
          case FilesDamage::no_level_stamp:
            bytes[BUCKET_LEVEL_STAMP_OFFSET] = 5;
            write_bytes(named_file, bytes);
            break;
          case FilesDamage::missing: fs::remove(named_file); break;
          case FilesDamage::misplaced:
            named_file = bucket_path(group_dir, level);
            write_bytes(named_file, bytes);
            break;
        }
        const std::map<std::string, std::string> before = folder_state(group_dir);
        std::vector<std::string> faults;
        auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
        const std::string marker_name = (group_dir.filename() / "level").string();
        // The damaged file, or (a marker turned into a level that records every bucket's file,
        // beside a file whose stamp is no level and so tells nothing) a file of that level missing.
        const std::string file_name = files == FilesDamage::no_level_stamp && marker_damage == Damage::relevelled
                                          ? (group_dir.filename() / "index_").string()
                                          : (group_dir.filename() / named_file.filename()).string();
        auto names_both = [&](const std::string& text) {
          return text.find(marker_name) != std::string::npos && text.find(file_name) != std::string::npos;
        };
        testing::TargetLogCapture logs{std::string(FAN_OUT_LOG_TARGET)};
        if (auto refused = store.open(work.path())) {
          if (!names_both(*refused)) fault("the open fails without naming the marker and the file: " + *refused);
        } else {
          for (std::size_t i = 0; i < store.entry_count(); ++i) {
            const std::string read = store.read(i);
            if (store.group_of(i) != group) {
              if (!read.empty()) fault(fmt::format("entry {} of the other group fails: {}", i, read));
            } else if (read.empty()) {
              fault(fmt::format("entry {} reads", i));
            } else if (!names_both(read)) {
              fault(fmt::format("entry {} fails without naming the marker and the file: {}", i, read));
            }
          }
          const std::string put = store.put_new(group, 0);
          if (put.empty()) fault("a new entry's put into the group is acknowledged");
          if (!put.empty() && !names_both(put)) fault("the new entry's put fails without naming the marker and the file: " + put);
          (void)store.flush();
          store.close();
        }
        if (folder_state(group_dir) != before) fault("the group's folder was written");
        if (rebuilds_logged(logs, marker_name) != 0) fault("a rebuild is logged");
        matrix << std::setw(13) << (faults.empty() ? "refused" : "FAIL");
        for (const std::string& text : faults) {
          details.push_back(fmt::format("{} {} {}: {}", hex2(group), damage_name(marker_damage), files_damage_name(files), text));
        }
      }
      matrix << "\n";
    }
  }
  std::cout << matrix.str();
  for (const std::string& detail : details) ADD_FAILURE() << detail;
}

TEST(LostIndexFiles, ALostMarkerWhoseFilesDoNotTellTheLevelIsRefusedInTheImmutableStore) {
  ImmutableUnderTest store;
  run_untold_table(store);
}

TEST(LostIndexFiles, ALostMarkerWhoseFilesDoNotTellTheLevelIsRefusedInTheMutableStore) {
  MutableUnderTest store;
  run_untold_table(store);
}

// The files of a store's folder beside its index, found there at run time (its lock file, its info
// or version file, whatever else the store keeps there) × every damage. A lock file holds nothing:
// the lock is taken on the file at its path, whatever it holds, and the store opens and reads as
// before; a link in its place is refused naming it (a lock is never taken through a link). Every
// other file is rebuilt or refused, never passed over nor read through a link: rebuilt, the open
// writes it whole again (a link in its place replaced) and logs the rebuild naming it; refused, the
// open fails naming it and leaves it as it was. Either way the store reads as before once the file
// is back.
void run_own_files_table(StoreUnderTest& store) {
  TempFolder pristine, snapshot, outside;
  store.build(pristine.path(), snapshot.path() / "copy");
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path folder = store.folder(pristine.path());
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == folder / "index") {
      it.disable_recursion_pending();  // the index groups' own tables cover them
      continue;
    }
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), pristine.path()));
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::ostringstream matrix;
  matrix << store.name() << " store, its files beside the index:\n" << std::left << std::setw(20) << "file";
  for (const Damage damage : kDamages) matrix << std::setw(14) << damage_name(damage);
  matrix << "\n";
  std::vector<std::string> details, not_applicable;
  for (const fs::path& file : files) {
    const testing::DamageSources sources = testing::damage_sources(
        pristine.path(), file, {snapshot.path() / "copy"}, {"with half the entries written"}, outside.path());
    const bool holds_nothing = file.filename() == "lock";
    matrix << std::setw(20) << file.string();
    for (const Damage damage : kDamages) {
      TempFolder work;
      fs::copy(pristine.path(), work.path(), fs::copy_options::recursive);
      const fs::path target = work.path() / file;
      const std::string original = read_bytes(target);
      if (auto reason = testing::not_applicable(original, as_shared(damage), sources)) {
        matrix << std::setw(14) << "n/a";
        not_applicable.push_back(fmt::format("{} {}: {}", file.string(), damage_name(damage), *reason));
        continue;
      }
      const std::string damaged = apply_damage(target, original, damage, sources);
      std::vector<std::string> faults;
      auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
      const std::string named = file.string();
      auto names_file = [&](const std::string& text) { return text.find(named) != std::string::npos; };
      std::string cell;
      {
        testing::TargetLogCapture logs{std::string(store.log_target())};
        if (auto refused = store.open(work.path())) {
          cell = "refused";
          // A link in a lock file's place is refused naming it: the lock is never taken through a link.
          if (holds_nothing && !testing::is_link_damage(as_shared(damage))) {
            fault("the open fails over a file that holds nothing: " + *refused);
          }
          if (!names_file(*refused)) fault("the open fails without naming the file: " + *refused);
          if (!as_damaged(target, damage, damaged)) fault("the refused open wrote the file");
        } else {
          for (std::size_t i = 0; i < store.entry_count(); ++i) {
            const std::string read = store.read(i);
            if (!read.empty()) fault(fmt::format("entry {} fails: {}", i, read));
          }
          if (const std::string whole = store.read_whole(); !whole.empty()) fault("the whole read fails: " + whole);
          if (const std::string put = store.put_new(kSmallGroup, 0); !put.empty()) fault("a new entry's put fails: " + put);
          if (const std::string flushed = store.flush(); !flushed.empty()) fault("the flush fails: " + flushed);
          store.close();
          const auto lines = logs.lines();
          const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("Rebuilt ") && names_file(line);
          });
          if (holds_nothing) {
            cell = "held";
            if (testing::is_link_damage(as_shared(damage))) fault("the lock was taken through a link");
          } else if (logged) {
            cell = "rebuilt";
            if (!fs::is_regular_file(fs::symlink_status(target)) || read_bytes(target) != original) {
              fault("the rebuilt file is not what the store wrote at first");
            }
          } else {
            cell = "FAIL";
            fault("the store opened over the damaged file and said nothing");
          }
        }
      }
      fs::remove_all(target);
      write_bytes(target, original);
      if (auto refused = store.open(work.path())) {
        fault("with the file back the open fails: " + *refused);
      } else {
        for (std::size_t i = 0; i < store.entry_count(); ++i) {
          const std::string read = store.read(i);
          if (!read.empty()) fault(fmt::format("with the file back entry {} fails: {}", i, read));
        }
        store.close();
      }
      if (!testing::outside_copy_intact(as_shared(damage), damaged, original)) {
        faults.push_back("the copy outside was written through the link");
      }
      matrix << std::setw(14) << (faults.empty() ? cell : std::string("FAIL"));
      for (const std::string& text : faults) details.push_back(fmt::format("{} {}: {}", named, damage_name(damage), text));
    }
    matrix << "\n";
  }
  for (const std::string& line : not_applicable) matrix << "  n/a: " << line << "\n";
  std::cout << matrix.str();
  for (const std::string& detail : details) ADD_FAILURE() << detail;
}

TEST(LostStoreFiles, EveryFileBesideTheImmutableIndexEveryDamage) {
  ImmutableUnderTest store;
  run_own_files_table(store);
}

TEST(LostStoreFiles, EveryFileBesideTheMutableIndexEveryDamage) {
  MutableUnderTest store;
  run_own_files_table(store);
}

// An entry of group `group` whose hash's second byte is `second`.
base::ImmutableEntry entry_of(std::uint8_t group, std::uint8_t second, std::uint8_t tag) {
  base::ImmutableEntry e{};
  e.hash.bytes[0] = group;
  e.hash.bytes[1] = second;
  e.hash.bytes[31] = tag;
  e.partition.bytes[0] = 1;
  e.flags = 0x2;
  e.size_payload = 10u + tag;
  e.size_content = 10u + tag;
  e.pack_offset = 4096u * tag;
  e.pack_file = 1;
  return e;
}

// A bucket file as an older program wrote it: no level stamp, no checksum.
std::string older_bucket_file(const std::vector<base::ImmutableEntry>& entries) {
  auto header = immutable_bucket_header(IMMUTABLE_BUCKET_VERSION, static_cast<std::uint32_t>(entries.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  for (std::uint32_t p = 0; p < entries.size(); ++p) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(p >> (8 * i)));
  }
  for (const auto& e : entries) out.append(reinterpret_cast<const char*>(&e), sizeof e);
  return out;
}

EntryLookupResult looked_up(ImmutableIndex& index, const base::ImmutableEntry& e) {
  auto found = run_coro(index.lookup_entry(e.partition, base::Address{e.hash, e.context}));
  EXPECT_TRUE(found) << (found ? "" : describe(found.error()));
  return found ? *found : EntryLookupResult{};
}

// What stored files of older programs rely on: a group with bucket files and no marker ever
// written is one of level 256, whose missing bucket files are empty buckets; a marker without
// the every-bucket flag leaves a missing file an empty bucket too. Neither is refused. The first
// commit into a group of the older layout keeps its files and does not claim every bucket's file;
// a commit into a group whose marker lacks the flag writes every bucket's file (an empty bucket's
// too, as the group read it) and only then a marker that records it.
TEST(LostIndexFiles, GroupsOfOlderProgramsReadAsBefore) {
  TempFolder root;
  const base::ImmutableEntry older = entry_of(0x21, 0x05, 1);
  write_bytes(fan_out_index_path(root.path(), 0x21, 0x05), older_bucket_file({older}));
  const base::ImmutableEntry marked = entry_of(0x22, 0x02, 2);
  write_bytes(fan_out_index_path(root.path(), 0x22, 0), older_bucket_file({marked}));
  ASSERT_TRUE(run_coro(write_level_marker(group_folder(root.path(), 0x22), 32, true)));
  {
    auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
    index->open_groups_lazily(1);
    EXPECT_EQ(looked_up(*index, older).match, MatchLevel::MatchFull);
    EXPECT_EQ(index->group(0x21).level.load(), 256u);
    EXPECT_EQ(looked_up(*index, entry_of(0x21, 0x06, 3)).match, MatchLevel::MatchNone);
    EXPECT_EQ(looked_up(*index, marked).match, MatchLevel::MatchFull);
    EXPECT_EQ(looked_up(*index, entry_of(0x22, 0x40, 4)).match, MatchLevel::MatchNone);
    // A new entry into each group, committed.
    for (const base::ImmutableEntry& e : {entry_of(0x21, 0x07, 5), entry_of(0x22, 0x48, 6)}) {
      const std::uint32_t g = e.hash.bytes[0];
      const std::uint32_t b = bucket_of(index->group(g).level.load(), e.hash.bytes[1]);
      auto bucket = index->group(g).bucket(b);
      ASSERT_TRUE(run_coro(index->load_bucket(bucket, index->group(g).level.load(), g, b)));
      index->insert_entry(*bucket, g, b, e);
    }
    ASSERT_TRUE(run_coro(index->flush(true)));
  }
  auto older_level = run_coro(read_group_level(group_folder(root.path(), 0x21)));
  ASSERT_TRUE(older_level) << older_level.error().to_string();
  EXPECT_EQ(*older_level, (LevelMarkerState{LevelMarkerState::Kind::Marked, 256, false}));
  EXPECT_EQ(read_bytes(fan_out_index_path(root.path(), 0x21, 0x05)), older_bucket_file({older}));
  auto marked_level = run_coro(read_group_level(group_folder(root.path(), 0x22)));
  ASSERT_TRUE(marked_level) << marked_level.error().to_string();
  EXPECT_EQ(*marked_level, (LevelMarkerState{LevelMarkerState::Kind::Marked, 32, true}));
  for (std::uint32_t b = 0; b < 32; ++b) EXPECT_TRUE(fs::exists(fan_out_index_path(root.path(), 0x22, b))) << b;
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  index->open_groups_lazily(1);
  EXPECT_EQ(looked_up(*index, older).match, MatchLevel::MatchFull);
  EXPECT_EQ(looked_up(*index, entry_of(0x21, 0x07, 5)).match, MatchLevel::MatchFull);
  EXPECT_EQ(looked_up(*index, marked).match, MatchLevel::MatchFull);
  EXPECT_EQ(looked_up(*index, entry_of(0x22, 0x48, 6)).match, MatchLevel::MatchFull);
}

// A group that lost its marker beside the one bucket file of level 1, written under such a marker,
// gets its marker back from the file's stamp, on the full road (the quick one hands it over),
// recording every bucket's file; the same folder with the file's stamp cleared (as an older
// program wrote it) and no marker reads as a group of the older layout, and one without a stamp
// beside one with tells no level; its file written under another level than a marker's hands the
// group to the full road, which refuses it naming both.
TEST(LostIndexFiles, AGroupThatLostItsMarkerGetsItBackFromItsFilesStamps) {
  TempFolder root;
  const fs::path group = group_folder(root.path(), 0x31);
  const fs::path bucket = bucket_path(group, 0);
  std::string file = older_bucket_file({entry_of(0x31, 0x90, 1)});
  file[BUCKET_LEVEL_STAMP_OFFSET] = 1;  // written under a marker of level 1
  write_bytes(bucket, file);
  EXPECT_FALSE(quick_group_level_of(group));
  {
    testing::TargetLogCapture logs{std::string(FAN_OUT_LOG_TARGET)};
    auto level = run_coro(read_group_level(group));
    ASSERT_TRUE(level) << level.error().to_string();
    EXPECT_EQ(*level, (LevelMarkerState{LevelMarkerState::Kind::Marked, 1, true}));
    EXPECT_EQ(rebuilds_logged(logs, (group / "level").string()), 1u);
  }
  const auto bytes = level_header_bytes(1, true);
  EXPECT_EQ(read_bytes(group / "level"), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(quick_group_level_of(group), (LevelMarkerState{LevelMarkerState::Kind::Marked, 1, true}));
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  index->open_groups_lazily(1);
  EXPECT_EQ(looked_up(*index, entry_of(0x31, 0x90, 1)).match, MatchLevel::MatchFull);

  // A marker that does not record every bucket's file leaves the names nothing to tell: the quick
  // road reads the lowest file's stamp.
  file[BUCKET_LEVEL_STAMP_OFFSET] = 32;
  write_bytes(bucket, file);
  const auto unclaimed = level_header_bytes(1, false);
  write_bytes(group / "level", std::string(unclaimed.begin(), unclaimed.end()));
  EXPECT_FALSE(quick_group_level_of(group));
  auto refused = run_coro(read_group_level(group));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find((group / "level").string()), std::string::npos) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find(bucket.string()), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(read_bytes(group / "level"), std::string(unclaimed.begin(), unclaimed.end()));

  file[BUCKET_LEVEL_STAMP_OFFSET] = 0;
  write_bytes(bucket, file);
  fs::remove(group / "level");
  EXPECT_EQ(quick_group_level_of(group), (LevelMarkerState{LevelMarkerState::Kind::Unmarked, 256}));
  EXPECT_EQ(*run_coro(read_group_level(group)), (LevelMarkerState{LevelMarkerState::Kind::Unmarked, 256}));
  EXPECT_FALSE(fs::exists(group / "level"));

  // One file with a stamp beside one without tells no level, whichever the listing gives first:
  // the quick road hands the group over, and the full one refuses it naming the files.
  std::string stamped = older_bucket_file({entry_of(0x31, 0x10, 2)});
  stamped[BUCKET_LEVEL_STAMP_OFFSET] = 32;
  write_bytes(bucket_path(group, 1), stamped);
  EXPECT_FALSE(quick_group_level_of(group));
  auto mixed = run_coro(read_group_level(group));
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().to_string().find(bucket.string()), std::string::npos) << mixed.error().to_string();
  EXPECT_NE(mixed.error().to_string().find(bucket_path(group, 1).string()), std::string::npos) << mixed.error().to_string();
  EXPECT_FALSE(fs::exists(group / "level"));
}

}  // namespace
}  // namespace kestrine::storage
