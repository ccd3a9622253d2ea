/*
 * Runs the chunker, the file reader, the write limits and the content hash check against real
 * files in a temporary folder and compares what they give with results worked out by hand or in
 * one pass over memory. The test bodies are plain functions, so `run` carries each coroutine to
 * its end on the library's worker runtime. `chunk_whole` drains a chunker into a `ChunkerRun`, and
 * `chunk_until_failure` keeps calling one past its first error. The limit tests read counters
 * shared by the whole process, so their exact numbers hold only while nothing else there holds a
 * permit.
 */
#include "kestrine/storage/file_chunker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_fragmenting.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/packstore.h"
#include "kestrine/storage/write_limits.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Blocks the calling test until the coroutine has finished, so locals that a task may refer to,
// such as `hashes` in the content hash test, outlive it.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// Random bytes with repeated stretches, so that content-defined cuts fall at
// every kind of position.
std::string content_of(std::size_t size, unsigned seed) {
  // The engine's output is fixed by the standard, so one size and seed give the same bytes on
  // every run and a failure can be repeated.
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(random() >> 56);
  // Copies 70000 bytes from 100000 bytes further back, so source and target never overlap: bytes 0
  // to 69999 appear again at 100000, then those from 1500000 at 1600000. Content of 170000 bytes
  // or less gets no repeat.
  for (std::size_t i = 100000; i + 70000 < size; i += 1500000) {
    std::copy(out.begin() + i - 100000, out.begin() + i - 30000, out.begin() + i);
  }
  // A long run of one byte value gives maximum-size chunks, which only a cut
  // with a whole maximum chunk ahead finds the same way as one pass does.
  if (size > 2000000) std::fill(out.begin() + 1000000, out.begin() + 1700000, '\0');
  return out;
}

// `ranges[i]` and `data[i]` describe the same chunk, in the order the chunker gave them.
struct ChunkerRun {
  std::vector<ChunkRange> ranges;
  std::vector<std::string> data;
  std::deque<std::uint64_t> reads;
  bool double_buffered = false;
};

// `length` is the caller's word for the file's size and is not checked against the opened file. An
// error on the way returns alone, and the chunks gathered before it are dropped.
boost::asio::awaitable<std::expected<ChunkerRun, error_set::StorageError>> chunk_whole(fs::path path, ChunkingMode mode,
                                                                                        std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto create_awaitable = Chunker::create(mode, opened->file, length);
  Chunker chunker = co_await std::move(create_awaitable);
  ChunkerRun out;
  while (true) {
    // Two layers of result: the outer one holds a read failure, and the inner one is empty once
    // the content is used up.
    auto next = co_await chunker.next_chunk();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    // The length is taken from the bytes delivered, so a chunk that carries too few or too many
    // shows up as a wrong range.
    out.ranges.push_back(ChunkRange{(*next)->offset, (*next)->data.size()});
    out.data.emplace_back((*next)->data.text());
  }
  // Taken after the loop, so that the list covers the reads of the whole file.
  out.reads = chunker.read_lengths();
  out.double_buffered = chunker.double_buffered();
  co_return out;
}

TEST(Chunker, ContentDefinedCutsEqualOnePassOverTheWholeContent) {
  TempFolder folder;
  struct Case {
    std::size_t size;
    // An empty file still records one read of length 0, so its list is {0} and is checked.
    std::deque<std::uint64_t> reads;  // empty: not checked
    bool double_buffered;
  };
  // 524288 bytes are still read in one piece. One byte more switches to two buffers and reads of
  // 262144, here 262144 + 262144 + 1.
  const Case cases[] = {
      {0, {0}, false},
      {1, {1}, false},
      {32768, {32768}, false},
      {524288, {524288}, false},
      {524289, {262144, 262144, 1}, true},
      {10 * 1024 * 1024, {}, true},
  };
  for (const auto& c : cases) {
    const std::string content = content_of(c.size, static_cast<unsigned>(c.size));
    const fs::path path = folder.path() / ("file-" + std::to_string(c.size));
    testing::write_bytes(path, content);
    auto result = run(chunk_whole(path, ChunkingMode::content_defined(), c.size));
    ASSERT_TRUE(result.has_value()) << c.size << ": " << result.error().display();
    // The reference result: the same content cut in memory in a single call, with no read
    // boundaries that could shift a cut.
    auto expected = split_into_chunks(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), false, 0);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(result->ranges, *expected) << c.size;
    // Right ranges could still carry bytes from the wrong place in a buffer, so the content of
    // each chunk is compared too.
    for (std::size_t i = 0; i < result->ranges.size(); ++i) {
      ASSERT_EQ(result->data[i], content.substr(result->ranges[i].offset, result->ranges[i].length)) << i;
    }
    if (!c.reads.empty()) {
      EXPECT_EQ(result->reads, c.reads) << c.size;
    }
    EXPECT_EQ(result->double_buffered, c.double_buffered) << c.size;
  }
}

TEST(Chunker, FixedStepsCutEveryStepAndTheRestLast) {
  TempFolder folder;
  struct Case {
    std::size_t size;
    std::uint64_t step;
    std::vector<ChunkRange> expected;
  };
  // 600000 bytes in steps of 262144 leave 600000 - 524288 = 75712 for the last chunk. A size that
  // is an exact multiple, 300 by 300, ends without an empty chunk after it.
  const Case cases[] = {
      {250, 100, {{0, 100}, {100, 100}, {200, 50}}},
      {250000, 100000, {{0, 100000}, {100000, 100000}, {200000, 50000}}},
      {600000, 262144, {{0, 262144}, {262144, 262144}, {524288, 75712}}},
      {300, 300, {{0, 300}}},
  };
  for (const auto& c : cases) {
    const fs::path path = folder.path() / ("fixed-" + std::to_string(c.size));
    testing::write_bytes(path, content_of(c.size, 5));
    auto result = run(chunk_whole(path, ChunkingMode::fixed_size(c.step), c.size));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ranges, c.expected) << c.size;
  }
  // Many small steps over a double-buffered file: the remainders carry across reads.
  const std::string content = content_of(1000000, 9);
  testing::write_bytes(folder.path() / "steps", content);
  // 262144 is no multiple of 40 (6553 steps and 24 bytes over), so a step begun in a read of that
  // length needs bytes from the next one.
  auto steps = run(chunk_whole(folder.path() / "steps", ChunkingMode::fixed_size(40), content.size()));
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->ranges.size(), 25000u);
  for (std::size_t i = 0; i < steps->ranges.size(); ++i) ASSERT_EQ(steps->ranges[i], (ChunkRange{i * 40, 40}));
}

// Expects a path that opens. Chunks that arrive before the failure are thrown away; only error
// texts are kept, in order.
boost::asio::awaitable<std::vector<std::string>> chunk_until_failure(fs::path path, std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  auto create_awaitable = Chunker::create(ChunkingMode::content_defined(), opened->file, length);
  Chunker chunker = co_await std::move(create_awaitable);
  std::vector<std::string> outcomes;
  // An end without an error adds nothing to `outcomes`, so the bound of 200 calls is what stops
  // the loop if the chunker never fails.
  for (int i = 0; i < 200 && outcomes.size() < 2; ++i) {
    auto next = co_await chunker.next_chunk();
    if (!next) outcomes.push_back(next.error().display());
  }
  co_return outcomes;
}

TEST(Chunker, AFileShortenedUnderTheChunkerFailsOnceThenStaysFailed) {
  TempFolder folder;
  // One size on each side of the 524288 byte boundary, so that both the single read and the
  // double-buffered path meet the early end.
  for (std::size_t size : {std::size_t{300000}, std::size_t{2000000}}) {
    const fs::path path = folder.path() / ("short-" + std::to_string(size));
    testing::write_bytes(path, content_of(size, 3));
    // The file itself is not cut: a length 1000 bytes too large puts the chunker in the same
    // position as a file that shrank after it was measured.
    auto outcomes = run(chunk_until_failure(path, size + 1000));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], "read file for chunking: file ended before the requested read length");
    EXPECT_EQ(outcomes[1], "chunker was used again after a read failure");
  }
}

TEST(FileContent, OpensOnlyRegularFilesAndNeverThroughALink) {
  TempFolder folder;
  testing::write_bytes(folder.path() / "plain", "twelve bytes");
  fs::create_directory(folder.path() / "folder");
  // The link names a regular file that opens under its own name, so the refusal below can only
  // come from the link.
  fs::create_symlink(folder.path() / "plain", folder.path() / "link");
  auto plain = run(open_file_for_read_with_retry(folder.path() / "plain"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size, 12u);
  for (const char* name : {"link", "folder"}) {
    const fs::path path = folder.path() / name;
    auto refused = run(open_file_for_read_with_retry(path));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_TRUE(refused.error().holds<error_set::InvalidArguments>()) << name;
    EXPECT_EQ(refused.error().display(), "invalid arguments: open file: " + path.string() +
                                             ": not a regular file: " + path.string());
  }
  auto missing = run(open_file_for_read_with_retry(folder.path() / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().holds<error_set::InvalidArguments>());
}

boost::asio::awaitable<std::vector<std::string>> read_ranges(fs::path path) {
  auto open_file_for_read_awaitable = open_file_for_read(path);
  auto opened = co_await std::move(open_file_for_read_awaitable);
  std::vector<std::string> out;
  // Each outcome becomes a string, error or not, so that the test can compare all four in one
  // list.
  auto head = co_await read_file_content(opened->file, 5);
  out.emplace_back(head ? std::string(head->text()) : head.error().to_string());
  auto none = co_await read_file_content(opened->file, 0);
  out.emplace_back(none ? std::to_string(none->size()) : none.error().to_string());
  // One byte more than the file holds: this must give an error, not the 12 bytes that are there.
  auto beyond = co_await read_file_content(opened->file, 13);
  out.emplace_back(beyond ? std::string(beyond->text()) : beyond.error().to_string());
  auto buffer = std::make_shared<io::GrowableBuffer>(10);
  // The dots show any byte written outside the window.
  std::fill(buffer->data(), buffer->data() + 10, '.');
  // Four bytes from position 2 of the buffer, filled from offset 7 of the file: "twelve bytes"
  // holds "byte" there, which gives "..byte....".
  const io::BufferWindow into{buffer, 2, 4};
  auto read_into_window_awaitable = read_into_window(opened->file, into, 7);
  auto window = co_await std::move(read_into_window_awaitable);
  out.emplace_back(window ? std::string(reinterpret_cast<const char*>((*window)->data()), 10) : "failed");
  co_return out;
}

TEST(FileContent, ReadsExactRangesIntoWindows) {
  TempFolder folder;
  testing::write_bytes(folder.path() / "plain", "twelve bytes");
  auto out = run(read_ranges(folder.path() / "plain"));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "twelv");
  EXPECT_EQ(out[1], "0");
  EXPECT_EQ(out[2], "file ended before the requested read length");
  EXPECT_EQ(out[3], "..byte....");
}

TEST(WriteLimits, SizePermitsAreKibRoundedUpWithinBounds) {
  // 4097 bytes need a fifth KiB, and sizes up to 4096 take the minimum of 4. The top is 0x100000
  // KiB, or 1 GiB. The largest 64-bit size guards the rounding: adding 1023 to it would wrap
  // around and end at the minimum.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 4}, {1, 4}, {1025, 4}, {4096, 4}, {4097, 5}, {5121, 6}, {6000, 6}, {262144, 256},
      {2ULL << 30, 0x100000}, {~0ULL, 0x100000},
  };
  for (auto [size, permits] : cases) EXPECT_EQ(size_permit_count(size), permits) << size;
  // The double-buffered size counts five blocks of 262144, the small file twice its own length.
  EXPECT_EQ(chunker_memory_bytes(524289), 1310720u);
  EXPECT_EQ(chunker_memory_bytes(1000), 2000u);
  EXPECT_EQ(file_parallel_limit().available(), DEFAULT_FILE_PARALLEL_LIMIT);
  const std::optional<Semaphore> compressions = compress_task_limit();
  ASSERT_TRUE(compressions.has_value());
  EXPECT_EQ(compressions->available(), DEFAULT_COMPRESS_TASK_LIMIT);
}

TEST(WriteLimits, ASizePermitDroppedElsewhereGivesItsPermitsBack) {
  const std::size_t before = memory_limit_semaphore().available();
  auto permit = run(acquire_size_permits(262144));
  ASSERT_TRUE(permit.has_value());
  // 262144 bytes are 256 KiB, one permit for each.
  EXPECT_EQ(memory_limit_semaphore().available(), before - 256);
  // The permit moves into the thread and is released there; the join makes sure of that before the
  // count is read again.
  std::thread([p = std::move(*permit)]() mutable { p.release(); }).join();
  EXPECT_EQ(memory_limit_semaphore().available(), before);
}

// What the process tears down at exit after the limits were built: its end
// comes after theirs, and leaves a thread that runs on through the exit the
// time to reach them again.
struct TornDownAfterTheLimits {
  ~TornDownAfterTheLimits() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
};

// A worker of the library's runtime, which is never destroyed, runs on through
// the exit and still takes its permits and reads packfiles while the exit runs
// the destructors of the statics: the limits and the packfile reader are never
// destroyed. Shown by the sanitizer, which finds a freed limit read.
TEST(WriteLimits, TheLimitsAndThePackfileReaderOutliveTheStaticsThatTheExitDestroys) {
  // This style starts the test binary afresh for the child, so it doesn't inherit a fork of a
  // process whose runtime threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static TornDownAfterTheLimits later;
        static std::atomic<bool> running{false};
        std::thread([] {
          for (;;) {
            const Semaphore files = file_parallel_limit();
            const Semaphore memory = memory_limit_semaphore();
            const std::optional<Semaphore> compress = compress_task_limit();
            const std::shared_ptr<PackfileIo> packfiles = default_packfile_io();
            const std::size_t free = files.available() + memory.available() + (compress ? compress->available() : 0);
            // Leaves at once, without running destructors, and the code 3 fails the expected exit
            // code of 0.
            if (!packfiles || free == 0) std::_Exit(3);
            // Set only after a full pass has reached all the limits and the reader, so they exist
            // before the main thread calls `std::exit`.
            running.store(true);
          }
        }).detach();
        while (!running.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

TEST(ContentHashMatches, HashesSmallFilesWholeAndKeepsTheHash) {
  testing::TempFolder folder;
  const auto path = folder.path() / "small";
  testing::write_bytes(path, "small file content");
  // 18 is the length of the text without its closing zero byte.
  const base::Hash expected = payload_hash(std::span(reinterpret_cast<const std::uint8_t*>("small file content"), 18));
  FileHashes hashes;
  EXPECT_EQ(run(content_hash_matches(hashes, path, 18, expected)), ContentMatch::Matches);
  EXPECT_EQ(hashes.content_hash.get(), expected);
  // The kept hash answers without the file.
  std::filesystem::remove(path);
  // `Differs` rather than `Unreadable` proves that the kept hash was used, as the file is gone.
  EXPECT_EQ(run(content_hash_matches(hashes, path, 18, base::Hash{})), ContentMatch::Differs);
  FileHashes fresh;
  EXPECT_EQ(run(content_hash_matches(fresh, path, 18, expected)), ContentMatch::Unreadable);
  // A failed read keeps no hash, which lets `fresh` serve for the larger files below.
  EXPECT_FALSE(fresh.content_hash.get().has_value());
  // Over 8 MiB the whole-file read refuses.
  testing::write_bytes(folder.path() / "large", std::string(8388609, 'x'));
  // The file exists, yet the answer is the same as for a missing one.
  EXPECT_EQ(run(content_hash_matches(fresh, folder.path() / "large", 8388609, expected)), ContentMatch::Unreadable);
  testing::write_bytes(folder.path() / "limit", std::string(8388608, 'x'));
  // Exactly 8 MiB is still read and hashed, so the limit is inclusive; `Differs` because
  // `expected` belongs to the small text.
  EXPECT_EQ(run(content_hash_matches(fresh, folder.path() / "limit", 8388608, expected)), ContentMatch::Differs);
}

}  // namespace
}  // namespace kestrine::storage
