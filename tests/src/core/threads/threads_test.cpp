/*
 * Tests how threads and messages are kept on disk: id rules, the line-based messages file, thread
 * records and the deferred writing of message changes. The first change to a thread's messages is
 * written at once and opens a 750 ms window; later changes wait in a pending map, visible to
 * readers, until a writer flushes them. The fixture replaces time, renames and thread starting, so
 * tests can step through that window and make writes fail at will. Counted renames stand for
 * whole-file rewrites, and draining the state forces out what is still pending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/logging/handled_report.h"
#include "src/core/threads/threads.h"
#include "tests/src/core/threads/test_support.h"

namespace vellumo::core::threads {
namespace {

using namespace std::chrono_literals;
using test::CountingFileOps;
using test::read_text;
using test::TempFolder;
using test::write_text;

// One to 64 characters are accepted; the last row is a letter outside ASCII, two bytes in UTF-8.
TEST(ThreadIds, AcceptanceRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{"a", true},           {"Ab-9_z", true},         {std::string(64, 'x'), true},
               {"", false},           {std::string(65, 'x'), false}, {"a.b", false},
               {"a b", false},        {"\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_thread_id(c.id), c.valid) << c.id;
}

TEST(ThreadIds, UnsafeIdsNeverReachTheDisk) {
  TempFolder data;
  ThreadState state;
  write_text(data.path / "keep.txt", "kept");
  write_text(thread_metadata_path(data.path, "t1"), "{\"id\":\"t1\"}");
  // The length 4 keeps the NUL in the first id. A C path call would stop there and see "..", which
  // from the threads folder leads to the data folder holding keep.txt.
  for (const std::string& id : {std::string("..\0x", 4), std::string("a:b"), std::string(".."), std::string("a/b")}) {
    EXPECT_FALSE(is_path_safe_thread_id(id));
    // Each command answers as if the thread did not exist: deleting it succeeds with nothing done,
    // listing is empty, and the lookup and message deletion fail.
    EXPECT_TRUE(delete_thread(state, data.path, id).has_value());
    EXPECT_EQ(get_thread_assistant(state, data.path, id).error(), "Thread not found");
    EXPECT_EQ(list_messages(state, data.path, id).value(), Json::array());
    EXPECT_FALSE(delete_message(state, data.path, id, "m").has_value());
  }
  EXPECT_EQ(read_text(data.path / "keep.txt"), "kept");
  EXPECT_TRUE(std::filesystem::exists(thread_metadata_path(data.path, "t1")));
}

TEST(MessageFiles, LenientAndStrictReaders) {
  TempFolder data;
  const auto path = data.path / "messages.jsonl";
  write_text(path, "{\"id\":1}\n{\"id\":2}\r\n{\"id\":3}\n\n{\"id\":4}\n{\"id\":5}\n");
  auto lenient = read_messages_file(path, "t");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->size(), 3u);
  EXPECT_EQ(read_messages_file_strict(path).error(), "corrupt line 4");

  write_text(path, "\n");
  EXPECT_TRUE(read_messages_file(path, "t")->empty());
  EXPECT_EQ(read_messages_file_strict(path).error(), "corrupt line 1");
  write_text(path, "{\"id\":1}");  // no final line feed
  EXPECT_EQ(read_messages_file(path, "t")->size(), 1u);
  EXPECT_TRUE(read_messages_file(data.path / "missing.jsonl", "t")->empty());
}

TEST(MessageFiles, AppendRepairsTheTail) {
  TempFolder data;
  const auto path = data.path / "messages.jsonl";
  // A complete last line that lacks only its line feed is kept and terminated; the torn one below
  // is cut off before the new line is added.
  write_text(path, "{\"id\":1}");
  ASSERT_TRUE(append_message_line(path, "t", Json{{"id", 2}}));
  EXPECT_EQ(read_text(path), "{\"id\":1}\n{\"id\":2}\n");
  write_text(path, "{\"id\":1}\n{\"id\":");
  ASSERT_TRUE(append_message_line(path, "t", Json{{"id", 3}}));
  EXPECT_EQ(read_text(path), "{\"id\":1}\n{\"id\":3}\n");
}

// A messages file with a second name (a hard-linked backup of the data folder): every tail an
// append meets, linked or not. The model: the file then reads as its whole lines that parse, then
// the new one; a linked file's other name keeps the bytes it held, its name a file of its own.
TEST(MessageFiles, AnAppendNeverWritesThroughAHardLinkedBackupsName) {
  const std::vector<std::pair<const char*, std::string>> tails{
      {"empty", ""},
      {"whole lines", "{\"id\":1}\n{\"id\":2}\n"},
      {"no final line feed", "{\"id\":1}\n{\"id\":2}"},
      {"torn last line", "{\"id\":1}\n{\"id\":"},
  };
  // Keeps each line that parses, ends it with a line feed and adds the new one: the torn tail
  // gives {"id":1} and then {"id":9}.
  const auto model = [](const std::string& was, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    while (start < was.size()) {
      auto end = was.find('\n', start);
      if (end == std::string::npos) end = was.size();
      const std::string one = was.substr(start, end - start);
      if (Json::accept(one)) out += Json::parse(one).dump() + "\n";
      start = end + 1;
    }
    return out + line + "\n";
  };
  for (const auto& [name, was] : tails) {
    for (const bool linked : {true, false}) {
      SCOPED_TRACE(std::string(name) + (linked ? ", linked" : ", alone"));
      TempFolder data;
      const auto path = data.path / "messages.jsonl";
      const auto backup = data.path / "backup-messages.jsonl";
      write_text(path, was);
      if (linked) std::filesystem::create_hard_link(path, backup);
      ASSERT_TRUE(append_message_line(path, "t", Json{{"id", 9}}));
      EXPECT_EQ(read_text(path), model(was, "{\"id\":9}"));
      // Even a linked file ends with a single name, because the append puts a new file at this
      // path and leaves the old one to the backup.
      EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
      if (linked) {
        EXPECT_EQ(read_text(backup), was) << "appended through the backup's name";
      }
    }
  }
}

TEST(MessageFiles, MergeReplacesFirstOrAppends) {
  // The id "a" occurs twice on purpose: only its first entry is replaced, the second keeps v 2,
  // and the unknown "c" goes to the end, giving 4.
  Messages list{Json{{"id", "a"}, {"v", 1}}, Json{{"id", "b"}}, Json{{"id", "a"}, {"v", 2}}};
  merge_messages_by_id(list, {Json{{"id", "a"}, {"v", 9}}, Json{{"id", "c"}}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["v"], 9);
  EXPECT_EQ(list[2]["v"], 2);
  EXPECT_EQ(list[3]["id"], "c");
}

TEST(ThreadRecords, CreateChoosesTheId) {
  TempFolder data;
  ThreadState state;
  // Occupies the id, so that the "taken" row below has to receive a new one.
  ASSERT_TRUE(create_thread(state, data.path, Json{{"id", "taken"}}));
  const struct {
    Json proposed;
    bool kept;
  } cases[] = {{Json::object(), false},          {Json("mine"), true},   {Json(std::string(65, 'a')), false},
               {Json("a.b"), false},             {Json("taken"), false}, {Json(7), false}};
  for (const auto& c : cases) {
    Json record{{"title", "x"}};
    // An object in the table marks the row that sends no id at all.
    if (!c.proposed.is_object()) record["id"] = c.proposed;
    auto created = create_thread(state, data.path, record);
    ASSERT_TRUE(created) << c.proposed;
    const auto id = (*created)["id"].get<std::string>();
    // A missing, invalid, non-string or used id does not fail the creation; it is replaced by a
    // generated one of 36 characters, the length of a hyphenated UUID.
    if (c.kept)
      EXPECT_EQ(id, c.proposed.get<std::string>());
    else
      EXPECT_EQ(id.size(), 36u) << c.proposed;
    EXPECT_EQ((*created)["title"], "x");
    EXPECT_EQ(read_thread_record(data.path, id).value().value(), *created);
  }
}

TEST(ThreadRecords, ListingSkipsUnparseableRecords) {
  TempFolder data;
  ThreadState state;
  // Listing before the first thread exists creates the threads folder and returns an empty array.
  EXPECT_EQ(list_threads(data.path).value(), Json::array());
  EXPECT_TRUE(std::filesystem::is_directory(threads_dir(data.path)));
  ASSERT_TRUE(create_thread(state, data.path, Json{{"id", "good"}}));
  write_text(thread_metadata_path(data.path, "torn"), "{\"id\": \"to");
  std::filesystem::create_directories(thread_dir(data.path, "empty"));
  EXPECT_EQ(list_threads(data.path).value(), Json::array({Json{{"id", "good"}}}));
  // The byte 0xff never occurs in UTF-8. Unlike torn JSON or a folder without a record, it fails
  // the whole listing.
  write_text(thread_metadata_path(data.path, "bad-utf8"), "\"\xff\"");
  EXPECT_FALSE(list_threads(data.path));
}

TEST(ThreadRecords, ModifyNeedsAnExistingFolder) {
  TempFolder data;
  ThreadState state;
  EXPECT_EQ(modify_thread(state, data.path, Json{{"title", "x"}}).error(), "Missing thread id");
  // Modifying must not create the folder, or a late change would bring a deleted thread back.
  EXPECT_EQ(modify_thread(state, data.path, Json{{"id", "gone"}}).error(), "Thread directory does not exist");
  EXPECT_FALSE(std::filesystem::exists(thread_dir(data.path, "gone")));
  EXPECT_EQ(modify_thread(state, data.path, Json{{"id", std::string("..\0x", 4)}}).error(),
            "Thread directory does not exist");
}

TEST(ThreadRecords, FailedWriteKeepsTheRecord) {
  TempFolder data;
  CountingFileOps ops;
  ThreadState state(ThreadState::Options{.clock = &common::system_clock(), .io = {.ops = &ops}});
  auto created = create_thread(state, data.path, Json{{"id", "t1"}, {"title", "old"}});
  ASSERT_TRUE(created);
  // Records are replaced by a rename, so refusing it fails the change and leaves the old file
  // whole.
  ops.fail_rename = true;
  EXPECT_FALSE(modify_thread(state, data.path, Json{{"id", "t1"}, {"title", "new"}}));
  EXPECT_EQ(read_thread_record(data.path, "t1").value().value()["title"], "old");
}

TEST(ThreadRecords, ConcurrentAssistantsAreAllKept) {
  TempFolder data;
  ThreadState state;
  ASSERT_TRUE(create_thread(state, data.path, Json{{"id", "t1"}}));
  std::vector<std::thread> workers;
  // Each worker reads, extends and rewrites the same record; without a lock around the whole
  // sequence, one could overwrite another's assistant and fewer than 8 would remain.
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&, i] { EXPECT_TRUE(create_thread_assistant(state, data.path, "t1", Json{{"id", i}})); });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(read_thread_record(data.path, "t1").value().value()["assistants"].size(), 8u);
}

// Deferred writers run on threads the test owns, sleeping on a manual clock.
struct DeferredFixture : ::testing::Test {
  TempFolder data;
  common::ManualClock clock;
  CountingFileOps ops;
  // When false, writer jobs are dropped and changes stay pending until a test drains them.
  bool run_writers = true;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  // Declared last, so it is destroyed before the clock and file operations it points to.
  ThreadState state{ThreadState::Options{
      .clock = &clock, .io = {.ops = &ops}, .start_detached = [this](std::function<void()> job) {
        if (!run_writers) return;
        // Counted before the thread exists, so the destructor's comparison with finished cannot
        // overlook a writer that has just begun.
        ++started;
        writers.emplace_back([this, job = std::move(job)] {
          job();
          ++finished;
        });
      }}};
  ~DeferredFixture() override {
    // Writers sleep on the manual clock, so joining alone would hang. Renames are allowed again
    // and time is pushed on until each job has ended; this must happen before the members that the
    // jobs use are destroyed.
    ops.fail_rename = false;
    for (int round = 0; round < 10'000 && finished < started; ++round) {
      clock.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    for (auto& writer : writers) writer.join();
  }
  // Waits (in real time, bounded) until the writers have gone to sleep `count` times in all.
  void wait_for_sleeps(std::size_t count) {
    for (int round = 0; round < 10'000 && clock.sleeps().size() < count; ++round) std::this_thread::sleep_for(1ms);
    ASSERT_GE(clock.sleeps().size(), count);
    // The count of sleeps alone could include one that is already over; a current waiter shows
    // that the next advance will wake somebody.
    ASSERT_TRUE(clock.wait_for_waiters(1));
  }
  // Id and thread stay the same, so a higher version replaces the earlier message instead of
  // adding one.
  Json message(int version) { return Json{{"id", "m"}, {"thread_id", "t"}, {"v", version}}; }
};

TEST_F(DeferredFixture, BurstOfModifiesRewritesTwice) {
  ASSERT_TRUE(create_message(state, data.path, message(0)));
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(modify_message(state, data.path, message(i)));
    if (i == 1) wait_for_sleeps(1);  // the writer's window starts before the clock moves
    if (i < 10) clock.advance(30ms);
  }
  // Creating the message appends without a rename, so this one belongs to the first modify.
  EXPECT_EQ(ops.renames, 1);
  // Readers get pending changes laid over the file: the list shows version 10 while the disk still
  // holds version 1.
  EXPECT_EQ(list_messages(state, data.path, "t").value()[0]["v"], 10);
  EXPECT_EQ(read_text(thread_messages_path(data.path, "t")), message(1).dump() + "\n");
  // Nine steps of 30 ms have used up 270 of the 750 ms; the remaining 480 end the window.
  clock.advance(750ms - 270ms);
  wait_for_sleeps(2);  // the writer wrote and sleeps out its window
  EXPECT_EQ(ops.renames, 2);
  EXPECT_EQ(read_text(thread_messages_path(data.path, "t")), message(10).dump() + "\n");
}

TEST_F(DeferredFixture, ModifyInsideTheWindowIsWrittenAtItsEnd) {
  ASSERT_TRUE(create_message(state, data.path, message(0)));
  ASSERT_TRUE(modify_message(state, data.path, message(1)));
  wait_for_sleeps(1);
  clock.advance(200ms);
  ASSERT_TRUE(modify_message(state, data.path, message(2)));
  EXPECT_EQ(ops.renames, 1);
  // 200 + 549 = 749 ms, one short of the window's end, so the writer must still be in its first
  // sleep; the single millisecond below releases it.
  clock.advance(549ms);
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(ops.renames, 1);
  clock.advance(1ms);
  wait_for_sleeps(2);
  EXPECT_EQ(ops.renames, 2);
  EXPECT_EQ(read_text(thread_messages_path(data.path, "t")), message(2).dump() + "\n");
}

TEST_F(DeferredFixture, CapacityRefusesANewThread) {
  run_writers = false;
  // With no writers running, each thread's entry stays in the map until it is full.
  for (std::size_t i = 0; i < kPendingWriteCapacity; ++i) {
    ASSERT_TRUE(modify_message(state, data.path, Json{{"id", "m"}, {"thread_id", "t" + std::to_string(i)}}));
  }
  // The refusal comes before the immediate write, so no file appears for the extra thread.
  EXPECT_EQ(modify_message(state, data.path, Json{{"id", "m"}, {"thread_id", "extra"}}).error(), kPendingMapFull);
  EXPECT_FALSE(std::filesystem::exists(thread_dir(data.path, "extra") / "messages.jsonl"));
  // t5 already has an entry, so a full map still takes its changes.
  EXPECT_TRUE(modify_message(state, data.path, Json{{"id", "m"}, {"thread_id", "t5"}}));
}

// A file that cannot be written: the writer reports each of its five attempts (750 ms apart),
// then gives up with the entry kept; the drain tries once more and names the file.
TEST_F(DeferredFixture, FailingFileReportsFiveTimesThenTheDrainNamesIt) {
  logging::ScopedRecordingSink reports;
  // Filters by area and failure, so unrelated reports do not disturb the counts. A report without
  // detail becomes an empty string, which the text check further down rejects.
  auto write_failures = [&] {
    std::vector<std::string> details;
    for (const auto& event : reports.events()) {
      if (event.area == "thread_persistence" && event.failure == "deferred_message_write_failed")
        details.push_back(event.extras.count("detail") ? event.extras.at("detail") : "");
    }
    return details;
  };
  ASSERT_TRUE(create_message(state, data.path, message(0)));
  ops.fail_rename = true;
  auto refused = modify_message(state, data.path, message(1));
  ASSERT_FALSE(refused);  // the immediate write fails the command, unreported
  EXPECT_TRUE(write_failures().empty());
  // The writer sleeps before it tries: at its first sleep no failure is reported, at its fifth
  // there are four. The last advance brings the fifth failure, after which it ends without
  // sleeping again, so the loop below polls finished instead.
  for (int attempt = 0; attempt < kDeferredWriteAttempts; ++attempt) {
    wait_for_sleeps(static_cast<std::size_t>(attempt) + 1);
    EXPECT_EQ(write_failures().size(), static_cast<std::size_t>(attempt));
    clock.advance(750ms);
  }
  for (int round = 0; round < 10'000 && finished < 1; ++round) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 1);  // gave up after five failed attempts
  const auto details = write_failures();
  ASSERT_EQ(details.size(), 5u);
  for (const auto& detail : details) EXPECT_NE(detail.find(refused.error()), std::string::npos) << detail;
  ASSERT_TRUE(state.pending_entry(thread_messages_path(data.path, "t")).has_value());
  // The change outlives its writer, and the cleared flag shows that none is scheduled any more.
  EXPECT_FALSE(state.pending_entry(thread_messages_path(data.path, "t"))->scheduled);
  auto drained = state.drain_pending_thread_writes();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), thread_messages_path(data.path, "t").string() + ": " + refused.error());
  EXPECT_EQ(write_failures().size(), 5u);  // the drain reports nothing itself
  // Once renames work again, the same entry is written and leaves the map: the change survived a
  // failed command, five attempts and a failed drain.
  ops.fail_rename = false;
  EXPECT_TRUE(state.drain_pending_thread_writes());
  EXPECT_EQ(state.pending_count(), 0u);
  EXPECT_EQ(read_text(thread_messages_path(data.path, "t")), message(1).dump() + "\n");
}

// Per-thread failures do not stop the drain: both files are tried, the errors joined by "; ", and
// the entries stay for a later write.
TEST_F(DeferredFixture, DrainJoinsTheErrorsOfTwoFailingThreads) {
  run_writers = false;
  for (const char* thread : {"t", "u"}) {
    ASSERT_TRUE(create_message(state, data.path, Json{{"id", "m"}, {"thread_id", thread}, {"v", 0}}));
  }
  ops.fail_rename = true;
  std::vector<std::string> errors;
  // Changed in the order u, t, so errors[0] belongs to u and errors[1] to t. The expected text
  // starts with t, which shows that the drain does not follow the order of arrival.
  for (const char* thread : {"u", "t"}) {
    auto refused = modify_message(state, data.path, Json{{"id", "m"}, {"thread_id", thread}, {"v", 1}});
    ASSERT_FALSE(refused);
    errors.push_back(refused.error());
  }
  auto drained = state.drain_pending_thread_writes();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), thread_messages_path(data.path, "t").string() + ": " + errors[1] + "; " +
                                 thread_messages_path(data.path, "u").string() + ": " + errors[0]);
  // A failed drain drops neither entry, so the second one can still write both files.
  EXPECT_EQ(state.pending_count(), 2u);
  ops.fail_rename = false;
  EXPECT_TRUE(state.drain_pending_thread_writes());
  EXPECT_EQ(state.pending_count(), 0u);
  for (const char* thread : {"t", "u"}) {
    EXPECT_EQ(read_text(thread_messages_path(data.path, thread)),
              Json({{"id", "m"}, {"thread_id", thread}, {"v", 1}}).dump() + "\n");
  }
}

}  // namespace
}  // namespace vellumo::core::threads
