/*
 * Tests how an environment value picks the allocator, the blocks handed out by the allocator
 * objects, the byte layout of an allocation record, and the chunked vector and byte buffer. An
 * allocator object is given the alignment and the current size again on realloc and dealloc, so
 * the tests carry both beside each pointer and pass the new size once a block has been resized.
 * buffer_allocator() may be null, which stands for the global entry points, so loops over
 * allocators either skip it or pass it on. Two tests depend on the build: the heap ownership test
 * skips under a sanitizer, and the misuse test runs only under AddressSanitizer.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <numeric>
#include <utility>
#include <vector>

#include <mimalloc.h>

#include "kestrine/base/memory/allocator_object.h"
#include "kestrine/base/memory/grow_vec.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::base {
namespace {

// The value is searched for the two words rather than compared with them: "mysystemx" contains
// "system" and selects it, while "System" and "Tracking" match nothing because case counts. The
// null row stands for an unset variable and gives the same result as an empty one.
TEST(AllocatorChoice, SubstringsAreCaseSensitiveAndCombine) {
  struct Case {
    const char* value;
    bool system;
    bool tracking;
  };
  const Case cases[] = {{nullptr, false, false}, {"", false, false},       {"System", false, false},
                        {"system", true, false}, {"tracking", false, true}, {"system,tracking", true, true},
                        {"mysystemx", true, false}, {"Tracking", false, false}};
  for (const auto& c : cases) {
    auto choice = allocator_choice_for(c.value);
    EXPECT_EQ(choice.system, c.system) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(choice.tracking, c.tracking) << (c.value ? c.value : "(unset)");
  }
}

// The size 300 is not a multiple of any tested alignment above 1, so a correct address has to come
// from the alignment argument and not from a round size.
TEST(AllocatorObjects, AlignmentAndZeroingOnBothAllocators) {
  for (const AllocatorObject* allocator : {&system_allocator(), &general_allocator()}) {
    for (std::size_t alignment : {1u, 8u, 16u, 64u, 4096u}) {
      auto* block = static_cast<unsigned char*>(allocator->alloc_zeroed(alignment, 300));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
      EXPECT_EQ(std::count(block, block + 300, 0), 300);
      // A non-zero fill makes the copy done by realloc visible: byte 299 is the last of the old
      // contents, and a block that was merely fresh and zeroed would not hold 7 there.
      std::memset(block, 7, 300);
      block = static_cast<unsigned char*>(allocator->realloc(block, alignment, 300, 5000));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
      EXPECT_EQ(block[299], 7);
      // The block is 5000 bytes long since the realloc, so that size goes back with it, not the
      // 300 first asked for.
      allocator->dealloc(block, alignment, 5000);
    }
  }
}

// The system allocator's blocks are glibc's, the general-purpose allocator's
// are mimalloc's, at every alignment and through reallocation (which never moves
// a block to the other heap), although mimalloc replaces C malloc here.
TEST(AllocatorObjects, EachBlockStaysInItsOwnHeap) {
#ifdef VELLUMO_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer serves every allocation of the process";
#endif
  // The false rows below mean "served by libc" only if this holds; mi_is_in_heap_region alone
  // tells no more than that a block is not mimalloc's.
  EXPECT_TRUE(system_heap_is_libc());
  struct Case {
    const AllocatorObject* allocator;
    bool in_general_heap;
  };
  for (const Case& c : {Case{&system_allocator(), false}, Case{&general_allocator(), true}}) {
    for (std::size_t alignment : {8u, 16u, 64u, 4096u}) {
      SCOPED_TRACE("alignment " + std::to_string(alignment) + (c.in_general_heap ? " general" : " system"));
      void* block = c.allocator->alloc(alignment, 100);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(mi_is_in_heap_region(block), c.in_general_heap);
      // The size goes from 100 bytes to 4,194,304 and then down to 50, so reallocation is tested
      // both growing and shrinking, with ownership looked up again after each step.
      block = c.allocator->realloc(block, alignment, 100, 4 << 20);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(mi_is_in_heap_region(block), c.in_general_heap);
      block = c.allocator->realloc(block, alignment, 4 << 20, 50);
      EXPECT_EQ(mi_is_in_heap_region(block), c.in_general_heap);
      c.allocator->dealloc(block, alignment, 50);
      void* zeroed = c.allocator->alloc_zeroed(alignment, 3000);
      EXPECT_EQ(mi_is_in_heap_region(zeroed), c.in_general_heap);
      c.allocator->dealloc(zeroed, alignment, 3000);
    }
  }
  // Plain malloc must land in mimalloc's heap. This shows that the replacement is in force, and so
  // that the system allocator's blocks above cannot have come from an ordinary malloc call.
  void* c_block = std::malloc(100);
  EXPECT_TRUE(mi_is_in_heap_region(c_block));
  std::free(c_block);
}

// A batch gives as many distinct, aligned, writable blocks as it has slots,
// on every allocator (the locked heaps take their mutex once per batch), and
// its release takes null slots.
TEST(AllocatorObjects, BatchesGiveDistinctBlocksAndReleaseThem) {
  const AllocatorObject* allocators[] = {&system_allocator(), &general_allocator(), &heap_box_allocator(),
                                         buffer_allocator()};
  for (const AllocatorObject* allocator : allocators) {
    if (allocator == nullptr) continue;
    for (std::size_t alignment : {1u, 8u, 64u}) {
      // The slots start null, so a slot the batch failed to fill is caught by the null check
      // below.
      std::array<void*, 40> blocks{};
      allocator->alloc_many(alignment, 640, blocks);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % alignment, 0u);
        std::memset(blocks[i], static_cast<int>(i), 640);
      }
      // This needs its own pass after all the writes: each block was filled with its index (0 to
      // 39, which fits a byte), so a later block laid over the end of an earlier one has changed
      // that block's byte 639 by now.
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[639], i) << "blocks overlap";
      }
      // Slots 3 and 5 are emptied before the batch release so that their blocks are not given back
      // twice. Block 5 is released before the batch and block 3 after it, which shows that a block
      // from alloc_many can also go through the single dealloc; the batch call itself releases the
      // remaining 38.
      void* const taken_out = std::exchange(blocks[3], nullptr);  // a null slot of the batch
      allocator->dealloc(std::exchange(blocks[5], nullptr), alignment, 640);  // released on its own
      allocator->dealloc_many(blocks, alignment, 640);
      allocator->dealloc(taken_out, alignment, 640);
    }
  }
}

// The offsets checked here fix the layout: timestamp at 0, address at 8, size at 16, and frames
// from 32, where eight frames of 8 bytes end at 96. The low byte comes first, so the timestamp
// 0x0102030405060708 starts with 0x08 and ends with 0x01 at offset 7. Byte 24 belongs to a field
// the test leaves at its default, and byte 95 shows that unset frames are written as zeros.
TEST(AllocationRecords, EncodedLittleEndianNinetySixBytes) {
  AllocationRecord record;
  record.timestamp_us = 0x0102030405060708ull;
  record.address = 0x1122334455667788ull;
  record.size = RELEASE_RECORD_SIZE;
  record.frames[0] = 0xaa;
  unsigned char out[ALLOCATION_RECORD_BYTES];
  encode_allocation_record(record, out);
  EXPECT_EQ(out[0], 0x08);
  EXPECT_EQ(out[7], 0x01);
  EXPECT_EQ(out[8], 0x88);
  EXPECT_EQ(out[16], 0xff);
  EXPECT_EQ(out[23], 0xff);
  EXPECT_EQ(out[24], 8);
  EXPECT_EQ(out[32], 0xaa);
  EXPECT_EQ(out[95], 0);
}

using Vec32 = GrowVec<std::uint32_t, 32>;

TEST(GrowVecs, EmptyVector) {
  Vec32 v;
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.chunk_count(), 0u);
  EXPECT_EQ(v.iter().next(), nullptr);
  EXPECT_TRUE(v.to_vec().empty());
  // byte_len adds the size of the contents to the number it is given, so an empty vector returns
  // 17 unchanged, while 96 elements with a start of 0 give 384.
  EXPECT_EQ(v.byte_len(17), 17u);
}

TEST(GrowVecs, PushAddsChunksWithoutMovingElements) {
  Vec32 v;
  v.push(1);
  EXPECT_EQ(v.chunk_count(), 1u);
  const std::uint32_t* first = v.get(0);
  // get is bounded by the chunks and not by len: index 1 is readable although the vector holds one
  // element.
  EXPECT_EQ(*v.get(1), 0u);  // spare slot of a fresh chunk is zero
  // These pushes bring the length to 32 and fill the first chunk exactly; the 33rd element is the
  // one that opens a second.
  for (std::uint32_t i = 1; i < 32; ++i) v.push(i + 1);
  EXPECT_EQ(v.chunk_count(), 1u);
  v.push(33);
  EXPECT_EQ(v.chunk_count(), 2u);
  // A pointer taken before the growth still names element 0, which callers that keep element
  // addresses across pushes rely on.
  EXPECT_EQ(v.get(0), first);
  EXPECT_EQ(*v.get(32), 33u);
}

TEST(GrowVecs, WithLenShapes) {
  EXPECT_EQ(Vec32::with_len(0).chunk_count(), 0u);
  auto full = Vec32::with_len(32);
  EXPECT_EQ(full.chunk_count(), 1u);
  EXPECT_EQ(full.len(), 32u);
  auto more = Vec32::with_len(33);
  EXPECT_EQ(more.chunk_count(), 2u);
  EXPECT_EQ(more.len(), 33u);
  EXPECT_EQ(*more.get(33), 0u);  // zero-filled partial chunk
}

// With 65 elements in chunks of 32, inserting at the front carries the last element of each full
// chunk into the next: the value 32 moves from slot 31 of the first chunk to slot 0 of the second,
// and 64 from the second to the third.
TEST(GrowVecs, InsertShiftsAcrossChunks) {
  Vec32 v;
  for (std::uint32_t i = 0; i < 65; ++i) v.push(i + 1);  // 2N+1
  v.insert(0, 1000);
  ASSERT_EQ(v.len(), 66u);
  std::vector<std::uint32_t> expected{1000};
  for (std::uint32_t i = 0; i < 65; ++i) expected.push_back(i + 1);
  EXPECT_EQ(v.to_vec(), expected);
  // The last element now sits in slot 1 of the third chunk.
  EXPECT_EQ(*v.get(65), 65u);
  // chunk_bytes covers the elements in use and not the whole chunk: 66 - 64 leaves 2 elements, or
  // 8 bytes.
  EXPECT_EQ(v.chunk_bytes(2).size(), 2 * sizeof(std::uint32_t));

  Vec32 w;
  w.push(1);
  w.push(3);
  w.insert(1, 2);
  w.insert(3, 4);  // at len: a push
  EXPECT_EQ(w.to_vec(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// The two limits differ. insert checks against len, so index 2 is refused with one element
// present, while get fails only where no chunk exists, which with one chunk starts at index 32.
// Each death statement runs in a child process, so the vector is still intact for the second.
TEST(GrowVecsDeathTest, InsertPastTheEndAndMissingChunkAreFatal) {
  Vec32 v;
  v.push(1);
  EXPECT_DEATH(v.insert(2, 9), "insertion index \\(is 2\\) should be <= len \\(is 1\\)");
  EXPECT_DEATH(v.get(32), "out of bounds");
}

TEST(GrowVecs, ChunkBytesConcatenateToContents) {
  Vec32 v;
  // 96 elements fill three chunks exactly, so each range must be the full 128 bytes.
  for (std::uint32_t i = 0; i < 96; ++i) v.push(i);
  std::vector<std::uint8_t> bytes;
  for (std::size_t k = 0; k < v.chunk_count(); ++k) {
    auto range = v.chunk_bytes(k);
    EXPECT_EQ(range.size(), 32 * sizeof(std::uint32_t));
    bytes.insert(bytes.end(), range.begin(), range.end());
  }
  EXPECT_EQ(bytes.size(), v.byte_len(0));
  auto contents = v.to_vec();
  EXPECT_EQ(std::memcmp(bytes.data(), contents.data(), bytes.size()), 0);

  // Reading those bytes back gives the same vector; one byte short fails.
  SliceReader reader(bytes);
  auto back = Vec32::read_from(reader, 96);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_vec(), contents);
  std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  SliceReader short_reader(short_bytes);
  auto failed = Vec32::read_from(short_reader, 96);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed to fill whole buffer");
  // A failed read has still consumed what there was: the reader stands at byte 383 of 383, not
  // back at the start.
  EXPECT_EQ(short_reader.position(), short_bytes.size());
}

// A read longer than one batch of chunks fills every chunk in order, a full
// last chunk included; a reader short in a later batch fails as one short in
// the first.
TEST(GrowVecs, ReadFromSpansSeveralBatches) {
  // Two whole batches of chunks, then 37 elements more, which make one full chunk and a partial
  // one of 5. The read therefore has to cross batch boundaries and end inside a chunk.
  constexpr std::uint64_t count = Vec32::Chunk::batch * 32 * 2 + 37;
  std::vector<std::uint32_t> values(count);
  std::iota(values.begin(), values.end(), 1u);
  std::vector<std::uint8_t> bytes(count * sizeof(std::uint32_t));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  SliceReader reader(bytes);
  auto read = Vec32::read_from(reader, count);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->len(), count);
  EXPECT_EQ(read->chunk_count(), (count + 31) / 32);
  EXPECT_EQ(read->to_vec(), values);
  EXPECT_EQ(reader.position(), bytes.size());

  // Lengths that end exactly on a chunk, and on a batch, must not leave an empty chunk behind.
  for (std::uint64_t whole : {std::uint64_t{32}, std::uint64_t{32} * Vec32::Chunk::batch}) {
    std::vector<std::uint8_t> exact(whole * sizeof(std::uint32_t));
    std::memcpy(exact.data(), values.data(), exact.size());
    SliceReader exact_reader(exact);
    auto full = Vec32::read_from(exact_reader, whole);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->chunk_count(), whole / 32);
    EXPECT_EQ(full->to_vec(), std::vector<std::uint32_t>(values.begin(), values.begin() + whole));
    full->push(7);  // a full last chunk: the next element opens a chunk
    EXPECT_EQ(full->chunk_count(), whole / 32 + 1);
  }

  std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  SliceReader short_reader(short_bytes);
  auto failed = Vec32::read_from(short_reader, count);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed to fill whole buffer");
  EXPECT_EQ(short_reader.position(), short_bytes.size());

  // Moving over a filled vector gives its chunks back and takes the other's.
  Vec32 target;
  for (std::uint32_t i = 0; i < 100; ++i) target.push(i);
  target = std::move(*read);
  EXPECT_EQ(target.to_vec(), values);
}

// Twenty records in chunks of 8 take three chunks, the last with 4 spare slots. The iterator has
// to stop at the length and return null there, not run on into the zeroed spares.
TEST(GrowVecs, IteratorCountsDown) {
  struct Record {
    std::array<std::uint8_t, 80> bytes;
  };
  GrowVec<Record, 8> v;
  for (int i = 0; i < 20; ++i) {
    Record r{};
    r.bytes[0] = static_cast<std::uint8_t>(i);
    v.push(r);
  }
  auto it = v.iter();
  EXPECT_EQ(it.remaining(), 20u);
  int seen = 0;
  while (const Record* r = it.next()) {
    EXPECT_EQ(r->bytes[0], seen);
    ++seen;
  }
  EXPECT_EQ(seen, 20);
}

TEST(HeapBufs, GrowthAndRelease) {
  // The cast gives both list elements one type, without which the loop's list could not be
  // deduced.
  for (const AllocatorObject* allocator : {static_cast<const AllocatorObject*>(nullptr), buffer_allocator()}) {
    auto empty = HeapBuf::from_slice_in({}, allocator);
    EXPECT_EQ(empty.capacity(), 0u);
    std::vector<std::uint8_t> eight(8, 1), ten(10, 2);
    auto buf = HeapBuf::from_slice_in(eight, allocator);
    EXPECT_EQ(buf.capacity(), 8u);
    buf.extend_from_slice(ten);
    // Growth takes the larger of twice the old capacity and the size needed: 8 + 10 = 18 exceeds
    // 16, so the capacity becomes 18, and one byte more then needs 19 but gets 36.
    EXPECT_EQ(buf.capacity(), 18u);
    EXPECT_EQ(buf.as_slice().size(), 18u);
    EXPECT_EQ(buf.as_slice()[17], 2);
    buf.extend_from_slice(std::vector<std::uint8_t>(1, 3));
    EXPECT_EQ(buf.capacity(), 36u);
    buf.release();
    EXPECT_TRUE(buf.as_slice().empty());
    EXPECT_EQ(buf.capacity(), 0u);
  }
}

// Every allocator object of the store, where AddressSanitizer watches the heap, hands out the
// sanitizer's own blocks: a write past the size asked for, a read after the block was given
// back and a block never given back are each reported, for a block of a revision state's
// nodes (4,000 bytes) and one of a growable vector's chunks (65,568 bytes), aligned as they
// are. The matrix is printed; outside AddressSanitizer the test skips.
TEST(AllocatorObjectsDeathTest, AddressSanitizerReportsEveryMisuseOfEveryHeap) {
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports a misuse";
  ASSERT_TRUE(address_sanitizer_watches_heap());
  // In this style the child process runs the test binary again up to its own death statement
  // instead of continuing from a fork, so the code ahead of each statement has to behave the same
  // on every run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Heap {
    const char* name;
    const AllocatorObject* allocator;
  };
  std::vector<Heap> heaps = {{"heap_box_allocator", &heap_box_allocator()},
                             {"system_allocator", &system_allocator()},
                             {"general_allocator", &general_allocator()}};
  if (buffer_allocator() != nullptr) {
    heaps.push_back({"buffer_allocator", buffer_allocator()});
  } else {
    std::printf("buffer_allocator: none under this KESTRINE_ALLOCATOR (the global entry points)\n");
  }
  struct Block {
    std::size_t size;
    std::size_t alignment;
  };
  const Block blocks[] = {{4000, 8}, {65568, 64}};
  for (const Heap& heap : heaps) {
    for (const Block& shape : blocks) {
      {
        const std::size_t size = shape.size;
        const std::size_t alignment = shape.alignment;
        const AllocatorObject& allocator = *heap.allocator;
        // The write hits the first byte past the block. The volatile pointer keeps the compiler
        // from dropping a store that nothing reads, and reports are directed to stderr first
        // because EXPECT_DEATH matches its pattern there.
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              auto* block = static_cast<volatile std::uint8_t*>(allocator.alloc(alignment, size));
              block[size] = 1;
            },
            vellumo::tests::kOverflowReport)
            << heap.name << ": a write past " << size << " bytes";
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              auto* block = static_cast<volatile std::uint8_t*>(allocator.alloc_zeroed(alignment, size));
              allocator.dealloc(const_cast<std::uint8_t*>(block), alignment, size);
              [[maybe_unused]] const std::uint8_t read = block[size / 2];
            },
            vellumo::tests::kUseAfterFreeReport)
            << heap.name << ": a read of " << size << " bytes after they were given back";
        // The only pointer to the block lives in the lambda, so nothing refers to it once the
        // lambda returns and the leak check runs. The pattern stops at "byte" because a following
        // "(s)" would be read as a regular expression group. The three statements use alloc,
        // alloc_zeroed and alloc_many in turn, so each way of obtaining a block is covered.
        EXPECT_DEATH(
            {
              vellumo::tests::sanitizer_reports_to_stderr();
              vellumo::tests::check_leaks_after([&] {
                void* blocks[1] = {};
                allocator.alloc_many(alignment, size, blocks);
                static_cast<volatile std::uint8_t*>(blocks[0])[0] = 1;
              });
            },
            "leak of " + std::to_string(size) + " byte")
            << heap.name << ": " << size << " bytes never given back";
        std::printf("%-18s %6zu bytes, aligned %2zu: overflow, use after free and leak reported\n", heap.name,
                    size, alignment);
      }
    }
  }
}

}  // namespace
}  // namespace kestrine::base
