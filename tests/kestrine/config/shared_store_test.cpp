/*
 * Runs the creation of a shared store against a fake store factory and a private temporary folder,
 * then looks at what is left behind: the factory calls, the event sent to the sink, the store's
 * own TOML file and the registry of known stores. The fixture redirects the global folder through
 * an environment variable and installs a process-wide sink, so both must be undone after each
 * test.
 */
#include "kestrine/config/shared_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::config {
namespace {

namespace fs = std::filesystem;

// Records what it was asked to create; fails on request.
class FakeStores : public StoreFactory {
 public:
  ConfigTask<void> create_immutable_store(fs::path folder, StoreConfig settings,
                                          std::array<std::uint64_t, 8> options) override {
    calls.push_back("immutable " + folder.string());
    last_settings = settings;
    last_options = options;
    // The folder appears even when the call is about to fail, and the call has already been
    // recorded by then.
    fs::create_directories(folder);
    if (fail_immutable) co_return std::unexpected(error_set::traced_error("Failed to create data store for repository."));
    co_return ConfigResult<void>{};
  }
  ConfigTask<void> create_mutable_store(fs::path folder, StoreConfig, std::array<std::uint64_t, 8>) override {
    calls.push_back("mutable " + folder.string());
    co_return ConfigResult<void>{};
  }
  std::vector<std::string> calls;
  StoreConfig last_settings;
  std::array<std::uint64_t, 8> last_options{};
  bool fail_immutable = false;
};

class SharedStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string and
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kio-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::setenv("KESTRINE_GLOBAL_PATH", (dir / "global").c_str(), 1);
    stores = std::make_shared<FakeStores>();
    set_shared_store_create_sink([this](std::string_view f) { events.emplace_back(f); });
  }
  void TearDown() override {
    // The sink captures the fixture's `this`, so it has to be cleared before the fixture is
    // destroyed.
    set_shared_store_create_sink({});
    ::unsetenv("KESTRINE_GLOBAL_PATH");
    fs::remove_all(dir);
  }
  // Needs a registry file that exists and parses, because both results are dereferenced unchecked.
  // Call it after a successful creation.
  SharedStoreRegistry registry() {
    std::ifstream in(*shared_store_registry_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return *read_shared_store_registry(text);
  }
  fs::path dir;
  std::shared_ptr<FakeStores> stores;
  std::vector<std::string> events;
};

TEST_F(SharedStores, CreateWritesConfigEventAndRegistry) {
  fs::path root = dir / "root";
  auto r = run_coro(create_shared_store("https://r.example", root, root / "shared_store", stores));
  ASSERT_TRUE(r) << error_set::display(r.error());
  // Both stores live in one folder, and the immutable one is created first.
  EXPECT_EQ(stores->calls, (std::vector<std::string>{"immutable " + (root / "shared_store").string(),
                                                     "mutable " + (root / "shared_store").string()}));
  EXPECT_EQ(stores->last_options, kSharedStoreOptions);
  EXPECT_EQ(events, std::vector<std::string>{(root / "shared_store").string()});
  std::ifstream in(root / "shared_store" / "shared_store.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "remote_url = \"https://r.example\"\n\n[store_config]\nmax_capacity = 2000000\n"
                  "eviction_delay = 30\nmax_size = 10737418240\ncompaction_delay = 50\n");
  EXPECT_EQ(registry(), (SharedStoreRegistry{{{"https://r.example", root.string()}}}));

  // The same path again (spelled differently) adds nothing.
  ASSERT_TRUE(run_coro(create_shared_store("https://other", root / "x" / "..", root / "shared_store", stores)));
  // The URL differs from the first call but the count stays at one, so the path alone decides
  // whether a store is already registered. `root/x/..` must be reduced to `root` for that
  // comparison.
  EXPECT_EQ(registry().entries.size(), 1u);
}

TEST_F(SharedStores, WithoutRemoteUrl) {
  fs::path root = dir / "plain";
  ASSERT_TRUE(run_coro(create_shared_store(std::nullopt, root, root, stores)));
  // A missing URL becomes an empty string in the registry, while the store's own file leaves the
  // key out and reads back as unset.
  EXPECT_EQ(registry().entries.at(0).remote_url, "");
  auto config = run_coro(load_config_file<SharedStoreConfig>(root / "shared_store.toml"));
  EXPECT_FALSE(config->remote_url);
  EXPECT_EQ(config->store_config, shared_store_tuning());
}

TEST_F(SharedStores, StoreFailureStopsEarly) {
  stores->fail_immutable = true;
  auto r = run_coro(create_shared_store(std::nullopt, dir / "s", dir / "s", stores));
  ASSERT_FALSE(r);
  // The creation step puts its own context in front of the factory's message.
  EXPECT_EQ(error_set::display(r.error()), "creating immutable store: Failed to create data store for repository.");
  // The failure comes before the event and the registry entry, so a store that was not made is
  // neither announced nor listed.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(*shared_store_registry_path()));
}

}  // namespace
}  // namespace kestrine::config
