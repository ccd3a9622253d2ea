// Obliterating a fragment list some of whose children the store never held:
// the read-only walk names them with their lists, and the obliteration that
// is told they are held elsewhere passes over them and still removes the
// lists above them; any other missing child stops it as before.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

base::AddressContext partition() {
  base::AddressContext p;
  p.bytes[0] = 7;
  return p;
}

struct Payload {
  Bytes bytes;
  base::Address address;
  base::Fragment fragment;
};

Payload leaf(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Payload p;
  p.bytes.resize(700);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
  p.address.hash = payload_hash(p.bytes);
  p.fragment = base::Fragment{0, 700, 700};
  return p;
}

Payload list_of(const std::vector<const Payload*>& children) {
  Payload p;
  for (const Payload* child : children) {
    p.bytes.insert(p.bytes.end(), child->address.hash.bytes.begin(), child->address.hash.bytes.end());
    p.bytes.insert(p.bytes.end(), 8, 0);
  }
  p.address.hash = payload_hash(p.bytes);
  p.fragment = base::Fragment{FRAGMENT_FLAG_FRAGMENTED, static_cast<std::uint32_t>(p.bytes.size()),
                              700 * children.size()};
  return p;
}

void put(ImmutableStore& store, const Payload& p) {
  auto done = run_coro(store.put(partition(), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  ASSERT_TRUE(done) << describe(done.error());
}

bool held(ImmutableStore& store, const Payload& p) { return run_coro(store.get(partition(), p.address)).has_value(); }

// root → [a, sub → [c, d], e, f]; d and e never stored, f obliterated before.
struct Tree {
  Payload a = leaf(1), c = leaf(3), d = leaf(4), e = leaf(5), f = leaf(6);
  Payload sub = list_of({&c, &d});
  Payload root = list_of({&a, &sub, &e, &f});
  std::shared_ptr<LocalImmutableStore> store;

  explicit Tree(const std::optional<std::filesystem::path>& folder) {
    ImmutableStoreOptions options;
    options.clock = std::make_shared<vellumo::common::ManualClock>();
    auto opened = run_coro(LocalImmutableStore::open(folder, options));
    EXPECT_TRUE(opened);
    store = *opened;
    for (const Payload* p : {&a, &c, &f, &sub, &root}) put(*store, *p);
    EXPECT_TRUE(run_coro(store->obliterate(partition(), f.address, std::make_shared<ObliterateCounters>())));
  }
};

TEST(ObliterateAbsentChildren, NamesTheChildrenNeverHeldWithTheirListsInVisitingOrder) {
  Tree tree(std::nullopt);
  auto absent = run_coro(tree.store->absent_children(partition(), tree.root.address));
  ASSERT_TRUE(absent) << describe(absent.error());
  const std::vector<AbsentChild> expected = {{tree.d.address, tree.sub.address}, {tree.e.address, tree.root.address}};
  EXPECT_EQ(*absent, expected);
  // Reading changed nothing.
  EXPECT_TRUE(held(*tree.store, tree.root));
  EXPECT_TRUE(held(*tree.store, tree.a));
  // A tree held whole has none; an address not held at all is not found.
  auto whole = run_coro(tree.store->absent_children(partition(), tree.sub.address));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1u);
  auto plain = run_coro(tree.store->absent_children(partition(), tree.a.address));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  auto missing = run_coro(tree.store->absent_children(partition(), tree.e.address));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::AddressNotFound>());
}

TEST(ObliterateAbsentChildren, PassesOverWhatIsHeldElsewhereAndStopsAtAnyOtherGap) {
  struct Case {
    const char* name;
    bool on_disk;
    bool name_d;  // the caller names d as held elsewhere (e always)
    bool done;
  };
  const Case cases[] = {
      {"both named, in memory", false, true, true},
      {"both named, on disk", true, true, true},
      {"d not named", false, false, false},
  };
  for (const Case& c : cases) {
    testing::TempFolder folder;
    Tree tree(c.on_disk ? std::optional<std::filesystem::path>(folder.path()) : std::nullopt);
    std::vector<base::Address> elsewhere = {tree.e.address};
    if (c.name_d) elsewhere.push_back(tree.d.address);
    auto counters = std::make_shared<ObliterateCounters>();
    auto done = run_coro(tree.store->obliterate_except(partition(), tree.root.address, counters, elsewhere));
    if (c.done) {
      ASSERT_TRUE(done) << c.name << ": " << describe(done.error());
      // root, a, sub and c: f was gone already, d and e are not here.
      EXPECT_EQ(counters->fragments_obliterated.load(), 4u) << c.name;
      EXPECT_EQ(counters->payloads_removed.load(), 4u) << c.name;
      for (const Payload* p : {&tree.root, &tree.a, &tree.sub, &tree.c}) EXPECT_FALSE(held(*tree.store, *p)) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_TRUE(done.error().holds<error_set::AddressNotFound>()) << c.name;
      EXPECT_NE(describe(done.error()).find("Failed to obliterate immutable " + base::fmt_address(tree.sub.address)),
                std::string::npos)
          << describe(done.error());
      // The walk stopped below sub: the lists stay, as the plain obliterate leaves them.
      EXPECT_TRUE(held(*tree.store, tree.root)) << c.name;
      EXPECT_TRUE(held(*tree.store, tree.sub)) << c.name;
    }
  }
}

TEST(ObliterateAbsentChildren, TheRootItselfIsNeverPassedOverAndDepthIsBounded) {
  Tree tree(std::nullopt);
  auto root_named = run_coro(tree.store->obliterate_except(partition(), tree.e.address,
                                                           std::make_shared<ObliterateCounters>(),
                                                           std::vector<base::Address>{tree.e.address}));
  ASSERT_FALSE(root_named);
  EXPECT_TRUE(root_named.error().holds<error_set::AddressNotFound>());

  // Lists nested deeper than obliterate goes: refused by the read as by the obliteration.
  std::vector<Payload> chain;
  chain.push_back(leaf(99));
  put(*tree.store, chain.back());
  for (std::size_t i = 0; i < OBLITERATE_DEPTH_LIMIT; ++i) {
    Payload next = list_of({&chain.back()});
    chain.push_back(next);
    put(*tree.store, chain.back());
  }
  auto deep = run_coro(tree.store->absent_children(partition(), chain.back().address));
  ASSERT_FALSE(deep);
  EXPECT_NE(describe(deep.error()).find("nest deeper than"), std::string::npos) << describe(deep.error());
  auto obliterated = run_coro(tree.store->obliterate(partition(), chain.back().address,
                                                     std::make_shared<ObliterateCounters>()));
  ASSERT_FALSE(obliterated);
  EXPECT_NE(describe(obliterated.error()).find("nest deeper than"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::storage
