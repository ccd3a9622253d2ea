/*
 * Checks the helpers behind a write on in-memory values: who may write a key and who waits, what
 * record a buffer gets, which list entry holds a content position, when metadata alone settles
 * whether content changed, and where an item is put. Two builders make inputs, an address from one
 * byte and a fragment list from offsets. Claims are made by key with no registry passed in, so
 * tests in one process share them; a test needs its own key or must let its guards go.
 */
#include "kestrine/storage/write_helpers.h"
#include "kestrine/storage/writes_in_flight.h"

#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrine::storage {
namespace {

base::Address address_of(std::uint8_t first) {
  base::Address address;
  address.hash.bytes[0] = first;
  address.hash.bytes[31] = 0x42;
  address.context.bytes[0] = 7;
  return address;
}

TEST(WritesInFlight, SecondWriterWaitsForTheFirst) {
  PartitionId partition{};
  partition[0] = 1;
  const base::Address address = address_of(0x10);
  // The claim lasts as long as this variant holds the guard, which is why the result is kept in a
  // variable.
  auto first = claim_pending_write(partition, address);
  ASSERT_TRUE(std::holds_alternative<PendingWriteGuard>(first));
  auto second = claim_pending_write(partition, address);
  ASSERT_TRUE(std::holds_alternative<CompletionSignal>(second));
  // Another partition or another context is another key.
  PartitionId other = partition;
  other[15] = 9;
  EXPECT_TRUE(std::holds_alternative<PendingWriteGuard>(claim_pending_write(other, address)));

  boost::asio::io_context context;
  bool woke = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await std::get<CompletionSignal>(second).wait();
        woke = true;
      },
      boost::asio::detached);
  // poll runs the coroutine up to its wait and returns without blocking, so a waiter that did not
  // suspend would already have set the flag.
  context.poll();
  EXPECT_FALSE(woke);
  first = CompletionSignal();  // drops the guard: the key is released
  // If poll ran out of work it left the context stopped, and run would then return at once without
  // resuming the waiter.
  context.restart();
  context.run();
  EXPECT_TRUE(woke);
  // Being woken does not hand over the claim: the key is free again, and whoever wants it has to
  // claim it anew.
  auto third = claim_pending_write(partition, address);
  EXPECT_TRUE(std::holds_alternative<PendingWriteGuard>(third));
}

TEST(WritesInFlight, ReleasingAnUnclaimedKeyDoesNothing) {
  PartitionId partition{};
  release_pending_write(pending_write_key(partition, address_of(0x77)));
  EXPECT_TRUE(std::holds_alternative<PendingWriteGuard>(claim_pending_write(partition, address_of(0x77))));
}

TEST(FragmentForBuffer, EmptyBufferHasTheEmptyHash) {
  base::AddressContext context;
  context.bytes[3] = 3;
  auto record = fragment_for_buffer(context, {}, {true, false});
  EXPECT_EQ(base::fmt_hash(record.address.hash), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(record.address.context, context);
  EXPECT_EQ(record.flags, FRAGMENT_FLAG_MARK_HIGH);
  EXPECT_EQ(record.size_payload, 0u);
  EXPECT_EQ(record.size_content, 0u);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  auto filled = fragment_for_buffer(context, abc, {false, true});
  EXPECT_EQ(base::fmt_hash(filled.address.hash), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(filled.flags, FRAGMENT_FLAG_MARK_LOW);
  EXPECT_EQ(filled.size_payload, 3u);
}

// Builds entries that carry only an offset, in native byte order at byte 32. The 0xcc filler makes
// a read from the wrong place give a huge offset instead of a plausible zero.
std::vector<std::uint8_t> fragment_list(std::initializer_list<std::uint64_t> offsets) {
  std::vector<std::uint8_t> list;
  for (auto offset : offsets) {
    std::vector<std::uint8_t> entry(FRAGMENT_LIST_ENTRY_SIZE, 0xcc);
    std::memcpy(entry.data() + 32, &offset, 8);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  return list;
}

TEST(FragmentListWalk, FindsTheEntryHoldingAPosition) {
  auto list = fragment_list({0, 262144, 600000});
  // An entry ends where the next one begins, so the first spans 0 to 262144, a size that is still
  // accepted.
  EXPECT_EQ(find_fragment_for_offset(list, 0, 10, 700000), std::make_pair(true, std::uint64_t{0}));
  // The entry at 262144 spans 337856 bytes, more than one fragment may hold.
  EXPECT_FALSE(find_fragment_for_offset(list, 0, 300000, 700000).first);
  // The last entry has no successor, so the content size ends it: 600000 to 700000 holds 650000.
  EXPECT_EQ(find_fragment_for_offset(list, 0, 650000, 700000), std::make_pair(true, std::uint64_t{600000}));
  // An end before the entry's end, skipping past every entry, offsets going back.
  EXPECT_FALSE(find_fragment_for_offset(list, 0, 650000, 650001 - 1).first);
  EXPECT_FALSE(find_fragment_for_offset(list, 3, 10, 700000).first);
  auto backwards = fragment_list({0, 100, 50});
  EXPECT_FALSE(find_fragment_for_offset(backwards, 0, 120, 200).first);
  // Entry 1 begins at 100 but its successor at 50, so the check fails and returns 50. Entry 2 is
  // the last, so it is compared with the size, 200, and passes.
  EXPECT_EQ(offset_not_decreasing(backwards, 1, 200), std::make_pair(false, std::uint64_t{50}));
  EXPECT_EQ(offset_not_decreasing(backwards, 2, 200), std::make_pair(true, std::uint64_t{200}));
}

TEST(ContentWindow, SlicesByContentOffset) {
  std::vector<std::uint8_t> window = {1, 2, 3, 4, 5};
  // The window begins at content offset 100 and the end is exclusive, so 101 to 104 takes indexes
  // 1 to 3.
  auto slice = content_window_slice(window, 100, 101, 104);
  EXPECT_EQ(std::vector<std::uint8_t>(slice.begin(), slice.end()), (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_TRUE(content_window_slice(window, 100, 105, 105).empty());
}

TEST(QuickContentCheck, AnswersFromMetadata) {
  base::Address zero;
  base::Address some = address_of(0x5);
  RecordedDigest matching{some.hash.bytes, 0};
  RecordedDigest marked{some.hash.bytes, 1};
  RecordedDigest other{};
  other.digest[0] = 1;
  struct Case {
    const char* name;
    RecordedDigest digest;
    base::Address address;
    bool comparable;
    std::uint64_t stored, current;
    ContentCheck expected;
  };
  // The rows pin which check answers first. Unequal sizes win over a matching digest, and two
  // empty sides are the same although the digest differs from the address. A digest settles
  // content of up to 32768 bytes inclusive, unless it is marked.
  const Case cases[] = {
      {"sizes differ first", matching, some, true, 100, 101, ContentCheck::Different},
      {"empty file, empty content", other, zero, false, 0, 0, ContentCheck::Same},
      {"empty file, stored content", matching, some, false, 5, 0, ContentCheck::Different},
      {"zero hash, some content", matching, zero, false, 5, 5, ContentCheck::Different},
      {"large file is read", matching, some, true, 40000, 40000, ContentCheck::Undetermined},
      {"marked digest is read", marked, some, false, 10, 10, ContentCheck::Undetermined},
      {"digest matches", matching, some, false, 10, 10, ContentCheck::Same},
      {"digest differs", other, some, false, 10, 10, ContentCheck::Different},
      {"at the size limit", matching, some, false, 32768, 32768, ContentCheck::Same},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quick_content_check(c.digest, c.address, c.comparable, c.stored, c.current), c.expected) << c.name;
  }
}

TEST(PutItemTarget, NeedsKindFlagAndIdentifier) {
  base::Hash hash;
  hash.bytes[0] = 0xee;
  PutItem item{1, {}, {}, 1};
  item.identifier[0] = 0xaa;
  item.context[15] = 0xbb;
  auto target = put_item_target(item, hash);
  ASSERT_TRUE(target.has_value());
  // The target is laid out as identifier from byte 0, hash from byte 16, and context up to byte
  // 63.
  EXPECT_EQ((*target)[0], 0xaa);
  EXPECT_EQ((*target)[16], 0xee);
  EXPECT_EQ((*target)[63], 0xbb);
  item.kind = 2;
  EXPECT_TRUE(put_item_target(item, hash).has_value());
  item.kind = 3;
  EXPECT_FALSE(put_item_target(item, hash).has_value());
  // The kind goes back to an accepted value so that the flag alone causes the next refusal.
  item.kind = 1;
  item.flag = 0;
  EXPECT_FALSE(put_item_target(item, hash).has_value());
  item.flag = 1;
  // An identifier of all zeros counts as none, even with the context still set.
  item.identifier = {};
  EXPECT_FALSE(put_item_target(item, hash).has_value());
}

}  // namespace
}  // namespace kestrine::storage
