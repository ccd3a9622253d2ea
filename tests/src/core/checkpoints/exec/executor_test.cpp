// The Kestrine executor thread and the command runner: one thread, jobs in order, failures
// re-raised, re-entry refused, and what the event collector keeps.
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/hex.h"

#include "kestrine/api/envelope.h"
#include "src/core/checkpoints/kestrine/exec/executor.h"
#include "src/core/checkpoints/kestrine/exec/op_run.h"

namespace vellumo::core::checkpoints::kestrine::exec {
namespace {

// Drives the executor with small coroutines handed to block_on, then drives the command runner
// with scripted, a fake command. The message in its arguments picks the events that scripted sends
// and the code it returns, while the OpKind given to the runner decides which of those events end
// up in the result. The coroutines write through pointers into the callers' frames, which holds
// because block_on returns only once its job has ended. g_reentry_seen is the one piece of state
// outside the tests, and the test that reads it sets it back to zero first.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The body runs where the awaitable is resumed, not where this is called, so the id and the name
// are those of the thread that runs the job.
asio::awaitable<std::string> name_and_id(std::thread::id* id) {
  *id = std::this_thread::get_id();
  co_return thread_name();
}

// fetch_add returns the count before the add, so anything but 0 means that another job stands
// between its add and its sub. The vector has no lock: push_back relies on the jobs never
// overlapping.
asio::awaitable<int> append(std::vector<int>* order, std::atomic<int>* running, int value) {
  if (running->fetch_add(1) != 0) throw std::runtime_error("two jobs at once");
  // The job stays open longer than the 2 ms between two callers, so an executor that ran jobs side
  // by side would be seen doing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  order->push_back(value);
  running->fetch_sub(1);
  co_return value;
}

asio::awaitable<int> throwing() {
  throw std::runtime_error("job failed");
  // Never reached, but it makes this function a coroutine. Without it the throw would come from
  // the call itself, before block_on had a job.
  co_return 0;
}

// The inner block_on is called on the executor's own thread, which would have to wait for a job
// that only it can run. The refusal leaves this job as an exception, and the outer block_on raises
// it again for the test.
asio::awaitable<int> nested() {
  std::thread::id id;
  auto inner = name_and_id(&id);
  co_return static_cast<int>(block_on(std::move(inner)).size());
}

TEST(KestrineExecutor, OneThreadForConcurrentFirstCallers) {
  std::thread::id first_id, second_id;
  std::string first_name, second_name;
  // Both threads are let go together, so that their first calls compete to start the executor.
  std::barrier start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    first_name = block_on(name_and_id(&first_id));
  });
  std::thread b([&] {
    start.arrive_and_wait();
    second_name = block_on(name_and_id(&second_id));
  });
  a.join();
  b.join();
  EXPECT_EQ(first_name, "kestrine-exec");
  EXPECT_EQ(second_name, "kestrine-exec");
  EXPECT_EQ(first_id, second_id);
  // Equal ids would not show a second thread that was started and then left idle; the count does.
  EXPECT_EQ(executor_threads_started(), 1);
}

TEST(KestrineExecutor, JobsRunOneAtATimeInArrivalOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  // Each job is queued before the next thread starts, so arrival order is A, B, C.
  std::vector<std::thread> callers;
  std::vector<int> results(3);
  for (int i = 0; i < 3; ++i) {
    std::atomic<bool> queued{false};
    // The counter is captured by value because the loop moves on while the thread runs. Each
    // caller writes its own element of results, so that vector needs no lock.
    callers.emplace_back([&, i] {
      auto job = append(&order, &running, i);
      queued = true;
      results[i] = block_on(std::move(job));
    });
    while (!queued) std::this_thread::yield();
    // The flag goes up before block_on is entered, so this pause gives the caller time to hand its
    // job in.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2}));
}

TEST(KestrineExecutor, AFailingJobReRaisesAndTheNextRuns) {
  try {
    (void)block_on(throwing());
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "job failed");
  }
  // A further job must still run, which shows that the exception did not end the executor's
  // thread.
  std::thread::id id;
  EXPECT_EQ(block_on(name_and_id(&id)), "kestrine-exec");
}

TEST(KestrineExecutor, ReEntryFromAJobFails) {
  try {
    (void)block_on(nested());
    FAIL() << "re-entry was allowed";
  } catch (const ExecutorFault& fault) {
    EXPECT_EQ(fault.what(), std::string(kReentryMessage));
  }
}

// --- the command runner ------------------------------------------------------------------------

template <class R>
void send(api::KestrineEventCallback callback, void* user_data, const R& payload) {
  // The event is released as soon as the callback returns, so a receiver must have taken what it
  // wants to keep by then.
  api::KestrineEvent event = api::make_event(payload);
  callback(&event, user_data);
  api::release_event(event);
}

api::Hash hash_of(std::uint8_t fill) {
  api::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}

// The high half of the byte comes first: a fill of 3 over 32 bytes gives "03" 32 times, 64 digits
// in all.
std::string hex_of(std::uint8_t fill, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string one = {kHex[fill >> 4], kHex[fill & 15]};
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += one;
  return out;
}

// Raised inside the callback and read by the test's own thread, hence atomic.
std::atomic<int> g_reentry_seen{0};

// A callback that calls back into the executor.
void reentering_callback(const api::KestrineEvent*, void*) {
  // The fault is caught here, so it does not unwind through the command that sent the event, and
  // that command still ends with code 0.
  try {
    std::thread::id id;
    auto inner = name_and_id(&id);
    (void)block_on(std::move(inner));
  } catch (const ExecutorFault& fault) {
    if (fault.what() == std::string(kReentryMessage)) g_reentry_seen.fetch_add(1);
  }
}

// A command that sends what its arguments' message names and ends with the code in `revision`.
asio::awaitable<std::int32_t> scripted(api::KestrineGlobalArgs globals, api::KestrineRevisionCommitArgs args,
                                       api::KestrineEventCallback callback, void* user_data) {
  // A script that no branch names, such as "nothing", sends no event and ends with code 0.
  const std::string script(args.message.view());
  std::int32_t code = 0;
  if (script == "errors") {
    // A quote and a backslash are in the texts so that the escaping in the error's details is
    // tested too.
    for (const char* text : {"first \"quoted\"", "second\\path"}) {
      api::KestrineErrorEventData error{};
      error.errorInner = api::KestrineString::make(text);
      send(callback, user_data, error);
    }
    // A complete event followed by a code other than 0 must still count as a failure.
    api::KestrineCompleteEventData complete{};
    send(callback, user_data, complete);
    code = 3;
  } else if (script == "commit-two-repositories") {
    api::KestrineRevisionCommitRevisionEventData own{};
    own.repository.bytes.fill(1);
    own.revision = hash_of(0xaa);
    own.revisionNumber = 7;
    send(callback, user_data, own);
    // The copy changes repository, revision and number. The test expects 0xaa and 7, so this later
    // event must not replace the first.
    api::KestrineRevisionCommitRevisionEventData layer = own;
    layer.repository.bytes.fill(2);
    layer.revision = hash_of(0xbb);
    layer.revisionNumber = 1;
    send(callback, user_data, layer);
  } else if (script == "history") {
    for (std::uint8_t i = 1; i <= 3; ++i) {
      api::KestrineRevisionHistoryEntryEventData entry{};
      entry.revision = hash_of(i);
      entry.revisionNumber = i;
      send(callback, user_data, entry);
      // Metadata follows the entry it belongs to. Entry 2 gets none, so its message must stay
      // empty rather than take over that of a neighbour.
      if (i != 2) {
        api::KestrineMetadataEventData metadata{};
        metadata.key = api::KestrineString::make("message");
        metadata.value.tag = api::METADATA_TAG_STRING;
        metadata.value.string = api::KestrineString::make("message " + std::to_string(i));
        send(callback, user_data, metadata);
      }
    }
  } else if (script == "verify-zero") {
    api::KestrineRepositoryVerifyStateEndEventData end{};
    send(callback, user_data, end);
  } else if (script.starts_with("verify-damaged-")) {
    // That many damaged payloads, each its own address (its index in the first bytes), then the end.
    const std::size_t count = std::stoul(script.substr(std::string_view("verify-damaged-").size()));
    for (std::size_t at = 0; at < count; ++at) {
      api::KestrineRepositoryVerifyStateDamagedEventData damaged{};
      for (std::size_t byte = 0; byte < sizeof(std::size_t); ++byte) {
        // The index is written lowest byte first: 258 gives 02 01 and then zeros, so no two
        // payloads share an address.
        damaged.addressHash.bytes[byte] = static_cast<std::uint8_t>(at >> (8 * byte));
      }
      damaged.addressContext.bytes.fill(0x5c);
      damaged.problem = api::KestrineString::make("hash mismatch");
      send(callback, user_data, damaged);
    }
    // Even a count of 0 ends in failure, so the kept payloads are read from the error.
    code = 1;
  } else if (script == "reenter") {
    api::KestrineCompleteEventData complete{};
    send(&reentering_callback, nullptr, complete);
  }
  // The command releases both arguments itself, whichever branch ran, so run does not release them
  // after the call.
  api::kestrine_release(globals);
  api::kestrine_release(args);
  co_return code;
}

// The operation's name is the same for every kind; only the kind changes what is kept from the
// same script.
std::expected<OpResult, CheckpointEngineError> run(const std::string& script, OpKind kind) {
  api::KestrineRevisionCommitArgs args{};
  args.message = api::KestrineString::make(script);
  api::KestrineGlobalArgs globals{};
  return run_kestrine_op("revision::commit", kind, &scripted, globals, args);
}

TEST(KestrineCommandRun, ErrorEventsBecomeTheOpErrorsDetails) {
  auto result = run("errors", OpKind::revision_commit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CheckpointEngineError::Kind::Op);
  EXPECT_EQ(result.error().code(), 3);
  EXPECT_EQ(result.error().text(),
            "kestrine op `revision::commit` failed with code 3; details: [\"first \\\"quoted\\\"\", \"second\\\\path\"]");
}

TEST(KestrineCommandRun, WhatEachKindKeeps) {
  auto empty = run("nothing", OpKind::revision_commit);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->revision_ref);

  auto commit = run("commit-two-repositories", OpKind::revision_commit);
  ASSERT_TRUE(commit);
  ASSERT_TRUE(commit->revision_ref);
  EXPECT_EQ(commit->revision_ref->revision, hex_of(0xaa, 32)) << "the opened repository's revision";
  EXPECT_EQ(commit->revision_ref->revision_number, 7u);

  // The same three entries are sent for both history kinds: the latest keeps the last one sent,
  // the list keeps them all in order.
  auto latest = run("history", OpKind::history_latest);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->revision_ref, (RevisionRef{hex_of(3, 32), 3}));

  auto list = run("history", OpKind::history_list);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->history, (std::vector<HistoryEntry>{{hex_of(1, 32), 1, "message 1"},
                                                      {hex_of(2, 32), 2, std::nullopt},
                                                      {hex_of(3, 32), 3, "message 3"}}));

  // Without an end event the outcome stays {false, false}, so a check that sent no end can be told
  // from one that ended with nothing counted.
  auto no_end = run("nothing", OpKind::verify_state);
  ASSERT_TRUE(no_end);
  EXPECT_EQ(no_end->verify_state, (VerifyStateOutcome{false, false}));
  auto zero = run("verify-zero", OpKind::verify_state);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->verify_state, (VerifyStateOutcome{true, false}));
}

// A store check's damaged payloads, around the most a run keeps: the first ones in the check's
// order, each by its address, kept also when the call fails; none past the bound (the caller
// compares what it kept with the count the check's text gives).
TEST(KestrineCommandRun, AStoreChecksDamagedPayloadsAreKeptInOrderUpToTheBound) {
  std::ostringstream matrix;
  matrix << "damaged payloads sent -> kept (model min(sent, " << kMostDamagedKept << ")):\n";
  for (const std::size_t sent : {std::size_t{0}, std::size_t{1}, kMostDamagedKept - 1, kMostDamagedKept,
                                 kMostDamagedKept + 1, kMostDamagedKept + 7}) {
    SCOPED_TRACE("sent " + std::to_string(sent));
    api::KestrineRevisionCommitArgs args{};
    args.message = api::KestrineString::make("verify-damaged-" + std::to_string(sent));
    auto run = run_kestrine_op_keeping("repository::verify_state", OpKind::verify_state, &scripted,
                                       api::KestrineGlobalArgs{}, args);
    ASSERT_FALSE(run);
    const std::vector<FileAddress>& kept = run.error().kept.verify_state.damaged;
    const std::size_t model = std::min(sent, kMostDamagedKept);
    matrix << "  " << sent << " -> " << kept.size() << " (model " << model << ")\n";
    ASSERT_EQ(kept.size(), model);
    for (std::size_t at = 0; at < kept.size(); ++at) {
      std::string hash(32, '\0');
      // Rebuilds the address scripted made for this index, so a payload dropped from the front or
      // out of order fails at its position.
      for (std::size_t byte = 0; byte < sizeof(std::size_t); ++byte) hash[byte] = static_cast<char>(at >> (8 * byte));
      ASSERT_EQ(kept[at].hash, common::text::hex_encode(hash)) << "at " << at;
      ASSERT_EQ(kept[at].context, hex_of(0x5c, 16)) << "at " << at;
    }
  }
  std::cout << matrix.str() << std::flush;
}

TEST(KestrineCommandRun, ACallbackCannotReEnter) {
  // Lets the test be repeated in one process and still expect exactly 1.
  g_reentry_seen = 0;
  auto result = run("reenter", OpKind::nothing);
  ASSERT_TRUE(result);
  EXPECT_EQ(g_reentry_seen.load(), 1);
}

}  // namespace
}  // namespace vellumo::core::checkpoints::kestrine::exec
