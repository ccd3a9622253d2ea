/*
 * Checks that cutting content in blocks gives the same chunks as one sequential cut. Generated
 * content is cut both ways at three levels: single cuts read from precomputed marks against
 * fastcdc_cut, the chunks streamed by BlockCutter against one split_into_chunks pass, and the
 * dry-run address on one worker against four. Another test pins when the block cutter is chosen.
 * The seeds are fixed, so a start or size named in a failure comes back on the next run.
 */
#include "kestrine/storage/block_cutter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_fragmenting.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Content with every kind of cut: random stretches (cuts by the strict and
// loose masks), a copied stretch, a long zero run (maximum-size chunks) and a
// repeated short text.
std::string mixed_content(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(random() >> 56);
  // The last copy below ends at byte 3000000, so content of that size or less stays purely random.
  if (size > 3000000) {
    std::fill(out.begin() + 1000000, out.begin() + 1900000, '\0');
    const std::string line = "vertex 0.125 0.250 normal 0 0 1\n";
    // The text is 32 bytes long and 2000000 is a multiple of 32, so the stretch begins at the "v"
    // and repeats without a break.
    for (std::size_t i = 2000000; i < 2600000; ++i) out[i] = line[i % line.size()];
    std::copy(out.begin() + 100000, out.begin() + 400000, out.begin() + 2700000);
  }
  return out;
}

std::vector<ChunkRange> one_pass(const std::string& content) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return *split_into_chunks(bytes, false, 0);
}

TEST(CutMarks, CutsFromMarksEqualThePlainCutAtEveryStart) {
  const std::string content = mixed_content(3500000, 7);
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  CutMarks marks;
  marks.reset(content.size());
  // Marked in three slices with their own warm-up, as the workers do.
  mark_cuts(data, 0, 0, 1048576, marks);
  // The scan starts 64 bytes before the first position to mark, so the hash is already filled
  // there. Slice ends are multiples of 64, so no two slices share a word of marks: position
  // 1048576 is bit 0 of word 16384.
  mark_cuts(data, 1048576 - 64, 1048576, 2097152, marks);
  mark_cuts(data, 2097152 - 64, 2097152, content.size(), marks);
  std::mt19937_64 random(3);
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t start = random() % content.size();
    // The + 1 lets a range reach the end of the content and keeps the divisor above zero; it also
    // allows an empty range, skipped below.
    const std::uint64_t end = start + random() % (content.size() - start + 1);
    if (end == start) continue;
    const auto plain = fastcdc_cut(std::span(data + start, end - start));
    ASSERT_EQ(cut_from_marks(data, start, end, marks), plain) << "start " << start << " end " << end;
  }
  // The starts whose first scanned bytes hold a mark: there the chunk's own
  // hash has not yet seen all the bytes the block's hash has.
  int near_marks = 0;
  // Starting at the minimum size plus 64 keeps the subtraction below from wrapping: with k at 63
  // the first start is 1.
  for (std::uint64_t q = CHUNK_MIN_SIZE + 64; q < content.size(); ++q) {
    if (((marks.strict[q / 64] >> (q % 64)) & 1) == 0) continue;
    // Places the mark k bytes past the chunk's minimum size, for k from 0 to 63.
    for (std::uint64_t k = 0; k < 64; ++k) {
      const std::uint64_t start = q - CHUNK_MIN_SIZE - k;
      const auto plain = fastcdc_cut(std::span(data + start, content.size() - start));
      ASSERT_EQ(cut_from_marks(data, start, content.size(), marks), plain) << "start " << start;
      ++near_marks;
    }
  }
  // Without a single strict mark the loop above would compare nothing and still pass.
  EXPECT_GT(near_marks, 0);
}

struct CutRun {
  std::vector<ChunkRange> ranges;
  std::string joined;
};

// The path is taken by value, so the coroutine's frame holds it across suspensions.
boost::asio::awaitable<std::expected<CutRun, error_set::StorageError>> cut_whole(fs::path path, std::uint64_t length,
                                                                                  std::uint64_t block_size) {
  auto opened = co_await open_file_for_read_with_retry(path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  BlockCutter cutter = co_await BlockCutter::create(opened->file, length, block_size);
  CutRun out;
  while (true) {
    // Two layers of result: an outer error ends the run as failed, while an empty inner value is
    // the normal end of the content.
    auto next = co_await cutter.next_chunk();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    out.ranges.push_back(ChunkRange{(*next)->offset, (*next)->data.size()});
    // Copies the bytes out, as the chunk is gone when this turn of the loop ends.
    out.joined.append((*next)->data.text());
  }
  co_return out;
}

TEST(BlockCutter, ChunksEqualOnePassOverTheWholeContent) {
  TempFolder folder;
  base::RuntimeOptions options;
  options.name = "cutter-test";
  options.thread_prefix = "cutter-";
  options.workers = 4;
  base::Runtime runtime(options);
  struct Case {
    std::size_t size;
    std::uint64_t block;
  };
  // Block sizes from the smallest the cutter takes; sizes at, around and
  // far past block ends, and short last chunks.
  const Case cases[] = {
      {1, 524288},          {40000, 524288},      {524288, 524288},     {524289, 524288},
      {3500000, 524288},    {3500000, 1048576},   {3500001, 2000000},   {8388608 + 77, 8388608},
      {3 * 1048576, 1048576},
  };
  // For example, 524289 bytes in blocks of 524288 leave one byte for the second block, and 3500000
  // bytes make six full blocks and one of 354272.
  for (const auto& c : cases) {
    const std::string content = mixed_content(c.size, static_cast<unsigned>(c.size));
    const fs::path path = folder.path() / ("content-" + std::to_string(c.size));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the cutter opens the file.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto run = runtime.handle().block_on(cut_whole(path, content.size(), c.block));
    ASSERT_TRUE(run.has_value()) << c.size;
    EXPECT_EQ(run->ranges, one_pass(content)) << "size " << c.size << " block " << c.block;
    EXPECT_EQ(run->joined, content) << "size " << c.size << " block " << c.block;
  }
}

TEST(BlockCutter, TakenOnlyForLargeContentDefinedFilesOnSeveralWorkers) {
  auto ask = [](std::uint64_t workers, ChunkingMode mode, std::uint64_t length) {
    base::RuntimeOptions options;
    options.name = "cutter-choice";
    options.thread_prefix = "choice-";
    options.workers = workers;
    base::Runtime runtime(options);
    // The question is asked from inside a coroutine on the runtime, since the worker count is not
    // among the arguments. Mode and length are parameters, not captures, so they live in the
    // coroutine's frame.
    return runtime.handle().block_on([](ChunkingMode m, std::uint64_t n) -> boost::asio::awaitable<bool> {
      co_return use_block_cutter(m, n);
    }(mode, length));
  };
  // The minimum length itself counts as large enough. Each refusal below changes just one
  // condition of this accepted case.
  EXPECT_TRUE(ask(4, ChunkingMode::content_defined(), PARALLEL_CUT_MIN_LENGTH));
  EXPECT_FALSE(ask(4, ChunkingMode::content_defined(), PARALLEL_CUT_MIN_LENGTH - 1));
  EXPECT_FALSE(ask(1, ChunkingMode::content_defined(), PARALLEL_CUT_MIN_LENGTH));
  EXPECT_FALSE(ask(4, ChunkingMode::fixed_size(4096), PARALLEL_CUT_MIN_LENGTH));
}

// The dry run's address does not depend on the cutter: the same file hashed on
// one worker (plain chunker) and on four (block cutter) names one address.
TEST(BlockCutter, DryRunAddressIsTheSameOnOneAndOnFourWorkers) {
  TempFolder folder;
  // Past the minimum length, so four workers do take the block cutter.
  const std::size_t size = PARALLEL_CUT_MIN_LENGTH + 123457;
  const std::string content = mixed_content(size, 11);
  const fs::path path = folder.path() / "large";
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  auto address_on = [&](std::uint64_t workers) {
    base::RuntimeOptions options;
    options.name = "cutter-dry";
    options.thread_prefix = "dry-";
    options.workers = workers;
    base::Runtime runtime(options);
    return runtime.handle().block_on([](fs::path p, std::uint64_t n) -> boost::asio::awaitable<base::Hash> {
      auto opened = co_await open_file_for_read_with_retry(p);
      // A failed open or a failed dry run both come back as the default hash.
      if (!opened) co_return base::Hash{};
      const base::AddressContext context{};
      auto address = co_await fragment_file_dry_run(opened->file, n, 0, context);
      co_return address ? address->hash : base::Hash{};
    }(path, size));
  };
  const base::Hash one = address_on(1);
  // Rules out two failed runs passing as equal; the comparison below then covers the run on four
  // workers too.
  EXPECT_NE(one, base::Hash{});
  EXPECT_EQ(address_on(4), one);
}

}  // namespace
}  // namespace kestrine::storage
