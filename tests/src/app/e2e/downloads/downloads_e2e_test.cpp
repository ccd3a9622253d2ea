// download_files and cancel_download_task through the real program: the progress events reach
// the window (and so the automation channel), a wrong digest leaves nothing, a stalled transfer
// is cancelled at once while a file already at its destination stays, one failing item stops
// the others with its error page cut, and save paths leaving the data folder are refused.
#include "tests/fakes/download_server/fake_download_server.h"
#include "tests/src/app/e2e/e2e_harness.h"

namespace {

using vellumo::tests::fakes::DownloadScript;
using vellumo::tests::fakes::FakeDownloadServer;

class Downloads : public VellumoEndToEnd {
 protected:
  fs::path data_folder() const { return root_ / "data" / "Tovra" / "data"; }
  static json item(const FakeDownloadServer& server, const std::string& target, const std::string& save_path) {
    return {{"url", server.url(target)}, {"save_path", save_path}};
  }
  static json download(int id, json items, const std::string& task) {
    return {{"id", id}, {"cmd", "download_files"},
            {"args", {{"items", std::move(items)}, {"taskId", task}, {"headers", json::object()}}}};
  }
};

TEST_F(Downloads, ProgressReachesTheWindowAndAWrongDigestLeavesNothing) {
  const std::string body(25u << 20, 'm');
  FakeDownloadServer server([&](const std::string& method, const std::string& target) {
    if (method == "HEAD") return DownloadScript{405, "Method Not Allowed", {}, "", true};
    if (target == "/bad.bin") return DownloadScript{200, "OK", {}, "abc", false};
    return DownloadScript{200, "OK", {}, body, true};
  });
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  json model = item(server, "/m.gguf", "models/m1/m.gguf");
  model["size"] = body.size();
  model["model_id"] = "m1";
  connection->send(download(1, json::array({model}), "t1"));
  auto answer = connection->answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"id", 1}, {"ok", true}, {"result", nullptr}})) << answer->dump();
  EXPECT_EQ(fs::file_size(data_folder() / "models/m1/m.gguf"), body.size());
  std::vector<std::uint64_t> counts;
  bool validation_seen = false;
  for (const json& event : connection->events()) {
    if (event["event"] == "onModelValidationStarted") {
      validation_seen = true;
      EXPECT_EQ(counts.size(), 3u);  // after the file's own last count, before the final one
    } else if (event["event"] == "download-t1") {
      counts.push_back(event["payload"]["transferred"].get<std::uint64_t>());
      EXPECT_EQ(event["payload"]["total"], body.size());
    }
  }
  EXPECT_TRUE(validation_seen);
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_GE(counts[0], 10u << 20);
  EXPECT_LT(counts[0], 20u << 20);
  EXPECT_GE(counts[1], 20u << 20);
  EXPECT_EQ(counts[2], body.size());
  EXPECT_EQ(counts[3], body.size());

  json bad = item(server, "/bad.bin", "models/m2/a.bin");
  bad["sha256"] = std::string(64, 'f');
  connection->send(download(2, json::array({bad}), "t2"));
  answer = connection->answer(2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"id", 2}, {"ok", false},
                           {"error", "Hash verification failed. The downloaded file is corrupted or has been tampered with."}}));
  EXPECT_FALSE(fs::exists(data_folder() / "models/m2"));
}

TEST_F(Downloads, CancellingAStalledTaskEndsItAtOnceAndFailuresStopTheOthers) {
  FakeDownloadServer server([](const std::string& method, const std::string& target) {
    if (target == "/missing") return DownloadScript{404, "Not Found", {}, std::string(1 << 20, 'e'), true};
    DownloadScript script{200, "OK", {}, std::string(1 << 20, 's'), true};
    script.stall_at = method == "HEAD" ? std::string::npos : 1000;
    return script;
  });
  fs::create_directories(data_folder() / "models");
  std::ofstream(data_folder() / "models" / "keep.bin") << "earlier download";
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  connection->send(download(1, json::array({item(server, "/s.bin", "models/keep.bin")}), "t1"));
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (server.requests().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(kPollInterval);
  ASSERT_GE(server.requests().size(), 2u);
  const auto asked = Clock::now();
  auto cancelled = connection->call(2, "cancel_download_task", {{"taskId", "t1"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE((*cancelled)["ok"].get<bool>()) << cancelled->dump();
  auto answer = connection->answer(1);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"id", 1}, {"ok", false}, {"error", "Download cancelled"}}));
  EXPECT_EQ(read_file(data_folder() / "models" / "keep.bin"), "earlier download");
  EXPECT_FALSE(fs::exists(data_folder() / "models" / "keep.bin.tmp"));

  // One missing file stops the stalled one; its 1 MiB error page is cut to 600 bytes. The page is
  // one blankless word that the redaction's scan bound halves, so it is masked whole (a halved
  // token would otherwise reach the answer).
  connection->send(download(3,
                            json::array({item(server, "/missing", "models/first.bin"),
                                         item(server, "/stall", "models/keep.bin")}),
                            "t3"));
  answer = connection->answer(3);
  ASSERT_TRUE(answer);
  const std::string error = (*answer)["error"].get<std::string>();
  EXPECT_EQ(error, "Failed to download: HTTP status 404 Not Found, [REDACTED]");
  EXPECT_LE(error.size(), std::string_view("Failed to download: HTTP status 404 Not Found, ").size() + 600u);
  EXPECT_EQ(read_file(data_folder() / "models" / "keep.bin"), "earlier download");

  // Save paths that leave the data folder are refused; nothing is written there.
  fs::create_directory_symlink(root_, data_folder() / "link");
  int id = 10;
  for (const std::string path : {"../../etc/x", "link/x"}) {
    connection->send(download(id, json::array({item(server, "/x", path)}), "t" + std::to_string(id)));
    answer = connection->answer(id);
    ASSERT_TRUE(answer);
    EXPECT_FALSE((*answer)["ok"].get<bool>()) << path;
    EXPECT_NE((*answer)["error"].get<std::string>().find("outside"), std::string::npos) << answer->dump();
    ++id;
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

// Polls `done` every 50 ms for up to 30 s.
template <class Done>
bool eventually_true(Done done) {
  const auto until = Clock::now() + std::chrono::seconds(30 * kSanitizerSlowdown);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether `path` is a file of `bytes` or more. A path that names no file has no size (the size
// an error gives reads as the largest there is).
bool holds_at_least(const fs::path& path, std::uintmax_t bytes) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size >= bytes;
}

// A restart, or the program's end, in the middle of a transfer: the next start removes the ".tmp"
// and ".url" files the cut transfer left, and a file of the user's beside them stays.
TEST_F(Downloads, ARestartOrAnExitInTheMiddleOfADownloadLeavesNoSideFiles) {
  FakeDownloadServer server([](const std::string& method, const std::string&) {
    DownloadScript script{200, "OK", {}, std::string(1 << 20, 'r'), true};
    script.stall_at = method == "HEAD" ? std::string::npos : 4096;
    return script;
  });
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const fs::path folder = data_folder() / "models" / "m3";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.url") << "the user's own";
  connection->send(download(1, json::array({item(server, "/big.bin", "models/m3/big.bin")}), "t3"));
  const fs::path temp = folder / "big.bin.tmp";
  const fs::path url = folder / "big.bin.url";
  ASSERT_TRUE(eventually_true([&] { return holds_at_least(temp, 4096) && fs::exists(url); }))
      << "the transfer did not start";

  connection->send({{"id", 2}, {"cmd", "relaunch"}, {"args", json::object()}});
  while (connection->next(std::chrono::seconds(30))) {
  }
  connection.reset();
  ASSERT_TRUE(program.running()) << "the restart ended the program";
  connection = open_channel_after_restart(program);
  ASSERT_TRUE(connection) << "the channel did not open after the restart";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::printf("after the restart the folder holds %s\n", ::testing::PrintToString(left).c_str());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(read_file(folder / "notes.url"), "the user's own");
  EXPECT_NE(read_file(log_file()).find("left by a download that the last run did not finish"), std::string::npos);

  // The same when the program is ended in the middle of one: its next start removes them.
  connection->send(download(3, json::array({item(server, "/big.bin", "models/m3/big.bin")}), "t4"));
  ASSERT_TRUE(eventually_true([&] { return holds_at_least(temp, 4096) && fs::exists(url); }))
      << "the second transfer did not start";
  connection.reset();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  Program next({}, automation_environment());
  ASSERT_TRUE(next.started());
  connection = open_channel(next);
  ASSERT_TRUE(connection) << "the channel did not open at the next start";
  EXPECT_FALSE(fs::exists(temp)) << "after an exit";
  EXPECT_FALSE(fs::exists(url)) << "after an exit";
  EXPECT_EQ(read_file(folder / "notes.url"), "the user's own");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(kExitDeadline), 0);
}

}  // namespace
