#include "kestrine/storage/span_cutter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// Content made of stretches of random bytes, runs of one byte value (maximum
// size chunks, whose cuts only meet a span's own cuts by chance) and copies of
// earlier stretches.
std::string random_content(std::mt19937_64& random, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t stretch = std::min<std::size_t>(size - out.size(), 1 + random() % 3000000);
    switch (random() % 3) {
      case 0:
        for (std::size_t i = 0; i < stretch; ++i) out.push_back(static_cast<char>(random() >> 56));
        break;
      case 1:
        out.append(stretch, static_cast<char>(random() % 4));
        break;
      default: {
        if (out.empty()) {
          out.append(stretch, 'x');
          break;
        }
        const std::size_t from = random() % out.size();
        for (std::size_t i = 0; i < stretch; ++i) out.push_back(out[from + i % (out.size() - from)]);
        break;
      }
    }
  }
  return out;
}

struct CutRun {
  std::vector<ChunkRange> ranges;
  std::vector<std::string> data;
  std::vector<base::Hash> hashes;
  std::uint64_t owner_cuts = 0;
  std::uint64_t carried = 0;
};

boost::asio::awaitable<std::expected<CutRun, error_set::StorageError>> cut_with_spans(fs::path path,
                                                                                      ChunkingMode mode,
                                                                                      std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto create_awaitable = SpanCutter::create(mode, opened->file, length);
  SpanCutter cutter = co_await std::move(create_awaitable);
  CutRun out;
  while (true) {
    auto next = co_await cutter.next_chunk();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    out.ranges.push_back(ChunkRange{(*next)->offset, (*next)->data.size()});
    out.data.emplace_back((*next)->data.text());
    out.hashes.push_back((*next)->hash);
  }
  out.owner_cuts = cutter.owner_cut_chunks();
  out.carried = cutter.carried_chunks();
  co_return out;
}

// The double-buffered chunker the spans replace: the reference for every cut.
boost::asio::awaitable<std::expected<CutRun, error_set::StorageError>> cut_with_chunker(fs::path path,
                                                                                        ChunkingMode mode,
                                                                                        std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto create_awaitable = Chunker::create(mode, opened->file, length);
  Chunker chunker = co_await std::move(create_awaitable);
  CutRun out;
  while (true) {
    auto next = co_await chunker.next_chunk();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next->has_value()) break;
    out.ranges.push_back(ChunkRange{(*next)->offset, (*next)->data.size()});
    out.data.emplace_back((*next)->data.text());
    out.hashes.push_back(payload_hash((*next)->data.span()));
  }
  co_return out;
}

// Every chunk of a file cut through a cutter, kept.
boost::asio::awaitable<std::vector<HashedChunk>> every_chunk(fs::path path, std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  EXPECT_TRUE(opened.has_value());
  std::vector<HashedChunk> chunks;
  if (!opened) co_return chunks;
  auto create_awaitable = SpanCutter::create(ChunkingMode::content_defined(), opened->file, length);
  SpanCutter cutter = co_await std::move(create_awaitable);
  while (true) {
    auto next = co_await cutter.next_chunk();
    if (!next || !next->has_value()) break;
    chunks.push_back(std::move(**next));
  }
  co_return chunks;
}

// The last chunk of a file cut through a cutter, every other one let go as the next comes (so
// that their spans' buffers go back to the pool).
boost::asio::awaitable<HashedChunk> last_chunk(fs::path path, std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  EXPECT_TRUE(opened.has_value());
  HashedChunk last;
  if (!opened) co_return last;
  auto create_awaitable = SpanCutter::create(ChunkingMode::content_defined(), opened->file, length);
  SpanCutter cutter = co_await std::move(create_awaitable);
  while (true) {
    auto next = co_await cutter.next_chunk();
    if (!next || !next->has_value()) break;
    last = std::move(**next);
  }
  co_return last;
}

// Where a byte of the file's first chunk was, that chunk let go and the cutter gone three spans
// on: the cutter is handed back alive, so that its span's buffer is back in the pool, or freed.
struct LetGoSpan {
  std::optional<SpanCutter> cutter;
  const volatile std::uint8_t* inside = nullptr;
};

boost::asio::awaitable<LetGoSpan> let_a_span_go(fs::path path, std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  auto create_awaitable = SpanCutter::create(ChunkingMode::content_defined(), opened->file, length);
  SpanCutter cutter = co_await std::move(create_awaitable);
  auto first = co_await cutter.next_chunk();
  const volatile std::uint8_t* inside = (*first)->data.data() + 10;
  first = {};
  while (true) {
    auto next = co_await cutter.next_chunk();
    if (!next || !next->has_value() || (*next)->offset >= 3 * CUTTER_SPAN_SIZE) break;
  }
  LetGoSpan out;
  out.cutter.emplace(std::move(cutter));
  out.inside = inside;
  co_return out;
}

// Where AddressSanitizer watches the heap, each span's buffer is the sanitizer's own block of
// exactly the span's bytes: a read past the last chunk (where a reused buffer of a larger span
// would have had room), a read of a span let go while the cutter goes on, and chunks never let
// go are each reported.
TEST(SpanCutterDeathTest, AddressSanitizerReportsEveryMisuseOfASpanBuffer) {
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports a misuse";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  std::mt19937_64 random(20261229);
  // More spans than are in flight, so that the last ones would take buffers back from the pool.
  const std::uint64_t length = (CUTTER_SPANS_IN_FLIGHT + 2) * CUTTER_SPAN_SIZE + 54321;
  const std::string content = random_content(random, length);
  const fs::path path = folder.path() / "content";
  testing::write_bytes(path, content);
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        const HashedChunk last = run(last_chunk(path, length));
        [[maybe_unused]] const std::uint8_t past =
            static_cast<const volatile std::uint8_t*>(last.data.data())[last.data.size()];
      },
      vellumo::tests::kOverflowReport)
      << "a read past the last span";
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        LetGoSpan let_go = run(let_a_span_go(path, length));
        [[maybe_unused]] const std::uint8_t read = *let_go.inside;
      },
      vellumo::tests::kUseAfterFreeReport)
      << "a read of a span after it was let go";
  // The threads that read the spans may keep a stale copy of a buffer's address on their stacks.
  const vellumo::tests::LeakCheckOfTheHeapAlone heap_alone;
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        vellumo::tests::check_leaks_after([&] {
          std::vector<HashedChunk> chunks = run(every_chunk(path, length));
          // Only chunks of the first span, whose buffer holds the span and one largest chunk past it.
          std::erase_if(chunks, [](const HashedChunk& chunk) { return chunk.offset >= CUTTER_SPAN_SIZE / 2; });
          new std::vector<HashedChunk>(std::move(chunks));
        });
      },
      "leak of " + std::to_string(CUTTER_SPAN_SIZE + CHUNK_MAX_SIZE) + " byte\\(s\\) in 1 object")
      << "chunks never let go";
  std::printf("span buffers of a %llu-byte file: overflow, use after free and leak reported\n",
              static_cast<unsigned long long>(length));
}

TEST(SpanCutter, CutsAndHashesExactlyAsTheChunkerOnRandomContent) {
  TempFolder folder;
  std::mt19937_64 random(20261220);
  // Sizes at the edges of a span and of the read past it, then random ones.
  std::vector<std::size_t> sizes = {0,
                                    1,
                                    32768,
                                    CUTTER_SPAN_SIZE - 1,
                                    CUTTER_SPAN_SIZE,
                                    CUTTER_SPAN_SIZE + 1,
                                    CUTTER_SPAN_SIZE + CHUNK_MAX_SIZE,
                                    CUTTER_SPAN_SIZE + CHUNK_MAX_SIZE + 1,
                                    CUTTER_SPANS_IN_FLIGHT * CUTTER_SPAN_SIZE + 12345};
  for (int i = 0; i < 8; ++i) sizes.push_back(random() % (20 * CUTTER_SPAN_SIZE));
  const ChunkingMode modes[] = {ChunkingMode::content_defined(), ChunkingMode::fixed_size(40),
                                ChunkingMode::fixed_size(100000), ChunkingMode::fixed_size(CHUNK_MAX_SIZE)};
  std::uint64_t owner_cuts = 0;
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    const std::string content = random_content(random, sizes[n]);
    const fs::path path = folder.path() / ("content-" + std::to_string(n));
    testing::write_bytes(path, content);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    for (const ChunkingMode& mode : modes) {
      if (mode.fixed && mode.step == 40 && content.size() > 3000000) continue;  // 75,000 chunks is enough
      const std::string label = std::to_string(content.size()) + " bytes, step " + std::to_string(mode.step);
      auto spans = run(cut_with_spans(path, mode, content.size()));
      auto chunker = run(cut_with_chunker(path, mode, content.size()));
      ASSERT_TRUE(spans.has_value()) << label << ": " << spans.error().display();
      ASSERT_TRUE(chunker.has_value()) << label;
      ASSERT_EQ(spans->ranges, chunker->ranges) << label;
      ASSERT_EQ(spans->hashes, chunker->hashes) << label;
      ASSERT_EQ(spans->data, chunker->data) << label;
      if (!mode.fixed) {
        auto whole = split_into_chunks(bytes, false, 0);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(spans->ranges, *whole) << label;
        owner_cuts += spans->owner_cuts;
      } else {
        EXPECT_EQ(spans->owner_cuts, 0u) << label << ": every span starts on a step";
      }
    }
  }
  // The runs of one byte value put span starts off the true cuts at least once.
  EXPECT_GT(owner_cuts, 0u);
}

// On varied content the chain a span carries past its end reaches the next
// span's own cuts, so the owner seldom cuts and hashes anything itself.
TEST(SpanCutter, TheNextSpanTakesThePreviousChainUntilItMeetsItsOwnCuts) {
  TempFolder folder;
  std::mt19937_64 random(99);
  const std::size_t spans = 24;
  std::string content(spans * CUTTER_SPAN_SIZE + 54321, '\0');
  for (auto& c : content) c = static_cast<char>(random() >> 56);
  const fs::path path = folder.path() / "varied";
  testing::write_bytes(path, content);
  auto cut = run(cut_with_spans(path, ChunkingMode::content_defined(), content.size()));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto whole = split_into_chunks(bytes, false, 0);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(cut->ranges, *whole);
  for (std::size_t i = 0; i < whole->size(); ++i) {
    ASSERT_EQ(cut->hashes[i], payload_hash(bytes.subspan((*whole)[i].offset, (*whole)[i].length))) << "chunk " << i;
  }
  EXPECT_GT(cut->carried, spans / 2);
  EXPECT_LT(cut->owner_cuts, spans / 2) << "carried " << cut->carried;
}

boost::asio::awaitable<std::vector<std::string>> cut_until_failure(fs::path path, std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  auto create_awaitable = SpanCutter::create(ChunkingMode::content_defined(), opened->file, length);
  SpanCutter cutter = co_await std::move(create_awaitable);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 400 && outcomes.size() < 2; ++i) {
    auto next = co_await cutter.next_chunk();
    if (!next) outcomes.push_back(next.error().display());
  }
  co_return outcomes;
}

TEST(SpanCutter, AFileShortenedUnderTheCutterFailsOnceThenStaysFailed) {
  TempFolder folder;
  std::mt19937_64 random(3);
  for (std::size_t size : {std::size_t{300000}, std::size_t{3 * CUTTER_SPAN_SIZE}}) {
    const fs::path path = folder.path() / ("short-" + std::to_string(size));
    testing::write_bytes(path, random_content(random, size));
    auto outcomes = run(cut_until_failure(path, size + 1000));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], "read file for chunking: file ended before the requested read length");
    EXPECT_EQ(outcomes[1], "chunker was used again after a read failure");
  }
}

}  // namespace
}  // namespace kestrine::storage
