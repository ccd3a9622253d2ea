// Reading many payloads at once: the local store's batched read answers every
// address as its one-by-one read does, and the leaf read built on it hands
// out only contents that pass their check.
#include <gtest/gtest.h>

#include <random>

#include "common/clock/clock.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
using Bytes = std::vector<std::uint8_t>;

using testing::open_store;
using testing::Payload;

Payload payload_of(std::uint64_t seed) { return testing::random_payload(seed, 200 + seed % 900); }

void put(LocalImmutableStore& store, const Payload& p) {
  auto stored = run_coro(store.put({}, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  ASSERT_TRUE(stored) << describe(stored.error());
}

// What a store holds for the rows below, and the addresses asked for in one batch.
struct Fixture {
  std::vector<Payload> sound;  // plain leaves spread over the groups
  Payload list;                // a fragment list's record
  Payload misfiled;            // bytes that do not hash to their address
  Payload obliterated;
  Payload absent;              // never stored
  std::vector<base::Address> asked;
};

Fixture fill(LocalImmutableStore& store) {
  Fixture f;
  for (std::uint64_t i = 0; i < 300; ++i) {
    f.sound.push_back(payload_of(i + 1));
    put(store, f.sound.back());
  }
  f.list = payload_of(1001);
  f.list.bytes.resize(80);
  f.list.address.hash = payload_hash(f.list.bytes);
  f.list.fragment = base::Fragment{FRAGMENT_FLAG_FRAGMENTED, 80, 4096};
  put(store, f.list);
  f.misfiled = payload_of(1002);
  f.misfiled.address.hash = payload_hash(payload_of(1003).bytes);
  put(store, f.misfiled);
  f.obliterated = payload_of(1004);
  put(store, f.obliterated);
  auto counters = std::make_shared<ObliterateCounters>();
  EXPECT_TRUE(run_coro(store.obliterate({}, f.obliterated.address, counters)));
  f.absent = payload_of(1005);
  EXPECT_TRUE(run_coro(store.flush(true)));
  // Asked in an order unlike the groups', one address twice.
  for (const Payload& p : f.sound) f.asked.push_back(p.address);
  std::shuffle(f.asked.begin(), f.asked.end(), std::mt19937_64(9));
  f.asked.insert(f.asked.begin() + 7, f.list.address);
  f.asked.insert(f.asked.begin() + 20, f.misfiled.address);
  f.asked.insert(f.asked.begin() + 33, f.obliterated.address);
  f.asked.insert(f.asked.begin() + 40, f.absent.address);
  f.asked.push_back(f.sound[3].address);
  f.asked.push_back(base::Address{});
  return f;
}

// The batch against `get`, address by address: the same outcome, record,
// partition, match level and bytes, or the same kind of failure.
void expect_batch_answers_as_get(LocalImmutableStore& store, const std::vector<base::Address>& asked) {
  auto batch = run_coro(store.get_many({}, asked));
  ASSERT_EQ(batch.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "address " << i << " " << base::fmt_address(asked[i]));
    auto alone = run_coro(store.get({}, asked[i]));
    ASSERT_EQ(batch[i].has_value(), alone.has_value()) << (alone ? describe(batch[i].error()) : describe(alone.error()));
    if (!alone) {
      EXPECT_EQ(batch[i].error().holds<error_set::AddressNotFound>(), alone.error().holds<error_set::AddressNotFound>());
      continue;
    }
    EXPECT_EQ(batch[i]->fragment, alone->fragment);
    EXPECT_EQ(batch[i]->partition, alone->partition);
    EXPECT_EQ(batch[i]->match_level, alone->match_level);
    EXPECT_EQ(batch[i]->payload, alone->payload);
  }
}

TEST(BatchedStoreRead, AFreshlyOpenedStoreAnswersEveryAddressAsItsOwnReadDoes) {
  TempFolder root;
  std::vector<base::Address> asked;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    asked = fill(*store).asked;
  }
  // Nothing loaded yet: the batch readies the groups it reads from itself.
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->index().loaded_entry_count(), 0u);
  expect_batch_answers_as_get(*store, asked);
}

TEST(BatchedStoreRead, AStoreInMemoryAnswersOneByOne) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const std::vector<base::Address> asked = fill(*store).asked;
  expect_batch_answers_as_get(*store, asked);
}

TEST(BatchedLeafRead, HandsOutOnlyLeavesWhoseBytesHashToTheirAddress) {
  TempFolder root;
  Fixture f;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    f = fill(*store);
  }
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  std::vector<base::Address> asked = f.asked;
  auto contents = run_coro(read_local_leaves(store, {}, asked));
  ASSERT_EQ(contents.size(), asked.size());
  std::map<base::Hash, const Bytes*> sound;
  for (const Payload& p : f.sound) sound.emplace(p.address.hash, &p.bytes);
  std::size_t served = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "address " << i);
    auto it = sound.find(asked[i].hash);
    if (it == sound.end()) {
      // The list, the misfiled bytes, the obliterated and the absent entry and
      // the empty content: left to the one-by-one read, which reports them.
      EXPECT_FALSE(contents[i].has_value());
      continue;
    }
    ASSERT_TRUE(contents[i].has_value());
    const std::span<const std::uint8_t> got = contents[i]->span();
    EXPECT_EQ(Bytes(got.begin(), got.end()), *it->second);
    ++served;
  }
  EXPECT_EQ(served, f.sound.size() + 1);  // one sound address was asked twice
}

}  // namespace
}  // namespace kestrine::storage
