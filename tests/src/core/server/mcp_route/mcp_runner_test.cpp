/*
 * Runs `run_tool_call` against a prompt route made of a lambda, a manual clock and a
 * messages.jsonl file in a temporary folder, then checks the reply it ends with. The runner works
 * on a second thread while the test's thread appends thread lines or records turn failures and
 * moves the clock. Before such a move the test waits until the runner sleeps on the clock; without
 * that wait the time could pass before the sleep began. An outcome has two layers: a `Reply`,
 * which may itself carry a JSON-RPC error, or the text of an exception that escaped the route.
 */
#include "src/core/server/mcp_route/mcp_route.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace vellumo::core::server::mcp_route {
namespace {

namespace fs = std::filesystem;
namespace ea = external_agent;

// The route lambda writes the `seen_` members and the callback fills `callbacks_` during the run;
// tests read them after `run_with` has joined the runner's thread, so they need no lock.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the six X's in place, so it needs a writable string, and `root_` takes
    // the name only once the folder exists.
    std::string pattern = (fs::temp_directory_path() / "mcp-runner-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    coordinator_ = std::make_shared<ea::PromptCoordinator>(nullptr, clock_);
    connections_ = std::make_shared<ea::ConnectionsStore>(root_ / "connections.json", clock_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void append_line(std::string_view thread, std::string_view line) {
    fs::create_directories(root_ / "threads" / std::string(thread));
    // Append mode lets a test lay down older lines before the run and add newer ones to the same
    // file during it.
    std::ofstream out(root_ / "threads" / std::string(thread) / "messages.jsonl", std::ios::app);
    out << line << '\n';
  }

  // A prompt route that answers `status` and `body`, remembering the request it got.
  McpContext context_answering(unsigned status, std::string body) {
    McpContext context;
    context.token = "tok";
    context.threads_folder = root_ / "threads";
    context.coordinator = coordinator_;
    context.connections = connections_;
    context.connection_callback = [this](const records::AppConnection& connection) { callbacks_.push_back(connection); };
    context.clock = &clock_;
    // `status` and `body` are copied into the lambda because it is called after this function has
    // returned.
    context.prompt = [this, status, body](Request& request) -> asio::awaitable<Response> {
      seen_authorization_ = std::string(request.headers.find("authorization").value_or(""));
      // A body above 1 MiB (1 << 20 bytes) or one that fails to read is remembered as an empty
      // string, which then fails a comparison with the expected body.
      auto read = co_await read_body_limited(*request.body, 1 << 20);
      seen_body_ = read ? *read : "";
      co_return json_response(status, body);
    };
    return context;
  }

  // Starts the run on its own thread; `during` runs once the runner sleeps between polls.
  std::expected<Reply, std::string> run_with(McpContext context, std::function<void()> during = nullptr,
                                            std::optional<std::string> app_key = std::nullopt) {
    boost::asio::io_context io;
    ToolCallRun run{RequestId(Json(3)), false, "make a cube", std::move(app_key)};
    // The coroutine is spawned before the thread starts: `io.run()` returns at once when it has no
    // work. `use_future` also carries an exception that leaves the coroutine over to
    // `future.get()`.
    auto future = boost::asio::co_spawn(io, run_tool_call(std::move(run), std::move(context)), boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    // Runs on the test's thread. It must leave the runner able to finish, because the join below
    // waits until the context has no work left and nothing else moves the manual clock.
    if (during) during();
    runner.join();
    return future.get();
  }

  // Gives "(no error)" for an exception text or a successful reply, so a comparison fails with
  // readable text. The checks are EXPECT because gtest's ASSERT macros need a function returning
  // void. The id "3" is the one `run_with` puts into its `ToolCallRun`.
  static std::string error_message(const std::expected<Reply, std::string>& outcome) {
    if (!outcome || !outcome->members.contains("error")) return "(no error)";
    EXPECT_EQ(outcome->members["error"]["code"], -32000);
    EXPECT_EQ(outcome->id.text(), "3");
    return outcome->members["error"]["message"].get<std::string>();
  }

  fs::path root_;
  // Shared by the coordinator, the store and the runner, so one advance moves time for all three.
  // It is declared ahead of the two pointers and therefore destroyed after them.
  common::ManualClock clock_;
  std::shared_ptr<ea::PromptCoordinator> coordinator_;
  std::shared_ptr<ea::ConnectionsStore> connections_;
  std::vector<records::AppConnection> callbacks_;
  std::string seen_authorization_;
  std::string seen_body_;
};

// Of the four lines in the file three must be passed over: the older answer, which was there
// before the run, the user's line and the assistant line with empty content.
TEST_F(RunnerTest, AnswersTheFirstAssistantLineAfterTheBaseline) {
  append_line("H", R"({"role":"assistant","content":"an older answer"})");
  ASSERT_TRUE(connections_->mark_configured("cursor"));
  auto outcome = run_with(
      context_answering(202, R"({"threadId":"H","requestId":"turn","status":"accepted"})"),
      [&] {
        // The new lines are written once the runner sleeps, so they land after its baseline;
        // written earlier, they could be counted as old and never answered.
        ASSERT_TRUE(clock_.wait_for_waiters(1));
        append_line("H", R"({"role":"user","content":"make a cube"})");
        append_line("H", R"({"role":"assistant","content":""})");
        append_line("H", R"({"role":"assistant","content":[{"type":"text","text":"Made"},{"type":"text","text":"a cube"}]})");
        clock_.advance(kTurnPollInterval);
      },
      std::string("cursor"));
  ASSERT_TRUE(outcome);
  // In this raw string `\n` is the JSON escape, two characters long: the text parts "Made" and "a
  // cube" are joined by a newline.
  EXPECT_EQ(outcome->text(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Made\na cube"}]}})");
  EXPECT_EQ(seen_authorization_, "Bearer tok");
  EXPECT_EQ(seen_body_, R"({"prompt":"make a cube","app":"cursor"})");
  ASSERT_EQ(callbacks_.size(), 1u);
  EXPECT_EQ(callbacks_[0].tasks_today, 1u);
}

// A failure counts only if it was recorded after the run began. The clock moves a second after the
// stale failure and another before the new one, so their times differ from the run's start.
TEST_F(RunnerTest, AFailureRecordedDuringTheWaitEndsItCut) {
  coordinator_->record_turn_failure("H", "stale failure from before");
  clock_.advance(std::chrono::seconds(1));
  std::string long_message;
  for (int i = 0; i < 400; ++i) long_message += "\xc3\xa9";  // 400 characters, 800 bytes
  auto outcome = run_with(context_answering(202, R"({"threadId":"H"})"), [&] {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    coordinator_->record_turn_failure("H", long_message);
    clock_.advance(kTurnPollInterval);
  });
  const std::string message = error_message(outcome);
  // The cut counts bytes of the failure text without the "Vellumo: " prefix: 600 bytes are 300 of
  // the two-byte characters, so no character is split here.
  EXPECT_EQ(message, "Vellumo: " + long_message.substr(0, 600));
}

// A failure's text is redacted whole before its cut: a URL whose password the cut halves keeps
// no piece of it in the answer, wherever the cut falls over the password.
TEST_F(RunnerTest, AFailureIsRedactedWholeBeforeItsCut) {
  const std::string password = "Sup3rSecretPassw0rd";
  const std::string prefix = "upstream refused https://svc:";
  std::size_t leaks = 0;
  // `into` is how many password bytes lie before the cut. The prefix has 29 bytes, so with `into`
  // 5 the padding is the cut less 34 and the cut falls right after "Sup3r". The 19-byte password
  // gives 20 positions, from just before it to just after it. The padding is unsigned, so
  // `kFailureTextCut` must be at least 48.
  for (std::size_t into = 0; into <= password.size(); ++into) {
    const std::string failure =
        std::string(kFailureTextCut - into - prefix.size(), 'p') + prefix + password + "@gate.example/v1 retry later";
    // All rounds share one coordinator and thread H, so the clock has to move on for the previous
    // round's failure to be older than this run.
    clock_.advance(std::chrono::seconds(1));
    auto outcome = run_with(context_answering(202, R"({"threadId":"H"})"), [&] {
      ASSERT_TRUE(clock_.wait_for_waiters(1));
      clock_.advance(std::chrono::seconds(1));
      ASSERT_TRUE(clock_.wait_for_waiters(1));
      coordinator_->record_turn_failure("H", failure);
      clock_.advance(kTurnPollInterval);
    });
    const std::string message = error_message(outcome);
    // Proves that the reply carries this round's failure and not some other error, which would
    // hold no password either and pass the search below.
    EXPECT_TRUE(message.starts_with("Vellumo: ppp")) << message;
    // Looks for five password characters in a row, 15 windows in all; the break counts a cut
    // position once however many windows match.
    for (std::size_t at = 0; at + 5 <= password.size(); ++at) {
      if (message.find(password.substr(at, 5)) != std::string::npos) {
        ADD_FAILURE() << "cut " << into << " bytes into the password: " << message;
        ++leaks;
        break;
      }
    }
  }
  std::printf("  %zu of %zu cut positions leak a piece of the password\n", leaks, password.size() + 1);
}

// Nothing is ever written for thread H, so its missing file is waited on and not treated as an
// error. The steps add up to at least the limit: a limit of 150 seconds would take three steps,
// 180 seconds in all.
TEST_F(RunnerTest, TimesOutAfterTheLimit) {
  auto outcome = run_with(context_answering(202, R"({"threadId":"H"})"), [&] {
    for (auto waited = std::chrono::milliseconds(0); waited < kTurnWaitLimit; waited += std::chrono::seconds(60)) {
      ASSERT_TRUE(clock_.wait_for_waiters(1));
      clock_.advance(std::chrono::seconds(60));
    }
  });
  EXPECT_EQ(error_message(outcome),
            "Vellumo: timed out waiting for thread H. Open that thread in the app to inspect it.");
}

// These runs pass no `during`, so each must end before it sleeps; nobody would move the clock to
// wake it. Messages are compared by their start because some go on with the reader's own error
// text.
TEST_F(RunnerTest, RefusalsAndUnusableAnswers) {
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {202, R"({"threadId":""})", "Vellumo: the app did not identify the started thread."},
      {202, R"({"threadId":5})", "Vellumo: the app did not identify the started thread."},
      {202, "{", "Vellumo: could not read the accepted turn: "},
      {409, R"({"error":"turn_in_flight","message":"Vellumo is already working on a turn. Retry when it finishes."})",
       "Vellumo: already working on a turn. Retry shortly."},
      {413, R"({"error":"prompt_too_large","message":"The prompt is larger than 64 KiB."})",
       "The prompt is larger than 64 KiB."},
      {500, "oops", "Vellumo: could not start the turn."},
      {202, R"({"threadId":"../x"})", "Vellumo: could not read thread ../x: "},
  };
  for (const auto& [status, body, message] : cases) {
    auto outcome = run_with(context_answering(status, body));
    EXPECT_TRUE(error_message(outcome).starts_with(message)) << body << " -> " << error_message(outcome);
  }
  // The route's "{}" names no thread, so getting "the app is not open" shows that the missing
  // coordinator decides ahead of the route's answer.
  auto closed = context_answering(202, "{}");
  closed.coordinator = nullptr;
  EXPECT_EQ(error_message(run_with(closed)), "Vellumo: the app is not open.");
  auto broken = context_answering(202, "{}");
  // The unreachable `co_return` makes this lambda a coroutine, so the exception is thrown when the
  // route is awaited and not at the call itself.
  broken.prompt = [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("route broke");
    co_return Response{};
  };
  auto failed = run_with(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "route broke");
}

}  // namespace
}  // namespace vellumo::core::server::mcp_route
