#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/base/runtime/runtime.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::file_times {
namespace {

class WorkingCopy : public repository::RepositoryContext {
 public:
  explicit WorkingCopy(std::shared_ptr<storage::MutableStore> store, std::uint8_t id_byte = 0x11)
      : store_(std::move(store)) {
    id_.bytes.fill(id_byte);
  }
  base::AddressContext id() const override { return id_; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {id_, id_}; }
  filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath&, bool,
                                       std::uint8_t) override {
    return filter::MatchResult{parent, filter::FilterDecision::Included};
  }
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(base::Hash) override {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("no states here")));
  }
  std::shared_ptr<repository::Repository> repository() const override { return nullptr; }
  std::shared_ptr<storage::MutableStore> mutable_store() const override { return store_; }
  std::optional<std::filesystem::path> dot_kestrine_folder() const override { return dot; }
  std::optional<std::filesystem::path> dot;

  // Writes the queued records to the store, as the flush does.
  void flush_queue() {
    for (const auto& record : file_time_queue().take_all()) {
      storage::MutableValue value{};
      std::memcpy(value.data(), &record.time, sizeof(record.time));
      auto stored = run_coro(store_->store(id_, record.key, value, 0));
      ASSERT_TRUE(stored.has_value());
    }
  }

 private:
  std::shared_ptr<storage::MutableStore> store_;
  base::AddressContext id_;
};

class CountingComparer : public FileContentComparer {
 public:
  std::optional<ContentComparison> answer = ContentComparison::Same;
  int reads = 0;
  boost::asio::awaitable<FileTimeResult<ContentComparison>> compare_file_with_stored(const paths::RepoPath&,
                                                                                     const base::Address&,
                                                                                     std::uint64_t,
                                                                                     const ContentProbe&,
                                                                                     storage::FileHashes&) override {
    ++reads;
    if (!answer) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("read failed: disk gone")));
    co_return *answer;
  }
};

class FileTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_coro(storage::MutableStore::open(std::nullopt));
    ASSERT_TRUE(opened.has_value());
    repo_ = std::make_shared<WorkingCopy>(*opened);
    node_.flags = node::flags::File;
    node_.size = 100000;
    node_.address.hash.bytes.fill(7);
  }
  FileCompareRequest request(std::uint64_t mtime, bool use_recorded = true) {
    FileCompareRequest r;
    r.observed_mtime = mtime;
    r.observed_size = node_.size;
    r.context = repo_;
    r.node = &node_;
    r.path = paths::path_from_str("Models/Chair.blend");
    r.file_system = &comparer_;
    r.use_recorded_time = use_recorded;
    r.record_before = 1'000'000;
    return r;
  }
  FileCompareVerdict verdict(const FileCompareRequest& r) {
    auto result = run_coro(compare_and_record_file(r));
    if (!result) throw std::runtime_error(result.error().display());
    return *result;
  }

  std::shared_ptr<WorkingCopy> repo_;
  CountingComparer comparer_;
  node::Node node_;
};

TEST_F(FileTimesTest, SameContentIsRecordedAndTheNextScanStopsAtTheTime) {
  EXPECT_EQ(verdict(request(5000)), FileCompareVerdict::SameContent);
  EXPECT_EQ(comparer_.reads, 1);
  ASSERT_EQ(repo_->file_time_queue().size(), 1u);
  repo_->flush_queue();
  EXPECT_EQ(run_coro(load_recorded_file_mtime(*repo_, paths::path_from_str("models/chair.blend"))), 5000u)
      << "keys use the lower-cased path";
  EXPECT_EQ(verdict(request(5000)), FileCompareVerdict::UnchangedByTime);
  EXPECT_EQ(comparer_.reads, 1);
  // Another time reads again.
  EXPECT_EQ(verdict(request(5001)), FileCompareVerdict::SameContent);
  EXPECT_EQ(comparer_.reads, 2);
}

TEST_F(FileTimesTest, SizeDiffersEvenWhenTheTimeMatches) {
  (void)verdict(request(5000));
  repo_->flush_queue();
  auto r = request(5000);
  r.observed_size = node_.size + 1;
  EXPECT_EQ(verdict(r), FileCompareVerdict::SizeDiffers);
}

TEST_F(FileTimesTest, ZeroTimesNeverSettleAFile) {
  // No record, listed time 0: the content is compared (a same-size edit was lost before).
  comparer_.answer = ContentComparison::Different;
  EXPECT_EQ(verdict(request(0)), FileCompareVerdict::ContentDiffers);
  // Record not consulted, listed time 0: the same.
  EXPECT_EQ(verdict(request(0, false)), FileCompareVerdict::ContentDiffers);
  EXPECT_EQ(comparer_.reads, 2);
  // A listed time of 0 is never recorded.
  comparer_.answer = ContentComparison::Same;
  (void)verdict(request(0));
  EXPECT_EQ(repo_->file_time_queue().size(), 0u);
}

TEST_F(FileTimesTest, RecordsOnlyTimesOlderThanTheClockReading) {
  EXPECT_EQ(verdict(request(1'000'000)), FileCompareVerdict::SameContent);
  EXPECT_EQ(repo_->file_time_queue().size(), 0u) << "the same millisecond as the clock reading";
  (void)verdict(request(999'999));
  EXPECT_EQ(repo_->file_time_queue().size(), 1u);
}

TEST_F(FileTimesTest, DryRunAndUnconsultedRecordsWriteNothing) {
  auto dry = request(5000);
  dry.dry_run = true;
  EXPECT_EQ(verdict(dry), FileCompareVerdict::SameContent);
  EXPECT_EQ(verdict(request(5000, false)), FileCompareVerdict::SameContent);
  EXPECT_EQ(repo_->file_time_queue().size(), 0u);
}

TEST_F(FileTimesTest, InconclusiveAndFailedComparisons) {
  comparer_.answer = ContentComparison::Inconclusive;
  EXPECT_EQ(verdict(request(5000)), FileCompareVerdict::Inconclusive);
  EXPECT_EQ(repo_->file_time_queue().size(), 0u);
  comparer_.answer.reset();
  auto failed = run_coro(compare_and_record_file(request(5000)));
  ASSERT_FALSE(failed.has_value());
  std::string text = failed.error().display();
  for (const auto& location : failed.error().trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  EXPECT_NE(text.find("Failed to compare the file to the node"), std::string::npos) << text;
}

TEST_F(FileTimesTest, NoMutableStoreComparesContent) {
  repo_ = std::make_shared<WorkingCopy>(nullptr);
  EXPECT_EQ(verdict(request(5000)), FileCompareVerdict::SameContent);
  EXPECT_EQ(comparer_.reads, 1);
}

// The key of a recorded time is BLAKE3 over "quorvil", "file-mtime", the 16
// identifier bytes and the lower-cased path, back to back; the system's b3sum
// agrees where it is installed.
TEST(FileTimeKeys, AgreeWithB3sum) {
  if (::access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum not installed";
  base::AddressContext id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  storage::testing::TempFolder folder;
  const std::filesystem::path input = folder.path() / "input";
  {
    std::ofstream out(input, std::ios::binary);
    out << "quorvil" << "file-mtime";
    out.write(reinterpret_cast<const char*>(id.bytes.data()), 16);
    out << "models/chair.blend";
  }
  std::string digest;
  if (FILE* p = ::popen(("/usr/bin/b3sum --no-names '" + input.string() + "'").c_str(), "r"); p != nullptr) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) digest = buf;
    ::pclose(p);
  }
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  const base::Hash key = repository::mutable_key_file_mtime(id, "Models/CHAIR.blend");
  EXPECT_EQ(base::fmt_hash(key), digest);
}

// The key of a repository path, hashed from the folded text it holds, is the
// key of its text; beyond ASCII (where folding each component could differ
// from folding the whole text) and for a name that is not text as well.
TEST(FileTimeKeys, APathKeyIsTheKeyOfItsText) {
  base::AddressContext id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0x31 * i + 7);
  const std::vector<std::string> texts = {
      "a", "Models/Chair.blend", "Deep/er/PATH.Txt", "with space/And-Dash_1.bin", "\xC3\x84rger/\xC3\x9C.txt",
      "\xCE\xA3\xCE\x91\xCE\xA3/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "Stra\xC3\x9F" "e/X", "bad\xFF/Name.TXT"};
  for (const std::string& text : texts) {
    EXPECT_EQ(recorded_time_key(id, paths::path_from_str(text)), recorded_time_key(id, text)) << text;
    // Built a component at a time, as the scan builds its paths.
    paths::RepoPath joined = paths::empty_path();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t slash = std::min(text.find('/', start), text.size());
      joined = paths::path_join_frozen(joined, std::string_view(text).substr(start, slash - start));
      start = slash + 1;
    }
    EXPECT_EQ(joined.text(), text);
    EXPECT_EQ(recorded_time_key(id, joined), recorded_time_key(id, text)) << text;
  }
}

// A folder's keys, hashed from the folder's part laid out once, are the keys
// of the joined paths' texts: at the root, in ASCII folders of every length
// around the hash's block and chunk edges, with upper-case letters, and
// beyond ASCII in the folder or the name (a name that is not text too).
TEST(FileTimeKeys, AFoldersKeysAreTheKeysOfItsFilesPaths) {
  base::AddressContext id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0x57 * i + 3);
  std::vector<std::string> folders = {"", "d0000", "Models/Chairs", "\xC3\x84rger", "bad\xFF/x", "Stra\xC3\x9F" "e"};
  for (const std::size_t length : {29, 30, 31, 94, 95, 990, 1000, 1100}) {
    std::string folder;
    while (folder.size() < length) folder += folder.size() % 9 == 8 ? '/' : static_cast<char>('A' + folder.size() % 26);
    folders.push_back(folder);
  }
  const std::vector<std::string> names = {"f0000.bin", "Chair.BLEND", "a", "\xC3\x9C.txt", "N\xFFme", "x.~mine",
                                          std::string(70, 'Q')};
  for (const std::string& folder : folders) {
    FolderTimeKeys keys(id, paths::path_from_str(folder));
    for (const std::string& name : names) {
      const std::string text = folder.empty() ? name : folder + "/" + name;
      EXPECT_EQ(keys.key(name), recorded_time_key(id, text)) << text;
    }
  }
}

TEST(QuickContentVerdict, Table) {
  base::Address zero;
  base::Address some;
  some.hash.bytes.fill(3);
  ContentProbe empty;
  ContentProbe matching{some.hash, 0};
  struct Case {
    ContentProbe probe;
    base::Address address;
    std::uint64_t size;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {empty, zero, 0, true},          {empty, some, 0, false},          {empty, zero, 10, false},
      {matching, some, 32768, true},   {matching, some, 32769, std::nullopt},
      {empty, some, 32768, std::nullopt}, {ContentProbe{zero.hash, 0}, some, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_content_verdict(c.probe, c.address, c.size), c.expected) << c.size;
}

TEST(FileClock, FileTimesConvertToMilliseconds) {
  EXPECT_EQ(fsutil::file_time_to_unix_ms(116444736000000000ULL), 0u);
  EXPECT_EQ(fsutil::file_time_to_unix_ms(100), 0u) << "before 1970";
  EXPECT_EQ(fsutil::file_time_to_unix_ms(116444736000000000ULL + 12'345'678), 1234u) << "truncated";
}

// The wait runs on the injected clock: it ends at the first probe once the
// file-system clock passed, and gives up after 10 ms of its clock (ten 1 ms
// pauses) for a time far ahead.
TEST(FileClock, WaitEndsOnceTheClockPassedAndIsBoundedForAFutureTime) {
  storage::testing::TempFolder folder;
  const auto probe = folder.path() / "mtime-probe";
  auto now = run_coro(probe_file_clock(probe));
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, 1'600'000'000'000u) << "milliseconds since 1970";

  vellumo::common::ManualClock clock;
  const auto start = clock.monotonic_now();
  EXPECT_TRUE(run_coro(wait_for_newer_file_time(probe, *now - 1000, clock)));
  EXPECT_EQ(clock.monotonic_now(), start) << "no pause when the first probe passed";

  std::atomic<bool> done{false};
  std::optional<bool> passed;
  std::thread waiter([&] {
    passed = run_coro(wait_for_newer_file_time(probe, *now + 3'600'000, clock));
    done = true;
  });
  int pauses = 0;
  while (!done.load()) {
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(20))) {
      ++pauses;
      clock.advance(FILE_CLOCK_PROBE_PAUSE);
    }
  }
  waiter.join();
  ASSERT_TRUE(passed.has_value());
  EXPECT_FALSE(*passed) << "an hour ahead: the wait gives up and says so";
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(clock.monotonic_now() - start, FILE_CLOCK_WAIT_LIMIT);
}

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_coro(storage::MutableStore::open(std::nullopt));
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
    repo_ = std::make_shared<WorkingCopy>(store_);
    repo_->dot = folder_.path();
    // 1,000 records whose keys start with one of three bytes; the last time per key wins.
    for (std::uint64_t i = 0; i < 1000; ++i) {
      base::Hash key;
      key.bytes[0] = static_cast<std::uint8_t>(0x10 * (i % 3));
      key.bytes[1] = static_cast<std::uint8_t>(i % 250);
      repo_->file_time_queue().push(repository::FileTimeRecord{key, 1000 + i});
    }
  }
  FileTimeFlush flush(bool dry_run) {
    return runtime_.handle().block_on(flush_file_times(*repo_, dry_run));
  }
  std::optional<std::uint64_t> stored(std::uint8_t first, std::uint8_t second) {
    base::Hash key;
    key.bytes[0] = first;
    key.bytes[1] = second;
    auto loaded = run_coro(store_->load(repo_->id(), key, 0));
    if (!loaded || !*loaded) return std::nullopt;
    std::uint64_t time = 0;
    std::memcpy(&time, (*loaded)->data(), sizeof(time));
    return time;
  }

  base::Runtime runtime_{base::RuntimeOptions{"flush-test", "flush-test-", 3, 1}};
  storage::testing::TempFolder folder_;
  std::shared_ptr<storage::MutableStore> store_;
  std::shared_ptr<WorkingCopy> repo_;
};

TEST_F(FlushTest, ThreeFirstKeyBytesFlushWithThreeWriters) {
  const FileTimeFlush done = flush(false);
  EXPECT_EQ(done.records, 1000u);
  EXPECT_EQ(done.writers, 3u);
  EXPECT_TRUE(done.clock_passed);
  EXPECT_EQ(repo_->file_time_queue().size(), 0u);
  // Key (0x00, 0): records i = 0, 750 (i % 3 == 0 and i % 250 == 0); the later one stays.
  EXPECT_EQ(stored(0x00, 0), 1750u);
  EXPECT_EQ(stored(0x10, 1), 1751u) << "i = 1 and 751 share the key";
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "mtime-probe")) << "the probe is removed";
}

TEST_F(FlushTest, AHandleStoreLandsUnderItsPartition) {
  base::Hash key;
  key.bytes.fill(0x42);
  storage::MutableValue value{};
  value[0] = 7;
  ASSERT_TRUE(run_coro(mutable_handle_store(*store_, repo_->id(), key, value, 5)));
  auto in_partition = run_coro(store_->load(repo_->id(), key, 5));
  ASSERT_TRUE(in_partition && *in_partition);
  EXPECT_EQ((**in_partition)[0], 7);
  auto elsewhere = run_coro(store_->load(repo_->id(), key, 0));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(FlushTest, DryRunDropsTheRecords) {
  const FileTimeFlush done = flush(true);
  EXPECT_EQ(done.records, 1000u);
  EXPECT_EQ(done.writers, 0u);
  EXPECT_EQ(repo_->file_time_queue().size(), 0u);
  EXPECT_FALSE(stored(0x00, 0).has_value());
}

}  // namespace
}  // namespace kestrine::revision::file_times

namespace kestrine::revision::file_times {
namespace {

base::Hash key_with(std::uint8_t group, std::uint8_t fill, std::uint8_t last = 0) {
  base::Hash key;
  key.bytes.fill(fill);
  key.bytes[0] = group;
  key.bytes[2] = 0;
  key.bytes[31] = last;
  return key;
}

TEST(RecordedTimesTable, LooksUpEveryRecordAndOnlyForCoveredGroups) {
  std::bitset<256> covered;
  covered.set(1);
  covered.set(2);
  covered.set(4);  // covered, and no record in it
  // Keys 2/0xAA/x differ only in their last byte: they start at the same
  // slot, and only the whole key tells them apart.
  std::vector<RecordedTimes::Record> records = {
      {key_with(1, 0x10), 100}, {key_with(2, 0xAA, 1), 201}, {key_with(2, 0xAA, 2), 202},
      {key_with(2, 0xAA, 1), 999},  // a later duplicate of a key is ignored
      {key_with(7, 0x33), 700},     // a group the table does not speak for
  };
  const RecordedTimes table(records, covered);
  struct Case {
    base::Hash key;
    bool covered;
    std::uint64_t time;
  };
  const std::vector<Case> cases = {
      {key_with(1, 0x10), true, 100},  {key_with(2, 0xAA, 1), true, 201}, {key_with(2, 0xAA, 2), true, 202},
      {key_with(2, 0xAA, 3), true, 0}, {key_with(1, 0x11), true, 0},      {key_with(7, 0x33), false, 0},
      {key_with(3, 0x10), false, 0},   {key_with(4, 0x10), true, 0},
  };
  for (const Case& c : cases) {
    // A look-up's slot read ahead changes no answer, whatever the group holds.
    table.prefetch(c.key);
    EXPECT_EQ(table.covers(c.key), c.covered) << int(c.key.bytes[0]) << "/" << int(c.key.bytes[31]);
    if (c.covered) {
      EXPECT_EQ(table.find(c.key), c.time) << int(c.key.bytes[0]) << "/" << int(c.key.bytes[31]);
    }
  }
}

TEST(RecordedTimesTable, ATableFarLargerThanItsFirstSizeFindsEveryRecord) {
  std::vector<RecordedTimes::Record> records;
  std::bitset<256> covered;
  covered.set();
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const std::string path = "folder/file" + std::to_string(i);
    base::AddressContext repository;
    repository.bytes.fill(0x11);
    records.push_back({recorded_time_key(repository, path), 1000 + i});
  }
  const RecordedTimes table(records, covered);
  EXPECT_EQ(table.size(), records.size());
  for (const auto& record : records) ASSERT_EQ(table.find(record.key), record.time);
}

class RecordedTimesRead : public ::testing::TestWithParam<bool> {};

// What the table says of every path is what the store answers path by path,
// for a store in memory and for one on disk opened again (its buckets loaded
// first, as the scan does); other repositories' records and other key types
// stay out.
TEST_P(RecordedTimesRead, TheTableAgreesWithTheStorePathByPath) {
  const bool on_disk = GetParam();
  storage::testing::TempFolder folder;
  std::optional<std::filesystem::path> root;
  if (on_disk) root = folder.path();
  auto opened = run_coro(storage::MutableStore::open(root));
  ASSERT_TRUE(opened.has_value());
  auto repo = std::make_shared<WorkingCopy>(*opened);
  auto other = std::make_shared<WorkingCopy>(*opened, 0x22);
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back("d" + std::to_string(i % 7) + "/File" + std::to_string(i) + ".bin");
  for (std::size_t i = 0; i < paths.size(); i += 2) repo->queue_file_mtime_record(paths[i], 5000 + i);
  for (std::size_t i = 1; i < paths.size(); i += 3) other->queue_file_mtime_record(paths[i], 9000 + i);
  repo->flush_queue();
  other->flush_queue();
  // A value of another key type under the same key is not a recorded time.
  storage::MutableValue typed{};
  typed[0] = 1;
  ASSERT_TRUE(run_coro((*opened)->store(repo->id(), repository::mutable_key_file_mtime(repo->id(), paths[1]), typed, 5))
                  .has_value());
  std::shared_ptr<storage::MutableStore> store = *opened;
  if (on_disk) {
    ASSERT_TRUE(run_coro(store->flush(false)).has_value());
    // Every holder lets go: the store keeps its folder's lock while open.
    store.reset();
    repo.reset();
    other.reset();
    opened->reset();
    auto reopened = run_coro(storage::MutableStore::open(root));
    ASSERT_TRUE(reopened.has_value());
    store = *reopened;
    repo = std::make_shared<WorkingCopy>(store);
    run_coro(store->load_current_buckets(16));
  }
  auto table = run_coro(read_recorded_times(store, repo->id()));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), (paths.size() + 1) / 2);
  for (const std::string& path : paths) {
    const base::Hash key = recorded_time_key(repo->id(), path);
    ASSERT_TRUE(table->covers(key)) << path;
    EXPECT_EQ(table->find(key), run_coro(load_recorded_file_mtime(*repo, paths::path_from_str(path)))) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, RecordedTimesRead, ::testing::Bool());

TEST(RecordedTimesRead, BucketsNotYetInMemoryLeaveTheirGroupsToTheStore) {
  storage::testing::TempFolder folder;
  {
    auto opened = run_coro(storage::MutableStore::open(folder.path()));
    ASSERT_TRUE(opened.has_value());
    WorkingCopy repo(*opened);
    repo.queue_file_mtime_record("a.txt", 5000);
    repo.flush_queue();
    ASSERT_TRUE(run_coro((*opened)->flush(false)).has_value());
  }
  auto opened = run_coro(storage::MutableStore::open(folder.path()));
  ASSERT_TRUE(opened.has_value());
  auto repo = std::make_shared<WorkingCopy>(*opened);
  auto table = run_coro(read_recorded_times(*opened, repo->id()));
  ASSERT_TRUE(table);
  const base::Hash key = recorded_time_key(repo->id(), "a.txt");
  EXPECT_FALSE(table->covers(key));
  // The comparison then asks the store, which loads the bucket.
  node::Node node;
  node.flags = node::flags::File;
  node.size = 10;
  FileCompareRequest request;
  request.observed_mtime = 5000;
  request.observed_size = 10;
  request.context = repo;
  request.node = &node;
  request.path = paths::path_from_str("a.txt");
  request.use_recorded_time = true;
  request.recorded_times = table.get();
  EXPECT_FALSE(settle_without_waiting(request).has_value());
  auto verdict = run_coro(compare_file_to_node(request));
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, FileCompareVerdict::UnchangedByTime);
}

// A caller that waits for the slot's read finds the table published and
// covering every group once the wait ends (before, a scan that went on at once
// asked the store for every file: the table came after the last of them); a
// slot whose read was never started does not wait, nor does one whose read
// found no table (the fault seam armed).
bool handle_calls_fail_flag = false;
bool handle_calls_fail() { return handle_calls_fail_flag; }

TEST(RecordedTimesRead, AWaitForTheReadEndsWithTheTablePublished) {
  storage::testing::TempFolder folder;
  std::vector<std::string> paths;
  for (int i = 0; i < 400; ++i) paths.push_back("f" + std::to_string(i) + ".bin");
  {
    auto opened = run_coro(storage::MutableStore::open(folder.path()));
    ASSERT_TRUE(opened.has_value());
    WorkingCopy repo(*opened);
    for (std::size_t i = 0; i < paths.size(); ++i) repo.queue_file_mtime_record(paths[i], 7000 + i);
    repo.flush_queue();
    ASSERT_TRUE(run_coro((*opened)->flush(false)).has_value());
  }
  auto opened = run_coro(storage::MutableStore::open(folder.path()));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<storage::MutableStore> store = *opened;
  auto repo = std::make_shared<WorkingCopy>(store);

  auto idle = std::make_shared<RecordedTimesSlot>(repo->id());
  EXPECT_FALSE(idle->reading());
  run_coro(idle->wait_for_read());
  EXPECT_EQ(idle->get(), nullptr);

  for (const bool faulted : {false, true}) {
    SCOPED_TRACE(faulted ? "fault seam armed" : "plain read");
    handle_calls_fail_flag = faulted;
    if (faulted) fail_mutable_handle_calls(storage::StoreError(error_set::traced_error("refused by the test")));
    auto slot = std::make_shared<RecordedTimesSlot>(repo->id());
    auto read_then_wait = [](std::shared_ptr<storage::MutableStore> held, std::shared_ptr<RecordedTimesSlot> into,
                             base::AddressContext id) -> boost::asio::awaitable<std::pair<bool, bool>> {
      auto finished = spawn_recorded_times_read(std::move(held), into, id, 4);
      // The read is marked begun before its task is spawned, but the task may
      // already be over here (at once, when the seam fails it): begun means
      // reading, or ended with its outcome.
      const bool started = into->reading() || into->get() != nullptr || handle_calls_fail();
      co_await into->wait_for_read();
      const bool over = !into->reading() && (into->get() != nullptr) == !handle_calls_fail();
      (void)co_await finished.wait();
      co_return std::pair{started, over};
    };
    auto [started, over] = run_coro(read_then_wait(store, slot, repo->id()));
    EXPECT_TRUE(started);
    EXPECT_TRUE(over) << "the wait ended before the read did";
    fail_mutable_handle_calls(std::nullopt);
    EXPECT_FALSE(slot->reading());
    if (faulted) {
      EXPECT_EQ(slot->get(), nullptr);
      continue;
    }
    const RecordedTimes* table = slot->get();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const base::Hash key = recorded_time_key(repo->id(), paths[i]);
      ASSERT_TRUE(table->covers(key)) << paths[i];
      EXPECT_EQ(table->find(key), 7000 + i) << paths[i];
    }
  }
}

// The groups a read has taken answer before the table is published, and
// as the table does; nothing answers for another repository or for a slot
// whose read never began.
TEST(RecordedTimesRead, GroupsReadSoFarAnswerAsTheTableDoes) {
  storage::testing::TempFolder folder;
  std::vector<std::string> paths;
  for (int i = 0; i < 900; ++i) paths.push_back("m" + std::to_string(i % 9) + "/p" + std::to_string(i) + ".bin");
  {
    auto opened = run_coro(storage::MutableStore::open(folder.path()));
    ASSERT_TRUE(opened.has_value());
    WorkingCopy repo(*opened);
    WorkingCopy other(*opened, 0x22);
    // Every third path has no time: its group still answers, with none.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i % 3 != 0) repo.queue_file_mtime_record(paths[i], 3000 + i);
      other.queue_file_mtime_record(paths[i], 99);
    }
    repo.flush_queue();
    other.flush_queue();
    ASSERT_TRUE(run_coro((*opened)->flush(false)).has_value());
  }
  auto opened = run_coro(storage::MutableStore::open(folder.path()));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<storage::MutableStore> store = *opened;
  auto repo = std::make_shared<WorkingCopy>(store);
  auto other = std::make_shared<WorkingCopy>(store, 0x22);
  auto idle = std::make_shared<RecordedTimesSlot>(repo->id());
  EXPECT_FALSE(idle->time_read_so_far(repo->id(), recorded_time_key(repo->id(), paths[1])));

  auto slot = std::make_shared<RecordedTimesSlot>(repo->id());
  auto read = [](std::shared_ptr<storage::MutableStore> held, std::shared_ptr<RecordedTimesSlot> into,
                 base::AddressContext id) -> boost::asio::awaitable<void> {
    auto finished = spawn_recorded_times_read(std::move(held), into, id, 5);
    (void)co_await finished.wait();
  };
  run_coro(read(store, slot, repo->id()));
  const RecordedTimes* table = slot->get();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), paths.size() - (paths.size() + 2) / 3);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const base::Hash key = recorded_time_key(repo->id(), paths[i]);
    const std::optional<std::uint64_t> so_far = slot->time_read_so_far(repo->id(), key);
    ASSERT_TRUE(so_far.has_value()) << paths[i];
    EXPECT_EQ(*so_far, i % 3 != 0 ? 3000 + i : 0) << paths[i];
    EXPECT_EQ(*so_far, table->find(key)) << paths[i];
    EXPECT_FALSE(slot->time_read_so_far(other->id(), recorded_time_key(other->id(), paths[i]))) << paths[i];
  }
}

// A read told to stop before it reads anything ends without loading a
// bucket and publishes no table; the store answers every look-up as before.
// Stopped part-way, it publishes nothing either.
TEST(RecordedTimesRead, AStoppedReadLoadsNoMoreBucketsAndPublishesNothing) {
  storage::testing::TempFolder folder;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("s" + std::to_string(i) + ".bin");
  {
    auto opened = run_coro(storage::MutableStore::open(folder.path()));
    ASSERT_TRUE(opened.has_value());
    WorkingCopy repo(*opened);
    for (std::size_t i = 0; i < paths.size(); ++i) repo.queue_file_mtime_record(paths[i], 5000 + i);
    repo.flush_queue();
    ASSERT_TRUE(run_coro((*opened)->flush(false)).has_value());
  }
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "stopped before it began" : "stopped while it loads");
    auto opened = run_coro(storage::MutableStore::open(folder.path()));
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<storage::MutableStore> store = *opened;
    auto repo = std::make_shared<WorkingCopy>(store);
    auto stop = std::make_shared<std::atomic<bool>>(at_once);
    auto slot = std::make_shared<RecordedTimesSlot>(repo->id());
    auto read = [](std::shared_ptr<storage::MutableStore> held, std::shared_ptr<RecordedTimesSlot> into,
                   base::AddressContext id, std::shared_ptr<std::atomic<bool>> stopping,
                   bool stop_now) -> boost::asio::awaitable<void> {
      auto finished = spawn_recorded_times_read(std::move(held), into, id, 2, stopping);
      if (!stop_now) stopping->store(true);
      (void)co_await finished.wait();
    };
    run_coro(read(store, slot, repo->id(), stop, at_once));
    EXPECT_FALSE(slot->reading());
    std::size_t loaded = 0;
    std::size_t buckets = 0;
    for (std::uint32_t g = 0; g < 256; ++g) {
      for (std::uint32_t b = 0; b < store->group(g).level.load(); ++b) {
        ++buckets;
        loaded += store->bucket_groups()[g].bucket(b)->loaded.load() ? 1 : 0;
      }
    }
    if (at_once) {
      EXPECT_EQ(slot->get(), nullptr);
      EXPECT_EQ(loaded, 0u);
    } else if (const RecordedTimes* table = slot->get()) {
      // The stop came only after the whole read (a descheduled test thread):
      // a table is published only from every group, never from part of them.
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const base::Hash key = recorded_time_key(repo->id(), paths[i]);
        ASSERT_TRUE(table->covers(key)) << paths[i];
        EXPECT_EQ(table->find(key), 5000 + i) << paths[i];
      }
    }
    // The read itself loads no bucket: its files are read aside.
    EXPECT_EQ(loaded, 0u);
    EXPECT_GT(buckets, 0u);
    for (std::size_t i = 0; i < paths.size(); i += 37) {
      auto loaded = run_coro(
          store->load(repo->id(), repository::mutable_key_file_mtime(repo->id(), paths[i]), 0));
      ASSERT_TRUE(loaded.has_value());
      ASSERT_TRUE(loaded->has_value()) << paths[i];
      std::uint64_t time = 0;
      std::memcpy(&time, (*loaded)->data(), sizeof(time));
      EXPECT_EQ(time, 5000 + i) << paths[i];
    }
  }
}

// The table of a store on disk is read from the bucket files not in memory,
// none of them loaded, and from the buckets in memory for the rest: a time
// stored since the store opened and not flushed is the one the table gives.
// A bucket file that does not check out leaves its group to the store (its
// load reports it), and every other group is covered as before.
TEST(RecordedTimesRead, TheTableReadsBucketFilesAsideAndBucketsInMemoryAsTheyStand) {
  struct Case {
    const char* name;
    bool change_in_memory;  // new times stored, not flushed, after the open
    bool corrupt_one_group;
  };
  const Case cases[] = {
      {"every bucket on disk", false, false},
      {"some buckets changed in memory", true, false},
      {"one bucket file corrupt", false, true},
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 700; ++i) paths.push_back("t" + std::to_string(i % 5) + "/n" + std::to_string(i) + ".bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::testing::TempFolder folder;
    {
      auto opened = run_coro(storage::MutableStore::open(folder.path()));
      ASSERT_TRUE(opened.has_value());
      WorkingCopy repo(*opened);
      WorkingCopy other(*opened, 0x22);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        repo.queue_file_mtime_record(paths[i], 4000 + i);
        other.queue_file_mtime_record(paths[i], 77);
      }
      repo.flush_queue();
      other.flush_queue();
      ASSERT_TRUE(run_coro((*opened)->flush(false)).has_value());
    }
    const base::Hash broken_key = recorded_time_key(WorkingCopy(nullptr).id(), paths[0]);
    if (c.corrupt_one_group) {
      // The first bucket of the first path's group, cut to a few bytes.
      const std::filesystem::path bucket =
          storage::fan_out_index_path(folder.path() / "mutable", broken_key.bytes[0], 0);
      ASSERT_TRUE(std::filesystem::exists(bucket)) << bucket;
      std::ofstream(bucket, std::ios::binary | std::ios::trunc) << "short";
    }
    auto opened = run_coro(storage::MutableStore::open(folder.path()));
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<storage::MutableStore> store = *opened;
    auto repo = std::make_shared<WorkingCopy>(store);
    std::vector<std::uint64_t> expected(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) expected[i] = 4000 + i;
    std::vector<bool> changed(paths.size(), false);
    if (c.change_in_memory) {
      for (std::size_t i = 0; i < paths.size(); i += 11) {
        expected[i] = 60000 + i;
        changed[i] = true;
        repo->queue_file_mtime_record(paths[i], expected[i]);
      }
      repo->flush_queue();
    }
    auto count_loaded = [&] {
      std::size_t loaded = 0;
      for (std::uint32_t g = 0; g < 256; ++g) {
        for (std::uint32_t b = 0; b < store->group(g).level.load(); ++b) {
          loaded += store->bucket_groups()[g].bucket(b)->loaded.load() ? 1 : 0;
        }
      }
      return loaded;
    };
    const std::size_t loaded_before = count_loaded();
    auto slot = std::make_shared<RecordedTimesSlot>(repo->id());
    auto read = [](std::shared_ptr<storage::MutableStore> held, std::shared_ptr<RecordedTimesSlot> into,
                   base::AddressContext id) -> boost::asio::awaitable<void> {
      auto finished = spawn_recorded_times_read(std::move(held), into, id, 3);
      (void)co_await finished.wait();
    };
    run_coro(read(store, slot, repo->id()));
    const RecordedTimes* table = slot->get();
    ASSERT_NE(table, nullptr);
    // Only the corrupt bucket's own load ran (and failed): no other bucket came into memory.
    EXPECT_EQ(count_loaded(), loaded_before);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const base::Hash key = recorded_time_key(repo->id(), paths[i]);
      if (c.corrupt_one_group && key.bytes[0] == broken_key.bytes[0]) {
        EXPECT_FALSE(table->covers(key)) << paths[i];
        continue;
      }
      ASSERT_TRUE(table->covers(key)) << paths[i];
      EXPECT_EQ(table->find(key), expected[i]) << paths[i] << (changed[i] ? " (changed in memory)" : "");
    }
    // The store still answers every path as the table does, buckets now loading one by one.
    for (std::size_t i = 0; i < paths.size(); i += 23) {
      const base::Hash key = recorded_time_key(repo->id(), paths[i]);
      if (!table->covers(key)) continue;
      EXPECT_EQ(run_coro(load_recorded_file_mtime(*repo, paths::path_from_str(paths[i]))), expected[i]) << paths[i];
    }
  }
}

TEST(RecordedTimesRead, AnArmedFaultSeamGivesNoTable) {
  auto opened = run_coro(storage::MutableStore::open(std::nullopt));
  ASSERT_TRUE(opened.has_value());
  WorkingCopy repo(*opened);
  fail_mutable_handle_calls(storage::StoreError(error_set::traced_error("refused by the test")));
  auto table = run_coro(read_recorded_times(*opened, repo.id()));
  fail_mutable_handle_calls(std::nullopt);
  EXPECT_FALSE(table);
}

TEST_F(FileTimesTest, SettlingWithoutAWaitAgreesWithTheComparison) {
  (void)verdict(request(5000));
  repo_->flush_queue();
  std::bitset<256> all;
  all.set();
  const RecordedTimes table(
      {{recorded_time_key(repo_->id(), "Models/Chair.blend"), 5000}}, all);
  struct Case {
    std::uint64_t mtime;
    std::uint64_t size;
    bool use_recorded;
    std::optional<FileCompareVerdict> settled;
  };
  const std::vector<Case> cases = {
      {5000, node_.size, true, FileCompareVerdict::UnchangedByTime},
      {5000, node_.size + 1, true, FileCompareVerdict::SizeDiffers},
      {5001, node_.size, true, std::nullopt},
      {5000, node_.size, false, std::nullopt},
      {0, node_.size, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = request(c.mtime, c.use_recorded);
    r.observed_size = c.size;
    r.recorded_times = &table;
    EXPECT_EQ(settle_without_waiting(r), c.settled) << c.mtime << " " << c.size << " " << c.use_recorded;
    EXPECT_EQ(settle_by_table(&table, *repo_, r.path, c.size, c.mtime, node_.size, c.use_recorded), c.settled)
        << c.mtime << " " << c.size << " " << c.use_recorded;
    EXPECT_EQ(settle_by_key(&table, recorded_time_key(repo_->id(), r.path), c.size, c.mtime, node_.size,
                            c.use_recorded),
              c.settled)
        << c.mtime << " " << c.size << " " << c.use_recorded;
    if (c.settled) {
      EXPECT_EQ(verdict(r), *c.settled) << c.mtime << " " << c.size;
    }
  }
}

}  // namespace
}  // namespace kestrine::revision::file_times

namespace kestrine::revision::file_times {
namespace {

// The log of times over the store's buckets, every combination of a key's
// bucket value (none, or one) and what the log holds for it (nothing, one
// time, a 0, two times in two blocks, a time then a second one in a torn
// block): every reader (the look-up of one path, the table read at once, the
// table read aside group by group) answers what the model says: the last
// time of the log's whole blocks, else the bucket's. The next flush cuts the
// torn tail and is read past it.
TEST(TimeLog, EveryReaderAnswersTheLogsLastWholeTimeElseTheBuckets) {
  enum class Logged { Nothing, One, Zero, Two, TornSecond };
  storage::testing::TempFolder folder;
  auto opened = run_coro(storage::MutableStore::open(folder.path()));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<storage::MutableStore> store = *opened;
  auto repo = std::make_shared<WorkingCopy>(store);
  base::Runtime runtime{base::RuntimeOptions{"time-log-test", "time-log-", 3, 1}};
  auto flush = [&] { return runtime.handle().block_on(flush_file_times(*repo, false)); };
  struct Row {
    std::string path;
    bool in_bucket;
    Logged logged;
    std::uint64_t expected = 0;
  };
  std::vector<Row> rows;
  std::uint64_t time = 1'700'000'000'000;
  for (bool in_bucket : {false, true}) {
    for (Logged logged : {Logged::Nothing, Logged::One, Logged::Zero, Logged::Two, Logged::TornSecond}) {
      for (int k = 0; k < 40; ++k) {  // enough paths to spread over many groups
        rows.push_back(Row{"d" + std::to_string(k % 5) + "/f" + std::to_string(rows.size()), in_bucket, logged});
      }
    }
  }
  // The buckets: written straight into the store, as an earlier fold left them.
  for (Row& row : rows) {
    if (!row.in_bucket) continue;
    repo->queue_file_mtime_record(row.path, ++time);
    row.expected = time;
  }
  repo->flush_queue();
  ASSERT_TRUE(run_coro(store->flush(true)).has_value());
  const std::filesystem::path log = *time_log_of(*store);
  // Block 1: a first time (or a 0) for every row with something logged.
  for (Row& row : rows) {
    if (row.logged == Logged::Nothing) continue;
    const std::uint64_t first = row.logged == Logged::Zero ? 0 : ++time;
    repo->queue_file_mtime_record(row.path, first);
    row.expected = first;
  }
  const FileTimeFlush first = flush();
  EXPECT_TRUE(first.logged);
  EXPECT_EQ(first.writers, 0u) << "no bucket is written";
  // Block 2: the second time of the rows with two; block 3, torn: the second time of the others.
  for (Row& row : rows) {
    if (row.logged != Logged::Two) continue;
    repo->queue_file_mtime_record(row.path, ++time);
    row.expected = time;
  }
  EXPECT_TRUE(flush().logged);
  for (Row& row : rows) {
    if (row.logged == Logged::TornSecond) repo->queue_file_mtime_record(row.path, ++time);
  }
  EXPECT_TRUE(flush().logged);
  std::filesystem::resize_file(log, std::filesystem::file_size(log) - 3);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto table = run_coro(read_recorded_times(store, repo->id()));
    ASSERT_TRUE(table);
    auto slot = std::make_shared<RecordedTimesSlot>(repo->id());
    auto reading = runtime.handle().block_on([&]() -> boost::asio::awaitable<vellumo::common::async::OneShotReceiver<bool>> {
      co_return spawn_recorded_times_read(store, slot, repo->id(), 4);
    }());
    (void)runtime.handle().block_on(reading.wait());
    ASSERT_NE(slot->get(), nullptr);
    std::map<std::string, int> wrong;
    for (const Row& row : rows) {
      const base::Hash key = recorded_time_key(repo->id(), row.path);
      const std::uint64_t one = run_coro(load_recorded_file_mtime(*repo, paths::path_from_str(row.path)));
      const std::string name = std::string(row.in_bucket ? "bucket, " : "no bucket, ") +
                               (row.logged == Logged::Nothing ? "nothing logged"
                                : row.logged == Logged::One   ? "one time"
                                : row.logged == Logged::Zero  ? "a 0"
                                : row.logged == Logged::Two   ? "two times"
                                                              : "a time, then a torn one");
      // A group a table does not cover is asked of the store path by path, as every reader does.
      const std::uint64_t by_table = table->covers(key) ? table->find(key) : one;
      const std::uint64_t by_slot = slot->get()->covers(key) ? slot->get()->find(key) : one;
      if (one != row.expected || by_table != row.expected || by_slot != row.expected) {
        ++wrong[name];
      } else {
        wrong.try_emplace(name, 0);
      }
    }
    for (const auto& [name, count] : wrong) {
      std::printf("  %-36s %s\n", name.c_str(), count == 0 ? "as the model" : "DIFFERS");
      EXPECT_EQ(count, 0) << name;
    }
  };
  check("with a torn last block");
  // A flush after the torn block: cut off, and the new block read.
  for (Row& row : rows) {
    if (row.logged != Logged::TornSecond) continue;
    repo->queue_file_mtime_record(row.path, ++time);
    row.expected = time;
  }
  EXPECT_TRUE(flush().logged);
  check("after the next flush");
}

// The table a log reads into, over logs of every shape written as blocks:
// keys all apart, keys that share their first bytes (runs of one prefix
// short and long), keys logged again and again at scattered places, one
// entry, none. Each key answers the time of its last entry in log order,
// the entries stand sorted by key, one per key, and each group holds
// exactly its keys; the model is a map the log is replayed into.
TEST(TimeLog, EveryKeyAnswersItsLastLoggedTimeInKeyOrder) {
  struct Shape {
    const char* name;
    std::size_t keys;
    std::size_t entries;
    std::size_t shared_prefix_bytes;  // leading key bytes every key has alike
    std::size_t per_block;
  };
  const std::vector<Shape> shapes{
      {"keys all apart", 3000, 3000, 0, 500},
      {"each key logged about 12 times", 400, 5000, 0, 400},
      {"keys sharing two bytes, one short run", 4, 30, 2, 7},
      {"keys sharing two bytes, one long run", 300, 4000, 2, 1000},
      {"keys sharing one byte", 500, 2000, 1, 128},
      {"one entry", 1, 1, 0, 1},
      {"no entry", 0, 0, 0, 1},
  };
  std::mt19937_64 random(7);
  base::AddressContext repository;
  repository.bytes.fill(0x42);
  std::printf("  %-40s %8s %6s %s\n", "log", "entries", "keys", "as the model");
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<base::Hash> keys(shape.keys);
    for (base::Hash& key : keys) {
      for (auto& byte : key.bytes) byte = static_cast<std::uint8_t>(random());
      for (std::size_t b = 0; b < shape.shared_prefix_bytes; ++b) key.bytes[b] = 0xa5;
    }
    std::vector<LoggedTimes::Entry> log;
    for (std::size_t i = 0; i < shape.entries; ++i) {
      // Every key at least once, then any key again.
      const base::Hash& key = i < keys.size() ? keys[i] : keys[random() % keys.size()];
      log.push_back(LoggedTimes::Entry{key, 1'700'000'000'000 + (random() % 5 == 0 ? 0 : random() % 100000), repository});
    }
    std::shuffle(log.begin(), log.end(), random);
    std::map<std::array<std::uint8_t, 32>, std::uint64_t> model;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < log.size(); at += shape.per_block) {
      const std::size_t end = std::min(log.size(), at + shape.per_block);
      const std::vector<std::uint8_t> block =
          encode_time_log_block(repository, std::span<const LoggedTimes::Entry>(log.data() + at, end - at));
      bytes.insert(bytes.end(), block.begin(), block.end());
      for (std::size_t i = at; i < end; ++i) model[log[i].key.bytes] = log[i].time;
    }
    const LoggedTimes read = parse_time_log(bytes);
    EXPECT_EQ(read.read_size(), bytes.size());
    std::size_t wrong = 0;
    if (read.size() != model.size()) ++wrong;
    auto expected = model.begin();
    for (const LoggedTimes::Entry& entry : read.entries()) {
      if (expected == model.end() || entry.key.bytes != expected->first || entry.time != expected->second) ++wrong;
      if (expected != model.end()) ++expected;
    }
    for (const auto& [key_bytes, time] : model) {
      base::Hash key;
      key.bytes = key_bytes;
      const std::optional<std::uint64_t> found = read.find(repository, key);
      if (!found || *found != time) ++wrong;
      base::Hash absent = key;
      absent.bytes[31] ^= 0x01;
      if (!model.contains(absent.bytes) && read.find(repository, absent)) ++wrong;
    }
    std::size_t grouped = 0;
    for (std::size_t g = 0; g < 256; ++g) {
      for (const LoggedTimes::Entry& entry : read.group(static_cast<std::uint8_t>(g))) {
        if (entry.key.bytes[0] != g) ++wrong;
        ++grouped;
      }
    }
    if (grouped != model.size()) ++wrong;
    std::printf("  %-40s %8zu %6zu %s\n", shape.name, log.size(), model.size(), wrong == 0 ? "yes" : "DIFFERS");
    EXPECT_EQ(wrong, 0u);
  }
}

// A log that would outgrow its bound goes into the store: the log's times and
// the flush's own (the newer of a key winning), then the log is removed, and
// every reader answers from the store alone.
TEST(TimeLog, ALogAtItsBoundIsFoldedIntoTheStoreAndRemoved) {
  storage::testing::TempFolder folder;
  auto opened = run_coro(storage::MutableStore::open(folder.path()));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<storage::MutableStore> store = *opened;
  auto repo = std::make_shared<WorkingCopy>(store);
  base::Runtime runtime{base::RuntimeOptions{"time-fold-test", "time-fold-", 3, 1}};
  auto flush = [&] { return runtime.handle().block_on(flush_file_times(*repo, false)); };
  const std::size_t per_flush = FILE_TIME_LOG_FOLD_BYTES / 40 / 4;
  std::map<std::string, std::uint64_t> expected;
  std::uint64_t time = 1'700'000'000'000;
  std::vector<FileTimeFlush> flushes;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < per_flush; ++i) {
      // Each round rewrites half of the paths of the round before.
      const std::string path = "p/" + std::to_string(round * per_flush / 2 + i);
      repo->queue_file_mtime_record(path, ++time);
      expected[path] = time;
    }
    flushes.push_back(flush());
  }
  const std::filesystem::path log = *time_log_of(*store);
  EXPECT_TRUE(flushes[0].logged && flushes[1].logged && flushes[2].logged);
  EXPECT_FALSE(flushes[3].logged);
  EXPECT_TRUE(flushes[3].folded);
  EXPECT_GT(flushes[3].writers, 200u);
  EXPECT_FALSE(std::filesystem::exists(log));
  std::size_t wrong = 0;
  for (const auto& [path, want] : expected) {
    auto held = run_coro(store->load(repo->id(), repository::mutable_key_file_mtime(repo->id(), path), 0));
    std::uint64_t stored = 0;
    if (held && *held) std::memcpy(&stored, (*held)->data(), sizeof(stored));
    if (stored != want || run_coro(load_recorded_file_mtime(*repo, paths::path_from_str(path))) != want) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "of " << expected.size();
  // The next flush starts a new log.
  repo->queue_file_mtime_record("after/the/fold", ++time);
  EXPECT_TRUE(flush().logged);
  EXPECT_EQ(run_coro(load_recorded_file_mtime(*repo, paths::path_from_str("after/the/fold"))), time);
}

// Before an operation that wrote files answers, the times of its writes are
// kept only when the file-system clock has passed them: a time it has not
// passed (an edit in the same tick would share it) becomes 0, and without a
// dot folder to read the clock through every time does.
TEST(SettleWrittenTimes, OnlyTimesTheClockHasPassedAreKept) {
  storage::testing::TempFolder folder;
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::vector<std::uint64_t> times = {now - 10'000, now + 3'600'000, 0, now - 1};
  auto settled = [&](std::optional<std::filesystem::path> dot) {
    std::vector<repository::FileTimeRecord> records;
    for (std::uint64_t t : times) records.push_back(repository::FileTimeRecord{base::Hash{}, t});
    run_coro(settle_written_times(records, dot));
    std::vector<std::uint64_t> out;
    for (const auto& record : records) out.push_back(record.time);
    return out;
  };
  EXPECT_EQ(settled(folder.path()), (std::vector<std::uint64_t>{now - 10'000, 0, 0, now - 1}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "mtime-probe")) << "the probe is removed";
  EXPECT_EQ(settled(std::nullopt), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrine::revision::file_times

namespace kestrine::revision::file_times {
namespace {

// A comparer that reads the working file and compares it with the content
// the node stands for.
class ReadingComparer : public FileContentComparer {
 public:
  std::filesystem::path root;
  std::map<std::string, std::string> node_content;  // by path
  int reads = 0;
  boost::asio::awaitable<FileTimeResult<ContentComparison>> compare_file_with_stored(const paths::RepoPath& path,
                                                                                     const base::Address&,
                                                                                     std::uint64_t,
                                                                                     const ContentProbe&,
                                                                                     storage::FileHashes&) override {
    ++reads;
    std::ifstream in(root / std::string(path.text()), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    co_return bytes == node_content.at(std::string(path.text())) ? ContentComparison::Same
                                                                  : ContentComparison::Different;
  }
};

std::uint64_t file_ms(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

void write_file_at(const std::filesystem::path& file, const std::string& bytes, std::uint64_t ms) {
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const struct timespec times[2] = {{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000},
                                    {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Replaces the log by `bytes` through a new file, as a copy put back would.
void put_log(const std::filesystem::path& log, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path aside = log.string() + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::rename(aside, log);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The recorded times are a cache: whatever a crash or a copy does to their
// log, a file is passed unread only when it holds what its node says. Files
// written and recorded by an operation (block 1), some rewritten by a second
// operation (block 2), some of each then edited by the user at the same size
// (never recorded). Then the log is damaged every way: cut at every byte of
// its last block, that block zeroed or one byte of it flipped, an older copy
// (the first block alone) put back, also over a store that already holds the
// newer times (as a fold leaves them), removed, or replaced by another
// repository's log holding the edited files' times. A model gives the time
// left in force per file (the last whole block's, else the store's); the
// comparison, read path by path and through a table read at once, must
// settle a file by its time exactly when that time is the file's, and
// otherwise read it; no edited file ever settles unread.
TEST(TimeLog, ATornOrOlderLogOnlyCostsAReadNeverAWrongUnchanged) {
  base::Runtime runtime{base::RuntimeOptions{"time-damage-test", "time-damage-", 3, 1}};
  enum class History { Written, Rewritten, WrittenThenEdited, RewrittenThenEdited };
  const std::vector<std::pair<History, const char*>> histories = {
      {History::Written, "written"},
      {History::Rewritten, "rewritten"},
      {History::WrittenThenEdited, "written, edited"},
      {History::RewrittenThenEdited, "rewritten, edited"}};
  const std::uint64_t t1 = 1'700'000'000'000, t2 = t1 + 5'000, t3 = t1 + 9'000;
  struct Damage {
    std::string name;
    // The blocks of the log left whole (0, 1 or 2), and whether the store holds block 2's times.
    int blocks = 2;
    bool store_newer = false;
    std::function<void(const std::filesystem::path& log, const std::vector<std::uint8_t>& one_block,
                       const std::vector<std::uint8_t>& two_blocks, const std::vector<std::uint8_t>& sibling)>
        apply;
  };
  std::vector<Damage> damages;
  damages.push_back(Damage{"none", 2, false, [](auto&, auto&, auto&, auto&) {}});
  damages.push_back(Damage{"removed", 0, false, [](const auto& log, auto&, auto&, auto&) { std::filesystem::remove(log); }});
  damages.push_back(Damage{"older copy", 1, false, [](const auto& log, const auto& one, auto&, auto&) { put_log(log, one); }});
  damages.push_back(Damage{"older copy over a fold", 1, true,
                           [](const auto& log, const auto& one, auto&, auto&) { put_log(log, one); }});
  damages.push_back(Damage{"last block zeroed", 1, false, [](const auto& log, const auto& one, const auto& two, auto&) {
                             std::vector<std::uint8_t> bytes = two;
                             std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(one.size()), bytes.end(), 0);
                             put_log(log, bytes);
                           }});
  damages.push_back(Damage{"another repository's log", 0, false,
                           [](const auto& log, auto&, auto&, const auto& sibling) { put_log(log, sibling); }});
  struct Outcome {
    int rows = 0, settled = 0, reads = 0, wrong = 0;
  };
  std::map<std::string, Outcome> matrix;
  auto run_row = [&](const Damage& damage) {
    storage::testing::TempFolder folder;
    const std::filesystem::path root = folder.path() / "work";
    auto opened = run_coro(storage::MutableStore::open(folder.path() / "store"));
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<storage::MutableStore> store = *opened;
    auto repo = std::make_shared<WorkingCopy>(store);
    base::AddressContext sibling_id;
    sibling_id.bytes.fill(0x22);
    ReadingComparer comparer;
    comparer.root = root;
    struct File {
      std::string path;
      History history;
    };
    std::vector<File> files;
    for (std::size_t h = 0; h < histories.size(); ++h) {
      for (int k = 0; k < 6; ++k) files.push_back(File{"d" + std::to_string(k % 2) + "/h" + std::to_string(h) + "_" + std::to_string(k), histories[h].first});
    }
    auto content = [](const File& f, char c) { return std::string(64, c) + f.path; };
    const std::filesystem::path log = *time_log_of(*store);
    // Operation 1: every file written and its time recorded.
    for (const File& f : files) {
      write_file_at(root / f.path, content(f, 'x'), t1);
      comparer.node_content[f.path] = content(f, 'x');
      repo->queue_file_mtime_record(f.path, file_ms(root / f.path));
    }
    ASSERT_TRUE(runtime.handle().block_on(flush_file_times(*repo, false)).logged);
    const std::vector<std::uint8_t> one_block = read_bytes(log);
    // Operation 2: the rewritten files get new bytes at the same size.
    for (const File& f : files) {
      if (f.history != History::Rewritten && f.history != History::RewrittenThenEdited) continue;
      write_file_at(root / f.path, content(f, 'y'), t2);
      comparer.node_content[f.path] = content(f, 'y');
      repo->queue_file_mtime_record(f.path, file_ms(root / f.path));
    }
    ASSERT_TRUE(runtime.handle().block_on(flush_file_times(*repo, false)).logged);
    const std::vector<std::uint8_t> two_blocks = read_bytes(log);
    // The user's edits, never recorded.
    for (const File& f : files) {
      if (f.history == History::WrittenThenEdited || f.history == History::RewrittenThenEdited) {
        write_file_at(root / f.path, content(f, 'z'), t3);
      }
    }
    // Another repository's log: a block of its own naming this repository's keys with the files' times now.
    std::vector<LoggedTimes::Entry> theirs;
    for (const File& f : files) {
      theirs.push_back(LoggedTimes::Entry{recorded_time_key(repo->id(), f.path), file_ms(root / f.path), sibling_id});
    }
    const std::vector<std::uint8_t> sibling_log = encode_time_log_block(sibling_id, theirs);
    if (damage.store_newer) {
      // As a fold leaves it: the newer times in the store.
      for (const File& f : files) repo->queue_file_mtime_record(f.path, f.history == History::Rewritten || f.history == History::RewrittenThenEdited ? t2 : t1);
      repo->flush_queue();
    }
    damage.apply(log, one_block, two_blocks, sibling_log);
    auto table = run_coro(read_recorded_times(store, repo->id()));
    ASSERT_TRUE(table);
    for (const File& f : files) {
      const bool rewritten = f.history == History::Rewritten || f.history == History::RewrittenThenEdited;
      const bool edited = f.history == History::WrittenThenEdited || f.history == History::RewrittenThenEdited;
      // The model: the time in force, and whether the file holds its node's bytes.
      // A key the log holds speaks over the store's value.
      const std::uint64_t in_force = damage.blocks == 2   ? (rewritten ? t2 : t1)
                                     : damage.blocks == 1 ? t1
                                     : damage.store_newer ? (rewritten ? t2 : t1)
                                                          : 0;
      const std::uint64_t observed = file_ms(root / f.path);
      const bool settles = in_force != 0 && in_force == observed;
      const bool same = !edited;
      node::Node node;
      node.flags = node::flags::File;
      node.size = comparer.node_content[f.path].size();
      node.address.hash.bytes.fill(9);
      for (const RecordedTimes* with_table : {static_cast<const RecordedTimes*>(nullptr), table.get()}) {
        FileCompareRequest r;
        r.observed_mtime = observed;
        r.observed_size = std::filesystem::file_size(root / f.path);
        r.context = repo;
        r.node = &node;
        r.path = paths::path_from_str(f.path);
        r.file_system = &comparer;
        r.use_recorded_time = true;
        r.recorded_times = with_table;
        const int reads_before = comparer.reads;
        auto verdict = run_coro(compare_file_to_node(r));
        ASSERT_TRUE(verdict.has_value());
        const FileCompareVerdict expected = settles ? FileCompareVerdict::UnchangedByTime
                                            : same  ? FileCompareVerdict::SameContent
                                                    : FileCompareVerdict::ContentDiffers;
        Outcome& cell = matrix[damage.name + " | " + histories[static_cast<std::size_t>(f.history)].second];
        ++cell.rows;
        if (*verdict == FileCompareVerdict::UnchangedByTime) ++cell.settled;
        cell.reads += comparer.reads - reads_before;
        if (*verdict == FileCompareVerdict::UnchangedByTime && edited) ++cell.wrong;
        EXPECT_EQ(*verdict, expected) << damage.name << ", " << f.path << (with_table ? " (table)" : " (path)");
      }
    }
  };
  for (const Damage& damage : damages) run_row(damage);
  // Cuts and flipped bytes in the last block.
  {
    std::size_t last_block = 0;
    {
      // The size of a block of the rewritten files' times: 12 records.
      std::vector<LoggedTimes::Entry> entries(12);
      last_block = encode_time_log_block(base::AddressContext{}, entries).size();
    }
    // Every cut within the block's header, first record and check; every 16th elsewhere.
    std::vector<std::size_t> cut_at;
    for (std::size_t cut = 1; cut < last_block; ++cut) {
      if (cut <= 8 || cut >= last_block - 72 || cut % 16 == 0) cut_at.push_back(cut);
    }
    for (std::size_t cut : cut_at) {
      run_row(Damage{"last block cut", 1, false, [cut](const auto& log, auto&, const auto& two, auto&) {
                       put_log(log, std::vector<std::uint8_t>(two.begin(), two.end() - static_cast<std::ptrdiff_t>(cut)));
                     }});
    }
    for (std::size_t at = 0; at < last_block; at += 19) {
      run_row(Damage{"a byte of the last block flipped", 1, false, [at](const auto& log, const auto& one, const auto& two, auto&) {
                       std::vector<std::uint8_t> bytes = two;
                       bytes[one.size() + at] ^= 0x40;
                       put_log(log, bytes);
                     }});
    }
  }
  std::printf("  %-52s %6s %8s %6s %s\n", "damage | history", "checks", "settled", "reads", "edited settled");
  for (const auto& [name, cell] : matrix) {
    std::printf("  %-52s %6d %8d %6d %d\n", name.c_str(), cell.rows, cell.settled, cell.reads, cell.wrong);
    EXPECT_EQ(cell.wrong, 0) << name;
  }
}

}  // namespace
}  // namespace kestrine::revision::file_times
