// The pool that received payloads are gathered into: its size classes, the
// reuse of a buffer once the last view of its payload goes, the bound on the
// idle bytes it keeps, and payloads that outlive their pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <optional>
#include <vector>

#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/transport/grpc/payload_pool.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::transport::grpc {
namespace {

// `size` bytes (a counting pattern) in pieces of `piece` bytes each.
io::SharedSlices pieces_of(std::size_t size, std::size_t piece, std::vector<std::uint8_t>* whole = nullptr) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  io::SharedSlices out;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    out.append(io::SharedBytes::copy_of(std::span(bytes.data() + at, n)));
  }
  if (whole != nullptr) *whole = std::move(bytes);
  return out;
}

bool same_bytes(const io::SharedBytes& got, const std::vector<std::uint8_t>& expected) {
  return got.size() == expected.size() && std::equal(expected.begin(), expected.end(), got.data());
}

TEST(PayloadPool, ClassCapacities) {
  struct Case {
    std::size_t size;
    std::size_t capacity;
  };
  const Case cases[] = {
      {0, 0},
      {(64u << 10) - 1, 0},             // below the pooled sizes
      {64u << 10, 64u << 10},
      {(64u << 10) + 1, 80u << 10},     // a quarter step up
      {(256u << 10) - 1, 256u << 10},   // the last step reaches the next power
      {256u << 10, 256u << 10},
      {(256u << 10) + 1, 320u << 10},
      {(3u << 20) + 1, (3u << 20) + (1u << 19)},
      {4u << 20, 4u << 20},
      {(4u << 20) + 1, 0},              // above the largest class
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadPool::class_capacity(c.size), c.capacity) << c.size;
    if (c.capacity != 0) {
      EXPECT_LE(c.capacity - c.size, c.capacity / 4) << c.size;
    }
  }
}

TEST(PayloadPool, GathersEveryByteOfEverySize) {
  PayloadPool pool;
  // Below, at and above the pooled sizes; pieces smaller than, equal to and
  // not dividing the payload.
  for (std::size_t size : {std::size_t{1000}, std::size_t{64u << 10}, std::size_t{262144}, std::size_t{300001},
                           std::size_t{(4u << 20) + 3}}) {
    for (std::size_t piece : {std::size_t{8192}, std::size_t{16381}, size}) {
      std::vector<std::uint8_t> whole;
      const io::SharedSlices slices = pieces_of(size, piece, &whole);
      const io::SharedBytes got = pool.gather(slices);
      EXPECT_TRUE(same_bytes(got, whole)) << size << " in pieces of " << piece;
      if (piece == size) {
        EXPECT_TRUE(got.same_storage(slices.pieces().front())) << "a single piece is shared, not copied";
      }
    }
  }
  EXPECT_TRUE(pool.gather(io::SharedSlices{}).empty());
}

TEST(PayloadPool, ReusesABufferOnceItsLastViewGoes) {
  if (base::address_sanitizer_watches_heap()) GTEST_SKIP() << "under AddressSanitizer every payload has a block of its own";
  PayloadPool pool;
  const io::SharedSlices slices = pieces_of(262144, 8192);
  const std::uint8_t* first_storage = nullptr;
  {
    io::SharedBytes first = pool.gather(slices);
    first_storage = first.data();
    io::SharedBytes view = first.slice(10, 100);
    first = {};
    EXPECT_EQ(pool.retained_bytes(), 0u) << "a view still holds the buffer";
    EXPECT_EQ(view.data(), first_storage + 10);
  }
  EXPECT_EQ(pool.retained_bytes(), 262144u);
  std::vector<std::uint8_t> whole;
  const io::SharedSlices other = pieces_of(250000, 8192, &whole);  // the same class
  const io::SharedBytes second = pool.gather(other);
  EXPECT_EQ(second.data(), first_storage);
  EXPECT_TRUE(same_bytes(second, whole)) << "the reused buffer holds the new payload only";
  EXPECT_EQ(pool.retained_bytes(), 0u);
}

TEST(PayloadPool, KeepsNoMoreIdleBytesThanItsLimit) {
  if (base::address_sanitizer_watches_heap()) GTEST_SKIP() << "under AddressSanitizer every payload has a block of its own";
  PayloadPool pool(3 * 262144);
  const io::SharedSlices slices = pieces_of(262144, 8192);
  {
    std::vector<io::SharedBytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.gather(slices));
  }
  EXPECT_EQ(pool.retained_bytes(), 3u * 262144);
  PayloadPool none(0);
  { io::SharedBytes got = none.gather(slices); }
  EXPECT_EQ(none.retained_bytes(), 0u);
}

TEST(PayloadPool, APayloadOutlivesItsPool) {
  std::vector<std::uint8_t> whole;
  const io::SharedSlices slices = pieces_of(262144, 8192, &whole);
  io::SharedBytes kept;
  {
    PayloadPool pool;
    kept = pool.gather(slices);
  }
  EXPECT_TRUE(same_bytes(kept, whole));
  kept = {};  // freed, not given back to a pool that is gone (ASan watches)
}

// A gathered payload is, under AddressSanitizer, a block of exactly its size from the
// sanitizer's heap: a read past its size (inside the class it would be rounded up to), a read
// after its last view went and a payload never let go are each reported, whether its buffer
// would have been a fresh one or one the pool kept.
TEST(PayloadPoolDeathTest, AddressSanitizerReportsEveryMisuseOfAPayload) {
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports a misuse";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t size : {std::size_t{70000}, std::size_t{1u << 20}}) {
    ASSERT_GT(PayloadPool::class_capacity(size + 1), size) << "room past the payload in its class";
    const auto gathered = [size](PayloadPool& pool) {
      { io::SharedBytes earlier = pool.gather(pieces_of(size, 8192)); }  // a buffer the pool would keep
      return pool.gather(pieces_of(size, 8192));
    };
    EXPECT_DEATH(
        {
          vellumo::tests::sanitizer_reports_to_stderr();
          PayloadPool pool;
          const io::SharedBytes payload = gathered(pool);
          [[maybe_unused]] const std::uint8_t past = static_cast<const volatile std::uint8_t*>(payload.data())[size];
        },
        vellumo::tests::kOverflowReport)
        << "a read past " << size << " bytes";
    EXPECT_DEATH(
        {
          vellumo::tests::sanitizer_reports_to_stderr();
          PayloadPool pool;
          io::SharedBytes payload = gathered(pool);
          const volatile std::uint8_t* inside = payload.data() + size / 2;
          payload = {};
          [[maybe_unused]] const std::uint8_t read = *inside;
        },
        vellumo::tests::kUseAfterFreeReport)
        << "a read of " << size << " bytes after their last view went";
    EXPECT_DEATH(
        {
          vellumo::tests::sanitizer_reports_to_stderr();
          PayloadPool& pool = PayloadPool::shared();
          vellumo::tests::check_leaks_after([&] { new io::SharedBytes(gathered(pool)); });
        },
        "leak of " + std::to_string(size) + " byte")
        << size << " bytes never let go";
    std::printf("payload of %7zu bytes: overflow, use after release and leak reported\n", size);
  }
}

}  // namespace
}  // namespace kestrine::transport::grpc
