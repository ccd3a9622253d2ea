// Stored content against working files: writing a file's content, comparing a
// file with a stored tree, reading stored content into files (faults through
// the file layer's seam) and streaming it in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/ranged_defragment.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Blocks the test thread until the coroutine has finished and returns its value. Temporaries
// written in the same call expression, such as options or bytes16(2), live until then, so a
// coroutine may refer to them.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// The same size and seed give the same bytes on each run. Each character is the top byte of a
// 64-bit draw, so zero bytes occur and the result has to be handled by length, not as a C string.
std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() >> 56);
  return out;
}

// bytes16(1) is the partition throughout the fixture. Writes through target_ and later reads must
// name the same value to meet the same content.
base::AddressContext bytes16(std::uint8_t b) {
  base::AddressContext c;
  c.bytes.fill(b);
  return c;
}

// A failed open is recorded as a test failure and gives null, because a fatal assertion cannot be
// used in a function that returns a value. Callers therefore check the pointer before using it.
std::shared_ptr<LocalImmutableStore> open_store(const fs::path& parent) {
  ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto opened = run(LocalImmutableStore::open(parent, options));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return opened ? *opened : nullptr;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own folder and an
// empty store. The helpers record failures without stopping the test and return a stand-out value
// instead: a default address, or Unreadable from compare.
class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(root_.path() / "store");
    // A fatal failure in SetUp keeps the test body from running, so the bodies use store_ without
    // checking it.
    ASSERT_TRUE(store_);
    target_ = StoreContext{store_, bytes16(1)};
  }
  // Armed faults are state outside the fixture. An ASSERT leaves a test body at once, perhaps
  // before its own reset, but TearDown still runs and keeps the fault from reaching the next test.
  void TearDown() override { io::faults::reset(); }

  // Writing to a name already used replaces that file's bytes, which the kept-hash check relies on
  // to edit a file in place.
  fs::path write_file(const std::string& name, const std::string& bytes) {
    const fs::path path = root_.path() / "work" / name;
    testing::write_bytes(path, bytes);
    return path;
  }
  // A step of 40 cuts the content into 40-byte chunks; the default of 0 sets no fixed step.
  base::Address store_file(const fs::path& path, std::uint64_t step = 0) {
    auto stored = run(write_file_content(target_, WriteOptions{step, 0, 0, 0, 0}, path, bytes16(2)));
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
    return stored ? stored->address : base::Address{};
  }
  // Starts from empty hashes and gives no recorded size (false, 0), so neither an earlier
  // comparison nor a known size can settle the answer.
  StoredContentComparison compare(const fs::path& path, const base::Address& address) {
    FileHashes hashes;
    auto compared = run(compare_file_with_stored(false, 0, store_, path, hashes, bytes16(1), address, nullptr));
    EXPECT_TRUE(compared) << (compared ? "" : compared.error().display());
    return compared ? *compared : StoredContentComparison::Unreadable;
  }
  // Range, flushing and options keep their defaults; tests set them on the returned request.
  PayloadFileRequest file_request(const base::Address& address, const fs::path& destination) {
    PayloadFileRequest request;
    request.store = store_;
    request.partition = bytes16(1);
    request.address = address;
    request.destination = destination;
    return request;
  }
  // symlink_status looks at the name itself, so a link whose target is gone still counts as left
  // behind.
  bool temporary_left(const fs::path& destination) {
    return fs::exists(fs::symlink_status(temporary_path_for(destination)));
  }

  // Declared before the store members, so it is destroyed after them and the folder object
  // outlives the fixture's hold on the store.
  TempFolder root_;
  std::shared_ptr<LocalImmutableStore> store_;
  StoreContext target_;
};

TEST_F(StoredFiles, FileContentByItsSize) {
  struct Row {
    std::size_t size;
    bool list;
  };
  // 262144 and 262145 sit on the two sides of the boundary: the first still fits one plain
  // fragment, the second needs a list.
  for (const Row row : {Row{0, false}, Row{100, false}, Row{262144, false}, Row{262145, true}, Row{1 << 20, true}}) {
    const std::string bytes = random_text(row.size, static_cast<unsigned>(row.size));
    const fs::path path = write_file("f" + std::to_string(row.size), bytes);
    auto stored = run(write_file_content(target_, WriteOptions{}, path, bytes16(2)));
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->size_content, row.size);
    // An empty file gets the all-zero hash in place of a content address, so there is no record to
    // look up or read back.
    if (row.size == 0) {
      EXPECT_TRUE(base::is_zero_hash(stored->address.hash));
      continue;
    }
    auto record = run(store_->metadata(bytes16(1), stored->address));
    ASSERT_TRUE(record);
    // Bit 0 of the flags marks a fragment that holds a list of others instead of content.
    EXPECT_EQ((record->fragment.flags & 1) != 0, row.list) << row.size;
    auto back = run(read_fragment_content(std::nullopt, ReadOptions{}, store_, bytes16(1), stored->address, nullptr));
    ASSERT_TRUE(back);
    // The same check serves both shapes: reading a list's address must give the joined content,
    // not the list.
    EXPECT_EQ(back->payload.text(), bytes);
  }
}

TEST_F(StoredFiles, ComparisonOfAFileWithItsStoredTree) {
  // 786,509 bytes, well over one fragment, so the file is stored as a tree.
  const std::string bytes = random_text(3 * 262144 + 77, 3);
  const fs::path path = write_file("compared", bytes);
  const base::Address address = store_file(path);
  EXPECT_EQ(compare(path, address), StoredContentComparison::Equal);

  std::string changed = bytes;
  // Flipping one bit keeps the length, so only reading the content can reveal it.
  changed[400000] ^= 1;
  EXPECT_EQ(compare(write_file("changed", changed), address), StoredContentComparison::Different);
  // One byte is added and no size is passed in, so the extra byte has to be found from the file
  // and the tree.
  EXPECT_EQ(compare(write_file("longer", bytes + "x"), address), StoredContentComparison::Different);
  // Past the first window: read by the read-ahead.
  std::string late = bytes;
  // Offset 786,504, among the last 77 bytes: a comparison that stopped early would answer Equal.
  late[bytes.size() - 5] ^= 1;
  EXPECT_EQ(compare(write_file("late", late), address), StoredContentComparison::Different);

  // Several windows and read-aheads over a larger file.
  const std::string big = random_text(5 << 20, 13);
  const fs::path big_path = write_file("big", big);
  const base::Address big_address = store_file(big_path);
  EXPECT_EQ(compare(big_path, big_address), StoredContentComparison::Equal);
  std::string big_late = big;
  // The difference lies at 5,242,880 − 100,000 = 5,142,880, so everything before it compares equal
  // and the walk has to go on nearly to the end.
  big_late[big.size() - 100000] ^= 1;
  EXPECT_EQ(compare(write_file("big-late", big_late), big_address), StoredContentComparison::Different);
}

TEST_F(StoredFiles, SmallFixedStepsGiveShortSubListsThatStillCompareEqual) {
  // 40-byte chunks: 7,500 leaves under two sub-lists, the second covering
  // 947 × 40 bytes, less than one fragment.
  const std::string bytes = random_text(300000, 4);
  const fs::path path = write_file("fixed", bytes);
  // The first sub-list takes the other 7,500 − 947 = 6,553 leaves, or 262,120 bytes, so the second
  // starts at that offset and covers the last 37,880.
  const base::Address address = store_file(path, 40);
  EXPECT_EQ(compare(path, address), StoredContentComparison::Equal);
  std::string changed = bytes;
  changed[299990] ^= 1;  // inside the short sub-list
  EXPECT_EQ(compare(write_file("fixed-changed", changed), address), StoredContentComparison::Different);
}

// Each way the comparison decides, and what it keeps: sizes and a kept hash
// read nothing (a stale kept hash is believed, so the answer shows it was not
// read), small and plain files are hashed whole, content the store does not
// hold is chunked as storing would and compared by address.
TEST_F(StoredFiles, ComparisonDecidesByTheCheapestMeans) {
  // The first two sizes are below 262,144 and are stored as plain payloads; the third, 786,437
  // bytes, becomes a tree.
  const std::string small = random_text(32768, 21);
  const std::string mid = random_text(100000, 22);
  const std::string large = random_text(3 * 262144 + 5, 23);
  const fs::path small_path = write_file("small", small);
  const fs::path mid_path = write_file("mid", mid);
  const fs::path large_path = write_file("large", large);
  const base::Address small_address = store_file(small_path);
  const base::Address mid_address = store_file(mid_path);
  const base::Address large_address = store_file(large_path);
  const fs::path empty_path = write_file("empty", "");
  const fs::path link_path = root_.path() / "work" / "link";
  fs::create_symlink(small_path, link_path);
  // Matches none of the contents above, so whenever it is believed the answer turns to Different
  // although file and store agree.
  const base::Hash stale{{9}};
  // Holds none of the content, so an Equal answer against it can come only from hashing or
  // chunking the file itself.
  const std::shared_ptr<LocalImmutableStore> empty_store = open_store(root_.path() / "other");
  ASSERT_TRUE(empty_store);
  struct Case {
    const char* name;
    fs::path path;
    base::Address address;
    // Handed over as the recorded size. "empty against content" gives 0, which agrees with the
    // file, so there the answer cannot come from a size mismatch.
    std::uint64_t stored_size;
    bool kept_stale_content;      // content_hash set to a wrong value first
    bool elsewhere;               // compared against a store that holds nothing
    // DifferentAfterRechunk is kept apart from Different because it says the file was chunked to
    // find out; that row also expects a kept tree hash.
    StoredContentComparison expected;
    bool content_kept;            // content_hash set afterwards
    bool tree_kept;               // tree_hash set afterwards
  };
  const Case cases[] = {
      {"empty against no content", empty_path, base::Address{}, 0, false, false, StoredContentComparison::Equal, false,
       false},
      {"empty against content", empty_path, small_address, 0, false, false, StoredContentComparison::Different, false,
       false},
      {"content against no content", small_path, base::Address{}, small.size(), false, false,
       StoredContentComparison::Different, false, false},
      {"one byte longer than recorded", small_path, small_address, small.size() - 1, false, false,
       StoredContentComparison::Different, false, false},
      {"missing file", root_.path() / "work" / "missing", small_address, small.size(), false, false,
       StoredContentComparison::Unreadable, false, false},
      {"a link is not followed", link_path, small_address, small.size(), false, false,
       StoredContentComparison::Unreadable, false, false},
      {"small, hashed whole", small_path, small_address, small.size(), false, false, StoredContentComparison::Equal,
       true, false},
      {"small, kept hash believed", small_path, small_address, small.size(), true, false,
       StoredContentComparison::Different, true, false},
      {"plain payload, hashed whole", mid_path, mid_address, mid.size(), false, false, StoredContentComparison::Equal,
       true, false},
      {"plain payload, kept hash believed", mid_path, mid_address, mid.size(), true, false,
       StoredContentComparison::Different, true, false},
      {"mid-size the store lacks: whole hash", mid_path, mid_address, mid.size(), false, true,
       StoredContentComparison::Equal, true, false},
      {"tree, walked", large_path, large_address, large.size(), false, false, StoredContentComparison::Equal, false,
       false},
      {"tree the store lacks: chunked as stored", large_path, large_address, large.size(), false, true,
       StoredContentComparison::Equal, false, true},
      {"other content the store lacks", large_path, small_address, large.size(), false, true,
       StoredContentComparison::DifferentAfterRechunk, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so a hash found afterwards was either put there by the next line or
    // computed by this one comparison.
    FileHashes hashes;
    if (c.kept_stale_content) hashes.content_hash.set(stale);
    auto compared = run(compare_file_with_stored(true, c.stored_size, c.elsewhere ? empty_store : store_, c.path,
                                                 hashes, bytes16(1), c.address, nullptr));
    ASSERT_TRUE(compared) << compared.error().display();
    EXPECT_EQ(*compared, c.expected);
    // In the stale rows this holds simply because the hash was set beforehand; in the others it
    // shows that the file was hashed whole.
    EXPECT_EQ(hashes.content_hash.get().has_value(), c.content_kept);
    EXPECT_EQ(hashes.tree_hash.get().has_value(), c.tree_kept);
  }
  // A kept tree hash decides without chunking again: a same-size edit after
  // it is not seen.
  FileHashes chunked;
  // Fills chunked.tree_hash, since the store lacks the tree and the file has to be chunked.
  ASSERT_TRUE(run(compare_file_with_stored(true, large.size(), empty_store, large_path, chunked, bytes16(1),
                                           large_address, nullptr)));
  std::string edited = large;
  // One bit changes and the length stays, so the recorded size still agrees with the file.
  edited[10] ^= 1;
  write_file("large", edited);
  auto again = run(compare_file_with_stored(true, large.size(), empty_store, large_path, chunked, bytes16(1),
                                            large_address, nullptr));
  ASSERT_TRUE(again);
  // Equal although the bytes now differ. Kept hashes therefore describe one state of a file, and
  // whoever holds a FileHashes must not carry it over a change to that file.
  EXPECT_EQ(*again, StoredContentComparison::Equal);
}

TEST_F(StoredFiles, PayloadIntoFileWholeAndByRanges) {
  const std::string tree = random_text(700000, 5);
  const std::string leaf = random_text(5000, 6);
  const base::Address tree_address = store_file(write_file("tree", tree));
  const base::Address leaf_address = store_file(write_file("leaf", leaf));
  struct Row {
    const base::Address* address;
    const std::string* bytes;
    ContentWindow range;
  };
  // The second range starts four bytes before offset 262,144 and runs across several pieces of the
  // tree. The third asks for bytes up to 900,000 of 700,000, so the file gets only the last 10.
  // Range ends are exclusive: 10 to 20 gives 10 bytes.
  const Row rows[] = {{&tree_address, &tree, std::nullopt},
                      {&tree_address, &tree, std::pair<std::uint64_t, std::uint64_t>{262140, 600000}},
                      {&tree_address, &tree, std::pair<std::uint64_t, std::uint64_t>{699990, 900000}},
                      {&leaf_address, &leaf, std::pair<std::uint64_t, std::uint64_t>{10, 20}},
                      {&leaf_address, &leaf, std::nullopt}};
  int n = 0;
  for (const Row& row : rows) {
    // The counter moves on here, so the message further down shows a number one higher than the
    // one in the file name.
    const fs::path destination = root_.path() / "out" / ("restored" + std::to_string(n++));
    fs::create_directories(destination.parent_path());
    PayloadFileRequest request = file_request(*row.address, destination);
    request.range = row.range;
    request.flush = true;
    auto written = run(read_payload_to_file(request));
    ASSERT_TRUE(written) << written.error().display();
    auto [start, end] = clamp_window(row.range, row.bytes->size());
    // A ranged file holds the range alone, starting at its own offset 0, with no gap for the part
    // skipped.
    EXPECT_EQ(testing::read_bytes(destination), row.bytes->substr(start, end - start)) << n;
    EXPECT_FALSE(temporary_left(destination));
  }
  // A range starting past the content is no failure and touches nothing.
  const fs::path untouched = root_.path() / "out" / "untouched";
  PayloadFileRequest beyond = file_request(leaf_address, untouched);
  // The leaf has 5,000 bytes, so a start at 6,000 leaves nothing to write. Callers must look at
  // the outcome, since success does not mean that a file was made.
  beyond.range = std::pair<std::uint64_t, std::uint64_t>{6000, 7000};
  auto skipped = run(read_payload_to_file(beyond));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->outcome, PayloadFileOutcome::RangeBeyondContent);
  EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(StoredFiles, AFailedWriteLeavesTheDestinationAndNoTemporaryFile) {
  const std::string tree = random_text(700000, 7);
  const std::string leaf = random_text(3000, 8);
  const base::Address tree_address = store_file(write_file("tree", tree));
  const base::Address leaf_address = store_file(write_file("leaf", leaf));
  // Each row makes one step fail and may also change what happens to the temporary file before
  // that step. The destination must survive in every row.
  struct Row {
    const char* name;
    const base::Address* address;
    io::faults::FileStep step;
    // The first temporary made cannot tell its identity (the read of it fails once; the open is
    // tried again), and whether it was noted as it was made (made without a name first, where the
    // file system can).
    bool identity_lost = false;
    bool noted = false;
    // Someone removes the temporary just made and puts a file of their own at its name: it stays.
    bool intrude = false;
  };
  const Row rows[] = {{"tree write", &tree_address, io::faults::FileStep::Write},
                      {"leaf write", &leaf_address, io::faults::FileStep::Write},
                      {"flush", &leaf_address, io::faults::FileStep::Sync},
                      {"rename", &tree_address, io::faults::FileStep::Rename},
                      {"tree write, identity lost first", &tree_address, io::faults::FileStep::Write, true},
                      {"leaf write, identity lost first", &leaf_address, io::faults::FileStep::Write, true},
                      {"tree rename, identity lost first", &tree_address, io::faults::FileStep::Rename, true},
                      {"tree write, identity lost first, noted", &tree_address, io::faults::FileStep::Write, true, true},
                      {"leaf write, identity lost first, noted", &leaf_address, io::faults::FileStep::Write, true, true},
                      {"tree write, someone's file at the name", &tree_address, io::faults::FileStep::Write, false, false,
                       true},
                      {"rename, someone's file at the name", &tree_address, io::faults::FileStep::Rename, false, false,
                       true},
                      {"identity lost, someone's file at the name", &tree_address, io::faults::FileStep::Write, true,
                       false, true},
                      {"rename, noted, someone's file at the name", &tree_address, io::faults::FileStep::Rename, false,
                       true, true}};
  for (const Row& row : rows) {
    const fs::path destination = root_.path() / "out" / "kept";
    // Put back for each row, so the check afterwards does not lean on what an earlier row left.
    testing::write_bytes(destination, "previous content");
    PayloadFileRequest request = file_request(*row.address, destination);
    request.flush = true;
    if (row.noted) {
      // These notes accept each file reported as made but claim none as their own, so clearing up
      // cannot depend on own() recognising the file.
      auto notes = std::make_shared<io::psync::TemporaryNotes>();
      notes->made = [](const io::FileInfo&) -> io::psync::Result<void> { return {}; };
      notes->own = [](const io::FileInfo&) { return false; };
      request.options.temporary_notes = notes;
    }
    bool intruded = false;
    if (row.intrude) {
      const fs::path temporary = temporary_path_for(destination);
      // Unlinking and writing again leaves the name as it was but puts a different file behind it.
      // Code that removed or renamed by name alone would take someone else's file.
      io::faults::on_temporary_made([temporary, &intruded](const fs::path& made) {
        // Acts once, and only on this destination's temporary name, so a second attempt meets the
        // file put there and is not disturbed again.
        if (made != temporary || intruded) return;
        ::unlink(made.c_str());
        testing::write_bytes(made, "someone's own");
        intruded = true;
      });
    }
    // Armed only now, after the stored content and the previous destination have been written, so
    // the first matching step belongs to the call under test.
    io::faults::fail_nth(row.step, 1, 5, true);
    if (row.identity_lost) io::faults::fail_nth(io::faults::FileStep::Identity, 1);
    auto written = run(read_payload_to_file(request));
    // Both counts are read before the reset, while they still belong to this write.
    const std::uint64_t reached = io::faults::steps_seen(row.step);
    const std::uint64_t identities = io::faults::steps_seen(io::faults::FileStep::Identity);
    io::faults::reset();
    // Where someone's file took the name, the write is refused before the
    // failing step where it would otherwise reach it (the open tried again
    // finds that file there; the rename finds it is not the file made).
    if (!row.intrude || (!row.identity_lost && row.step == io::faults::FileStep::Write)) {
      EXPECT_GE(reached, 1u) << row.name << ": the failed step was never reached";
    }
    if (row.identity_lost) {
      // Two reads are the failed one and the one for the temporary made again. With an intruder
      // the second open already fails on the file at the name, so one is enough.
      EXPECT_GE(identities, row.intrude ? 1u : 2u) << row.name << ": no temporary was made again";
    }
    // Without this, a hook that never ran would let the intrusion rows pass without testing
    // anything.
    EXPECT_EQ(intruded, row.intrude) << row.name;
    ASSERT_FALSE(written) << row.name;
    EXPECT_EQ(testing::read_bytes(destination), "previous content") << row.name;
    if (row.intrude) {
      EXPECT_EQ(testing::read_bytes(temporary_path_for(destination)), "someone's own") << row.name;
      // Frees the name for the next row and leaves the folder as the scan below expects it.
      fs::remove(temporary_path_for(destination));
    } else {
      EXPECT_FALSE(temporary_left(destination)) << row.name;
    }
    // Looks at the whole folder, so a temporary left under some other name is found as well.
    for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
      EXPECT_EQ(entry.path().filename(), "kept") << row.name << ": left " << entry.path();
    }
  }
}

// A file made anew for restored content gets its length and, where the file system can, its
// blocks before the first byte arrives; the length step still goes through the file layer's seam.
TEST_F(StoredFiles, ANewFileForRestoredContentHasItsLengthAndItsBlocksReserved) {
  const fs::path path = root_.path() / "reserved";
  // 3,145,728 bytes.
  constexpr std::uint64_t length = 3 << 20;
  io::IoOpenOptions options;
  options.read = true;
  options.write = true;
  options.create_new = true;
  options.no_follow = true;
  auto file = run(io::open(path, options));
  ASSERT_TRUE(file);
  auto sized = run(set_len_reserved(*file, length));
  ASSERT_TRUE(sized) << sized.error().to_string();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), length);
  // A scratch file tells whether this file system reserves blocks at all.
  const fs::path probe = root_.path() / "probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Not every file system supports fallocate. Asking for one small range on a separate file
  // settles whether the block check below may be applied, without touching the file under test.
  const bool reserves = ::fallocate(fd, 0, 0, 4096) == 0;
  ::close(fd);
  // On Linux st_blocks counts units of 512 bytes whatever the file system's block size, so a full
  // reservation shows at least 6,144 of them. A file that merely had its length set could show far
  // fewer.
  if (reserves) { EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, length); }
  const std::string bytes = random_text(5000, 12);
  // Written at 4096 and not at 0, so the untouched start can be checked too: reserved but
  // unwritten space must read as zeros.
  auto put = run(io::write_all_at(*file, 4096, io::SharedBytes::copy_of(std::span(
                                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))));
  ASSERT_TRUE(put);
  EXPECT_EQ(testing::read_bytes(path).substr(4096, bytes.size()), bytes);
  EXPECT_EQ(testing::read_bytes(path).substr(0, 4096), std::string(4096, '\0'));
  // A failed length step fails the call.
  io::faults::fail_nth(io::faults::FileStep::Truncate, 1);
  auto refused = run(set_len_reserved(*file, 2 * length));
  io::faults::reset();
  EXPECT_FALSE(refused);
}

TEST_F(StoredFiles, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  const std::string leaf = random_text(3000, 9);
  const base::Address address = store_file(write_file("leaf", leaf));
  const fs::path outside = root_.path() / "outside";
  testing::write_bytes(outside, "not to be touched");
  const fs::path destination = root_.path() / "out" / "linked";
  fs::create_directories(destination.parent_path());
  // The link points at a real file with known bytes, so writing through it would show in that
  // file.
  fs::create_symlink(outside, destination);
  auto written = run(read_payload_to_file(file_request(address, destination)));
  ASSERT_TRUE(written) << written.error().display();
  // Renaming onto a link replaces the link itself, so the name becomes an ordinary file and the
  // old target keeps its bytes.
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(testing::read_bytes(destination), leaf);
  EXPECT_EQ(testing::read_bytes(outside), "not to be touched");
  // A link waiting at the temporary name is neither followed nor removed: the write is refused, naming it.
  fs::create_symlink(outside, temporary_path_for(destination));
  auto refused = run(read_payload_to_file(file_request(address, destination)));
  ASSERT_FALSE(refused);
  // The error has to name the file in the way, since the caller asked only for the destination and
  // could not otherwise tell what to remove.
  EXPECT_NE(refused.error().display().find(temporary_path_for(destination).filename().string()), std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(fs::is_symlink(temporary_path_for(destination)));
  // Still the content of the first, successful write: the refused one never got as far as the
  // destination.
  EXPECT_EQ(testing::read_bytes(destination), leaf);
  EXPECT_EQ(testing::read_bytes(outside), "not to be touched");
}

TEST_F(StoredFiles, StreamDeliversTheRangeInOrder) {
  // 6,554 leaves of 40 bytes, one more than the 6,553 a first sub-list holds, so the second
  // sub-list has a single leaf.
  const std::string bytes = random_text(6554 * 40, 10);
  auto written = run(write_buffer(target_, WriteOptions{40, 0, 0, 0, 0}, io::SharedBytes::copy_of(bytes), bytes16(2)));
  ASSERT_TRUE(written);
  auto top = run(read_fragment(ReadOptions{}, store_, bytes16(1), written->address, nullptr));
  ASSERT_TRUE(top);
  // The second range crosses from one sub-list to the next: the boundary is at 262,120, and the 20
  // bytes asked for are 7 before it and 13 after. Both ends also fall inside a leaf, so leaves
  // have to be trimmed.
  for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, bytes.size()},
                            std::pair<std::uint64_t, std::uint64_t>{6553 * 40 - 7, 6553 * 40 + 13}}) {
    RangedSource source{ReadOptions{}, store_, bytes16(1), written->address, top->fragment, top->payload, start, end};
    vellumo::common::async::Channel<io::SharedBytes> consumer(4);
    // The closure holds its captures by reference and is itself a temporary; both last until run()
    // returns, which is after the coroutine has ended.
    auto received = run([&]() -> boost::asio::awaitable<std::string> {
      vellumo::common::async::TaskSet producer(base::current_runtime_handle().executor());
      // This closure captures nothing and takes source and channel as parameters, which are copied
      // into the coroutine's frame. Captures would be lost, because the closure is destroyed at
      // the end of this statement while the task may still be running.
      producer.spawn([](RangedSource source, vellumo::common::async::Channel<io::SharedBytes> consumer)
                         -> boost::asio::awaitable<void> { auto defragment_to_stream_awaitable = defragment_to_stream(source, consumer); (void)co_await std::move(defragment_to_stream_awaitable); }(
                         source, consumer));
      std::string out;
      for (;;) {
        auto piece = co_await consumer.receive();
        // Nothing in this test closes the channel, so the end of the stream has to be signalled
        // from the producer's side; without it the loop would wait for ever.
        if (!piece) break;
        out += piece->text();
      }
      // Waits for the producer task to finish before the coroutine returns and the task set goes
      // away.
      co_await producer.join();
      co_return out;
    }());
    // Pieces are joined as they arrive, so one out of order, repeated or untrimmed changes the
    // result.
    EXPECT_EQ(received, bytes.substr(start, end - start));
  }
}

}  // namespace
}  // namespace kestrine::storage
