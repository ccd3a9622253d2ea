// The call context: correlation ids, process-wide limits, derived settings, the
// relay's ordering with `end` last, and the maintenance progress relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/base/task_context.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::api {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::promise<void> ended;

  static void callback(const KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Recorder*>(user_data);
    std::string text = event_to_json(*event).value();
    std::lock_guard lock(self->mutex);
    self->events.push_back(text);
    if (event->tag == EventTag<KestrineEndEventData>::value) {
      self->ended.set_value();
    }
  }
};

TEST(CallContext, CorrelationIdIsGeneratedWhenEmpty) {
  auto relay = EventRelay::create(nullptr, nullptr);
  auto context = make_call_context(KestrineGlobalArgs{}, relay, "", false);
  std::string id(context->globals().correlation_id.view());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(relay->correlation_id(), id);

  KestrineGlobalArgs given{};
  given.correlation_id = KestrineString::make("abc");
  auto kept = make_call_context(given, EventRelay::create(nullptr, nullptr), "", false);
  EXPECT_EQ(kept->globals().correlation_id.view(), "abc");
  EXPECT_EQ(kept->relay()->correlation_id(), "abc");
  release_value(given);
}

// The caller's globals stay the caller's: the context works on copies of every
// text, so the caller can read (and must release) its own after the context
// has resolved the repository path and after the context is gone. Under
// AddressSanitizer a shared text shows as a use after free; without it, as a
// shared pointer.
TEST(CallContext, CallerKeepsItsGlobals) {
  for (bool through_for_call : {true, false}) {
    SCOPED_TRACE(through_for_call ? "for_call" : "make_call_context");
    KestrineGlobalArgs globals{};
    globals.repository_path = KestrineString::make("repo");
    globals.working_directory = KestrineString::make("/work/dir");
    globals.correlation_id = KestrineString::make("call-1");
    globals.identity_token = KestrineString::make("token");
    {
      auto context = through_for_call ? ExecutionContext::for_call(globals, nullptr, nullptr)
                                      : make_call_context(globals, EventRelay::create(nullptr, nullptr), "", false);
      const KestrineGlobalArgs& own = context->globals();
      EXPECT_EQ(own.repository_path.view(), through_for_call ? "/work/dir/repo" : "repo");
      EXPECT_NE(own.repository_path.pointer, globals.repository_path.pointer);
      EXPECT_NE(own.working_directory.pointer, globals.working_directory.pointer);
      EXPECT_NE(own.correlation_id.pointer, globals.correlation_id.pointer);
      EXPECT_NE(own.identity_token.pointer, globals.identity_token.pointer);
      EXPECT_TRUE(own.identity.is_null());
      EXPECT_EQ(globals.repository_path.view(), "repo");
    }
    EXPECT_EQ(globals.repository_path.view(), "repo");
    EXPECT_EQ(globals.working_directory.view(), "/work/dir");
    EXPECT_EQ(globals.identity_token.view(), "token");
    release_value(globals);
  }
}

TEST(CallContext, ProcessLimitsAreWrittenByEveryContext) {
  KestrineGlobalArgs globals{};
  globals.file_count_limit = 50;
  globals.compress_task_limit = 3;
  auto context = make_call_context(globals, nullptr, "", false);
  EXPECT_EQ(process_file_count_limit(), 50u);
  EXPECT_EQ(process_compress_task_limit(), 3u);
}

TEST(CallContext, EventIntervalAndKeepAlive) {
  KestrineGlobalArgs globals{};
  using std::chrono::milliseconds;
  for (auto [given, expected] : {std::pair{0ull, 100ll}, {5ull, 10ll}, {10ull, 10ll}, {11ull, 11ll}, {2500ull, 2500ll}}) {
    globals.event_interval_ms = given;
    EXPECT_EQ(event_interval(globals), milliseconds(expected)) << given;
  }
  globals.store_keep_alive = 0;
  globals.store_keep_alive_seconds = 30;
  EXPECT_FALSE(store_keep_alive_duration(globals).has_value());
  globals.store_keep_alive = 1;
  EXPECT_EQ(store_keep_alive_duration(globals), std::chrono::seconds(30));
  globals.store_keep_alive_seconds = 0;
  EXPECT_EQ(store_keep_alive_duration(globals), std::chrono::seconds(10));
}

TEST(CallContext, RelativeRepositoryPathIsResolvedAgainstTheWorkingDirectory) {
  KestrineGlobalArgs globals{};
  globals.repository_path = KestrineString::make("repo");
  globals.working_directory = KestrineString::make("/work/dir");
  resolve_repository_path(globals);
  EXPECT_EQ(globals.repository_path.view(), "/work/dir/repo");
  release_value(globals);
}

TEST(EventRelay, DeliversInOrderWithEndLast) {
  Recorder recorder;
  auto ended = recorder.ended.get_future();
  {
    auto context = ExecutionContext::for_call(KestrineGlobalArgs{}, &Recorder::callback, &recorder);
    context->relay()->send(make_event(KestrineProgressEventData{1}));
    context->relay()->send(make_event(make_log_event_data(base::LogLevel::Info, "hello")));
    KestrineCompleteEventData complete{};
    context->relay()->send(make_event(complete));
  }
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.events.size(), 4u);
  EXPECT_EQ(recorder.events[0], R"({"tagName":"progress","data":{"unused":1}})");
  EXPECT_NE(recorder.events[1].find(R"("level":"info","category":0,)"), std::string::npos);
  EXPECT_NE(recorder.events[1].find(R"("location":"","message":"hello")"), std::string::npos);
  EXPECT_EQ(recorder.events[2].rfind(R"({"tagName":"complete")", 0), 0u);
  EXPECT_EQ(recorder.events[3], R"({"tagName":"end","data":{"unused":0}})");
}

struct LogRecorder {
  static inline std::vector<std::string> lines;
  static void callback(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                       std::size_t message_len, void*) {
    lines.push_back(std::to_string(level) + " " + std::string(target, target_len) + " " +
                    std::string(message, message_len));
  }
};

TEST(CallContext, RetainedRepositoryIsReportedOnce) {
  base::set_host_log_callback(&LogRecorder::callback, nullptr);
  LogRecorder::lines.clear();
  auto repository = std::make_shared<int>(1);
  warn_if_repository_retained(std::optional<std::weak_ptr<int>>(repository));
  std::weak_ptr<int> released;
  {
    auto gone = std::make_shared<int>(2);
    released = gone;
  }
  warn_if_repository_retained(std::optional<std::weak_ptr<int>>(released));
  warn_if_repository_retained<int>(std::nullopt);
  base::set_host_log_callback(nullptr, nullptr);
  ASSERT_EQ(LogRecorder::lines.size(), 1u);
  EXPECT_EQ(LogRecorder::lines[0], "4 kestrine::call Repository has strong reference remaining after completion");
}

// Events sent while (and after) the relay closes are delivered before `end` or
// dropped; nothing ever follows `end`.
TEST(EventRelay, NothingIsDeliveredAfterEnd) {
  struct Order {
    std::mutex mutex;
    bool ended = false;
    int after_end = 0;
    int delivered = 0;
    std::promise<void> done;
    static void callback(const KestrineEvent* event, void* user_data) {
      auto* self = static_cast<Order*>(user_data);
      std::lock_guard lock(self->mutex);
      if (self->ended) ++self->after_end;
      if (event->tag == EventTag<KestrineEndEventData>::value) {
        self->ended = true;
        self->done.set_value();
      } else {
        ++self->delivered;
      }
    }
  };
  for (int round = 0; round < 50; ++round) {
    Order order;
    auto relay = EventRelay::create(&Order::callback, &order);
    std::vector<std::thread> senders;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 200; ++i) relay->send(make_event(KestrineProgressEventData{1}));
      });
    }
    go.store(true);
    relay->close();
    for (auto& sender : senders) sender.join();
    relay->send(make_event(KestrineProgressEventData{2}));
    ASSERT_EQ(order.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Every queued delivery holds the relay; once the last has run it is gone.
    std::weak_ptr<EventRelay> watch = relay;
    relay.reset();
    for (int spin = 0; spin < 30000 && !watch.expired(); ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(watch.expired());
    std::lock_guard lock(order.mutex);
    EXPECT_EQ(order.after_end, 0) << "round " << round;
  }
}

// A burst of events queued before the executor runs, and events the callback
// itself sends while it handles one: every event reaches the callback once, in
// the order sent, and `end` comes last. A relay that held its lock across the
// callback would hang here; one that lost the queue a delivery run left behind
// would miss the events sent from inside the callback.
TEST(EventRelay, EventsSentFromTheCallbackFollowThoseAlreadyQueued) {
  struct Chain {
    std::shared_ptr<EventRelay> relay;
    std::vector<std::uint32_t> seen;  // progress values, 0 for `end`
    static void callback(const KestrineEvent* event, void* user_data) {
      auto* self = static_cast<Chain*>(user_data);
      if (event->tag == EventTag<KestrineEndEventData>::value) {
        self->seen.push_back(0);
        return;
      }
      const auto* progress = event_payload<KestrineProgressEventData>(*event);
      ASSERT_NE(progress, nullptr);
      self->seen.push_back(static_cast<std::uint32_t>(progress->unused));
      // Each of the first three burst events sends one more (100 + its value),
      // and the third closes the relay behind it.
      if (progress->unused >= 1 && progress->unused <= 3) {
        self->relay->send(make_event(KestrineProgressEventData{100 + progress->unused}));
        if (progress->unused == 3) self->relay->close();
      }
    }
  };
  boost::asio::io_context io;
  Chain chain;
  chain.relay = EventRelay::create(&Chain::callback, &chain, io.get_executor());
  for (std::uint32_t i = 1; i <= 5; ++i) chain.relay->send(make_event(KestrineProgressEventData{i}));
  io.run();
  EXPECT_TRUE(chain.relay->delivered());
  const std::vector<std::uint32_t> expected{1, 2, 3, 4, 5, 101, 102, 103, 0};
  EXPECT_EQ(chain.seen, expected);
  chain.relay.reset();
}

// Events sent one at a time and several at once, over several delivery runs
// (each run hands its storage on to the next queue): each reaches the callback
// once, in the order sent, `end` last; a group sent after the close is
// released, not delivered.
TEST(EventRelay, GroupsSentTogetherKeepTheirOrderAcrossRuns) {
  struct Seen {
    std::vector<std::uint32_t> values;  // progress values, 0 for `end`
    static void callback(const KestrineEvent* event, void* user_data) {
      auto* self = static_cast<Seen*>(user_data);
      const auto* progress = event_payload<KestrineProgressEventData>(*event);
      self->values.push_back(progress ? static_cast<std::uint32_t>(progress->unused) : 0);
    }
  };
  auto progress = [](std::uint32_t value) { return make_event(KestrineProgressEventData{value}); };
  boost::asio::io_context io;
  Seen seen;
  auto relay = EventRelay::create(&Seen::callback, &seen, io.get_executor());
  std::vector<KestrineEvent> group{progress(1), progress(2), progress(3)};
  relay->send_all(group);
  relay->send(progress(4));
  io.poll();
  io.restart();
  relay->send(progress(5));
  group = {progress(6), progress(7)};
  relay->send_all(group);
  group.clear();
  relay->send_all(group);
  io.poll();
  io.restart();
  group = {progress(8), progress(9), progress(10), progress(11)};
  relay->send_all(group);
  relay->close();
  KestrineMaintenanceEventData late{};
  late.message = KestrineString::make("released after the close");
  group = {progress(12), make_event(late)};
  relay->send_all(group);
  io.run();
  EXPECT_TRUE(relay->delivered());
  const std::vector<std::uint32_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
  EXPECT_EQ(seen.values, expected);
}

// A delivery run hands its storage on to a later queue, so after a long burst a short run's
// events lie in storage the burst left, followed by the burst's old events. A callback reading
// past the event it was handed, past the last of its run, reads them unreported in the plain
// build; where AddressSanitizer watches, no storage is handed on and whatever room a run's
// queue grew past its events is poisoned: the read is reported, in whichever short run it comes.
TEST(EventRelayDeathTest, ACallbackReadingPastTheLastEventOfARunIsReportedAfterALongerRun) {
  constexpr std::size_t kBurst = 64;
  constexpr std::size_t kShort = 3;  // sent one by one: its queue grows to 4 events of room
  constexpr int kShortRuns = 4;
  struct Reader {
    int run = 0;          // the short run being delivered, 0 for the burst
    int reading_run = 0;  // the short run whose last event's callback reads past it (0: none)
    const KestrineEvent* burst_begin = nullptr;
    bool burst_storage_reused = false;
    static void callback(const KestrineEvent* event, void* user_data) {
      auto* self = static_cast<Reader*>(user_data);
      const auto* progress = event_payload<KestrineProgressEventData>(*event);
      if (progress == nullptr) return;
      if (self->run == 0 && self->burst_begin == nullptr) self->burst_begin = event;
      if (self->run > 0 && self->burst_begin != nullptr && event >= self->burst_begin &&
          event < self->burst_begin + kBurst) {
        self->burst_storage_reused = true;
      }
      if (progress->unused == 1 && self->run == self->reading_run) {
        const void* past_the_end = event + 1;
        [[maybe_unused]] const unsigned char past = static_cast<const volatile unsigned char*>(past_the_end)[0];
      }
    }
  };
  // The burst, then short runs up to `reading_run`; answers whether a short run's events lay in
  // the burst's storage.
  const auto deliver = [&](int reading_run) {
    boost::asio::io_context io;
    Reader reader;
    reader.reading_run = reading_run;
    auto relay = EventRelay::create(&Reader::callback, &reader, io.get_executor());
    for (std::size_t i = 0; i < kBurst; ++i) relay->send(make_event(KestrineProgressEventData{0}));
    io.poll();
    io.restart();
    for (int run = 1; run <= kShortRuns; ++run) {
      reader.run = run;
      for (std::size_t i = 0; i < kShort; ++i) relay->send(make_event(KestrineProgressEventData{i + 1 == kShort ? 1u : 0u}));
      io.poll();
      io.restart();
    }
    relay->close();
    io.run();
    return reader.burst_storage_reused;
  };
  const bool reused = deliver(0);
  EXPECT_EQ(reused, !base::address_sanitizer_watches_heap()) << "whether a short run lay in the burst's storage";
  std::printf("burst of %zu then runs of %zu: a short run in the burst's storage: %s\n", kBurst, kShort,
              reused ? "yes" : "no");
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::printf("short run | read past its last event\n");
  for (int run = 1; run <= kShortRuns; ++run) {
    const int before = vellumo::tests::recorded_results();
    EXPECT_DEATH(
        {
          vellumo::tests::sanitizer_reports_to_stderr();
          deliver(run);
          std::_Exit(0);  // read unreported
        },
        vellumo::tests::kReadPastEndReport)
        << "a read past the last event of short run " << run;
    std::printf("%9d | %s\n", run, vellumo::tests::recorded_results() == before ? "reported" : "NOT reported");
  }
}

// A caller may run its events on an executor of its own and destroy it as soon
// as the call has returned and `end` has run, while a background task of the
// call still holds the relay and lets go of it later, on another thread. The
// executor is watched through a context it carries: every copy of it (the
// relay's strand included) keeps that context alive.
TEST(EventRelay, HoldsNothingOfItsExecutorOnceEndHasRun) {
  for (bool with_callback : {true, false}) {
    Recorder recorder;
    std::shared_ptr<EventRelay> relay;
    std::weak_ptr<base::TaskContextValue> executor_copies;
    {
      boost::asio::io_context io;
      auto watched = std::make_shared<base::TaskContextValue>();
      executor_copies = watched;
      relay = with_callback ? EventRelay::create(&Recorder::callback, &recorder,
                                                 base::with_task_context(io.get_executor(), std::move(watched)))
                            : EventRelay::create(nullptr, nullptr,
                                                 base::with_task_context(io.get_executor(), std::move(watched)));
      relay->send(make_event(KestrineProgressEventData{1}));
      relay->close();
      io.run();
      EXPECT_TRUE(executor_copies.expired()) << "with callback: " << with_callback;
    }
    // Released after the executor's context is gone, on another thread.
    std::thread holder([kept = std::move(relay)]() mutable {
      kept->send(make_event(KestrineProgressEventData{2}));
      kept->close();
      kept.reset();
    });
    holder.join();
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.events.size(), with_callback ? 2u : 0u);
  }
}

// A callback held up inside an earlier event while the relay closes: the
// closing wait ends only after that event and `end` have both reached it.
struct BlockingRecorder {
  std::mutex mutex;
  std::vector<std::uint32_t> tags;
  std::promise<void> entered;
  std::shared_future<void> release;
  bool first = true;
  static void callback(const KestrineEvent* event, void* user_data) {
    auto* self = static_cast<BlockingRecorder*>(user_data);
    bool block = false;
    {
      std::lock_guard lock(self->mutex);
      block = self->first;
      self->first = false;
    }
    if (block) {
      self->entered.set_value();
      self->release.wait();
    }
    std::lock_guard lock(self->mutex);
    self->tags.push_back(event->tag);
  }
};

TEST(EventRelay, ClosingWaitEndsOnlyWhenEndHasReachedTheCallback) {
  boost::asio::io_context relay_io;
  auto guard = boost::asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  std::promise<void> release;
  BlockingRecorder recorder;
  recorder.release = release.get_future().share();
  auto relay = EventRelay::create(&BlockingRecorder::callback, &recorder, relay_io.get_executor());
  relay->send(make_event(KestrineProgressEventData{1}));
  relay->send(make_event(KestrineProgressEventData{2}));
  recorder.entered.get_future().wait();  // the callback is busy with the first event

  std::atomic<bool> waited{false};
  std::thread closer([&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, relay->close_and_wait(), [&](std::exception_ptr) { waited = true; });
    io.run();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waited.load()) << "the wait ended while an event was still on its way";
  EXPECT_FALSE(relay->delivered());
  release.set_value();
  closer.join();
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(relay->delivered());
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.tags.size(), 3u);
    EXPECT_EQ(recorder.tags[2], EventTag<KestrineEndEventData>::value);
  }
  guard.reset();
  relay_thread.join();
}

TEST(EventRelay, ClosingWaitWithoutACallbackEndsAtOnce) {
  auto relay = EventRelay::create(nullptr, nullptr);
  boost::asio::io_context io;
  bool waited = false;
  boost::asio::co_spawn(io, relay->close_and_wait(), [&](std::exception_ptr) { waited = true; });
  io.run();
  EXPECT_TRUE(waited);
}

TEST(EventRelay, WithoutACallbackNothingIsForwarded) {
  auto relay = EventRelay::create(nullptr, nullptr);
  KestrineMaintenanceEventData data{};
  data.message = KestrineString::make("dropped and released");
  relay->send(make_event(data));
  relay->close();
  EXPECT_FALSE(relay->has_callback());
}

TEST(MaintenanceRelay, NoneOutsideACall) { EXPECT_EQ(MaintenanceProgressRelay::create(), nullptr); }

TEST(MaintenanceRelay, ReportsBecomeEventsInOrder) {
  Recorder recorder;
  auto ended = recorder.ended.get_future();
  {
    auto context = ExecutionContext::for_call(KestrineGlobalArgs{}, &Recorder::callback, &recorder);
    base::TaskContextScope scope(context);
    auto relay = MaintenanceProgressRelay::create();
    ASSERT_NE(relay, nullptr);
    relay->eviction_begin(10);
    relay->eviction_progress(4);
    relay->eviction_progress(10);
    relay->eviction_end(10);
    relay->compaction_begin(100);
    relay->compaction_end(100);
  }
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::lock_guard lock(recorder.mutex);
  std::vector<std::string> expected = {
      R"({"tagName":"evictionBegin","data":{"targetFragments":10}})",
      R"({"tagName":"evictionProgress","data":{"evicted":4}})",
      R"({"tagName":"evictionProgress","data":{"evicted":10}})",
      R"({"tagName":"evictionEnd","data":{"totalEvicted":10}})",
      R"({"tagName":"compactionBegin","data":{"targetBytes":100}})",
      R"({"tagName":"compactionEnd","data":{"totalCompactedBytes":100}})",
      R"({"tagName":"end","data":{"unused":0}})"};
  EXPECT_EQ(recorder.events, expected);
}

}  // namespace
}  // namespace kestrine::api
