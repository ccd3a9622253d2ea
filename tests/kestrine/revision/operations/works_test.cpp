// The operations' own steps inside a call, on a working copy with real stores:
// the maintenance bounds read from the dot directory's configuration, the
// state verification's starting path, and the pairing of per-path commit
// messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/revision/operations/operations.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::operations {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::write_bytes;

// The library's log lines while it lives.
class Lines {
 public:
  Lines() {
    {
      std::lock_guard hold(mutex());
      lines().clear();
    }
    base::set_minimum_log_level(0);
    base::set_host_log_callback(&Lines::record, nullptr);
  }
  ~Lines() { base::set_host_log_callback(nullptr, nullptr); }
  bool has(std::string_view text) const {
    std::lock_guard hold(mutex());
    return std::find(lines().begin(), lines().end(), text) != lines().end();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void record(std::uint32_t, const char*, std::size_t, const char* message, std::size_t length, void*) {
    std::lock_guard hold(mutex());
    lines().emplace_back(message, length);
  }
};

struct Events {
  std::mutex mutex;
  std::vector<std::uint32_t> tags;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard hold(self->mutex);
    self->tags.push_back(event->tag);
  }
  std::size_t work_events() {
    std::lock_guard hold(mutex);
    return static_cast<std::size_t>(std::count_if(tags.begin(), tags.end(), [](std::uint32_t tag) {
      return tag != api::EventTag<api::KestrineEndEventData>::value;
    }));
  }
};

template <class T>
T in_call(boost::asio::awaitable<T> task, Events* events = nullptr) {
  api::KestrineGlobalArgs globals{};
  globals.local = 1;
  globals.offline = 1;
  return testing::run_in_call(globals, events ? &Events::callback : nullptr, events, std::move(task));
}

TEST(Gc, TheStoreTableOfTheConfigurationBoundsTheMaintenance) {
  struct Row {
    std::string name;
    std::optional<std::string> config;  // none: no file
    bool compacts;
    bool evicts;
  };
  const std::vector<Row> rows = {
      {"no configuration file", std::nullopt, false, false},
      {"no store table", "identity = \"artist@example.test\"\n", false, false},
      {"eviction only", "[store]\nmax_size = 0\nmax_capacity = 100000\n", false, true},
      {"compaction only", "[store]\nmax_size = 1000000000000\n", true, false},
      {"both", "[store]\nmax_size = 1000000000000\nmax_capacity = 100000\n", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LocalWorkingCopy copy;
    const stdfs::path config = *copy.context->dot_kestrine_folder() / "config.toml";
    std::error_code ignored;
    stdfs::remove(config, ignored);
    if (row.config) write_bytes(config, *row.config);
    Lines lines;
    auto done = in_call(gc(copy.context));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(lines.has("Store compactor done"), row.compacts);
    EXPECT_EQ(lines.has("Store evictor done"), row.evicts);
  }
}

TEST(Gc, AConfigurationThatDoesNotParseFailsBeforeTheStoreIsTouched) {
  testing::LocalWorkingCopy copy;
  write_bytes(*copy.context->dot_kestrine_folder() / "config.toml", "[store\nmax_size = ");
  Lines lines;
  auto done = in_call(gc(copy.context));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug().find("Failed to load config file"), std::string::npos) << done.error().debug();
  EXPECT_FALSE(lines.has("Store compactor done"));
  EXPECT_FALSE(lines.has("Store evictor done"));
}

TEST(VerifyState, AStartingPathOutsideTheWorkingTreeFailsBeforeAnyEvent) {
  testing::LocalWorkingCopy copy;
  Events events;
  auto verified = in_call(verify_state(copy.context, std::string("/somewhere/else/entirely"), false), &events);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().debug().find("Invalid repository path"), std::string::npos) << verified.error().debug();
  EXPECT_EQ(events.work_events(), 0u);
}

TEST(VerifyState, TheWholeRepositoryVerifiesWithBeginThenEnd) {
  testing::LocalWorkingCopy copy;
  Events events;
  auto verified = in_call(verify_state(copy.context, std::nullopt, false), &events);
  ASSERT_TRUE(verified) << verified.error().display();
  std::lock_guard hold(events.mutex);
  ASSERT_GE(events.tags.size(), 2u);
  EXPECT_EQ(events.tags[0], api::EventTag<api::KestrineRepositoryVerifyStateBeginEventData>::value);
  EXPECT_EQ(events.tags[1], api::EventTag<api::KestrineRepositoryVerifyStateEndEventData>::value);
}

TEST(Commit, UnequalPathAndMessageListsAreWarnedAboutAndIgnored) {
  testing::LocalWorkingCopy copy;
  Lines lines;
  CommitArguments arguments;
  arguments.message = "nothing here";
  arguments.layer_paths = {"a", "b"};
  arguments.layer_messages = {"one"};
  auto committed = in_call(commit(copy.context, arguments));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().display(), "Nothing staged for commit");
  EXPECT_TRUE(lines.has("layer_paths length (2) does not match layer_messages length (1), ignoring per-layer messages"));
}

}  // namespace
}  // namespace kestrine::revision::operations
