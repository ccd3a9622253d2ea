// The store plug-in's commands as the front end calls them ("plugin:store|..."), on real files in
// a temporary data folder, with auto-save on a manual clock.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "platform/webview/key_value_store.h"
#include "platform/webview/webview.h"

namespace vellumo::platform::webview {
namespace {

namespace fs = std::filesystem;

// A default Answer is a refusal with a null value. call returns it when no reply arrives, after it
// has already recorded a test failure, so a check that expects a refusal cannot hide a missing
// reply.
struct Answer {
  bool ok = false;
  Json value;
};

class StoreCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable string
    // and folder_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "kv-commands-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    StorePluginOptions options;
    // The text goes to a neighbouring ".tmp" file that is then renamed over the target. The
    // unnamed stream is flushed and closed at the end of its statement, before the rename. The
    // counter rises last, so a test that sees the new count also finds the finished file.
    options.writer = [this](const fs::path& path, std::string_view text) -> std::expected<void, std::string> {
      const fs::path temporary = path.string() + ".tmp";
      std::ofstream(temporary, std::ios::binary) << text;
      fs::rename(temporary, path);
      ++writes_;
      return {};
    };
    options.base_folder = [this]() -> std::expected<fs::path, std::string> { return folder_; };
    options.executor = runtime_.executor();
    // Time for the plug-in moves only when a test advances this clock, so an auto-save delay
    // cannot run out by itself during a slow run.
    options.clock = &clock_;
    ASSERT_TRUE(app_.register_plugin(key_value_store_plugin(std::move(options))).has_value());
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Sends one command through the application as the window "main" at the app's own origin and
  // blocks until the responder fires. The reply text must be JSON for refusals as well as results,
  // because both are parsed here; a refusal's message therefore arrives as a JSON string.
  Answer call(std::string command, Json args) {
    CommandRequest request;
    request.command = "plugin:store|" + command;
    request.args = std::move(args);
    request.window_label = "main";
    request.origin = std::string(kAppOrigin);
    // The callback shares ownership of the promise, so an answer that arrives after this function
    // has given up still has a live object to write to.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    app_.invoke(std::move(request), Responder(command, [promise](bool ok, std::string text) {
                  promise->set_value({ok, std::move(text)});
                }));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    auto [ok, text] = future.get();
    return {ok, Json::parse(text)};
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Polls in real time, for at least four seconds (2000 rounds of 2 ms) before giving up. It
  // returns as soon as the count is reached and accepts a higher one, so a test that needs an
  // exact number has to compare writes_ itself.
  bool wait_for_writes(int count) {
    for (int i = 0; i < 2000 && writes_.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return writes_.load() >= count;
  }

  fs::path folder_;
  // The clock and the runtime are declared before app_ and so are destroyed after it; the plug-in
  // registered there was handed the clock's address and the runtime's executor.
  common::ManualClock clock_;
  common::async::Runtime runtime_{1, "store-commands-test"};
  Application app_{ApplicationConfig{}};
  // Atomic because the test thread reads it while the writer may be running on the runtime's
  // executor.
  std::atomic<int> writes_{0};
};

TEST_F(StoreCommandsTest, EveryCommandWorksOnALoadedStore) {
  std::ofstream(folder_ / "settings.json") << R"({"theme": "dark", "count": 1})";
  // "theme" is both in the file and in the defaults, "lang" only in the defaults, so the two reads
  // below tell which source supplied each value.
  auto loaded = call("load", {{"path", "settings.json"}, {"options", {{"defaults", {{"lang", "en"}, {"theme", "light"}}},
                                                                      {"autoSave", false}}}});
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();
  const Json rid = loaded.value;
  EXPECT_EQ(call("load", {{"path", "settings.json"}}).value, rid) << "one id per store";
  EXPECT_EQ(call("get_store", {{"path", "settings.json"}}).value, rid);
  EXPECT_EQ(call("get_store", {{"path", "other.json"}}).value, nullptr);

  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "theme"}}).value, Json::array({"dark", true})) << "the file wins";
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "lang"}}).value, Json::array({"en", true})) << "a missing key defaults";
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "none"}}).value, Json::array({nullptr, false}));
  EXPECT_TRUE(call("set", {{"rid", rid}, {"key", "nested"}, {"value", {{"a", Json::array({1, 2})}}}}).ok);
  EXPECT_EQ(call("has", {{"rid", rid}, {"key", "nested"}}).value, true);
  // Four entries: "theme" and "count" from the file, "lang" from the defaults and "nested" from
  // the set above.
  EXPECT_EQ(call("length", {{"rid", rid}}).value, 4);
  // Order matters here: the file's keys in file order, then the added default, then the key set
  // last. The indexes 3 and 1 in the next checks depend on it.
  EXPECT_EQ(call("keys", {{"rid", rid}}).value, Json::array({"theme", "count", "lang", "nested"}));
  EXPECT_EQ(call("values", {{"rid", rid}}).value[3], Json({{"a", Json::array({1, 2})}}));
  EXPECT_EQ(call("entries", {{"rid", rid}}).value[1], Json::array({"count", 1}));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "count"}}).value, true);
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "count"}}).value, false);

  ASSERT_TRUE(call("save", {{"rid", rid}}).ok);
  EXPECT_EQ(Json::parse(read(folder_ / "settings.json")),
            Json({{"theme", "dark"}, {"lang", "en"}, {"nested", {{"a", Json::array({1, 2})}}}}));

  // The file is replaced behind the store's back. After the reload only "fresh" is left, so a
  // reload drops the values in memory and does not fill in the defaults again.
  std::ofstream(folder_ / "settings.json", std::ios::trunc) << R"({"fresh": true})";
  ASSERT_TRUE(call("reload", {{"rid", rid}}).ok);
  EXPECT_EQ(call("keys", {{"rid", rid}}).value, Json::array({"fresh"}));
  ASSERT_TRUE(call("reset", {{"rid", rid}}).ok);
  // A reset goes back to the defaults alone, in their own order: "theme" is "light" now, not the
  // "dark" that the file once held, and "fresh" is gone.
  EXPECT_EQ(call("entries", {{"rid", rid}}).value, Json::array({Json::array({"lang", "en"}), Json::array({"theme", "light"})}));
  ASSERT_TRUE(call("clear", {{"rid", rid}}).ok);
  EXPECT_EQ(call("length", {{"rid", rid}}).value, 0);
  EXPECT_EQ(writes_.load(), 1) << "auto-save was off";
}

TEST_F(StoreCommandsTest, ChangesAreSavedOnceTheDelayHasPassed) {
  // No options are passed, so this test runs with the plug-in's default auto-save setting and
  // delay.
  auto rid = call("load", {{"path", "auto.json"}}).value;
  ASSERT_TRUE(rid.is_number());
  ASSERT_TRUE(call("set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
  ASSERT_TRUE(call("set", {{"rid", rid}, {"key", "b"}, {"value", 2}}).ok);
  // A real pause, during which the manual clock stands still. It gives a write that did not wait
  // for the clock the time to show up in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(writes_.load(), 0) << "nothing before the delay";
  clock_.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(wait_for_writes(1));
  EXPECT_EQ(Json::parse(read(folder_ / "auto.json")), Json({{"a", 1}, {"b", 2}}));
  // wait_for_writes returns at the first write, so a second one could still be on its way; this
  // pause lets it land before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(writes_.load(), 1) << "two changes within the delay, one save";
}

TEST_F(StoreCommandsTest, PathsIdsAndKeysFromThePageAreChecked) {
  fs::create_directory(folder_ / "sub");
  std::ofstream(folder_ / "broken.json") << "{";
  fs::create_symlink("/etc/hostname", folder_ / "link.json");
  struct Case {
    const char* name;
    std::string command;
    Json args;
  };
  // The sub-folder exists, so "sub/x.json" is not refused merely for a missing folder. The NUL
  // case passes the length 3 explicitly, since a string built from the bare literal would end
  // after "a".
  const Case cases[] = {
      {"a climb out of the folder", "load", {{"path", "../escape.json"}}},
      {"an absolute path", "load", {{"path", "/etc/passwd"}}},
      {"a sub-folder path", "load", {{"path", "sub/x.json"}}},
      {"a NUL byte", "load", {{"path", std::string("a\0b", 3)}}},
      {"a file that does not parse", "load", {{"path", "broken.json"}}},
      {"a link", "load", {{"path", "link.json"}}},
      {"no path", "load", Json::object()},
      {"an unknown id", "get", {{"rid", 77}, {"key", "a"}}},
      {"no id", "keys", Json::object()},
  };
  for (const auto& c : cases) EXPECT_FALSE(call(c.command, c.args).ok) << c.name;
  EXPECT_EQ(read(folder_ / "broken.json"), "{") << "a file that does not parse is left as it is";
  auto rid = call("load", {{"path", "ok.json"}}).value;
  // One character over the limit, the shortest key that must be refused.
  EXPECT_FALSE(call("get", {{"rid", rid}, {"key", std::string(kStoreKeyLimit + 1, 'k')}}).ok);
  // A missing value is an error; it is not stored as null.
  EXPECT_FALSE(call("set", {{"rid", rid}, {"key", "a"}}).ok) << "no value";
  EXPECT_FALSE(call("unknown", {{"rid", rid}}).ok);
  EXPECT_FALSE(fs::exists(folder_ / ".." / "escape.json"));
}

TEST_F(StoreCommandsTest, AStoreTooLargeToReadBackIsNotSaved) {
  auto rid = call("load", {{"path", "big.json"}, {"options", {{"autoSave", false}}}}).value;
  ASSERT_TRUE(call("set", {{"rid", rid}, {"key", "small"}, {"value", 1}}).ok);
  ASSERT_TRUE(call("save", {{"rid", rid}}).ok);
  // The value alone has as many characters as the file limit, so the quotes, the key and the other
  // entry push the saved text over it. The set still succeeds: the size is judged at the save, not
  // at the change.
  ASSERT_TRUE(call("set", {{"rid", rid}, {"key", "big"}, {"value", std::string(kStoreFileLimit, 'x')}}).ok);
  auto saved = call("save", {{"rid", rid}});
  EXPECT_FALSE(saved.ok);
  EXPECT_NE(saved.value.get<std::string>().find("larger than"), std::string::npos);
  EXPECT_EQ(Json::parse(read(folder_ / "big.json")), Json({{"small", 1}})) << "the previous file stays";
}

}  // namespace
}  // namespace vellumo::platform::webview
