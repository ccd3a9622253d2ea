/*
 * Checks that the hash tree over a content's chunks comes out the same however it is reached. The
 * file tests compute an expected address in memory, through split_into_chunks and
 * fragment_list_root, and compare it with what the code returns for the same bytes on disk. Random
 * content is seeded, so a failing case can be repeated with identical bytes. The later tests feed
 * hand-made fragment lists to the rules a reader applies: offsets grow, chunks are not empty, and
 * a sublist fills exactly the place its parent gives it.
 */
#include "kestrine/storage/file_fragmenting.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// An awaitable does nothing until it is started. This hands it to the worker runtime and blocks
// the test thread until the result is there, so locals that the task refers to stay alive while it
// runs.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// Takes the top byte of each 64-bit draw. The generator's sequence is fixed by the C++ standard,
// so the same size and seed give the same bytes on each platform and run.
std::string random_content(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() >> 56);
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds the expected leaves without touching a file: each chunk's bytes are hashed on their own
// and paired with the chunk's offset in the content, which is the form a list entry has. Callers
// pass `step != 0` as `fixed`, so a step of 0 means that the content decides the cuts.
std::vector<FragmentListEntry> leaves_of(const std::string& content, bool fixed, std::uint64_t step) {
  auto ranges = split_into_chunks(bytes_of(content), fixed, step);
  std::vector<FragmentListEntry> out;
  for (const auto& r : *ranges) out.push_back({payload_hash(bytes_of(content).subspan(r.offset, r.length)), r.offset});
  return out;
}

base::AddressContext context_of(std::uint8_t b) {
  base::AddressContext c;
  c.bytes.fill(b);
  return c;
}

// The limit comes from the payload size: 6553 entries of 40 bytes are 262120 bytes and fit in the
// 262144 of one fragment, while a 6554th would make 262160.
TEST(FragmentListTree, CutsIntoSublistsOfAtMost6553Entries) {
  struct Case {
    std::size_t leaves;
    // Level 0 holds the lists right above the leaves and the last level holds the root. For 7500
    // leaves, level 0 has lists of 6553 and 947 entries, and level 1 is one root with 2 entries.
    std::vector<std::vector<std::uint64_t>> entry_counts;  // by level
  };
  const Case cases[] = {
      {1, {{1}}},
      {6553, {{6553}}},
      {6554, {{6553, 1}, {2}}},
      {7500, {{6553, 947}, {2}}},
  };
  for (const auto& c : cases) {
    std::vector<FragmentListEntry> leaves;
    // Each leaf stands for 40 bytes of content. The hash byte wraps after 256 leaves, and it is
    // the offset `i * 40` that keeps entries apart.
    for (std::size_t i = 0; i < c.leaves; ++i) leaves.push_back({base::Hash{{static_cast<std::uint8_t>(i + 1)}}, i * 40});
    auto levels = fragment_list_tree(leaves, c.leaves * 40);
    ASSERT_EQ(levels.size(), c.entry_counts.size()) << c.leaves;
    for (std::size_t l = 0; l < levels.size(); ++l) {
      ASSERT_EQ(levels[l].size(), c.entry_counts[l].size());
      for (std::size_t n = 0; n < levels[l].size(); ++n) EXPECT_EQ(levels[l][n].entry_count, c.entry_counts[l][n]);
    }
    if (c.leaves == 6554) {
      // The sublists cover the content between them; the one-entry sublist holds the last leaf.
      EXPECT_EQ(levels[0][0].size_content, 6553u * 40);
      EXPECT_EQ(levels[0][1].offset_content, 6553u * 40);
      EXPECT_EQ(levels[0][1].size_content, 40u);
      // Encodes the root by hand from the two sublists' hashes and start offsets. Its payload hash
      // must be the root's hash, which ties each level to the one below it.
      auto root = encode_fragment_list(std::vector<FragmentListEntry>{{levels[0][0].hash, 0},
                                                                       {levels[0][1].hash, 6553u * 40}});
      EXPECT_EQ(levels[1][0].hash, payload_hash(root));
    }
  }
}

// An entry is 32 hash bytes followed by 8 offset bytes. The lowest offset byte, 0x08, is therefore
// at index 32 and the highest, 0x01, at index 39. Stored lists are hashed in this form, so another
// byte order would change addresses.
TEST(FragmentListTree, EntriesAreHashThenLittleEndianOffset) {
  base::Hash hash;
  hash.bytes.fill(0xab);
  auto bytes = encode_fragment_list(std::vector<FragmentListEntry>{{hash, 0x0102030405060708ULL}});
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes[31], 0xab);
  EXPECT_EQ(bytes[32], 0x08);
  EXPECT_EQ(bytes[39], 0x01);
}

// The path is taken by value because the coroutine body starts later than the call and needs its
// own copy. `opened` lives in the coroutine's frame, which keeps the file open until the dry run
// has finished.
boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> dry_run(fs::path path,
                                                                                       std::uint64_t length,
                                                                                       std::uint64_t step) {
  auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
  auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto fragment_file_dry_run_awaitable = fragment_file_dry_run(opened->file, length, step, context_of(7));
  co_return co_await std::move(fragment_file_dry_run_awaitable);
}

TEST(FragmentFileDryRun, GivesTheRootOfTheChunksTree) {
  TempFolder folder;
  struct Case {
    std::size_t size;
    std::uint64_t step;
  };
  // A step of 0 goes with sizes around one fragment and above. The stepped cases aim at the list
  // limit: 300000 / 40 is 7500 leaves, 6553 * 41 fills one list exactly, and 6554 * 40 needs a
  // second list for one leaf.
  const Case cases[] = {{1, 0}, {262145, 0}, {3 * 1024 * 1024 + 17, 0}, {300000, 40}, {6553 * 41, 41}, {6554 * 40, 40}};
  for (const auto& c : cases) {
    const std::string content = random_content(c.size, static_cast<unsigned>(c.size));
    const fs::path path = folder.path() / ("file-" + std::to_string(c.size));
    testing::write_bytes(path, content);
    auto address = run(dry_run(path, c.size, c.step));
    ASSERT_TRUE(address.has_value()) << c.size << ": " << address.error().display();
    EXPECT_EQ(*address, fragment_list_root(leaves_of(content, c.step != 0, c.step), c.size, context_of(7))) << c.size;
  }
  // Only the first `length` bytes count.
  const std::string content = random_content(500000, 1);
  // The file holds 500000 bytes but the run is told 400000. The expected tree is built from the
  // prefix alone, so the last chunk has to end at 400000 and not at a cut found further on.
  testing::write_bytes(folder.path() / "longer", content);
  auto prefix = run(dry_run(folder.path() / "longer", 400000, 0));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, fragment_list_root(leaves_of(content.substr(0, 400000), false, 0), 400000, context_of(7)));
}

// Random bytes with a stretch copied from earlier and a run of zeros (cut
// only at the maximum chunk size), so that cuts fall at every kind of place.
std::string mixed_content(std::size_t size, unsigned seed) {
  std::string out = random_content(size, seed);
  // The copy goes to bytes 250000 to 400000, which is why the content must be longer than that.
  // Source and destination do not overlap.
  if (size > 400000) std::copy(out.begin(), out.begin() + 150000, out.begin() + 250000);
  if (size > 2000000) std::fill(out.begin() + 900000, out.begin() + 1800000, '\0');
  return out;
}

// Expects the address not to depend on how many threads share the work: each case runs on a
// one-worker and a four-worker runtime and is compared with a single in-memory pass.
TEST(FragmentFileDryRun, OneAndFourWorkersGiveTheAddressOfOnePass) {
  TempFolder folder;
  struct Case {
    std::size_t size;
    std::uint64_t step;
  };
  // Sizes lie on, or one byte past, multiples of 32768 and 262144, where a split of the work could
  // lose or repeat a byte. In the stepped rows 3 * 1048576 is 768 steps of 4096 or 12 of 262144,
  // so 3 bytes are left over.
  const Case cases[] = {
      {32768, 0},          {32769, 0},          {65536, 0},           {262144, 0},     {262145, 0},
      {524288, 0},         {524289, 0},         {786433, 0},          {2 * 1048576 + 1, 0},
      {12 * 1048576 + 5, 0}, {3 * 1048576 + 3, 4096}, {3 * 1048576 + 3, 262144},
  };
  for (std::uint64_t workers : {1u, 4u}) {
    base::RuntimeOptions options;
    options.name = "dry-run-test";
    options.thread_prefix = "dry-run-";
    options.workers = workers;
    base::Runtime runtime(options);
    for (const auto& c : cases) {
      const std::string content = mixed_content(c.size, static_cast<unsigned>(c.size + c.step));
      // The step is part of the name because two cases have the same size.
      const fs::path path = folder.path() / ("file-" + std::to_string(c.size) + "-" + std::to_string(c.step));
      testing::write_bytes(path, content);
      auto address = runtime.handle().block_on(dry_run(path, c.size, c.step));
      ASSERT_TRUE(address.has_value()) << workers << " " << c.size << ": " << address.error().display();
      EXPECT_EQ(*address, fragment_list_root(leaves_of(content, c.step != 0, c.step), c.size, context_of(7)))
          << workers << " workers, " << c.size << " bytes, step " << c.step;
    }
  }
}

// With no chunks there is no tree to take a root from, so the result is an error and not the
// address of an empty list.
TEST(FragmentFileDryRun, AnEmptyFileHasNoChunks) {
  TempFolder folder;
  testing::write_bytes(folder.path() / "empty", "");
  auto address = run(dry_run(folder.path() / "empty", 0, 0));
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().display(), "no chunks were written for 0 bytes of content");
}

TEST(ChunkFile, ComparesAndKeepsTheTreeHash) {
  TempFolder folder;
  const std::string content = random_content(700000, 4);
  const fs::path path = folder.path() / "work";
  testing::write_bytes(path, content);
  // Only the hash of the root is kept, so the empty context given here plays no part in the
  // comparison.
  const base::Hash expected = fragment_list_root(leaves_of(content, false, 0), content.size(), {}).hash;

  FileHashes hashes;
  auto equal = run(chunk_file(hashes, path, expected, {}, content.size()));
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ(equal->outcome, ChunkedHashOutcome::Equal);
  EXPECT_EQ(hashes.tree_hash.get(), expected);
  // Chunking fills the tree hash alone. The content hash is another value with its own cell and
  // stays unset.
  EXPECT_FALSE(hashes.content_hash.get().has_value());

  // A kept hash is used without touching the file.
  fs::remove(path);
  // The file is gone, so this can succeed only from the kept hash. Compared with a different
  // expected hash it reports Different and hands the kept hash back.
  auto cached = run(chunk_file(hashes, path, base::Hash{}, {}, content.size()));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->outcome, ChunkedHashOutcome::Different);
  EXPECT_EQ(cached->hash, expected);

  // A new set of cells is needed, since `hashes` would answer from its kept value. The failed run
  // must leave the cell empty.
  FileHashes fresh;
  testing::write_bytes(path, "");
  auto empty = run(chunk_file(fresh, path, expected, {}, 0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "no chunks were written for 0 bytes of content");
  EXPECT_FALSE(fresh.tree_hash.get().has_value());
}

TEST(FileHashesCells, TheFirstValueStays) {
  FileHashes hashes;
  base::Hash first{{1}};
  base::Hash second{{2}};
  std::vector<std::thread> writers;
  std::atomic<int> kept_first{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Thread 0 offers
    // `first`, the other seven offer `second`, and either may win the race.
    writers.emplace_back([&, i] {
      auto kept = hashes.content_hash.set(i == 0 ? first : second);
      if (kept && *kept == first) kept_first.fetch_add(1);
    });
  }
  for (auto& w : writers) w.join();
  auto value = hashes.content_hash.get();
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(*value == first || *value == second);
  // A later set changes nothing and returns the value already kept.
  EXPECT_EQ(hashes.content_hash.set(base::Hash{{3}}), value);
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

// Each pair is a byte that fills the whole hash, then the content offset. The result is the
// encoded payload that a reader would see.
std::vector<std::uint8_t> list_bytes(std::initializer_list<std::pair<std::uint8_t, std::uint64_t>> entries) {
  std::vector<FragmentListEntry> out;
  for (auto [h, offset] : entries) {
    base::Hash hash;
    hash.bytes.fill(h);
    out.push_back({hash, offset});
  }
  return encode_fragment_list(out);
}

TEST(FragmentListRules, ChunksMustGrowInsideTheWindow) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::uint64_t window_end;
    const char* error;  // null: fine
  };
  // An entry's chunk ends where the next one starts, and the last chunk ends at the window's end.
  // In the first row the chunks are 1000 to 1200 and 1200 to 1500. An equal offset gives a chunk
  // of zero size, and a smaller one, or one past the end, breaks the order.
  const Case cases[] = {
      {list_bytes({{1, 1000}, {2, 1200}}), 1500, nullptr},
      {list_bytes({{1, 0}, {2, 0}}), 100, "fragment list chunk has zero size"},
      {list_bytes({{1, 50}, {2, 10}}), 100, "fragment list offset_content is not strictly increasing inside content window"},
      {list_bytes({{1, 0}, {2, 100}}), 100, "fragment list chunk has zero size"},
      {list_bytes({{1, 0}, {2, 101}}), 100, "fragment list offset_content is not strictly increasing inside content window"},
  };
  for (const auto& c : cases) {
    auto found = overlapping_entries(FragmentListView(c.payload), c.window_end, ContentRange{0, c.window_end});
    if (c.error == nullptr) {
      ASSERT_TRUE(found.has_value());
    } else {
      ASSERT_FALSE(found.has_value()) << c.error;
      EXPECT_EQ(found.error().display(), c.error);
    }
  }
  // 81 bytes are two entries; the last byte is ignored.
  auto odd = list_bytes({{1, 0}, {2, 10}});
  odd.push_back(0xff);
  EXPECT_EQ(FragmentListView(odd).count(), 2u);
  // The chunks are 0 to 10 and 10 to 30. The range 12 to 20 touches only the second, so the
  // half-open index range is 1 to 2.
  auto found = overlapping_entries(FragmentListView(odd), 30, ContentRange{12, 20});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->first, 1u);
  EXPECT_EQ(found->end, 2u);
}

TEST(FragmentListRules, RelativeOverlapIsMeasuredFromTheFirstRange) {
  // The shared part is 150 to 200, which is 50 to 100 when counted from 100. Ranges that merely
  // touch at 200 share nothing, since ends are exclusive.
  EXPECT_EQ(relative_overlap({100, 200}, {150, 400}), (std::pair<std::uint64_t, std::uint64_t>{50, 100}));
  EXPECT_FALSE(relative_overlap({100, 200}, {200, 300}).has_value());
}

TEST(FragmentListRules, ASublistMustFillItsParentsChunk) {
  base::Hash parent_hash;
  parent_hash.bytes.fill(9);
  const FragmentListEntry parent{parent_hash, 1000};
  const ContentRange chunk{1000, 1500};
  const auto good = list_bytes({{1, 1000}, {2, 1200}});
  const auto late = list_bytes({{1, 1001}});
  struct Case {
    FragmentListEntry parent;
    std::vector<std::uint8_t> sublist;
    std::uint64_t size;
    std::string error;
  };
  // The parent places its sublist at 1000 with 500 bytes, and each refused row breaks one of those
  // terms. In the last row, adding 2 to the largest 64-bit offset would wrap to 1. The overflow is
  // reported ahead of the size mismatch with the 500-byte chunk.
  const Case cases[] = {
      {parent, good, 500, ""},
      {FragmentListEntry{base::Hash{}, 1000}, good, 500, "fragment list entry at content offset 1000 has a zero hash"},
      {parent, {}, 500, "fragment sublist at offset 1000 is empty"},
      {parent, good, 0, "fragment sublist at offset 1000 expands to zero bytes"},
      {parent, late, 500, "fragment sublist starts at 1001 but its parent entry places it at 1000"},
      {parent, good, 400, "fragment sublist at content offset 1000 expands to 400 bytes but its parent's list gives it 500"},
      {FragmentListEntry{parent_hash, ~0ULL}, list_bytes({{1, ~0ULL}}), 2,
       "fragment sublist offset + content size overflows u64"},
  };
  for (const auto& c : cases) {
    auto checked = check_sublist(c.parent, FragmentListView(c.sublist), c.size, chunk);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.error;
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrine::storage
