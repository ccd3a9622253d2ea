#include "kestrine/io/driver/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrine::io {
namespace {

// Fills every byte with a pattern of its offset and `seed`.
void fill(GrowableBuffer& buffer, std::uint8_t seed) {
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<std::uint8_t>(i * 31 + seed);
}

bool holds_pattern(std::span<const std::uint8_t> bytes, std::uint8_t seed) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(i * 31 + seed)) return false;
  }
  return true;
}

TEST(Buffers, EverySizeKeepsItsBytesAndMayGoOnAnotherThread) {
  const std::size_t sizes[] = {0,
                               1,
                               LARGE_BUFFER_BYTES - 1,
                               LARGE_BUFFER_BYTES,
                               LARGE_BUFFER_BYTES + 1,
                               65537,
                               262144 + 93,
                               (5u << 20) + 7,
                               LARGE_BUFFER_CACHE_BYTES + 1};
  std::vector<SharedBytes> kept;
  for (std::size_t size : sizes) {
    GrowableBuffer buffer(size);
    ASSERT_EQ(buffer.size(), size);
    if (size != 0) { ASSERT_NE(buffer.data(), nullptr); }
    fill(buffer, static_cast<std::uint8_t>(size));
    kept.emplace_back(std::move(buffer));
  }
  // The buffers go on a thread that did not make them, as chunks do between the stages.
  std::thread([&] {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].size(), sizes[i]);
      EXPECT_TRUE(holds_pattern(kept[i].span(), static_cast<std::uint8_t>(sizes[i]))) << sizes[i];
    }
    kept.clear();
  }).join();
  // A copy of a large buffer is a buffer of its own.
  GrowableBuffer source(100000);
  fill(source, 7);
  const SharedBytes copy = SharedBytes::copy_of(std::span<const std::uint8_t>(source.data(), source.size()));
  source = GrowableBuffer();
  EXPECT_TRUE(holds_pattern(copy.span(), 7));
}

TEST(Buffers, FreedLargeBuffersAreReusedWithinTheCacheBound) {
  if (!LARGE_BUFFERS_MAPPED) GTEST_SKIP() << "this build takes every buffer from AddressSanitizer's heap";
  constexpr std::size_t size = 1u << 20;
  std::vector<GrowableBuffer> held;
  std::set<const std::uint8_t*> places;
  // Twice what the cache keeps: all of it is taken first, then given back.
  for (std::size_t i = 0; i < 2 * LARGE_BUFFER_CACHE_BYTES / size; ++i) {
    held.emplace_back(size);
    places.insert(held.back().data());
  }
  held.clear();
  const std::size_t cached = cached_buffer_bytes();
  EXPECT_LE(cached, LARGE_BUFFER_CACHE_BYTES);
  EXPECT_GE(cached + size, LARGE_BUFFER_CACHE_BYTES);  // filled up to the bound
  // A buffer of the same class comes from the cache.
  GrowableBuffer again(size - 100);
  EXPECT_TRUE(places.contains(again.data()));
  EXPECT_EQ(cached_buffer_bytes(), cached - size);
  again.data()[0] = 1;
  again.data()[size - 101] = 2;  // the whole of it is writable
}

// A cache filled with buffers of one size still takes a freed buffer of
// another: the ones freed longest ago give way, so that sizes nobody asks for
// any more do not hold the room for good.
TEST(Buffers, AFreedBufferOfAnotherSizeTakesTheRoomOfTheOnesFreedLongestAgo) {
  if (!LARGE_BUFFERS_MAPPED) GTEST_SKIP() << "this build takes every buffer from AddressSanitizer's heap";
  constexpr std::size_t filler = 1u << 20;
  constexpr std::size_t other = 256u << 10;  // a class of its own, mapped at exactly its size
  std::vector<GrowableBuffer> held;
  std::vector<const std::uint8_t*> freed_in_order;
  for (std::size_t i = 0; i < LARGE_BUFFER_CACHE_BYTES / filler; ++i) held.emplace_back(filler);
  for (GrowableBuffer& buffer : held) {
    freed_in_order.push_back(buffer.data());
    buffer = GrowableBuffer();
  }
  ASSERT_EQ(cached_buffer_bytes(), LARGE_BUFFER_CACHE_BYTES);  // full of the one size

  GrowableBuffer small(other);
  fill(small, 5);
  const std::uint8_t* small_place = small.data();
  small = GrowableBuffer();
  // It is kept: the oldest filler went back to make room.
  EXPECT_EQ(cached_buffer_bytes(), LARGE_BUFFER_CACHE_BYTES - filler + other);
  GrowableBuffer again(other);
  EXPECT_EQ(again.data(), small_place);
  EXPECT_EQ(cached_buffer_bytes(), LARGE_BUFFER_CACHE_BYTES - filler);

  // The fillers still kept are the ones freed last, the newest handed out first.
  for (std::size_t i = freed_in_order.size(); i-- > 1;) {
    GrowableBuffer filled(filler);
    EXPECT_EQ(filled.data(), freed_in_order[i]) << i;
    held[i] = std::move(filled);
  }
  EXPECT_EQ(cached_buffer_bytes(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The dying child writes its report where the death test reads it (the suite's run sends reports
// to files of its own, which would fail the test on top).
void report_to_stderr() { __sanitizer_set_report_path("stderr"); }

// A misuse of a buffer of any size, small, mapped-sized or larger than the cache keeps, is
// reported by AddressSanitizer.
TEST(BuffersDeathTest, AddressSanitizerReportsAMisuseOfEverySize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t sizes[] = {4000, 64u << 10, 1u << 20};
  for (const std::size_t size : sizes) {
    EXPECT_DEATH(
        {
          report_to_stderr();
          GrowableBuffer buffer(size);
          volatile std::uint8_t* past = buffer.data() + size;
          *past = 1;
        },
        "heap-buffer-overflow")
        << "a write past " << size << " bytes";
    EXPECT_DEATH(
        {
          report_to_stderr();
          GrowableBuffer buffer(size);
          fill(buffer, 3);
          volatile std::uint8_t* freed = buffer.data() + size / 2;
          buffer = GrowableBuffer();
          [[maybe_unused]] const std::uint8_t read = *freed;
        },
        "heap-use-after-free")
        << "a read of " << size << " bytes after they were freed";
  }
}
#else
TEST(BuffersDeathTest, AddressSanitizerReportsAMisuseOfEverySize) {
  GTEST_SKIP() << "only a build with AddressSanitizer reports a misuse";
}
#endif

}  // namespace
}  // namespace kestrine::io
