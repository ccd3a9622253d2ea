// Download tasks against a loopback file server that refuses HEAD, leaves out lengths and
// stalls: progress events, validation, cancellation and what each outcome leaves on disk.
#include "src/core/downloads/tasks/download_task.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/base64/base64.h"
#include "common/digest/sha256.h"
#include "src/core/auth/error_page.h"
#include "tests/fakes/download_server/fake_download_server.h"

namespace vellumo::core::downloads {
namespace {

namespace fs = std::filesystem;
using tests::fakes::DownloadScript;
using tests::fakes::FakeDownloadServer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class DownloadTask : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    data = fs::temp_directory_path() / ("vellumo-downloads-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(seed()));
    fs::create_directories(data);
    data = fs::canonical(data);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }
  DownloadEnvironment environment() {
    DownloadEnvironment env;
    env.data_folder = data;
    env.client = client;
    env.emit = [this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
    };
    return env;
  }
  std::expected<void, std::string> run(std::vector<records::DownloadItem> items, std::string task = "t1") {
    return runtime.block_on(download_files(tasks, environment(), std::move(items), std::move(task), Json::object()));
  }
  records::DownloadItem item(const FakeDownloadServer& server, std::string target, std::string save_path) {
    records::DownloadItem made;
    made.url = server.url(target);
    made.save_path.value = std::move(save_path);
    return made;
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  common::async::Runtime runtime{2, "downloads-test"};
  std::shared_ptr<utils::http_client::HttpClient> client = utils::http_client::HttpClient::create(runtime.executor());
  std::shared_ptr<DownloadTasks> tasks = std::make_shared<DownloadTasks>();
  fs::path data;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(DownloadTask, ProgressEveryTenMebibytesThenValidationThenTheFinalCount) {
  const std::string body(25u << 20, 'm');
  FakeDownloadServer server([&](const std::string& method, const std::string&) {
    if (method == "HEAD") return DownloadScript{405, "Method Not Allowed", {}, "", true};
    return DownloadScript{200, "OK", {}, body, true};
  });
  auto model = item(server, "/m.gguf", "models/m1/m.gguf");
  model.size = body.size();
  auto result = run({model});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fs::file_size(data / "models/m1/m.gguf"), body.size());
  EXPECT_FALSE(fs::exists(data / "models/m1/m.gguf.tmp"));
  EXPECT_FALSE(fs::exists(data / "models/m1/m.gguf.url"));
  auto all = seen();
  ASSERT_GE(all.size(), 4u);
  std::vector<std::uint64_t> counts;
  std::size_t validation_at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].first == "onModelValidationStarted") {
      validation_at = i;
      EXPECT_EQ(all[i].second, R"({"modelId":"m1","downloadType":"Model"})");
      continue;
    }
    EXPECT_EQ(all[i].first, "download-t1");
    auto payload = Json::parse(all[i].second);
    EXPECT_EQ(all[i].second.find("transferred"), 2u);  // "transferred" before "total"
    counts.push_back(payload.at("transferred"));
    EXPECT_EQ(payload.at("total"), body.size());  // learned from the GET's length
  }
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_GE(counts[0], 10u << 20);
  EXPECT_LT(counts[0], 20u << 20);
  EXPECT_GE(counts[1], 20u << 20);
  EXPECT_EQ(counts[2], body.size());
  EXPECT_EQ(counts[3], body.size());
  EXPECT_EQ(validation_at, 3u);  // after the file's own last event, before the final one
  EXPECT_EQ(server.requests()[0], "HEAD /m.gguf");
}

TEST_F(DownloadTask, AWrongDigestRemovesTheFileAndItsEmptyFolder) {
  FakeDownloadServer server([](const std::string& method, const std::string&) {
    if (method == "HEAD") return DownloadScript{200, "OK", {}, "abc", true};
    return DownloadScript{200, "OK", {}, "abc", false};  // no length: ends with the connection
  });
  auto bad = item(server, "/a.bin", "models/m2/a.bin");
  bad.sha256 = std::string(64, 'f');
  auto result = run({bad});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Hash verification failed. The downloaded file is corrupted or has been tampered with.");
  EXPECT_FALSE(fs::exists(data / "models/m2"));
  // The right digest in upper case is refused too; in lower case it passes.
  auto good = item(server, "/a.bin", "models/m2/a.bin");
  good.sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_FALSE(run({good}));
  good.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(run({good}));
  EXPECT_TRUE(fs::exists(data / "models/m2/a.bin"));
}

TEST_F(DownloadTask, CancellingAStalledTransferEndsAtOnceAndKeepsFilesThatWereThere) {
  FakeDownloadServer server([](const std::string& method, const std::string&) {
    DownloadScript script{200, "OK", {}, std::string(1 << 20, 's'), true};
    script.stall_at = method == "HEAD" ? std::string::npos : 1000;
    return script;
  });
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "keep.bin") << "earlier download";
  auto stalled = item(server, "/s.bin", "models/keep.bin");
  auto running = std::async(std::launch::async, [&] { return run({stalled}); });
  while (server.requests().size() < 2) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_download_task(*tasks, "t1"));
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download cancelled");
  EXPECT_EQ(fs::file_size(data / "models" / "keep.bin"), 16u);
  EXPECT_FALSE(fs::exists(data / "models" / "keep.bin.tmp"));
  EXPECT_FALSE(fs::exists(data / "models" / "keep.bin.url"));
  EXPECT_EQ(cancel_download_task(*tasks, "t1").error(), "No download task: t1");
}

TEST_F(DownloadTask, OneFailingItemStopsTheOthersWithoutRemovingWhatWasThere) {
  FakeDownloadServer server([](const std::string& method, const std::string& target) {
    if (target == "/missing") {
      // A page of words (a page without any blank is masked whole).
      std::string page;
      while (page.size() < (1 << 20)) page += "eeee ";
      return DownloadScript{404, "Not Found", {}, page, true};
    }
    DownloadScript script{200, "OK", {}, std::string(1 << 20, 's'), true};
    script.stall_at = method == "HEAD" ? std::string::npos : 1000;
    return script;
  });
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "other.bin") << "kept";
  const auto start = std::chrono::steady_clock::now();
  auto result = run({item(server, "/missing", "models/first.bin"), item(server, "/stall", "models/other.bin")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to download: HTTP status 404 Not Found, eeee")) << result.error();
  // The error page is cut to the body redactor's limit.
  EXPECT_LE(result.error().size(), std::string_view("Failed to download: HTTP status 404 Not Found, ").size() + 600u);
  EXPECT_EQ(fs::file_size(data / "models" / "other.bin"), 4u);
  // The stopped transfer cleans up after itself.
  for (int i = 0; i < 100 && fs::exists(data / "models" / "other.bin.tmp"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(data / "models" / "other.bin.tmp"));
}

// A destination is written by one transfer at a time. What a second run to the destination of a
// first one meets, for each state the first can be in: a running task is never disturbed (the
// second is refused before it asks anything of the network); a stopped one (cancelled by the
// user, or by a run under its own id) is waited for, then the second writes the destination.
// One task that names a destination twice is refused the same way.
TEST_F(DownloadTask, ADestinationIsWrittenByOneTransferAtATime) {
  FakeDownloadServer server([](const std::string& method, const std::string& target) {
    if (target == "/fresh") return DownloadScript{200, "OK", {}, "fresh bytes", true};
    DownloadScript script{200, "OK", {}, std::string(1 << 20, 's'), true};
    script.stall_at = method == "HEAD" ? std::string::npos : 1000;
    return script;
  });
  auto journal = std::make_shared<TransferJournal>(data / "downloads-in-flight.json");
  ASSERT_FALSE(journal->sweep().damage);
  const auto run_with_journal = [&](std::vector<records::DownloadItem> items, std::string task) {
    DownloadEnvironment env = environment();
    env.journal = journal;
    return runtime.block_on(download_files(tasks, std::move(env), std::move(items), std::move(task), Json::object()));
  };
  const fs::path destination = data / "models" / "same.bin";
  enum class First { running, cancelled, rerun, ended, none };
  struct Case {
    std::string name;
    First first;
    std::string second_id;
    int copies = 1;  // how often the second task names the destination
  };
  const std::vector<Case> cases = {
      {"another task while it runs", First::running, "t2"},
      {"its own id again while it runs", First::rerun, "t1"},
      {"another task after a cancel", First::cancelled, "t2"},
      {"another task after it ended", First::ended, "t2"},
      {"one task naming it twice", First::none, "t3", 2},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(data / "models", ignored);
    std::future<std::expected<void, std::string>> first;
    // However the case ends, the first task is stopped before its future is let go.
    struct StopFirst {
      DownloadTasks& tasks;
      ~StopFirst() { (void)cancel_download_task(tasks, "t1"); }
    } stop_first{*tasks};
    if (c.first != First::none && c.first != First::ended) {
      first = std::async(std::launch::async, [&] { return run_with_journal({item(server, "/stall", "models/same.bin")}, "t1"); });
      // Its transfer has written what the server sent before going quiet.
      const fs::path temp = side_file(destination, "tmp");
      for (int i = 0; i < 500 && !(fs::exists(temp) && fs::file_size(temp) == 1000); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(fs::file_size(side_file(destination, "tmp")), 1000u) << c.name;
    }
    if (c.first == First::ended) {
      ASSERT_TRUE(run_with_journal({item(server, "/fresh", "models/same.bin")}, "t1")) << c.name;
    }
    if (c.first == First::cancelled) {
      ASSERT_TRUE(cancel_download_task(*tasks, "t1")) << c.name;
    }
    const std::size_t asked = server.requests().size();
    // The model: refused exactly when a running task writes the destination, this one included.
    const bool refused = c.first == First::running || c.copies > 1;
    std::vector<records::DownloadItem> items(c.copies, item(server, "/fresh", "models/same.bin"));
    const auto second = run_with_journal(items, c.second_id);
    std::printf("%-32s expected %-8s got %s\n", c.name.c_str(), refused ? "refused" : "written",
                second ? "written" : second.error().c_str());
    if (refused) {
      ASSERT_FALSE(second) << c.name;
      EXPECT_EQ(second.error(), "Error: a download to " + destination.string() + " is already under way") << c.name;
      EXPECT_EQ(server.requests().size(), asked) << c.name << ": refused before anything was asked of the network";
    } else {
      ASSERT_TRUE(second) << c.name << ": " << second.error();
      std::ifstream in(destination);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fresh bytes") << c.name;
      EXPECT_FALSE(fs::exists(side_file(destination, "tmp"))) << c.name;
      EXPECT_FALSE(fs::exists(side_file(destination, "url"))) << c.name;
    }
    if (c.first == First::running) {
      // The running transfer's own files are as it left them.
      EXPECT_EQ(fs::file_size(side_file(destination, "tmp")), 1000u) << c.name;
      std::ifstream url(side_file(destination, "url"));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(url), {}), server.url("/stall")) << c.name;
      ASSERT_TRUE(cancel_download_task(*tasks, "t1")) << c.name;
    }
    if (first.valid()) {
      ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << c.name;
      const auto ended = first.get();
      ASSERT_FALSE(ended) << c.name;
      EXPECT_EQ(ended.error(), "Download cancelled") << c.name;
    }
    if (!refused) {
      // The stopped task's clean-up came before the second run's files: nothing of them went.
      EXPECT_TRUE(fs::exists(destination)) << c.name;
    }
  }
  // Every claim went with its task: the record names nothing.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(data / "downloads-in-flight.json");
    if (std::string(std::istreambuf_iterator<char>(in), {}) == R"({"side_files":[]})") break;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(data / "downloads-in-flight.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"side_files":[]})");
}

// A task cut by the end of its runtime in the middle of a transfer (as the program's end or a
// restart cuts it: its frames are destroyed, the destination's claim let go) leaves its side
// files in the record, and the next start's sweep removes them; only the claim of a side file
// the transfer had not made yet goes with the task.
TEST_F(DownloadTask, ATaskCutByTheEndOfItsRuntimeLeavesItsSideFilesToTheNextSweep) {
  FakeDownloadServer server([](const std::string& method, const std::string&) {
    DownloadScript script{200, "OK", {}, std::string(1 << 20, 'c'), true};
    script.stall_at = method == "HEAD" ? std::string::npos : 1000;
    return script;
  });
  const fs::path record = data / "downloads-in-flight.json";
  const fs::path destination = data / "models" / "cut.bin";
  const fs::path temp = side_file(destination, "tmp"), url = side_file(destination, "url");
  {
    common::async::Runtime cut_runtime{2, "downloads-cut"};
    DownloadEnvironment env = environment();
    env.client = utils::http_client::HttpClient::create(cut_runtime.executor());
    env.journal = std::make_shared<TransferJournal>(record);
    ASSERT_FALSE(env.journal->sweep().damage);
    auto running = cut_runtime.spawn_future(
        download_files(tasks, std::move(env), {item(server, "/cut.bin", "models/cut.bin")}, "t1", Json::object()));
    for (int i = 0; i < 500 && !(fs::exists(temp) && fs::file_size(temp) == 1000); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fs::file_size(temp), 1000u);
    ASSERT_TRUE(fs::exists(url));
  }  // the runtime ends here, the transfer with it
  const TransferSweep swept = TransferJournal(record).sweep();
  EXPECT_FALSE(swept.damage) << swept.damage.value_or("");
  std::vector<fs::path> removed = swept.removed;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{temp, url}));
  EXPECT_TRUE(swept.left.empty());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(url));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DownloadTask, SavePathsOutsideTheDataFolderAreRefusedBeforeAnyRequest) {
  FakeDownloadServer server([](const std::string&, const std::string&) { return DownloadScript{}; });
  fs::create_directories(data / ("../outside-" + data.filename().string()));
  fs::create_directory_symlink(data / ("../outside-" + data.filename().string()), data / "link");
  for (std::string path : {std::string("../../etc/x"), std::string("link/x"), std::string("/etc/x")}) {
    auto result = run({item(server, "/x", path)});
    ASSERT_FALSE(result) << path;
    EXPECT_NE(result.error().find("outside"), std::string::npos) << result.error();
  }
  // Refused before anything was asked of the network (not even the size probe).
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(data / ("../outside-" + data.filename().string()) / "x"));
  fs::remove_all(data / ("../outside-" + data.filename().string()));
}

TEST_F(DownloadTask, SideFilesAndHeaderSets) {
  EXPECT_EQ(side_file("/d/model.gguf", "tmp"), fs::path("/d/model.gguf.tmp"));
  EXPECT_EQ(side_file("/d/README", "url"), fs::path("/d/README.url"));
  EXPECT_EQ(side_file("/d/.env", "tmp"), fs::path("/d/.env.tmp"));
  auto set = headers_from_map(Json{{"Authorization", "Bearer x"}, {"x-a", "1"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
  EXPECT_EQ(headers_from_map(Json{{"bad name", "1"}}).error(), "Error: invalid HTTP header name");
  EXPECT_EQ(headers_from_map(Json{{"x", "a\r\nb"}}).error(), "Error: failed to parse header value");
}

}  // namespace
}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
namespace {

TEST(DownloadProxy, ExemptionsAndRecordChecks) {
  struct Exempt {
    std::string url;
    std::vector<std::string> entries;
    bool exempt;
  };
  const Exempt exemptions[] = {
      {"https://hf.co/m", {"*.hf.co"}, true},  // the suffix is the domain itself
      {"https://cdn.hf.co/m", {"*.hf.co"}, true},
      {"https://xhf.co/m", {"*hf.co", "*.hf.co"}, true},  // the host's text ends with it
      {"https://hf.com/m", {"*.hf.co", "hf.co"}, false},
      {"https://Example.com/m", {"example.com"}, true},
      {"https://example.com/m", {"EXAMPLE.com"}, false},
      {"https://any/m", {"*"}, true},
      {"not a url", {"*"}, false},
      {"https://any/m", {}, false},
  };
  for (const auto& c : exemptions) EXPECT_EQ(proxy_exempt(c.url, c.entries), c.exempt) << c.url;
  struct Record {
    auth::records::ProxyConfig proxy;
    std::string error;
  };
  const Record records_[] = {
      {{"ftp://p:21", {}, {}, {}, {}}, "Unsupported proxy scheme: ftp"},
      {{"http://", {}, {}, {}, {}}, "Invalid proxy URL 'http://': empty host"},
      {{"http://p:1", std::string("u"), {}, {}, {}}, "Username provided without password"},
      {{"http://p:1", {}, std::string("pw"), {}, {}}, "Password provided without username"},
      {{"http://p:1", {}, {}, std::vector<std::string>{""}, {}}, "Empty no_proxy entry"},
      {{"socks5://p:1", {}, {}, std::vector<std::string>{"*."}, {}}, "Invalid wildcard pattern: *."},
      {{"socks5://p:1080", std::string("u"), std::string("p"), {}, true}, ""},
      {{"corp:PW@p:3128", {}, {}, {}, {}}, ""},  // read as "http://corp:PW@p:3128"
      {{"socks5:p:1080", {}, {}, {}, {}}, "Invalid proxy URL 'socks5:p:1080': URL without a host"},
      // A proxy's user-info runs to its last "@", whatever its password holds.
      {{"http://corp:PA/SS@p:3128", {}, {}, {}, {}}, ""},
      {{"corp:PA#SS@p:3128", {}, {}, {}, {}}, ""},
      {{"CORP\\alice:PA?SS@p:3128", {}, {}, {}, {}}, ""},
      // The quoted proxy is the logged one: its scheme, host and port, never its user-info.
      {{"http//corp:PW@p:3128", {}, {}, {}, {}}, "Invalid proxy URL 'p:3128': scheme not followed by \"://\""},
      {{"http;//corp:PW@p:3128", {}, {}, {}, {}}, "Invalid proxy URL 'p:3128': scheme not followed by \"://\""},
      {{"socks5://corp:PW@p:x/y", {}, {}, {}, {}}, "Invalid proxy URL 'socks5://p:x': invalid port number"},
  };
  for (const auto& c : records_) {
    auto valid = validate_proxy_config(c.proxy);
    EXPECT_EQ(valid ? std::string() : valid.error(), c.error) << c.proxy.url;
  }
}

TEST_F(DownloadTask, AnItemsRefusedProxyEndsTheTaskBeforeAnyRequest) {
  FakeDownloadServer server([](const std::string&, const std::string&) { return DownloadScript{}; });
  auto proxied = item(server, "/x", "models/x.bin");
  proxied.proxy = auth::records::ProxyConfig{"ftp://p:21", {}, {}, {}, {}};
  auto result = run({proxied});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unsupported proxy scheme: ftp");
  EXPECT_TRUE(server.requests().empty());
  // Exempted by "*", the same record is never looked at and the file comes directly.
  proxied.proxy->no_proxy = std::vector<std::string>{"*"};
  EXPECT_TRUE(run({proxied}));
}

}  // namespace
}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
namespace {

// The shapes of secret a download can carry: in its URL (user-info, query values), in its proxy
// record and in the server's error page, each URL also written in the forms our reader takes
// without "//" or refuses for a password that holds "/", "#" or "?". None reaches a log line or
// the answer; the URL file that keeps the whole URL for a retry is the owner's alone.
TEST_F(DownloadTask, NoSecretOfTheUrlTheProxyOrTheErrorPageReachesTheLogOrTheAnswer) {
  const std::vector<std::string> secrets = {"pw-user-3f9a",   "tok-query-81c2", "sig-amz-77d0",
                                            "pw-proxy-5be1",  "acc-token-19e4", "ref-token-c0a8",
                                            "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXNlY3JldA",
                                            "sk-ant-api03-deadbeef", "frag-token-2c6b",
                                            // each half of a password that holds "/", "#" or "?"
                                            "pxa9", "pxb7", "pxc3", "pxd1", "pxe5", "pxf2", "pxg1", "pxh8"};
  const std::string page = R"({"error":"denied","access_token":"acc-token-19e4","refresh_token":"ref-token-c0a8",)"
                           R"("id":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXNlY3JldA",)"
                           R"("key":"sk-ant-api03-deadbeef","retry":"https://h.example/x?token=tok-query-81c2",)"
                           R"("cdn":"https:\/\/cdn.example\/m.bin?X-Amz-Signature=sig-amz-77d0",)"
                           R"("password":"pxe5 pxf2","api_key":"pxg1","proxy":"corp:pxh8@10.0.0.5:3128"})" +
                           std::string(8192, 'p');
  // The server's reason phrase holds a URL with user-info and a user-info without a scheme.
  FakeDownloadServer server([&](const std::string&, const std::string&) {
    return DownloadScript{403, "Forbidden: see http://alice:pw-user-3f9a@h.example/ via corp:pw-proxy-5be1@10.0.0.5:3128",
                          {}, page, true};
  });
  const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  const std::string address = "127.0.0.1:" + port;
  const std::string query = "/m.bin?token=tok-query-81c2&X-Amz-Signature=sig-amz-77d0#frag-token-2c6b";
  const std::string signed_url = "http://alice:pw-user-3f9a@" + address + query;
  // The answer names the status by its standard phrase, never by the server's reason phrase.
  const std::string forbidden = "Failed to download: HTTP status 403 Forbidden, ";
  struct Case {
    std::string name;
    std::string url;
    std::optional<auth::records::ProxyConfig> proxy;
    std::string error;  // how the answer begins
  };
  const auto proxy = [](std::string url) {
    auth::records::ProxyConfig made;  // the fake answers a proxy's request as it does any other
    made.url = std::move(url);
    made.ignore_ssl = true;
    return made;
  };
  auth::records::ProxyConfig exempt = proxy("http://proxy:pw-proxy-5be1@" + address);
  exempt.no_proxy = std::vector<std::string>{"*"};
  const std::string refused_proxy = "Invalid proxy URL '" + address + "': scheme not followed by \"://\"";
  const Case cases[] = {
      {"direct", signed_url, std::nullopt, forbidden},
      {"proxy", signed_url, proxy("http://proxy:pw-proxy-5be1@" + address), forbidden},
      {"exempt", signed_url, exempt, forbidden},
      // refused: its text names the proxy URL
      {"refused", signed_url, proxy("ftp://proxy:pw-proxy-5be1@" + address), "Unsupported proxy scheme: ftp"},
      // A proxy without a scheme is read as "http://"; one without slashes as our reader reads it.
      {"proxy-without-scheme", signed_url, proxy("proxy:pw-proxy-5be1@" + address), forbidden},
      {"proxy-without-slashes", signed_url, proxy("http:proxy:pw-proxy-5be1@" + address), forbidden},
      // A proxy's user-info runs to its last "@": a password holding "/", "#" or "?" is used whole.
      {"proxy-password-slash", signed_url, proxy("http://corp:pxa9/pxb7@" + address), forbidden},
      {"proxy-password-hash", signed_url, proxy("http://corp:pxc3#pxd1@" + address), forbidden},
      {"proxy-password-question", signed_url, proxy("corp:pxe5?pxf2@" + address), forbidden},
      // A `DOMAIN\user` name, with and without a scheme; a scheme typo is refused, naming no user.
      {"proxy-domain-user", signed_url, proxy("http://CORP\\alice:pw-proxy-5be1@" + address), forbidden},
      {"proxy-domain-user-no-scheme", signed_url, proxy("CORP\\alice:pw-proxy-5be1@" + address), forbidden},
      {"proxy-scheme-typo", signed_url, proxy("http//corp:pw-proxy-5be1@" + address), refused_proxy},
      {"proxy-scheme-typo-semicolon", signed_url, proxy("http;//corp:pw-proxy-5be1@" + address), refused_proxy},
      {"proxy-scheme-typo-socks", signed_url, proxy("socks5//corp:pw-proxy-5be1@" + address), refused_proxy},
      // The download URL itself in the same forms.
      {"url-without-slashes", "http:alice:pw-user-3f9a@" + address + query, std::nullopt, forbidden},
      {"url-password-slash", "http://carol:pxg1/pxh8@" + address + query, std::nullopt, "Error: "},
      // Our reader takes "\" for "/": host 127.0.0.2, port 4242, as logged; the request goes there
      // too, never to the server with "4242\" for a password.
      {"url-backslash", "http://127.0.0.2:4242\\@" + address + query, std::nullopt, "Error: "},
  };

  std::ostringstream lines;
  auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", capture));
  spdlog::set_level(spdlog::level::debug);
  for (const auto& c : cases) {
    auto model = item(server, "/unused", "models/" + c.name + "/m.bin");
    model.url = c.url;
    model.proxy = c.proxy;
    model.size = 10;
    const auto result = run({model}, "t-" + c.name);
    ASSERT_FALSE(result) << c.name;
    for (const auto& secret : secrets) EXPECT_EQ(result.error().find(secret), std::string::npos) << c.name << ": " << result.error();
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    if (c.error == forbidden) {
      EXPECT_LE(result.error().size(), forbidden.size() + 600u);
      // The URL file stays for a retry, with the URL whole, readable by the owner alone.
      const fs::path url_file = data / "models" / c.name / "m.bin.url";
      ASSERT_TRUE(fs::exists(url_file)) << c.name;
      EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      std::ifstream in(url_file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.url);
    }
  }
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);
  const std::string logged = lines.str();
  EXPECT_NE(logged.find("Using proxy http://" + address + " for URL http://" + address + "/m.bin?token=[hash:"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Bypassing proxy for URL"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Downloading from original URL: http://" + address + "/m.bin?token=[hash:"), std::string::npos)
      << logged;
  for (const auto& secret : secrets) EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
  EXPECT_EQ(logged.find("Using proxy http://corp"), std::string::npos) << logged;
  // The proxy was asked with each password whole, a `DOMAIN\user` name's backslash included.
  std::string heads;
  for (const auto& head : server.heads()) heads += head + "\n";
  for (const std::string credentials : {"corp:pxa9/pxb7", "corp:pxc3#pxd1", "corp:pxe5?pxf2", "CORP\\alice:pw-proxy-5be1"}) {
    EXPECT_NE(heads.find("Proxy-Authorization: Basic " + common::base64_encode(credentials)), std::string::npos)
        << credentials << "\n" << heads;
  }
}

}  // namespace
}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
namespace {

// Writings of a text a level deeper: its marks as "%XX", or "&" and its marks as numeric entities.
std::string percent_level(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      ((out += '%') += kHex[static_cast<unsigned char>(c) >> 4]) += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}
std::string entity_level(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool mark = c == ':' || c == '/' || c == '?' || c == '#' || c == '@' || c == '&' || c == '%' || c == '=';
    out += mark ? "&#" + std::to_string(static_cast<int>(c)) + ";" : std::string(1, c);
  }
  return out;
}

// A page in UTF-16LE without its mark that begins with an ideographic blank (U+3000).
std::string bare_utf16(const std::string& ascii) {
  std::string out("\0\x30", 2);
  for (const char c : ascii) (out += c) += '\0';
  return out;
}

// A server's error page or reason phrase carrying a secret the way servers write one: a URL
// encoded over one to eight levels (percent escapes and entities in turn), a request target whose
// path holds "://", a header's value in a column under a header row, a server variable's cell,
// the page in UTF-8 or in UTF-16 without its mark. The model is the same secret as a plain URL's
// password, which the answer never shows: no 4-byte piece of it reaches the answer, which still
// names the status.
TEST_F(DownloadTask, AnErrorPageOrReasonPhraseWrittenAnyWayNeverShowsItsSecret) {
  const std::string secret = "QWZRTKVNJ";
  struct Answer {
    std::string name, reason, page;
  };
  std::vector<Answer> answers;
  std::string encoded = "https://alice:" + secret + "@h.example/p?sig=" + secret;
  for (int level = 1; level <= 8; ++level) {
    encoded = level % 2 == 1 ? percent_level(encoded) : entity_level(encoded);
    answers.push_back({"page x" + std::to_string(level), "Forbidden", "<p>next=" + encoded + "&amp;b=1</p>"});
    answers.push_back({"reason x" + std::to_string(level), "Forbidden next=" + encoded, "denied"});
  }
  answers.push_back({"reason target", "Forbidden GET /://corp}?sig=" + secret + " HTTP/1.1", "denied"});
  answers.push_back({"page target", "Forbidden", "GET /://corp}?X-Amz-Signature=" + secret + " HTTP/1.1"});
  const std::string columns = "<table><tr><th>Host</th><th>Authorization&nbsp;:</th></tr><tr><td>h.example</td><td>Bearer " +
                              secret + "</td></tr></table>";
  const std::string server_variable = "<table><tr><td>$_SERVER['HTTP_X_API_KEY']</td><td>" + secret + "</td></tr></table>";
  for (const auto& [name, page] : {std::pair{std::string("columns"), columns}, std::pair{std::string("server variable"), server_variable}}) {
    answers.push_back({name, "Forbidden", page});
    answers.push_back({name + " utf-16", "Forbidden", bare_utf16(page)});
  }
  FakeDownloadServer server([&](const std::string&, const std::string& target) {
    const std::size_t index = std::stoul(target.substr(target.rfind('/') + 1));
    return DownloadScript{403, answers[index].reason, {}, answers[index].page, true};
  });
  std::size_t failures = 0;
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const auto result = run({item(server, "/a/" + std::to_string(index), "models/a" + std::to_string(index) + "/m.bin")},
                            "t-" + std::to_string(index));
    ASSERT_FALSE(result) << answers[index].name;
    bool kept = false;
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) kept = kept || result.error().find(secret.substr(at, 4)) != std::string::npos;
    const bool names_status = result.error().starts_with("Failed to download: HTTP status 403 Forbidden");
    std::printf("%-20s %s\n", answers[index].name.c_str(), kept ? "KEPT" : !names_status ? "NO STATUS" : "ok");
    if ((kept || !names_status) && ++failures <= 8) ADD_FAILURE() << answers[index].name << ": " << result.error();
  }
  EXPECT_EQ(failures, 0u);
}

// The answer to a failed status is built from known-safe parts, the page redacted whole: a
// secret-bearing text split at every position between the server's reason phrase and its page
// (a key in one and its value in the other, a secret halved), under a status with a standard
// phrase and one without. The model: the answer is the status with its standard phrase and the
// page as the one page redaction answers it alone, whatever the reason phrase held; so no piece
// of the secret the reason phrase held shows, nor any of it while the page holds the secret's
// form whole (a page holding only a bare word whose label the reason phrase held shows that word,
// without the label). A page in UTF-16 without its mark, opening with characters whose bytes show no order,
// is read in the order its Content-Type names.
TEST_F(DownloadTask, AFailedStatusIsAnsweredByItsStandardPhraseAndThePageRedactedWhole) {
  const std::string secret = "QWZRTKVNJ";
  // Each text, and where the form that carries its secret begins.
  const std::vector<std::pair<std::string, std::size_t>> texts = {
      {"Authorization: Bearer " + secret, 0},
      {"see https://alice:" + secret + "@h.example/p", 4},
      {"api_key=" + secret, 0},
      {R"({"access_token":")" + secret + R"("})", 1},
      {"X-Api-Key: " + secret + " next", 0},
  };
  const std::vector<std::pair<int, std::string>> statuses = {{403, "403 Forbidden"}, {404, "404 Not Found"},
                                                             {499, "499 <unknown status code>"}};
  struct Answer {
    int status;
    std::string reason, page, content_type, expected;
    bool page_holds_form;  // the page holds the secret's form whole
  };
  std::vector<Answer> answers;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const auto& [text, form_at] = texts[t];
    for (std::size_t split = 0; split <= text.size(); ++split) {
      const auto& [status, phrase] = statuses[(t + split) % statuses.size()];
      const std::string page = text.substr(split);
      answers.push_back({status, "Forbidden " + text.substr(0, split), page, "",
                         "Failed to download: HTTP status " + phrase + ", " + auth::redact_error_page(page),
                         split <= form_at});
    }
  }
  // UTF-16LE without its mark, opening with 48 characters U+4E2D (bytes 2D 4E: no NUL).
  std::string wide;
  std::string lead;
  for (int i = 0; i < 48; ++i) {
    wide += "\x2D\x4E";
    lead += "\xE4\xB8\xAD";
  }
  for (const char c : std::string(" Authorization: Bearer " + secret)) (wide += c) += '\0';
  for (const std::string content_type : {"text/html; charset=UTF-16LE", "text/html; charset=\"utf-16\""}) {
    answers.push_back({403, "Forbidden", wide, content_type,
                       "Failed to download: HTTP status 403 Forbidden, " + lead + " Authorization: Bearer [REDACTED:bearer]",
                       true});
  }
  FakeDownloadServer server([&](const std::string&, const std::string& target) {
    const Answer& answer = answers[std::stoul(target.substr(target.rfind('/') + 1))];
    DownloadScript script{answer.status, answer.reason, {}, answer.page, true};
    if (!answer.content_type.empty()) script.headers.emplace_back("Content-Type", answer.content_type);
    return script;
  });
  std::size_t failures = 0;
  std::string matrix;
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const Answer& answer = answers[index];
    const auto result = run({item(server, "/a/" + std::to_string(index), "models/a" + std::to_string(index) + "/m.bin")},
                            "t-" + std::to_string(index));
    ASSERT_FALSE(result) << index;
    bool sound = result.error() == answer.expected;
    const std::string reason_part = answer.reason.substr(std::min(answer.reason.size(), std::string("Forbidden ").size()));
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      const std::string piece = secret.substr(at, 4);
      const bool in_reason = reason_part.find(piece) != std::string::npos;
      if ((in_reason || answer.page_holds_form) && result.error().find(piece) != std::string::npos) sound = false;
    }
    matrix += sound ? '.' : 'x';
    if (!sound && ++failures <= 8) {
      ADD_FAILURE() << index << " reason \"" << answer.reason << "\", page \"" << answer.page << "\": " << result.error()
                    << "\n  expected: " << answer.expected;
    }
  }
  std::printf("%zu answers (texts split at every position, then UTF-16 pages by charset): %s\n", answers.size(),
              matrix.c_str());
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::downloads
