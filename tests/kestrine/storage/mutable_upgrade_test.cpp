// The upgrade of an initial-format mutable store to typed items: what the
// typed store holds afterwards, the refusals, and a child process killed after
// every step of the write-back, whose store then reopens to the same typed
// store as an uninterrupted upgrade.
#include "kestrine/storage/mutable_upgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "kestrine/storage/remote_connection.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/initial_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using base::MutableEntry;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

// A remote that is never asked: the test typer decides from the items alone.
class UnusedRemote final : public RemoteConnection {
 public:
  boost::asio::awaitable<TransportResult<PendingRemoteSession>> start_session() override {
    co_return std::unexpected(error_set::transport_error_internal("not used"));
  }
  boost::asio::awaitable<TransportResult<void>> ensure_repository_access(base::AddressContext) override {
    co_return std::unexpected(error_set::transport_error_internal("not used"));
  }
  void reset_connection() override {}
};

// The test's typing rule: a value whose bytes 16 to 31 are zero names another
// item (its key is the value's first 16 bytes, then zeros) and is type 2 when
// that item is in the loaded store, 0 otherwise; any other value is type
// 1 + value[0] % 4. The first rule reads other buckets, so a store whose
// buckets were half rewritten in place would type differently.
boost::asio::awaitable<StoreResult<std::uint8_t>> test_typer(const MutableEntry& item, const InitialBuckets& loaded) {
  const bool plain = std::all_of(item.value.begin() + 16, item.value.end(), [](std::uint8_t b) { return b == 0; });
  if (plain) {
    base::Hash named{};
    std::copy(item.value.begin(), item.value.begin() + 16, named.bytes.begin());
    co_return static_cast<std::uint8_t>(lookup_initial_item(loaded, item.context, named) ? 2 : 0);
  }
  co_return static_cast<std::uint8_t>(1 + item.value[0] % 4);
}

struct Item {
  MutableEntry entry;
  std::uint8_t type = 0;  // what the upgrade must give it
};

base::AddressContext context_of(std::uint8_t c) {
  base::AddressContext context;
  context.bytes[0] = c;
  context.bytes[15] = 0x5A;
  return context;
}

MutableEntry entry(base::Hash key, base::AddressContext context, MutableValue value) {
  MutableEntry e;
  e.hash = key;
  e.context = context;
  e.value = value;
  return e;
}

base::Hash key(std::uint8_t group, std::uint8_t slot, std::uint8_t third, std::uint8_t last) {
  base::Hash k{};
  k.bytes[0] = group;
  k.bytes[1] = slot;
  k.bytes[2] = third;
  k.bytes[31] = last;
  return k;
}

MutableValue address_value(std::uint8_t first) {
  MutableValue v{};
  v[0] = first;
  v[20] = 0xEE;
  return v;
}

// A value naming the item whose key starts with these bytes.
MutableValue naming_value(const base::Hash& named) {
  MutableValue v{};
  std::copy(named.bytes.begin(), named.bytes.begin() + 16, v.begin());
  return v;
}

// The store's items: a branch-like item (group 0x10) named by an item of a
// later group (0x20), a name whose target is missing, a slot of 21 items, two
// items differing only in their context, and one item in another context.
std::vector<Item> store_items() {
  std::vector<Item> items;
  const base::AddressContext ctx = context_of(1);
  base::Hash target = key(0x10, 0x01, 0x77, 0);
  target.bytes[5] = 0x42;
  items.push_back({entry(target, ctx, address_value(2)), 3});                           // 1 + 2 % 4
  items.push_back({entry(key(0x20, 0x02, 0x00, 1), ctx, naming_value(target)), 2});     // names the target
  items.push_back({entry(key(0x20, 0x02, 0x00, 2), ctx, naming_value(key(0x99, 0, 0, 0))), 0});
  for (std::uint8_t n = 0; n < 21; ++n) {
    // Inserted in descending key order, so that the rebuilt index differs from stored order.
    items.push_back({entry(key(0x30, 0x03, 0x00, static_cast<std::uint8_t>(200 - n)), ctx, address_value(n)),
                     static_cast<std::uint8_t>(1 + n % 4)});
  }
  items.push_back({entry(key(0x40, 0xFF, 0x00, 9), context_of(2), address_value(0)), 1});
  items.push_back({entry(key(0x40, 0xFF, 0x00, 9), context_of(3), address_value(1)), 2});
  items.push_back({entry(key(0xFF, 0x80, 0x00, 9), context_of(4), address_value(3)), 4});
  return items;
}

void write_initial_store(const fs::path& root, const std::vector<Item>& items) {
  std::vector<MutableEntry> entries;
  for (const Item& item : items) entries.push_back(item.entry);
  testing::write_initial_store(root, entries);
}

std::shared_ptr<MutableStore> open_store(const fs::path& root) {
  auto store = run_coro(MutableStore::open(root));
  EXPECT_TRUE(store) << (store ? "" : describe(store.error()));
  return store ? *store : nullptr;
}

StoreResult<void> upgrade(MutableStore& store, std::shared_ptr<RemoteConnection> remote) {
  return run_coro(upgrade_mutable_store(store, std::move(remote), test_typer));
}

std::uint32_t version_file(const fs::path& root) {
  const std::string bytes = read_bytes(root / "mutable" / "version");
  if (bytes.size() < 4) return 0;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

// Files an upgrade keeps only while it runs.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found;
  const fs::path dir = root / "mutable";
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".typed") != std::string::npos || name == "typed.pending" || name.ends_with(".tmp")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The typed store holds every item under its type, and under no other.
void expect_typed(const fs::path& root, const std::vector<Item>& items, const std::string& label) {
  EXPECT_EQ(version_file(root), 2u) << label;
  EXPECT_EQ(leftovers(root), std::vector<std::string>{}) << label;
  auto store = open_store(root);
  ASSERT_TRUE(store) << label;
  EXPECT_FALSE(store->needs_upgrade()) << label;
  for (const Item& item : items) {
    const std::string name = label + " item " + base::fmt_hash(item.entry.hash);
    auto got = run_coro(store->get(item.entry.context, item.entry.hash, item.type));
    ASSERT_TRUE(got) << name << " type " << int(item.type) << ": " << describe(got.error());
    EXPECT_EQ(*got, item.entry.value) << name;
    const std::uint32_t other = (item.type + 1) % 6;
    EXPECT_FALSE(run_coro(store->get(item.entry.context, item.entry.hash, other))) << name;
  }
}

TEST(MutableUpgrade, TypesEveryItemAndRecordsTheTypedFormat) {
  TempFolder root;
  const auto items = store_items();
  write_initial_store(root.path(), items);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->needs_upgrade());
    auto upgraded = upgrade(*store, std::make_shared<UnusedRemote>());
    ASSERT_TRUE(upgraded) << describe(upgraded.error());
    EXPECT_FALSE(store->needs_upgrade());
  }
  expect_typed(root.path(), items, "straight");
}

TEST(MutableUpgrade, RefusalsLeaveTheInitialStoreAsItWas) {
  {
    TempFolder root;
    write_initial_store(root.path(), store_items());
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    auto upgraded = upgrade(*store, nullptr);
    ASSERT_FALSE(upgraded);
    EXPECT_NE(describe(upgraded.error()).find("Mutable store upgrade requires a remote connection"), std::string::npos);
    EXPECT_EQ(version_file(root.path()), 1u);
    EXPECT_TRUE(store->needs_upgrade());
  }
  {
    // A current store: nothing to do, nothing written.
    TempFolder root;
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->needs_upgrade());
    ASSERT_TRUE(upgrade(*store, nullptr));
    EXPECT_EQ(version_file(root.path()), 3u);
  }
}

TEST(MutableUpgrade, AnItemThatCannotBeTypedFailsTheUpgradeAndTheNextOpenRetries) {
  TempFolder root;
  const auto items = store_items();
  write_initial_store(root.path(), items);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    // The remote cannot say whether it holds one item's value.
    const base::Hash unanswered = items[items.size() / 2].entry.hash;
    MutableItemTyper failing = [unanswered](const MutableEntry& item,
                                            const InitialBuckets& loaded) -> boost::asio::awaitable<StoreResult<std::uint8_t>> {
      if (item.hash == unanswered) co_return std::unexpected(StoreError(error_set::traced_error("query failed")));
      co_return co_await test_typer(item, loaded);
    };
    auto upgraded = run_coro(upgrade_mutable_store(*store, std::make_shared<UnusedRemote>(), failing));
    ASSERT_FALSE(upgraded);
    EXPECT_NE(describe(upgraded.error()).find("query failed"), std::string::npos) << describe(upgraded.error());
    EXPECT_EQ(version_file(root.path()), 1u);
    EXPECT_TRUE(store->needs_upgrade());
  }
  auto again = open_store(root.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->needs_upgrade());
  auto upgraded = upgrade(*again, std::make_shared<UnusedRemote>());
  ASSERT_TRUE(upgraded) << describe(upgraded.error());
  again.reset();
  expect_typed(root.path(), items, "retried");
}

TEST(MutableUpgrade, ACorruptSlotFileIsResetAndTheRestTyped) {
  TempFolder root;
  auto items = store_items();
  write_initial_store(root.path(), items);
  // The 0xFF group's file loses its last byte: its count no longer matches.
  const fs::path broken = fan_out_index_path(root.path() / "mutable", 0xFF, 0x80);
  std::string bytes = read_bytes(broken);
  bytes.pop_back();
  write_bytes(broken, bytes);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    auto upgraded = upgrade(*store, std::make_shared<UnusedRemote>());
    ASSERT_TRUE(upgraded) << describe(upgraded.error());
  }
  items.pop_back();
  expect_typed(root.path(), items, "corrupt slot");
}

// ---------------------------------------------------------------------------
// A crash after each step of the write-back.

// Run only as the child of the test below: upgrades the store named by the
// environment and is killed right after step number KILL_AT.
TEST(MutableUpgradeCrash, UpgradeInChildProcess) {
  const char* root = std::getenv("KESTRINE_TEST_UPGRADE_ROOT");
  const char* kill_at = std::getenv("KESTRINE_TEST_UPGRADE_KILL_AT");
  if (root == nullptr || kill_at == nullptr) GTEST_SKIP() << "run by AKillAfterEveryStepReopensToTheSameStore";
  const long target = std::strtol(kill_at, nullptr, 10);
  auto seen = std::make_shared<long>(0);
  set_upgrade_step_hook([seen, target](std::string_view) {
    if (++*seen == target) ::raise(SIGKILL);
  });
  auto store = open_store(fs::path(root));
  ASSERT_TRUE(store);
  ASSERT_TRUE(upgrade(*store, std::make_shared<UnusedRemote>()));
  set_upgrade_step_hook(nullptr);
}

TEST(MutableUpgradeCrash, AKillAfterEveryStepReopensToTheSameStore) {
  const auto items = store_items();
  // The steps of an uninterrupted run.
  std::vector<std::string> steps;
  {
    TempFolder root;
    write_initial_store(root.path(), items);
    set_upgrade_step_hook([&steps](std::string_view step) { steps.emplace_back(step); });
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(upgrade(*store, std::make_shared<UnusedRemote>()));
    set_upgrade_step_hook(nullptr);
  }
  ASSERT_GE(steps.size(), 9u);  // 5 slot files, the marker, the version, the renames, the end
  for (std::size_t k = 1; k < steps.size(); ++k) {
    const std::string label = "killed after " + steps[k - 1];
    TempFolder root;
    write_initial_store(root.path(), items);
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KESTRINE_TEST_UPGRADE_ROOT", root.path().c_str(), 1);
      ::setenv("KESTRINE_TEST_UPGRADE_KILL_AT", std::to_string(k).c_str(), 1);
      ::execl("/proc/self/exe", "kestrine_storage_mutable_upgrade_test",
              "--gtest_filter=MutableUpgradeCrash.UpgradeInChildProcess", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << label << ": status " << status;
    // The next open settles what the kill left; an upgrade still owed runs again.
    {
      auto store = open_store(root.path());
      ASSERT_TRUE(store) << label;
      if (store->needs_upgrade()) {
        auto upgraded = upgrade(*store, std::make_shared<UnusedRemote>());
        ASSERT_TRUE(upgraded) << label << ": " << describe(upgraded.error());
      }
    }
    expect_typed(root.path(), items, label);
  }
}

}  // namespace
}  // namespace kestrine::storage
