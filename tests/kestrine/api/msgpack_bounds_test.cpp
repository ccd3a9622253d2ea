// MessagePack decoding allocates only what the frame's bytes can back: a count
// announced in a header never becomes an allocation by itself. A counting
// replacement of the global allocation function records the largest single
// request made by the decoding thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "kestrine/api/envelope.h"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_largest = 0;

}  // namespace

// Every unaligned form is replaced, so that (under AddressSanitizer too) each
// block is released by the family that allocated it.
namespace {
void* counted_allocation(std::size_t size) noexcept {
  if (t_counting && size > t_largest) t_largest = size;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* block = counted_allocation(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = counted_allocation(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace kestrine::api {
namespace {

// Runs `decode` while counting; returns the largest single allocation.
template <class Decode>
std::size_t largest_allocation_of(Decode decode) {
  t_largest = 0;
  t_counting = true;
  decode();
  t_counting = false;
  return t_largest;
}

std::string frame_of(std::initializer_list<unsigned> head, std::size_t total, char fill) {
  std::string frame;
  for (unsigned byte : head) frame.push_back(static_cast<char>(byte));
  frame.resize(total, fill);
  return frame;
}

using TraceList = KestrineArray<error_set::KestrineTraceLocation>;

// Frames of 16 bytes announcing 2^32-1 elements (an array and a map, alone or
// after a valid prefix) are refused without any large allocation, by every
// compact reader.
TEST(MsgpackBounds, HugeCountsInSixteenBytesAreRefusedWithoutAllocating) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"array32", frame_of({0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, 16, '\0')},
      {"map32", frame_of({0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, 16, '\0')},
      {"event whose payload is array32", frame_of({0x92, 0x00, 0x92, 0x00, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, 16, '\xC0')},
      {"request whose globals are map32", frame_of({0x93, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF}, 16, '\xC0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.frame.size(), 16u);
    std::size_t largest = largest_allocation_of([&] {
      EXPECT_FALSE(decode_message_compact(c.frame).has_value());
      EXPECT_FALSE(decode_request_compact(c.frame).has_value());
      EXPECT_FALSE(from_msgpack<TraceList>(c.frame).has_value());
      MsgpackDecoder skipping(c.frame);
      EXPECT_FALSE(skipping.skip().has_value());
    });
    EXPECT_LT(largest, 4096u);
  }
}

// A 1 MiB frame whose count fits its bytes but whose elements are not there
// (nil where a record must be): the list reserves at most the frame's size,
// not count times the element's size (40 MiB here).
TEST(MsgpackBounds, ListReservationIsBoundedByTheFrame) {
  constexpr std::size_t kFrame = 1 << 20;
  const std::size_t count = kFrame - 5;
  std::string frame = frame_of({0xDD, static_cast<unsigned>(count >> 24) & 0xFF, static_cast<unsigned>(count >> 16) & 0xFF,
                                static_cast<unsigned>(count >> 8) & 0xFF, static_cast<unsigned>(count) & 0xFF},
                               kFrame, '\xC0');
  std::size_t largest = largest_allocation_of([&] { EXPECT_FALSE(from_msgpack<TraceList>(frame).has_value()); });
  EXPECT_LE(largest, kFrame);

  // Real elements still read, whatever their count.
  MsgpackEncoder out;
  out.write_array_header(3000);
  for (int i = 0; i < 3000; ++i) {
    out.write_array_header(4);
    out.write_str("file.cpp");
    out.write_uint(static_cast<std::uint64_t>(i));
    out.write_uint(7);
    out.write_str("context");
  }
  auto list = from_msgpack<TraceList>(out.bytes());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->length, 3000u);
  EXPECT_EQ(list->pointer[2999].line, 2999u);
  list->drop();
}

}  // namespace
}  // namespace kestrine::api
