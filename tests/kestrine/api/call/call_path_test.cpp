// The call path of the operation entries: the status and completion text of
// each kind of failure, the command log lines, the write token between
// mutating calls, and what flush waits for and reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/provider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/clock/clock.h"
#include "kestrine/api/call/call.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/operations/operations.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/write_token.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/api/call/operation_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::testing {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

constexpr std::string_view PROJECT_ID = "00112233445566778899aabbccddeeff";

// A repository made through the operations, with one file.
struct Repository {
  TempFolder temp;
  // Members are initialised in the order they are declared, so the temporary folder must come
  // first, then the repository folder, then the scene path built from it. The temporary folder is
  // also destroyed last.
  stdfs::path folder = temp.path() / "repo";
  stdfs::path scene = folder / "scene.blend";

  Repository() {
    stdfs::create_directories(folder);
    write_bytes(scene, "scene");
    Recorded events;
    api::KestrineRepositoryCreateArgs args{};
    args.repository_url = text(PROJECT_ID);
    const OperationStatus created = run_call(repository::create(engine_globals(folder), args, nullptr, nullptr));
    // The ASSERT macros return from the enclosing function, which a constructor does not allow, so
    // a failed create is recorded as a non-fatal failure and the test goes on.
    if (created != 0) ADD_FAILURE() << "create failed with " << created;
  }
  // Passing no recorder passes a null callback too, so the same helper serves the tests that run a
  // call without any listener. The whole folder is handed over for staging, not the scene file
  // alone.
  OperationStatus stage(Recorded* events = nullptr) {
    api::KestrineFileStageArgs args{};
    args.paths = texts({folder.string()});
    args.scan = 1;
    return run_call(file::stage(engine_globals(folder), args, events ? &Recorded::callback : nullptr, events));
  }
  OperationStatus commit(Recorded* events = nullptr, std::string_view message = "a checkpoint",
                         api::KestrineGlobalArgs globals = {}) {
    // Null `repository_path` means the caller gave no globals, and the whole record is replaced,
    // not just the path. A caller that wants an extra setting such as `force` must therefore start
    // from `engine_globals(folder)`, or the setting is lost here.
    if (globals.repository_path.is_null()) globals = engine_globals(folder);
    api::KestrineRevisionCommitArgs args{};
    args.message = text(message);
    return run_call(revision::commit(globals, args, events ? &Recorded::callback : nullptr, events));
  }
  // Writes, stages and commits `content`.
  void checkpoint(std::string_view content) {
    write_bytes(scene, std::string(content));
    // A failing assertion leaves only this helper: the commit is skipped and the failure recorded,
    // but the calling test carries on with its next statement.
    ASSERT_EQ(stage(), 0);
    ASSERT_EQ(commit(), 0);
  }
  OperationStatus history(Recorded& events, std::uint32_t length) {
    api::KestrineRevisionHistoryArgs args{};
    args.length = length;
    return run_call(revision::history(engine_globals(folder), args, &Recorded::callback, &events));
  }
};

// ---------------------------------------------------------------------------
// Statuses and completion texts.

struct StatusRow {
  std::string name;
  // Makes the call against the repository (or a folder beside it).
  std::function<OperationStatus(Repository&, Recorded&)> call;
  OperationStatus status;
  // The expected text is computed from the repository because the first row's message holds a
  // temporary path that is known only once the row's repository exists.
  std::function<std::string(const Repository&)> text;
};

TEST(CallStatus, EachFailureKindGivesItsCodeAndText) {
  const std::vector<StatusRow> rows = {
      {"no repository folder",
       [](Repository& repo, Recorded& events) {
         // The folder exists but holds no repository, so the row tests a missing repository and
         // not a missing folder.
         stdfs::create_directories(repo.temp.path() / "bare");
         api::KestrineFileStageArgs args{};
         args.paths = texts({(repo.temp.path() / "bare").string()});
         return run_call(file::stage(engine_globals(repo.temp.path() / "bare"), args, &Recorded::callback, &events));
       },
       89, [](const Repository& repo) { return "Repository not found: " + (repo.temp.path() / "bare").string(); }},
      {"nothing staged",
       [](Repository& repo, Recorded& events) { return repo.commit(&events); }, 40,
       [](const Repository&) { return std::string("Nothing staged for commit"); }},
      {"sync over a staged state",
       [](Repository& repo, Recorded& events) {
         repo.checkpoint("one");
         write_bytes(repo.scene, "two");
         // A set-up step that fails answers -100, which is no row's expected status, so a broken
         // stage shows up as a mismatch instead of passing for the refusal that the row expects.
         if (repo.stage() != 0) return -100;
         api::KestrineRevisionSyncArgs args{};
         return run_call(revision::sync(engine_globals(repo.folder), args, &Recorded::callback, &events));
       },
       3, [](const Repository&) { return std::string("invalid arguments: Unable to sync when there is a staged state"); }},
      {"not an address",
       [](Repository& repo, Recorded& events) {
         api::KestrineFileObliterateArgs args{};
         args.address = text("not-an-address");
         return run_call(file::obliterate(engine_globals(repo.folder), args, &Recorded::callback, &events));
       },
       5, [](const Repository&) { return std::string("invalid address: not-an-address"); }},
      {"unknown revision",
       [](Repository& repo, Recorded& events) {
         repo.checkpoint("one");
         api::KestrineFileInfoArgs args{};
         args.paths = texts({repo.scene.string()});
         args.revision = text("no-such-revision");
         return run_call(file::info(engine_globals(repo.folder), args, &Recorded::callback, &events));
       },
       88, [](const Repository&) { return std::string("revision not found: no-such-revision"); }},
      {"revision and branch together",
       [](Repository& repo, Recorded& events) {
         api::KestrineRevisionHistoryArgs args{};
         args.revision = text("latest");
         args.branch = text("main");
         return run_call(revision::history(engine_globals(repo.folder), args, &Recorded::callback, &events));
       },
       -1, [](const Repository&) { return std::string("cannot specify both revision and branch in history options"); }},
  };
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a repository of its own, so the staged state or revisions that one row leaves
    // behind cannot change the status of the next.
    Repository repo;
    Recorded events;
    const OperationStatus status = row.call(repo, events);
    EXPECT_EQ(status, row.status);
    expect_completed(events, row.status);
    EXPECT_EQ(events.complete_error, row.text(repo));
  }
}

TEST(CallStatus, AnUndeterminableRepositoryFolderIsFourWithOnlyEnd) {
  Recorded events;
  api::KestrineGlobalArgs globals{};
  // With no repository path and a working directory that is not absolute, there is nothing to
  // resolve a folder from.
  globals.working_directory = text("not/absolute");
  globals.local = 1;
  api::KestrineRevisionInfoArgs args{};
  EXPECT_EQ(run_call(revision::info(globals, args, &Recorded::callback, &events)), 4);
  // The call ends before any completion event is sent: the status 4 comes back from the call
  // itself, and the listener sees the closing tag alone. Tests of later failures use
  // `expect_completed` instead.
  EXPECT_EQ(events.tags, std::vector<std::string>{"end"});
}

TEST(CallStatus, ARelativeRepositoryPathResolvesOntoTheWorkingDirectory) {
  Repository repo;
  repo.checkpoint("one");
  Recorded events;
  api::KestrineGlobalArgs globals{};
  // `repository_path` stays zeroed, so the folder has to come from the working directory. It is
  // absolute here, which is what separates this case from the one that answers 4.
  globals.working_directory = text(repo.folder.string());
  globals.local = 1;
  api::KestrineRevisionInfoArgs args{};
  EXPECT_EQ(run_call(revision::info(globals, args, &Recorded::callback, &events)), 0) << events.complete_error;
  EXPECT_EQ(events.infos.size(), 1u);
}

TEST(CallStatus, ACallWithoutCallbackStillRunsAndAnswers) {
  Repository repo;
  write_bytes(repo.scene, "changed");
  EXPECT_EQ(repo.stage(), 0);
  EXPECT_EQ(repo.commit(), 0);
  // The second commit took the staged state, so this one finds nothing and answers 40. That shows
  // a failure status gets through without a callback just as success does.
  EXPECT_EQ(repo.commit(), 40);
}

boost::asio::awaitable<api::call::CallOutcome> throwing_work() {
  throw std::runtime_error("the work broke");
  // This line is not reached, but its `co_return` is what makes the function a coroutine. Without
  // it the exception would leave the plain call in the lambda, before there was anything to await,
  // and the test would cover a different path.
  co_return api::call::CallOutcome();
}

TEST(CallStatus, AWorkThatThrowsStillCompletesAsInternalThenEnd) {
  Recorded events;
  api::call::PlainWork work = [] { return throwing_work(); };
  api::call::Command command{"kestrine::test::throwing", "KestrineTestArgs"};
  EXPECT_EQ(run_call(api::call::call_without_repository(api::KestrineGlobalArgs{}, &Recorded::callback, &events,
                                                        std::move(command), std::move(work))),
            -1);
  expect_completed(events, -1);
  // Status -1 is also what the conflicting history options give, so the text is what identifies
  // this case: a fixed prefix followed by the exception's own `what()`.
  EXPECT_EQ(events.complete_error, "Internal task failure: the work broke");
}

// ---------------------------------------------------------------------------
// History, commit and gc cases of the engine's calls.

TEST(OperationCases, HistoryListsUpToItsLengthNewestFirst) {
  Repository repo;
  for (const char* content : {"one", "two", "three", "four"}) repo.checkpoint(content);
  struct Row {
    std::uint32_t length;
    std::size_t listed;
  };
  // Length 0 sets no limit: four checkpoints give four entries, which also shows that creating the
  // repository adds no entry of its own. Lengths 3 and 1 cut the same list to its newest entries.
  for (const Row row : {Row{0, 4}, Row{3, 3}, Row{1, 1}}) {
    SCOPED_TRACE(row.length);
    Recorded events;
    ASSERT_EQ(repo.history(events, row.length), 0) << events.complete_error;
    ASSERT_EQ(events.history.size(), row.listed);
    // Starts at 1 because each entry is compared with the one before it. Four entries give three
    // comparisons, and each number must be exactly one lower than its predecessor, so a gap fails
    // as well as a wrong order.
    for (std::size_t i = 1; i < events.history.size(); ++i) {
      EXPECT_EQ(events.history[i].revisionNumber + 1, events.history[i - 1].revisionNumber);
    }
  }
}

TEST(OperationCases, ForcedCommitWithNothingStagedSucceedsWithoutANewRevision) {
  Repository repo;
  repo.checkpoint("one");
  Recorded before;
  // Both listings ask for up to 100 entries, far more than exist, so an extra revision would show
  // in the count and not be cut off by the limit.
  ASSERT_EQ(repo.history(before, 100), 0);
  api::KestrineGlobalArgs globals = engine_globals(repo.folder);
  globals.force = 1;
  Recorded events;
  EXPECT_EQ(repo.commit(&events, "forced", globals), 0) << events.complete_error;
  expect_completed(events, 0);
  Recorded after;
  ASSERT_EQ(repo.history(after, 100), 0);
  EXPECT_EQ(after.history.size(), before.history.size());
}

TEST(OperationCases, GcWithoutConfigurationSucceedsAndABrokenOneFails) {
  Repository repo;
  repo.checkpoint("one");
  const stdfs::path config = repo.folder / ".kestrine" / "config.toml";
  // Removed after the checkpoint, so staging and committing still ran with the configuration that
  // create left.
  stdfs::remove(config);
  {
    Recorded events;
    EXPECT_EQ(run_call(repository::gc(engine_globals(repo.folder), {}, &Recorded::callback, &events)), 0)
        << events.complete_error;
    expect_completed(events, 0);
  }
  // The table header has no closing bracket and the key has no value, so the text cannot be parsed
  // as TOML. A missing configuration is accepted, but one that is present and unreadable is not.
  write_bytes(config, "[store\nmax_size = ");
  {
    Recorded events;
    const OperationStatus status = run_call(repository::gc(engine_globals(repo.folder), {}, &Recorded::callback, &events));
    // The exact code is left open. What counts is that the call fails and that its completion
    // event carries the same status as its answer.
    EXPECT_NE(status, 0);
    expect_completed(events, status);
  }
}

TEST(OperationCases, FileWriteOutsideTheRepositoryTakesNoWriteToken) {
  struct Row {
    std::string name;
    std::string repository;
    std::string working_directory;
    std::string output;
    bool writer;
  };
  // The rows mark the edges of the rule. Paths are compared without regard to case, so
  // `/P/repo/sub/file` lies inside `/p/Repo`. They are compared by whole components, so
  // `/p/repository/file` lies outside `/p/repo` although the strings share a prefix. In the last
  // row a relative repository and a relative working directory leave the location unknown, and the
  // answer is then to take the token.
  const std::vector<Row> rows = {
      {"empty output", "/p/repo", "", "", true},
      {"dot", "/p/repo", "", ".", true},
      {"inside, other case", "/p/Repo", "", "/P/repo/sub/file", true},
      {"inside, relative", "/p/repo", "/p/repo", "sub/file", true},
      {"outside", "/p/repo", "", "/p/elsewhere/file", false},
      {"sibling with the same prefix", "/p/repo", "", "/p/repository/file", false},
      {"relative repository, relative working directory", "repo", "rel", "/x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(revision::operations::write_output_needs_token(row.repository, row.working_directory, row.output),
              row.writer);
  }
}

// A link outside the working copy that leads into it is a way in: the write
// takes the token. A link as the last component is replaced by the write, so
// where it points does not matter.
TEST(OperationCases, FileWriteThroughALinkIntoTheRepositoryTakesTheWriteToken) {
  TempFolder temp;
  const stdfs::path root = temp.path();
  stdfs::create_directories(root / "repo" / "sub");
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directory_symlink(root / "repo", root / "way-in");
  // The target file does not exist, which a symbolic link allows. Only the link's own place in
  // `elsewhere` matters for the case that uses it.
  stdfs::create_symlink(root / "repo" / "sub" / "file", root / "elsewhere" / "named-link");
  const std::string repository = (root / "repo").string();
  // `f` does not exist, so the answer must come from resolving its parent: `way-in/sub` leads to
  // `repo/sub`, which is inside.
  EXPECT_TRUE(revision::operations::write_output_needs_token(repository, "", (root / "way-in" / "sub" / "f").string()));
  // The same rule for a relative output: `new-file` is joined to the working directory `way-in`,
  // which resolves to the repository folder itself.
  EXPECT_TRUE(revision::operations::write_output_needs_token(repository, (root / "way-in").string(), "new-file"));
  EXPECT_FALSE(
      revision::operations::write_output_needs_token(repository, "", (root / "elsewhere" / "named-link").string()));
  EXPECT_FALSE(revision::operations::write_output_needs_token(repository, "", (root / "elsewhere" / "f").string()));
}

// ---------------------------------------------------------------------------
// Command log lines.

// A monotonic clock that moves 1.5 s forward at every reading.
class SteppingClock final : public vellumo::common::Clock {
 public:
  vellumo::common::WallTime wall_now() const override { return vellumo::common::system_clock().wall_now(); }
  vellumo::common::MonotonicTime monotonic_now() const override {
    // `fetch_add` returns the value before the addition, so the first reading is 1.5 s, the second
    // 3 s, and any two neighbouring readings lie exactly 1.5 s apart.
    const auto step = steps_.fetch_add(1) + 1;
    return vellumo::common::MonotonicTime(std::chrono::milliseconds(1500 * step));
  }
  vellumo::common::BootTime boot_now() const override { return vellumo::common::system_clock().boot_now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    vellumo::common::system_clock().sleep_for(duration);
  }

 private:
  // Mutable because the clock interface reads through const methods, and atomic so that readings
  // from several threads each get a step of their own.
  mutable std::atomic<std::int64_t> steps_{0};
};

TEST(CommandLog, TheRunnerLogsStartArgumentsAndFinishOnTheCallClock) {
  Repository repo;
  repo.checkpoint("one");
  SteppingClock clock;
  // Set only after the repository is ready. The call path keeps a pointer to this local clock, so
  // it must be unset before the test returns.
  api::call::set_call_clock(&clock);
  LogLines log;
  Recorded events;
  api::KestrineRevisionHistoryArgs args{};
  args.branch = text("main");
  args.length = 2;
  EXPECT_EQ(run_call(revision::history(engine_globals(repo.folder), args, &Recorded::callback, &events)), 0);
  // Comes before the first ASSERT, which could otherwise leave the test early with the call path
  // still pointing at a destroyed clock.
  api::call::set_call_clock(nullptr);
  const int start = log.find("Executing command: kestrine::revision::history 0.10.1-nightly+0");
  ASSERT_GE(start, 0);
  const std::vector<std::string> lines = log.all();
  ASSERT_GT(lines.size(), static_cast<std::size_t>(start + 1));
  // The arguments come directly after the start line. Fields that were not set are printed too, as
  // an empty string or 0, in a fixed order.
  EXPECT_EQ(lines[start + 1],
            "Command arguments: KestrineRevisionHistoryArgs { revision: \"\", branch: \"main\", date: 0, length: 2, "
            "only_branch: 0 }");
  // A duration of 1.5 s means that exactly one step of the clock lies between the start and finish
  // readings. A further reading in between, for example for another log line, would turn it into 3
  // s.
  EXPECT_GT(log.find("Finished command: kestrine::revision::history (1.5s)", start), start);
}

TEST(CommandLog, AFailedWorkStillLogsItsFinishAndLetsTheTokenGo) {
  Repository repo;
  LogLines log;
  Recorded events;
  EXPECT_EQ(repo.commit(&events), 40);
  const int start = log.find("Executing command: kestrine::revision::commit");
  ASSERT_GE(start, 0);
  // The prefix stops at the opening bracket because this test runs on the real clock and the
  // duration varies.
  EXPECT_GT(log.find("Finished command: kestrine::revision::commit (", start), start);
  expect_completed(events, 40);
  // The repository was released and the token let go: the next writer gets in.
  write_bytes(repo.scene, "changed");
  EXPECT_EQ(repo.stage(), 0);
  EXPECT_EQ(repo.commit(), 0);
}

TEST(CommandLog, AnEmptyRecordShowsItsNameAlone) {
  EXPECT_EQ(api::call::debug_form(api::KestrineRepositoryFlushArgs{}), "KestrineRepositoryFlushArgs");
  api::KestrineFileStageArgs stage{};
  stage.paths = texts({"a", "b"});
  stage.case_change = 2;
  stage.scan = 1;
  // Elements of a list are joined by a bare comma while fields are joined by a comma and a space.
  // The test pins both.
  EXPECT_EQ(api::call::debug_form(stage),
            "KestrineFileStageArgs { paths: [\"a\",\"b\"], case_change: 2, scan: 1 }");
  // This record is not handed to an operation as the other tests' arguments are, so the strings
  // put into it are released here.
  api::release_value(stage);
}

// ---------------------------------------------------------------------------
// The write token between mutating calls.

// Holds the first runner that logs `line` until released; the calls around it go on.
class LineGate {
 public:
  explicit LineGate(std::string line) : line_(std::move(line)) {
    // Set before the callback is installed, so that a line logged right after the installation
    // already finds its gate.
    gate_ = this;
    base::set_minimum_log_level(0);
    base::set_host_log_callback(&LineGate::record, nullptr);
  }
  ~LineGate() {
    // Opens first, so a runner still held goes on at once instead of sitting out its 20 seconds.
    // The callback is removed next, and only then is the pointer that it reads cleared.
    open();
    base::set_host_log_callback(nullptr, nullptr);
    gate_ = nullptr;
  }
  bool wait_held() {
    std::unique_lock hold(mutex_);
    // The predicate is tested before waiting, so a runner that reached the line earlier is not
    // missed. The result is false if no runner gets there within 20 seconds, which lets a test
    // fail instead of hanging.
    return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return held_; });
  }
  void open() {
    std::lock_guard hold(mutex_);
    opened_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }
  // The search starts after `from`, so passing the index of one hit finds the next one: with a hit
  // at 4, the search goes on at 5. The default of -1 starts at 0, and a result of -1 means no such
  // line.
  int find(std::string_view prefix, int from = -1) {
    std::lock_guard hold(mutex_);
    for (std::size_t i = static_cast<std::size_t>(from + 1); i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static void record(std::uint32_t, const char*, std::size_t, const char* message, std::size_t length, void*) {
    // The callback is a static function, so it reaches the current gate through the static
    // pointer. That allows one gate at a time.
    LineGate* self = gate_;
    if (self == nullptr) return;
    std::string text(message, length);
    std::unique_lock hold(self->mutex_);
    self->lines_.push_back(text);
    // `held_` stays true after the release, so only the first matching line stops its runner. A
    // second commit that logs the same line later passes straight through.
    if (!self->held_ && text.starts_with(self->line_)) {
      self->held_ = true;
      self->changed_.notify_all();
      // Waiting gives up the mutex, so other threads can still log and the test can still search
      // the lines while this runner is held. The time limit lets the runner go on even if nobody
      // opens the gate.
      self->changed_.wait_for(hold, std::chrono::seconds(20), [self] { return self->opened_; });
    }
  }

  static inline LineGate* gate_ = nullptr;
  std::string line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
  bool opened_ = false;
};

TEST(WriteToken, ASecondCommitWaitsForTheFirstWhileAReadRunsMeanwhile) {
  Repository repo;
  repo.checkpoint("one");
  write_bytes(repo.scene, "two");
  ASSERT_EQ(repo.stage(), 0);

  // Installed after the set-up, because the checkpoint commits as well and its own log line could
  // otherwise be the one that gets held.
  LineGate gate("Commit staged revision");
  // Starts at a value that neither commit is expected to answer, so a call that did not report
  // back cannot look like a result.
  OperationStatus first = -100;
  std::thread first_commit([&] { first = repo.commit(nullptr, "first"); });
  ASSERT_TRUE(gate.wait_held());
  OperationStatus second = -100;
  std::thread second_commit([&] { second = repo.commit(nullptr, "second"); });

  // A read takes no token: it runs to its end while the first commit holds it.
  Recorded info;
  api::KestrineRevisionInfoArgs args{};
  EXPECT_EQ(run_call(revision::info(engine_globals(repo.folder), args, &Recorded::callback, &info)), 0);
  expect_completed(info, 0);

  const int first_start = gate.find("Executing command: kestrine::revision::commit");
  // The search begins after the first commit's start line, so a hit would be the second commit
  // starting while the first is held. A writer waits for the token before it logs its start.
  EXPECT_EQ(gate.find("Executing command: kestrine::revision::commit", first_start), -1);
  gate.open();
  first_commit.join();
  second_commit.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 40);  // the first took what was staged
  const int first_finish = gate.find("Finished command: kestrine::revision::commit");
  const int second_start = gate.find("Executing command: kestrine::revision::commit", first_start);
  ASSERT_GE(first_finish, 0);
  // The line numbers give the order of events: the second commit's start must come after the first
  // one's finish line, so the token is held until that line is written.
  EXPECT_GT(second_start, first_finish);
}

TEST(WriteToken, OnlyAHealingStateVerificationWaitsForIt) {
  Repository repo;
  repo.checkpoint("one");
  write_bytes(repo.scene, "two");
  ASSERT_EQ(repo.stage(), 0);

  LineGate gate("Commit staged revision");
  std::thread commit([&] { EXPECT_EQ(repo.commit(nullptr, "held"), 0); });
  ASSERT_TRUE(gate.wait_held());
  OperationStatus healed = -100;
  std::thread heal([&] {
    api::KestrineRepositoryVerifyStateArgs args{};
    args.heal = 1;
    healed = run_call(repository::verify_state(engine_globals(repo.folder), args, nullptr, nullptr));
  });
  Recorded plain;
  api::KestrineRepositoryVerifyStateArgs args{};
  EXPECT_EQ(run_call(repository::verify_state(engine_globals(repo.folder), args, &Recorded::callback, &plain)), 0)
      << plain.complete_error;
  expect_completed(plain, 0);
  // The plain verification ran while the commit held the token: exactly one
  // verification has started so far.
  const int first = gate.find("Executing command: kestrine::repository::verify_state");
  ASSERT_GE(first, 0);
  EXPECT_EQ(gate.find("Executing command: kestrine::repository::verify_state", first), -1);
  gate.open();
  commit.join();
  heal.join();
  EXPECT_EQ(healed, 0);
  // The hit at `first` belongs to the plain verification, so the next one is the healing call, and
  // it may start only after the commit has finished.
  const int healing = gate.find("Executing command: kestrine::repository::verify_state", first);
  EXPECT_GT(healing, gate.find("Finished command: kestrine::revision::commit"));
}

TEST(VerifyFragment, AnAddressOfTheWrongFormIsInternalWithNoEvent) {
  Repository repo;
  struct Row {
    std::string name;
    std::string hash;
    std::string context;
    std::string error;
  };
  // A hash needs 64 hexadecimal digits. The row with `g` has 63 valid digits plus one, so it
  // passes the length check and fails on the character at position 63, counted from 0. The last
  // row has a valid hash, so its length error can only come from the context.
  const std::vector<Row> rows = {
      {"63 digits", std::string(63, 'a'), "", "Invalid address: Invalid string length"},
      {"65 digits", std::string(65, 'a'), "", "Invalid address: Invalid string length"},
      {"empty", "", "", "Invalid address: Invalid string length"},
      {"not hexadecimal", std::string(63, 'a') + "g", "", "Invalid address: Invalid character 'g' at position 63"},
      {"31-digit context", std::string(64, 'a'), std::string(31, 'b'), "Invalid address: Invalid string length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorded events;
    api::KestrineRepositoryVerifyFragmentArgs args{};
    args.hash = text(row.hash);
    args.context = text(row.context);
    EXPECT_EQ(run_call(repository::verify_fragment(engine_globals(repo.folder), args, &Recorded::callback, &events)),
              -1);
    expect_completed(events, -1);
    // The address is checked before any work is done, so the listener gets the completion and the
    // end but no event about a fragment.
    EXPECT_TRUE(events.work_tags().empty());
    EXPECT_EQ(events.complete_error, row.error);
  }
}

// ---------------------------------------------------------------------------
// Library set-up.

TEST(LibrarySetUp, TheTlsProviderIsInstalledOnceAndAnEarlierOneStays) {
  OSSL_PROVIDER* earlier = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(earlier, nullptr);
  std::vector<std::thread> threads;
  // Eight threads race into the set-up, so the call has to cope with being entered several times
  // at once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { api::call::ensure_tls_provider(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(api::call::tls_provider_ensured());
  // Gives back the reference taken at the top of the test. The provider remains available only if
  // the set-up loaded it for itself; had it merely noticed that one was present, the next check
  // would fail.
  OSSL_PROVIDER_unload(earlier);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

TEST(LibrarySetUp, TheDefaultContextHasDefaultSettingsAndNoEvents) {
  auto context = api::call::default_execution_context();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(api::call::tls_provider_ensured());
  EXPECT_EQ(context->globals().repository_path.length, 0u);
  EXPECT_EQ(context->globals().force, 0);
  EXPECT_EQ(context->globals().local, 0);
  EXPECT_FALSE(context->relay()->has_callback());
  // The relay exists and has a correlation id even though nobody listens, so code that uses the
  // context need not treat a missing callback as a missing relay.
  EXPECT_FALSE(context->relay()->correlation_id().empty());
}

// ---------------------------------------------------------------------------
// Flush.

// Leaves a write-out behind that fails: the mutable store's folder is made
// unusable before the write-out runs. `restore` puts the folder back.
struct FailingWriteOut {
  stdfs::path store_folder;
  stdfs::path aside;
  void restore() {
    // The plain file that took the folder's place must go first, since a directory cannot be
    // renamed onto a file.
    stdfs::remove(store_folder);
    stdfs::rename(aside, store_folder);
  }
};
FailingWriteOut leave_failing_write_out(Repository& repo) {
  FailingWriteOut left{repo.folder / ".kestrine" / "mutable", repo.temp.path() / "aside"};
  auto token = run_coro(revision::repository::lock_write_token(revision::repository::acquire_write_token(repo.folder)));
  EXPECT_TRUE(token);
  auto opened = run_coro(revision::repository::open_repository(*token, repo.folder.string(),
                                                               revision::repository::RepositoryAccess::Write));
  EXPECT_TRUE(opened);
  if (!opened) return left;
  std::shared_ptr<revision::repository::RepositoryContext> context = *opened;
  storage::MutableValue value{};
  value[0] = 7;
  base::Hash key;
  key.bytes.fill(9);
  // Gives the store a change that still has to be written out. This must succeed, so it comes
  // before the folder is taken away.
  EXPECT_TRUE(run_coro(context->mutable_store()->store(context->id(), key, value, 0)));
  // Happens between the store and the finish: any earlier and the store call could fail, any later
  // and the write-out could already have run. The folder moves to a sibling path in the same
  // temporary folder, so a plain rename is enough.
  stdfs::rename(left.store_folder, left.aside);
  write_bytes(left.store_folder, "not a folder");
  revision::repository::finish_repository_call(context, {});
  return left;
}

// Leaves a task that keeps the stores open for a second.
void leave_keep_alive(Repository& repo) {
  api::KestrineGlobalArgs globals = engine_globals(repo.folder);
  globals.store_keep_alive = 1;
  globals.store_keep_alive_seconds = 1;
  api::KestrineRevisionInfoArgs args{};
  EXPECT_EQ(run_call(revision::info(globals, args, nullptr, nullptr)), 0);
}

TEST(Flush, OverlappingFlushesReportTheSameFailureAndAnAbandonedOneReportsNothing) {
  Repository repo;
  // The keep-alive task gives the flushes something to wait for, so the abandoned one is still
  // waiting when it is dropped and the two later ones overlap.
  leave_keep_alive(repo);
  FailingWriteOut left = leave_failing_write_out(repo);
  // Abandoned while it waits: it cancels nothing and reports nothing.
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr),
                          boost::asio::detached);
    // Runs for 50 ms, far less than the one second of the keep-alive. The flush is then still
    // suspended, and leaving the block destroys its coroutine together with the `io_context`.
    io.run_for(std::chrono::milliseconds(50));
  }
  // The kept-alive task is still there, so dropping the flush did not cancel what it was waiting
  // for.
  ASSERT_GT(base::running_background_tasks(), 0u);
  // Both start at 0, the success code, so the check for a failure below also catches a flush that
  // did not store its answer.
  OperationStatus first = 0;
  OperationStatus second = 0;
  std::thread one([&] { first = run_call(repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr)); });
  std::thread two([&] { second = run_call(repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr)); });
  one.join();
  two.join();
  EXPECT_NE(first, 0);
  EXPECT_EQ(second, first);
  left.restore();
  // The two overlapping flushes have reported the failure between them, so with the folder back in
  // place a later one starts clean.
  EXPECT_EQ(run_call(repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr)), 0);
}

TEST(Flush, AFailedWriteOutGivesItsCodeOnceAndThenSuccess) {
  Repository repo;
  {
    auto token = run_coro(revision::repository::lock_write_token(revision::repository::acquire_write_token(repo.folder)));
    ASSERT_TRUE(token);
    auto opened = run_coro(revision::repository::open_repository(*token, repo.folder.string(),
                                                                 revision::repository::RepositoryAccess::Write));
    ASSERT_TRUE(opened);
    std::shared_ptr<revision::repository::RepositoryContext> context = *opened;
    storage::MutableValue value{};
    value[0] = 7;
    base::Hash key;
    key.bytes.fill(9);
    ASSERT_TRUE(run_coro(context->mutable_store()->store(context->id(), key, value, 0)));
    // The mutable store's folder is made unusable for the write-out.
    const stdfs::path store_folder = repo.folder / ".kestrine" / "mutable";
    const stdfs::path aside = repo.temp.path() / "aside";
    stdfs::rename(store_folder, aside);
    write_bytes(store_folder, "not a folder");
    revision::repository::finish_repository_call(context, {});
    // Drops the test's own share of the context before the flush, so the test itself does not keep
    // the repository open.
    context.reset();
    Recorded events;
    const OperationStatus status =
        run_call(repository::flush(api::KestrineGlobalArgs{}, {}, &Recorded::callback, &events));
    EXPECT_NE(status, 0);
    expect_completed(events, status);
    EXPECT_NE(events.complete_error.find("Failed to flush stores to disk"), std::string::npos) << events.complete_error;
    stdfs::remove(store_folder);
    stdfs::rename(aside, store_folder);
  }
  Recorded events;
  EXPECT_EQ(run_call(repository::flush(api::KestrineGlobalArgs{}, {}, &Recorded::callback, &events)), 0)
      << events.complete_error;
}

// Waits until every task calls left behind has ended.
void wait_for_background_tasks() {
  // Polls up to 1000 times with 5 ms between, so it gives up after about five seconds and the
  // assertion then reports the tasks still left.
  for (int i = 0; i < 1000 && base::running_background_tasks() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(base::running_background_tasks(), 0u);
}

// A turn (stage and commit) that failed on a full disk, from its nth write or its nth flush on
// (every such step of a turn in turn), its write-out after the call failing as well: the failure
// is that turn's. Once there is room again the next turn, whose own work succeeds, answers
// success, and the history holds every turn that answered success (and the failed one only when
// its commit had made its journal durable: the next open rolls it forward).
TEST(Flush, ATurnThatFailedOnAFullDiskLeavesNoFailureToTheNextOne) {
  Repository repo;
  repo.checkpoint("scene 1");
  std::uint64_t committed = 1;  // the newest revision's number
  auto newest_number = [&]() -> std::uint64_t {
    Recorded listed;
    EXPECT_EQ(repo.history(listed, 1), 0) << listed.complete_error;
    // An empty history gives 0, which is below any number expected here and so fails the
    // comparisons instead of reading past the end.
    return listed.history.empty() ? 0 : listed.history[0].revisionNumber;
  };
  int content = 1;
  auto turn = [&](Recorded* events) {
    // The counter goes up before use, so the first turn writes `scene 2` after the checkpoint's
    // `scene 1`. Each turn needs new content, or there would be nothing to stage and the commit
    // would answer 40.
    write_bytes(repo.scene, "scene " + std::to_string(++content));
    const OperationStatus staged = repo.stage(events);
    if (staged != 0) return staged;
    return repo.commit(events);
  };
  std::printf("a turn failing on a full disk from its nth step on, then the next turn\n");
  for (io::faults::FileStep step : {io::faults::FileStep::Write, io::faults::FileStep::Sync}) {
    const char* kind = step == io::faults::FileStep::Write ? "write" : "flush";
    io::faults::fail_nth(step, 1000000);  // counts, fails none
    ASSERT_EQ(turn(nullptr), 0);
    ++committed;
    // Must be read before the reset. The count bounds the loop below, so each step that the
    // counting turn was seen to make is failed once.
    const std::uint64_t count = io::faults::steps_seen(step);
    io::faults::reset();
    ASSERT_GT(count, 0u) << kind;
    for (std::uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(n) + " on fails");
      // The failure lasts from the nth step on, as on a disk that stays full. With n = 1 every
      // step of this kind fails; with n equal to the count, the earlier ones go through and only
      // the end of the turn is hit.
      io::faults::fail_nth(step, n, ENOSPC, true);
      Recorded failing;
      const OperationStatus failed = turn(&failing);
      // The write-out runs after the call has answered, so it must end before the faults are
      // lifted. Otherwise it could succeed, and the case of a failing write-out would not be
      // tested.
      wait_for_background_tasks();
      io::faults::reset();
      // A commit that failed after its journal was durable is rolled forward by the next open.
      const std::uint64_t newest = newest_number();
      // With `committed` at 5, the history may end at 5, or at 6 if the failed turn's journal was
      // durable. The count then follows what is really there, so the next turn is checked against
      // the right number.
      EXPECT_TRUE(newest == committed || newest == committed + 1) << newest;
      committed = newest;
      Recorded next;
      const OperationStatus status = turn(&next);
      EXPECT_EQ(status, 0) << next.complete_error;
      if (status == 0) ++committed;
      std::printf("  %s %2llu on fails: the turn %s, the next turn %s\n", kind, static_cast<unsigned long long>(n),
                  failed == 0 ? "committed" : "failed", status == 0 ? "committed" : next.complete_error.c_str());
      wait_for_background_tasks();
      EXPECT_EQ(newest_number(), committed);
      // Stops at the first failing step, since the rounds after it build on the same repository
      // and would only repeat the error.
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_EQ(run_call(repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr)), 0)
      << "a drain reported a failure a turn answered already";
}

// The background tasks still running a moment after a flush returned: a task
// counts as ended only once its frame is gone, a little after what a flush
// waits for; the keep-alive below runs for a whole second.
std::size_t tasks_left_soon_after() {
  // Waits 200 ms at most, well under the keep-alive's one second. A flush that returned without
  // waiting for that task would still find it running here and give a count above 0.
  for (int i = 0; i < 20 && base::running_background_tasks() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::running_background_tasks();
}

TEST(Flush, OverlappingFlushesBothWaitForTheTasksLeftRunning) {
  Repository repo;
  // A call that keeps its stores alive for a second leaves a task behind.
  api::KestrineGlobalArgs globals = engine_globals(repo.folder);
  globals.store_keep_alive = 1;
  globals.store_keep_alive_seconds = 1;
  api::KestrineRevisionInfoArgs args{};
  ASSERT_EQ(run_call(revision::info(globals, args, nullptr, nullptr)), 0);
  ASSERT_GT(base::running_background_tasks(), 0u);

  std::atomic<int> finished{0};
  // Starts at 99 so that a thread which did not reach its measurement cannot pass for one that
  // found no tasks. Each thread writes its own element, so no lock is needed.
  std::vector<std::size_t> left_when_done(2, 99);
  std::thread first([&] {
    EXPECT_EQ(run_call(repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr)), 0);
    left_when_done[0] = tasks_left_soon_after();
    ++finished;
  });
  std::thread second([&] {
    EXPECT_EQ(run_call(repository::flush(api::KestrineGlobalArgs{}, {}, nullptr, nullptr)), 0);
    left_when_done[1] = tasks_left_soon_after();
    ++finished;
  });
  first.join();
  second.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(left_when_done[0], 0u);
  EXPECT_EQ(left_when_done[1], 0u);
}

TEST(Flush, WithNothingLeftRunningItAnswersAtOnceWithItsLines) {
  Recorded events;
  LogLines log;
  EXPECT_EQ(run_call(repository::flush(api::KestrineGlobalArgs{}, {}, &Recorded::callback, &events)), 0);
  // The whole list is compared, so a flush with nothing to wait for must send these two events and
  // no others. It is given no repository, yet it logs its start, arguments and finish like any
  // other command.
  EXPECT_EQ(events.tags, (std::vector<std::string>{"complete", "end"}));
  EXPECT_GE(log.find("Executing command: kestrine::repository::flush 0.10.1-nightly+0"), 0);
  EXPECT_GE(log.find("Command arguments: KestrineRepositoryFlushArgs"), 0);
  EXPECT_GE(log.find("Finished command: kestrine::repository::flush ("), 0);
}

}  // namespace
}  // namespace kestrine::testing
