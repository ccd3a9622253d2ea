#include "kestrine/storage/spread_dry_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/io/driver/mapped_view.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_fragmenting.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

constexpr std::size_t kSpan = SPREAD_SPAN_SIZE;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::AddressContext context_of(std::uint8_t b) {
  base::AddressContext c;
  c.bytes.fill(b);
  return c;
}

// The address of one pass over the whole content, cut from its first byte on.
base::Address one_pass(const std::string& content, std::size_t length) {
  const auto bytes = bytes_of(content).first(length);
  auto ranges = split_into_chunks(bytes, false, 0);
  std::vector<FragmentListEntry> leaves;
  for (const auto& r : *ranges) leaves.push_back({payload_hash(bytes.subspan(r.offset, r.length)), r.offset});
  return fragment_list_root(leaves, length, context_of(3));
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() >> 56);
  return out;
}

// How the content of a case is made: kinds where the chain of a span started
// at the span's first byte meets the true chain at once, late, or never.
enum class Kind { Random, ZerosAfterOddPrefix, Periodic, RandomWithZeroRuns };

std::string content_of(Kind kind, std::size_t size, unsigned seed) {
  std::string out = random_bytes(size, seed);
  switch (kind) {
    case Kind::Random:
      break;
    case Kind::ZerosAfterOddPrefix:
      // Zeros are cut only at the largest chunk size; after a prefix that is
      // no multiple of it, no span's own chain ever meets the true one.
      std::fill(out.begin() + std::min<std::size_t>(size, 100003), out.end(), '\0');
      break;
    case Kind::Periodic:
      for (std::size_t i = 4096; i < size; ++i) out[i] = out[i % 4096];
      break;
    case Kind::RandomWithZeroRuns:
      for (std::size_t at = 777777; at + 600000 < size; at += kSpan) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + 600000),
                  '\0');
      }
      break;
  }
  return out;
}

boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> spread(fs::path path,
                                                                                     std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto fragment_file_dry_run_spread_awaitable = fragment_file_dry_run_spread(opened->file, length, context_of(3));
  co_return co_await std::move(fragment_file_dry_run_spread_awaitable);
}

boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> single(fs::path path,
                                                                                     std::uint64_t length) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto fragment_file_dry_run_awaitable = fragment_file_dry_run(opened->file, length, 0, context_of(3));
  co_return co_await std::move(fragment_file_dry_run_awaitable);
}

// How a run takes the file: cut in place in the mapped file, or, as when the
// mapping's guard against a shrinking file is not in place (another bus-error
// handler replaced it), read into buffers.
enum class Path { InPlace, Read };

// While it lives, the guard is replaced by the system's default handler, so
// that no file maps and runs read.
class ReadPathScope {
 public:
  explicit ReadPathScope(const fs::path& folder) {
    testing::write_bytes(folder / "guard", "x");
    {  // the guard is installed by the first mapping
      auto opened = run(open_file_for_read_with_retry(folder / "guard"));
      if (opened) (void)io::MappedView::map(opened->file.handle->fd(), 1);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, &saved_);
  }
  ~ReadPathScope() { ::sigaction(SIGBUS, &saved_, nullptr); }
  ReadPathScope(const ReadPathScope&) = delete;
  ReadPathScope& operator=(const ReadPathScope&) = delete;

 private:
  struct sigaction saved_ {};
};

std::unique_ptr<ReadPathScope> path_scope(Path path, const fs::path& folder) {
  if (path == Path::Read) return std::make_unique<ReadPathScope>(folder);
  return nullptr;
}

TEST(SpreadDryRun, TheReadPathIsTakenWhereNoFileMaps) {
  TempFolder folder;
  testing::write_bytes(folder.path() / "f", "abc");
  auto opened = run(open_file_for_read_with_retry(folder.path() / "f"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(io::MappedView::map(opened->file.handle->fd(), 3).has_value());
  {
    ReadPathScope scope(folder.path());
    EXPECT_FALSE(io::MappedView::map(opened->file.handle->fd(), 3).has_value());
  }
  EXPECT_TRUE(io::MappedView::map(opened->file.handle->fd(), 3).has_value());
}

class SpreadDryRunPaths : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(BothPaths, SpreadDryRunPaths, ::testing::Values(Path::InPlace, Path::Read),
                         [](const auto& info) { return info.param == Path::InPlace ? "InPlace" : "Read"; });

TEST_P(SpreadDryRunPaths, GivesTheAddressOfOnePassWhereverTheCutsFall) {
  TempFolder folder;
  const auto scope = path_scope(GetParam(), folder.path());
  struct Case {
    Kind kind;
    std::size_t size;
  };
  const Case cases[] = {
      {Kind::Random, 1},
      {Kind::Random, CHUNK_MIN_SIZE},
      {Kind::Random, CHUNK_MAX_SIZE + 1},
      {Kind::Random, kSpan - 1},
      {Kind::Random, kSpan},
      {Kind::Random, kSpan + 1},
      {Kind::Random, kSpan + CHUNK_MAX_SIZE + 7},
      {Kind::Random, 3 * kSpan + 12345},
      {Kind::ZerosAfterOddPrefix, 3 * kSpan + 5},
      {Kind::Periodic, 2 * kSpan + 99},
      {Kind::RandomWithZeroRuns, 4 * kSpan - 3},
  };
  // A file cut in place is taken in spans of its own size: lengths on, just
  // under and just over a whole number of them, and over one more round.
  const std::size_t workers = spread_view_workers();
  const std::size_t even = workers * (1u << 20);
  const Case in_place[] = {
      {Kind::Random, even - 1},
      {Kind::Random, even},
      {Kind::Random, even + 1},
      {Kind::RandomWithZeroRuns, even + (1u << 20) + CHUNK_MAX_SIZE + 3},
      // Long enough that the pages behind the chain are given back on the way.
      {Kind::Random, (80u << 20) + 5},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (GetParam() == Path::InPlace) all.insert(all.end(), std::begin(in_place), std::end(in_place));
  for (const auto& c : all) {
    const std::string content = content_of(c.kind, c.size, static_cast<unsigned>(c.size));
    const fs::path path = folder.path() / ("file-" + std::to_string(c.size));
    testing::write_bytes(path, content);
    auto address = run(spread(path, c.size));
    ASSERT_TRUE(address.has_value()) << c.size << ": " << address.error().display();
    EXPECT_EQ(*address, one_pass(content, c.size)) << static_cast<int>(c.kind) << " " << c.size;
    auto existing = run(single(path, c.size));
    ASSERT_TRUE(existing.has_value());
    EXPECT_EQ(*address, *existing) << static_cast<int>(c.kind) << " " << c.size;
  }
}

TEST(SpreadDryRun, SpansInPlaceMakeWholeRoundsOfTheWorkers) {
  constexpr std::uint64_t MIB = 1u << 20;
  constexpr std::uint64_t GRAIN = 64u << 10;
  struct Case {
    std::uint64_t length;
    std::uint64_t workers;
    std::uint64_t size;
    std::uint64_t spans;
  };
  const Case cases[] = {
      {1, 1, MIB, 1},  // the least span, whatever the length
      {MIB - 1, 15, MIB, 1},
      {15 * MIB, 15, MIB, 15},              // one round of the least spans
      {15 * MIB + 1, 15, MIB + GRAIN, 15},  // one byte more: the spans grow, no 16th one
      {245000000, 15, 63 * GRAIN, 60},      // four rounds of 15, not 59 spans of 4 MiB
      {60 * SPREAD_SPAN_SIZE, 15, SPREAD_SPAN_SIZE, 60},
      {4 * SPREAD_SPAN_SIZE + 7, 1, SPREAD_SPAN_SIZE + GRAIN, 4},
      {4 * SPREAD_SPAN_SIZE, 0, SPREAD_SPAN_SIZE, 4},  // no workers counts as one
  };
  for (const auto& c : cases) {
    const std::uint64_t size = spread_view_span_size(c.length, c.workers);
    EXPECT_EQ(size, c.size) << c.length << " by " << c.workers;
    EXPECT_EQ((c.length + size - 1) / size, c.spans) << c.length << " by " << c.workers;
  }
}

TEST_P(SpreadDryRunPaths, OnlyTheFirstLengthBytesCount) {
  TempFolder folder;
  const auto scope = path_scope(GetParam(), folder.path());
  const std::string content = content_of(Kind::Random, 2 * kSpan + 1000, 5);
  testing::write_bytes(folder.path() / "longer", content);
  const std::size_t length = kSpan + 4321;
  auto address = run(spread(folder.path() / "longer", length));
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, one_pass(content, length));
}

TEST_P(SpreadDryRunPaths, AFileShorterThanItsLengthOrEmptyFails) {
  TempFolder folder;
  const auto scope = path_scope(GetParam(), folder.path());
  const std::string content = content_of(Kind::Random, kSpan + 100, 9);
  testing::write_bytes(folder.path() / "short", content);
  // The file ends where the first span reads past its end, then inside the last span.
  for (std::size_t length : {2 * kSpan, content.size() + 1}) {
    auto address = run(spread(folder.path() / "short", length));
    ASSERT_FALSE(address.has_value()) << length;
    EXPECT_NE(address.error().display().find(CHUNKER_READ_FAILURE_TEXT), std::string::npos) << address.error().display();
  }
  testing::write_bytes(folder.path() / "empty", "");
  EXPECT_FALSE(run(spread(folder.path() / "empty", 0)).has_value());
}

}  // namespace
}  // namespace kestrine::storage
