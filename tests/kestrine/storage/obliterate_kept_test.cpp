// Obliterating one payload of several that share content: a fragment that a
// live fragment list elsewhere still names is kept (with everything below
// it), the rest is removed and its room given back; verification reports a
// live list whose children are gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kLeafSize = 64 * 1024;

base::AddressContext partition() {
  base::AddressContext p;
  p.bytes[0] = 9;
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
  p.bytes.resize(kLeafSize);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
  p.address.hash = payload_hash(p.bytes);
  p.fragment = base::Fragment{0, static_cast<std::uint32_t>(kLeafSize), kLeafSize};
  return p;
}

// A list of `children` whose records carry `salt` as their offsets, so that
// two lists of the same children can differ.
Payload list_of(const std::vector<const Payload*>& children, std::uint8_t salt = 0) {
  Payload p;
  std::uint64_t content = 0;
  for (const Payload* child : children) {
    p.bytes.insert(p.bytes.end(), child->address.hash.bytes.begin(), child->address.hash.bytes.end());
    p.bytes.push_back(salt);
    p.bytes.insert(p.bytes.end(), 7, 0);
    content += child->fragment.size_content;
  }
  p.address.hash = payload_hash(p.bytes);
  p.fragment = base::Fragment{FRAGMENT_FLAG_FRAGMENTED, static_cast<std::uint32_t>(p.bytes.size()), content};
  return p;
}

std::shared_ptr<LocalImmutableStore> open_store(const std::filesystem::path& folder) {
  ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto opened = run_coro(LocalImmutableStore::open(folder, options));
  EXPECT_TRUE(opened);
  return opened ? *opened : nullptr;
}

void put(ImmutableStore& store, const Payload& p) {
  auto done = run_coro(store.put(partition(), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  ASSERT_TRUE(done) << describe(done.error());
}

bool readable(ImmutableStore& store, const Payload& p) {
  auto got = run_coro(store.get(partition(), p.address));
  return got && got->payload == p.bytes;
}

// The bytes the store's packfiles hold on the device.
std::uint64_t packfile_blocks(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().string().find("pack") == std::string::npos) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  return total;
}

TEST(ObliterateKeptContent, KeepsWhatAnotherLiveListNamesForEverySharingPattern) {
  // Leaves by name; lists are built per case. X is obliterated, Y stays.
  std::map<char, Payload> leaves;
  for (char name : std::string("abcdefgh")) leaves.emplace(name, leaf(static_cast<std::uint64_t>(name)));
  const auto L = [&](char name) { return &leaves.at(name); };
  struct Case {
    const char* name;
    std::vector<char> x;        // X's leaves (below `x_sub` when that is set)
    std::vector<char> y;        // Y's leaves
    bool x_nested = false;      // X = [sub → x leaves, h]
    bool y_names_sub = false;   // Y = [sub, y leaves] (needs x_nested)
    std::string gone;           // leaves obliterated with X
    std::string keep = "";      // leaves the caller keeps (each also stored whole, named by no list)
    bool keep_sub = false;      // the caller keeps X's sub-list (needs x_nested)
  };
  const std::vector<Case> cases = {
      {"shared prefix", {'a', 'b', 'c'}, {'a', 'b', 'd'}, false, false, "c"},
      {"shared suffix", {'e', 'b', 'c'}, {'d', 'b', 'c'}, false, false, "e"},
      {"same leaves, another list", {'a', 'b', 'c'}, {'a', 'b', 'c'}, false, false, ""},
      {"nested: Y names a leaf below X's sub-list", {'a', 'b'}, {'b', 'd'}, true, false, "ah"},
      {"nested: Y names X's sub-list itself", {'a', 'b'}, {'d'}, true, true, "h"},
      {"none shared", {'a', 'b', 'c'}, {'d', 'e'}, false, false, "abc"},
      {"kept: a payload stored whole equals a chunk of X", {'a', 'b', 'c'}, {'d'}, false, false, "ac", "b"},
      {"kept: X's sub-list, named by no list", {'a', 'b'}, {'d'}, true, false, "h", "", true},
      {"kept: a leaf below X's sub-list", {'a', 'b'}, {'d'}, true, false, "ah", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::testing::TempFolder folder;
    auto store = open_store(folder.path());
    ASSERT_TRUE(store);
    for (auto& [name, payload] : leaves) put(*store, payload);
    std::vector<const Payload*> x_children;
    for (char name : c.x) x_children.push_back(L(name));
    Payload sub = list_of(x_children, 1);
    Payload x = c.x_nested ? list_of({&sub, L('h')}, 2) : list_of(x_children, 2);
    std::vector<const Payload*> y_children;
    if (c.y_names_sub) y_children.push_back(&sub);
    for (char name : c.y) y_children.push_back(L(name));
    Payload y = list_of(y_children, 3);
    if (c.x_nested) put(*store, sub);
    put(*store, x);
    put(*store, y);
    ASSERT_TRUE(run_coro(store->flush(true)));
    const std::uint64_t before = packfile_blocks(folder.path());

    auto counters = std::make_shared<ObliterateCounters>();
    std::vector<base::Address> keep;
    for (char name : c.keep) keep.push_back(L(name)->address);
    if (c.keep_sub) keep.push_back(sub.address);
    auto done = keep.empty() ? run_coro(store->obliterate(partition(), x.address, counters))
                             : run_coro(store->obliterate_keeping(partition(), {x.address}, counters, {}, keep));
    ASSERT_TRUE(done) << describe(done.error());

    EXPECT_FALSE(readable(*store, x));
    EXPECT_TRUE(readable(*store, y));
    for (const Payload* child : y_children) EXPECT_TRUE(readable(*store, *child));
    for (char name : c.keep) EXPECT_TRUE(readable(*store, *L(name))) << name;
    if (c.y_names_sub || c.keep_sub) {
      EXPECT_TRUE(readable(*store, *L('a')));
      EXPECT_TRUE(readable(*store, *L('b')));
      EXPECT_TRUE(readable(*store, sub));
    } else if (c.x_nested) {
      EXPECT_FALSE(readable(*store, sub));
    }
    for (char name : c.gone) EXPECT_FALSE(readable(*store, *L(name))) << name;
    const std::uint64_t x_fragments = 1 + c.gone.size() + (c.x_nested && !c.y_names_sub && !c.keep_sub ? 1 : 0);
    EXPECT_EQ(counters->fragments_obliterated.load(), x_fragments);
    // Nothing Y needs is missing: verification finds the store whole.
    auto verified = run_coro(store->verify(false));
    EXPECT_TRUE(verified) << describe(verified.error());
    // The leaves that went give their room back to the file system.
    const std::uint64_t after = packfile_blocks(folder.path());
    EXPECT_LE(after + c.gone.size() * kLeafSize, before + 4096) << before << " -> " << after;
  }
}

TEST(ObliterateKeptContent, AnObliteratedListKeepsNothingAndVerifyNamesALiveListWithGoneChildren) {
  storage::testing::TempFolder folder;
  auto store = open_store(folder.path());
  ASSERT_TRUE(store);
  const Payload a = leaf(1), b = leaf(2), c = leaf(3);
  const Payload y = list_of({&a, &b}, 3);
  const Payload x = list_of({&a, &c}, 2);
  for (const Payload* p : {&a, &b, &c, &y, &x}) put(*store, *p);
  // Y obliterated first: X's share of a is no longer named by anything live.
  ASSERT_TRUE(run_coro(store->obliterate(partition(), y.address, std::make_shared<ObliterateCounters>())));
  EXPECT_TRUE(readable(*store, a));
  ASSERT_TRUE(run_coro(store->obliterate(partition(), x.address, std::make_shared<ObliterateCounters>())));
  for (const Payload* p : {&a, &b, &c, &x, &y}) EXPECT_FALSE(readable(*store, *p));
  ASSERT_TRUE(run_coro(store->verify(false)));

  // A live list over a child obliterated on its own is damage verify reports.
  const Payload d = leaf(4), e = leaf(5);
  const Payload z = list_of({&d, &e}, 4);
  for (const Payload* p : {&d, &e, &z}) put(*store, *p);
  ASSERT_TRUE(run_coro(store->obliterate(partition(), e.address, std::make_shared<ObliterateCounters>())));
  auto verified = run_coro(store->verify(false));
  ASSERT_FALSE(verified);
  const std::string text = describe(verified.error());
  EXPECT_NE(text.find(base::fmt_address(z.address)), std::string::npos) << text;
  EXPECT_NE(text.find("obliterated fragment"), std::string::npos) << text;
}

// A power loss at any step of obliterating a list of lists: once the store
// reopens, no live list names an obliterated fragment, and obliterating the
// same address again takes everything the stopped one left, shared content
// still kept.
TEST(ObliterateKeptContent, APowerLossMidwayLeavesNoLiveListOverGoneChildrenAndTheNextOneFinishes) {
  using io::faults::FileStep;
  const Payload a = leaf(11), b = leaf(12), c = leaf(13);
  const Payload sub = list_of({&a, &b}, 1);
  const Payload root = list_of({&sub, &c, &a}, 2);  // a is named at two depths
  const Payload other = list_of({&b}, 3);           // keeps b
  std::uint64_t failed_midway = 0;
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    for (std::uint64_t n = 1; n <= 24; ++n) {
      SCOPED_TRACE(std::to_string(static_cast<int>(step)) + "/" + std::to_string(n));
      storage::testing::TempFolder folder;
      bool done = false;
      {
        auto store = open_store(folder.path());
        ASSERT_TRUE(store);
        for (const Payload* p : {&a, &b, &c, &sub, &root, &other}) put(*store, *p);
        ASSERT_TRUE(run_coro(store->flush(true)));
        io::faults::reset();
        io::faults::track_unsynced();
        io::faults::fail_nth(step, n, 5, true);
        done = run_coro(store->obliterate(partition(), root.address, std::make_shared<ObliterateCounters>())).has_value();
        io::faults::drop_unsynced();
        io::faults::reset();
      }
      auto store = open_store(folder.path());
      ASSERT_TRUE(store);
      auto verified = run_coro(store->verify(false));
      ASSERT_TRUE(verified) << describe(verified.error());
      if (done) { EXPECT_FALSE(readable(*store, root)); }
      if (!done && !readable(*store, root)) ++failed_midway;
      auto again = run_coro(store->obliterate(partition(), root.address, std::make_shared<ObliterateCounters>()));
      ASSERT_TRUE(again) << describe(again.error());
      for (const auto& [name, p] : {std::pair{"a", &a}, {"c", &c}, {"sub", &sub}, {"root", &root}}) {
        EXPECT_FALSE(readable(*store, *p)) << name << " outlives the second obliteration";
      }
      EXPECT_TRUE(readable(*store, b));
      EXPECT_TRUE(readable(*store, other));
      verified = run_coro(store->verify(false));
      ASSERT_TRUE(verified) << describe(verified.error());
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(failed_midway, 0u) << "no power loss fell after the root's mark was durable";
}

TEST(ObliterateKeptContent, SeveralAddressesGoInOnePassAndWhatIsKeptStays) {
  storage::testing::TempFolder folder;
  auto store = open_store(folder.path());
  ASSERT_TRUE(store);
  const Payload a = leaf(1), b = leaf(2), c = leaf(3), d = leaf(4), e = leaf(5);
  const Payload x1 = list_of({&a, &b}, 1);
  const Payload x2 = list_of({&b, &c}, 2);
  const Payload y = list_of({&c, &d}, 3);   // live, not asked for
  const Payload x3 = list_of({&e}, 4);      // asked for and kept
  for (const Payload* p : {&a, &b, &c, &d, &e, &x1, &x2, &y, &x3}) put(*store, *p);
  ASSERT_TRUE(run_coro(store->flush(true)));
  auto counters = std::make_shared<ObliterateCounters>();
  // x2 asked twice, and a kept leaf stored whole (a) that equals a chunk of x1.
  auto done = run_coro(store->obliterate_keeping(partition(), {x1.address, x2.address, x2.address, x3.address},
                                                 counters, {}, {a.address, x3.address}));
  ASSERT_TRUE(done) << describe(done.error());
  for (const Payload* p : {&x1, &x2, &b}) EXPECT_FALSE(readable(*store, *p));
  for (const Payload* p : {&a, &c, &d, &e, &y, &x3}) EXPECT_TRUE(readable(*store, *p));
  EXPECT_EQ(counters->fragments_obliterated.load(), 3u);
  ASSERT_TRUE(run_coro(store->verify(false)));
  // What this pass obliterated, asked again, is obliterated already: nothing more goes.
  auto again = run_coro(store->obliterate_keeping(partition(), {x1.address, x2.address}, counters, {}, {}));
  ASSERT_TRUE(again) << describe(again.error());
  for (const Payload* p : {&a, &c, &d, &e, &y, &x3}) EXPECT_TRUE(readable(*store, *p));
}

}  // namespace
}  // namespace kestrine::storage
