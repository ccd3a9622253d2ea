// The operations' own steps inside a call, on a working copy with real stores:
// the maintenance bounds read from the dot directory's configuration, the
// state verification's starting path, the pairing of per-path commit
// messages, and what a turn asks of the working copy's revision before it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/operations/operations.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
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
  // The inner scope gives the mutex back before the log setters run: record() takes the same
  // non-recursive mutex, so a line logged on this thread during the setup would otherwise
  // deadlock.
  Lines() {
    {
      std::lock_guard hold(mutex());
      lines().clear();
    }
    base::set_minimum_log_level(0);
    // No user data is passed because record() reaches the lines through statics. One object may
    // live at a time: a second would clear the first one's lines, and whichever ends first would
    // detach both.
    base::set_host_log_callback(&Lines::record, nullptr);
  }
  ~Lines() { base::set_host_log_callback(nullptr, nullptr); }
  // Matches a whole line, so one extra character in the log text makes it false. Use has_part()
  // where the text around the phrase varies.
  bool has(std::string_view text) const {
    std::lock_guard hold(mutex());
    return std::find(lines().begin(), lines().end(), text) != lines().end();
  }
  bool has_part(std::string_view text) const {
    std::lock_guard hold(mutex());
    return std::any_of(lines().begin(), lines().end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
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
  // The line is copied by its length, so it needs no terminator and the logger's buffer may go
  // once this returns. It may run on any logging thread, hence the lock.
  static void record(std::uint32_t, const char*, std::size_t, const char* message, std::size_t length, void*) {
    std::lock_guard hold(mutex());
    lines().emplace_back(message, length);
  }
};

struct Events {
  std::mutex mutex;
  std::vector<std::uint32_t> tags;
  // user_data must be the Events object itself; in_call() passes the two together, and for a null
  // Events it passes a null callback too, so the cast pointer is not null here.
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard hold(self->mutex);
    self->tags.push_back(event->tag);
  }
  // Leaves the call's own end event out, so a call that fails before doing anything counts 0 even
  // if it reports its end. Takes the mutex: calling it with the mutex held would deadlock.
  std::size_t work_events() {
    std::lock_guard hold(mutex);
    return static_cast<std::size_t>(std::count_if(tags.begin(), tags.end(), [](std::uint32_t tag) {
      return tag != api::EventTag<api::KestrineEndEventData>::value;
    }));
  }
};

// An asio awaitable starts when it is awaited, so building the task in the argument list runs
// nothing yet; its body runs inside the call, where events and log lines can be observed.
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
    // The first row needs the file absent, whatever the new working copy came with. The error is
    // ignored because a file that was not there is just as good.
    std::error_code ignored;
    stdfs::remove(config, ignored);
    if (row.config) write_bytes(config, *row.config);
    // Made anew for each row, since its constructor drops the earlier lines: the evictor line of
    // "eviction only" would otherwise still be there for "compaction only", which expects none.
    Lines lines;
    auto done = in_call(gc(copy.context));
    ASSERT_TRUE(done) << done.error().display();
    // Compared with the row's flag in both directions, so a pass that runs without its bound fails
    // the row too. With max_size = 0 and max_capacity = 100000 the evictor is expected and the
    // compactor is not.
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
  // Zero here means that not even the begin event went out, so the path was refused ahead of the
  // verification proper.
  EXPECT_EQ(events.work_events(), 0u);
}

TEST(VerifyState, TheWholeRepositoryVerifiesWithBeginThenEnd) {
  testing::LocalWorkingCopy copy;
  Events events;
  auto verified = in_call(verify_state(copy.context, std::nullopt, false), &events);
  ASSERT_TRUE(verified) << verified.error().display();
  // The tags are read directly under the lock, so work_events() cannot be used here. The size is
  // asserted first because the next lines index two entries; further events may follow them.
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
  // Two paths against one message. The commit then fails for having nothing staged, which shows
  // that the mismatch itself did not stop it.
  arguments.layer_paths = {"a", "b"};
  arguments.layer_messages = {"one"};
  auto committed = in_call(commit(copy.context, arguments));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().display(), "Nothing staged for commit");
  EXPECT_TRUE(lines.has("layer_paths length (2) does not match layer_messages length (1), ignoring per-layer messages"));
}


// One turn of the program: the working tree staged with scan, then committed; the new revision.
base::Hash turn(testing::LocalWorkingCopy& copy, const std::string& text) {
  // The text is both the file's content and the commit message. Callers pass a different text on
  // each turn, so that there is a change to stage and commit.
  write_bytes(copy.work / "scene.txt", text);
  auto staged = in_call(stage(copy.context, {copy.work.string()}, 1, 1, vellumo::common::system_clock()));
  // Throws instead of using ASSERT_TRUE, which needs a function returning void; googletest reports
  // the exception as the test's failure.
  if (!staged) throw std::runtime_error("stage: " + staged.error().display());
  CommitArguments arguments;
  arguments.message = text;
  auto committed = in_call(commit(copy.context, arguments));
  if (!committed) throw std::runtime_error("commit: " + committed.error().display());
  return testing::ok(run_coro(anchor::load_current_anchor(*copy.context))).hash;
}

// A revision this process committed on top of one it read through whole is taken on its header by
// the next turn; a store that knows of damage has it read through again.
TEST(CurrentCheck, ARevisionCommittedWholeHereIsNotReadThroughAgainUntilTheStoreKnowsOfDamage) {
  testing::LocalWorkingCopy copy;
  const base::Hash first = turn(copy, "one\n");
  // Committed on top of the empty state: read through once, then remembered.
  const anchor::CurrentStanding read_through = run_coro(anchor::stand_in_unless_known_whole(*copy.context));
  EXPECT_FALSE(read_through.remembered);
  ASSERT_TRUE(read_through.whole);
  EXPECT_EQ(*read_through.whole, first);
  // No commit lies between the two checks: the read-through just made is itself what lets this one
  // answer from memory.
  EXPECT_TRUE(run_coro(anchor::stand_in_unless_known_whole(*copy.context)).remembered);
  // Two turns with no check called from here between them: the third revision is remembered
  // through the second, itself committed on the first.
  const base::Hash second = turn(copy, "two\n");
  const base::Hash third = turn(copy, "three\n");
  ASSERT_NE(third, second);
  const anchor::CurrentStanding remembered = run_coro(anchor::stand_in_unless_known_whole(*copy.context));
  ASSERT_TRUE(remembered.remembered) << "committed here on top of a revision remembered whole";
  EXPECT_EQ(*remembered.remembered, third);
  EXPECT_FALSE(remembered.stands_in);

  base::Address somewhere;
  // A made-up address, not one taken from the revision: damage noted elsewhere in the partition is
  // enough to end the trust in memory. The read-through below therefore still finds the third
  // revision whole.
  somewhere.hash.bytes[0] = 0x82;
  run_coro(copy.context->immutable_store()->note_damaged(copy.context->partition(), somewhere));
  const anchor::CurrentStanding damaged = run_coro(anchor::stand_in_unless_known_whole(*copy.context));
  EXPECT_FALSE(damaged.remembered) << "damage on record, the revision is read through";
  ASSERT_TRUE(damaged.whole);
  EXPECT_EQ(*damaged.whole, third);
}

// A part of the working copy's revision lost in place after this process committed it whole (its
// header still reads): the check before the turn meets it (tree, block lists), or the stage fails
// on it (a node block) and runs once more on the stand-in; the commit stores every file whole, and
// the revision it makes reads through whole.
TEST(CurrentCheck, APartLostInPlaceAfterTheRevisionWasRememberedWholeStandsInAndTheTurnCommits) {
  struct Row {
    std::string lost;
  };
  for (const Row& row :
       {Row{"tree"}, Row{"node block list"}, Row{"file metadata block list"}, Row{"first node block"}}) {
    SCOPED_TRACE(row.lost);
    testing::LocalWorkingCopy copy;
    // turn() rewrites only scene.txt, so this file stays unedited through the later turns and the
    // last commit has to carry it over from a damaged revision.
    write_bytes(copy.work / "kept.txt", "kept\n");
    (void)turn(copy, "one\n");
    (void)turn(copy, "two\n");
    const base::Hash third = turn(copy, "three\n");
    // Precondition of the case: were the revision not remembered, an ordinary read-through would
    // find the loss and the test would show nothing about memory.
    ASSERT_TRUE(run_coro(anchor::stand_in_unless_known_whole(*copy.context)).remembered);

    // The addresses are collected before anything is removed, because the tree that names the
    // block lists may be the very part that is lost.
    auto state = testing::ok(run_coro(state::read_state_data(*copy.context, third)));
    const state::StateHeader header = state->header();
    const state::StateTree tree = testing::ok(run_coro(state->read_tree()));
    const std::vector<base::Hash> blocks = testing::ok(run_coro(state->stored_node_block_addresses()));
    ASSERT_FALSE(blocks.empty());
    base::Address lost;
    // A name that matches none of the three falls through to the first node block, so a new row
    // needs a branch of its own.
    lost.hash = row.lost == "tree"                       ? header.tree
                : row.lost == "node block list"          ? tree.node_block_list
                : row.lost == "file metadata block list" ? tree.file_metadata_block_list
                                                         : blocks.front();
    testing::ok(run_coro(copy.context->immutable_store()->obliterate(copy.context->partition(), lost, nullptr)));

    // Starts listening after the three good turns, so the line looked for below can come only from
    // the turn that meets the loss.
    Lines lines;
    const base::Hash fourth = turn(copy, "four\n");
    EXPECT_TRUE(lines.has_part("cannot be read whole")) << "the working copy's revision did not stand in";
    EXPECT_FALSE(run_coro(anchor::stand_in_unreadable_current(*copy.context))) << "the new revision is not whole";
    auto made = testing::ok(run_coro(state::read_state_data(*copy.context, fourth)));
    EXPECT_EQ(made->header().parent, third);
  }
}

}  // namespace
}  // namespace kestrine::revision::operations
