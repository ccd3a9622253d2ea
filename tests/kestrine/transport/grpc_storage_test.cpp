// The gRPC storage client, built by the gRPC connector against the fake
// remote's storage service in the test process: sessions and their call
// context, the shared streams (merging, fail-all at a stream's end, resends on
// a replacement stream, the transmission bounds), the checks of fetched
// fragments, the unary calls' status tables, and the request encodings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/proto/storage.pb.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/storage_client.h"
#include "kestrine/transport/grpc/storage_wire.h"
#include "kestrine/transport/registry.h"
#include "kestrine/transport/session/session.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/library_logs.h"

namespace kestrine::transport {
namespace {

using vellumo::tests::fakes::FakeKestrineRemote;
using vellumo::tests::fakes::LibraryLogs;
using vellumo::tests::fakes::FakeStorageService;
namespace wire = kestrine::storage::v1;
namespace asio = boost::asio;

// Blocks the test thread until the task has finished on the process's network runtime, so
// consecutive run calls in a test never overlap. Tests that need several calls in flight at the
// same time use together() instead.
template <class T>
T run(asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

// The hash bytes all hold the seed and the context bytes the seed plus one, wrapping from 255 to
// 0, so a mix-up of the two parts shows. address_of(0x21) has a hash of 0x21 bytes and a context
// of 0x22 bytes.
base::Address address_of(std::uint8_t seed) {
  base::Address address;
  address.hash.bytes.fill(seed);
  address.context.bytes.fill(static_cast<std::uint8_t>(seed + 1));
  return address;
}

// The key of a fragment in the fake's store: the hash bytes followed directly by the context
// bytes. Seeding the fake and looking up what a put stored both go through here, so the two must
// keep the same order.
std::string wire_address(const base::Address& address) {
  return std::string(address.hash.bytes.begin(), address.hash.bytes.end()) +
         std::string(address.context.bytes.begin(), address.context.bytes.end());
}

// The payload is the seed byte repeated, so a reply that reaches the wrong waiter differs in
// content even where the sizes agree.
std::string payload_of(std::uint8_t seed, std::size_t size) { return std::string(size, static_cast<char>(seed)); }

// Waits (a real-time bound, for the server's threads) until `done` holds.
template <class Done>
bool eventually(Done done) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the limit, so it is evaluated at least once, and a condition
  // that already holds returns without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives each test a fake remote of its own, a client connected to it and one open session.
// Counters of streams and requests therefore start anew with each test, but run on through the
// cases within one, which is why looping tests compare differences.
class GrpcStorageTest : public ::testing::Test {
 protected:
  // Goes the way a real connection does: the URL selects the connector, the connector makes the
  // storage, and the storage opens a session. A fatal failure here returns at once, and gtest then
  // skips the test body, so the bodies may use storage_ and session_ unchecked.
  void SetUp() override {
    auto resolved = resolve_remote_url(remote_.remote_url());
    ASSERT_TRUE(resolved);
    // The access token given here is the one that must appear after "Bearer " in the metadata of
    // this session's calls.
    auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
    auto made = run(resolved->connector->connect({}, remote_.remote_url(), remote_.auth_url(), "alice",
                                                 repository_, 0, credentials));
    ASSERT_TRUE(made) << made.error().display();
    // The connector returns the storage through a more general pointer. The tests need the
    // concrete type to reach client() and its stream and channel counters; a null result of the
    // cast is caught by the next assertion.
    storage_ = std::dynamic_pointer_cast<grpc::GrpcStorage>(*made);
    ASSERT_TRUE(storage_) << "the gRPC connector hands out the gRPC storage";
    auto started = run(storage_->session_start(repository_, "corr-1"));
    ASSERT_TRUE(started) << started.error().display();
    session_ = *started;
  }

  // The raw bytes of the repository id, not a hex form. The fake files fragments under this
  // string, and the same bytes are expected back in the binary metadata keys.
  std::string partition() const { return std::string(repository_.begin(), repository_.end()); }

  // Places a fragment in the fake directly, without a put, so the request counters of the client's
  // methods stay untouched. An empty payload gives a size_payload of 0, which the fragment checks
  // rely on.
  void store(const base::Address& address, std::string payload, std::uint32_t flags = 0) {
    FakeStorageService::Stored stored;
    stored.fragment.set_flags(flags);
    // Both sizes have to be read before the payload is moved into the stored record further down.
    stored.fragment.set_size_payload(static_cast<std::uint32_t>(payload.size()));
    stored.fragment.set_size_content(payload.size());
    stored.payload = std::move(payload);
    remote_.storage().store(partition(), wire_address(address), std::move(stored));
  }

  // Runs the tasks together on one thread: each runs up to its first wait
  // on something outside the thread, then `once_all_wait` runs (the test lets
  // held replies go there), then they all run to their end.
  template <class T>
  std::vector<TransportOutcome<T>> together(std::vector<asio::awaitable<TransportOutcome<T>>> tasks,
                                            const std::function<void()>& once_all_wait = {}) {
    // The context is driven only by the calling thread, so the tasks interleave at their waits and
    // never run in parallel.
    asio::io_context io;
    // Sized once before any task starts: each coroutine keeps a reference to its own slot, and a
    // vector that grew later would leave those references dangling.
    std::vector<std::optional<TransportOutcome<T>>> results(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // The lambda captures nothing and takes the task and slot as parameters. Parameters live in
      // the coroutine's frame, whereas captures would live in the temporary lambda, which is gone
      // by the time the coroutine resumes.
      asio::co_spawn(
          io,
          [](asio::awaitable<TransportOutcome<T>> task,
             std::optional<TransportOutcome<T>>& out) -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }(
              std::move(tasks[i]), results[i]),
          asio::detached);
    }
    // poll runs whatever is ready and returns without blocking, which is what brings the tasks to
    // their waits before the callback is called.
    io.poll();
    if (once_all_wait) once_all_wait();
    // If all tasks ended during poll, the context is stopped and run would return at once; restart
    // clears that state. It does no harm when tasks are still waiting.
    io.restart();
    io.run();
    std::vector<TransportOutcome<T>> out;
    // Results come out in the order of the tasks, not of their completion. The slots are filled by
    // now because run returns only when no work is left.
    for (auto& result : results) out.push_back(std::move(*result));
    return out;
  }

  // Declared before fake_, which binds to its storage service during construction, and before
  // storage_. Members are destroyed in reverse order, so the fixture lets go of the client before
  // the fake server goes away.
  FakeKestrineRemote remote_;
  FakeStorageService& fake_ = remote_.storage();
  // The bytes count up from 0x60, so each differs from its neighbours and a shifted, reversed or
  // cut id cannot compare equal to the right one.
  RepositoryId repository_ = [] {
    RepositoryId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x60 + i);
    return id;
  }();
  std::shared_ptr<grpc::GrpcStorage> storage_;
  // The number of the session the tests pass to each call. A test that ends this session has to
  // put a new number here, or use one of its own, before it calls the storage again.
  std::uint32_t session_ = 0;
  LibraryLogs logs_;
};

// Session numbers count up from 1: the fixture took the first, so the one started here is 2. An
// empty correlation id is accepted too.
TEST_F(GrpcStorageTest, SessionsCarryTheirContextAndPutsComeBackWhole) {
  EXPECT_EQ(session_, 1u);
  auto second = run(storage_->session_start(repository_, ""));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);

  const base::Address address = address_of(0x21);
  const std::string payload = payload_of(7, 1000);
  const io::SharedBytes sent = io::SharedBytes::copy_of(payload);
  // A Fragment lists flags, payload size and content size in that order. The content is stored as
  // it is here, so both sizes are 1000.
  auto put = run(storage_->put(session_, address, base::Fragment{0, 1000, 1000}, sent));
  ASSERT_TRUE(put) << put.error().display();
  // Looks into the fake's own store rather than reading back through the client, so a client that
  // changed the bytes alike in both directions would still be caught.
  auto stored = fake_.stored(partition(), wire_address(address));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->payload, payload);

  auto got = run(storage_->get(session_, address));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->fragment, (base::Fragment{0, 1000, 1000}));
  EXPECT_EQ(got->payload.text(), payload);

  // Both binary keys, the correlation id and the session's bearer.
  const auto metadata = fake_.metadata_of("Get");
  auto value = [&](const char* key) {
    auto found = metadata.find(key);
    return found == metadata.end() ? std::string("<none>") : found->second;
  };
  EXPECT_EQ(value("kestrine-partition-bin"), partition());
  EXPECT_EQ(value("quorvil-repository-id-bin"), partition());
  EXPECT_EQ(value("x-taldren-correlation-id"), "corr-1");
  EXPECT_EQ(value("authorization"), "Bearer access-1");

  // An ended session (ending twice is fine) fails before anything is sent.
  ASSERT_TRUE(run(storage_->session_end(session_)));
  ASSERT_TRUE(run(storage_->session_end(session_)));
  // Counts the requests of every method, so the unchanged number at the end covers both the
  // refused get and the refused resolved put.
  const std::size_t before = fake_.requests().size();
  auto after_end = run(storage_->get(session_, address));
  ASSERT_FALSE(after_end);
  EXPECT_EQ(after_end.error().display(), "gRPC session not found");
  auto put_after_end = run(storage_->put_resolved(session_, address.hash, address, base::Fragment{0, 1, 1}, sent));
  ASSERT_FALSE(put_after_end);
  EXPECT_EQ(fake_.requests().size(), before);
}

// The merging is by address and lasts only while the first request is unanswered. Gets of a, b and
// a make two messages on one stream, and the third get receives the first one's result.
TEST_F(GrpcStorageTest, IdenticalGetsInFlightShareOneMessage) {
  const base::Address a = address_of(1);
  const base::Address b = address_of(2);
  store(a, payload_of(1, 4096));
  store(b, payload_of(2, 10));
  // Replies are held (and come back in reverse order) until all three gets
  // wait for theirs: a thread descheduled between the gets must not see the
  // first answered before the third is asked.
  fake_.hold_replies("Get", 3);
  std::vector<asio::awaitable<TransportOutcome<RemoteFragment>>> tasks;
  tasks.push_back(storage_->get(session_, a));
  tasks.push_back(storage_->get(session_, b));
  tasks.push_back(storage_->get(session_, a));
  // When this runs, all three gets have been driven to their waits, so the third has already
  // joined the first. What remains is for the server's threads to take in the two messages, hence
  // the bounded wait before the replies are let go.
  auto results = together(std::move(tasks), [this] {
    ASSERT_TRUE(eventually([this] { return fake_.request_count("Get") >= 2; }));
    fake_.release_held();
  });
  for (const auto& result : results) ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(fake_.request_count("Get"), 2u) << "the second get of a rides on the first's message";
  EXPECT_EQ(results[0]->payload.text(), payload_of(1, 4096));
  EXPECT_EQ(results[1]->payload.text(), payload_of(2, 10));
  EXPECT_TRUE(results[0]->payload.same_storage(results[2]->payload)) << "one payload buffer for both waiters";
  EXPECT_EQ(storage_->client().streams_opened(), 1u);

  // Once answered, the same address is asked again; a get_metadata goes on
  // a stream of its own.
  fake_.release_held();
  // This get must add a message, taking the count from 2 to 3: an answer is shared among those who
  // waited for it, not kept for later callers.
  ASSERT_TRUE(run(storage_->get(session_, a)));
  ASSERT_TRUE(run(storage_->get_metadata(session_, a)));
  EXPECT_EQ(fake_.request_count("Get"), 3u);
  EXPECT_EQ(fake_.request_count("GetMetadata"), 1u);
}

// One stream end fails every request waiting on it, and the three waiters must agree on a single
// new stream instead of opening one each. Both kinds of end, clean and with a status, have to
// behave alike.
TEST_F(GrpcStorageTest, AStreamClosedWithRequestsPendingFailsThemAllAndTheyRetryOnOneNewStream) {
  struct Case {
    const char* name;
    int code;  // 0: a clean end
  };
  const Case cases[] = {{"clean end", 0}, {"error status", 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t streams_before = storage_->client().streams_opened();
    const std::size_t server_streams_before = fake_.streams_opened("Get");
    const std::size_t requests_before = fake_.request_count("Get");
    std::vector<asio::awaitable<TransportOutcome<RemoteFragment>>> tasks;
    for (std::uint8_t seed = 10; seed < 13; ++seed) {
      store(address_of(seed), payload_of(seed, 64));
    }
    // The end is armed for the next Get stream to be opened, after its third message. In the
    // second round the replacement stream of the first is still open, and gets riding on it would
    // never meet the armed end; ending the session below closes it.
    fake_.end_next_stream("Get", 3, c.code, "going away");
    // The stream the first round left open is ended first.
    ASSERT_TRUE(run(storage_->session_end(session_)));
    auto started = run(storage_->session_start(repository_, "corr-1"));
    ASSERT_TRUE(started);
    session_ = *started;
    // An awaitable does nothing until it is awaited, so these lines send no message; the gets
    // start inside together().
    for (std::uint8_t seed = 10; seed < 13; ++seed) tasks.push_back(storage_->get(session_, address_of(seed)));
    auto results = together(std::move(tasks));
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << results[i].error().display();
      EXPECT_EQ(results[i]->payload.text(), payload_of(static_cast<std::uint8_t>(10 + i), 64));
    }
    EXPECT_EQ(storage_->client().streams_opened() - streams_before, 2u) << "one replacement for three waiters";
    EXPECT_EQ(fake_.streams_opened("Get") - server_streams_before, 2u);
    // Three messages on the stream that ends and the same three again on its replacement make six.
    EXPECT_EQ(fake_.request_count("Get") - requests_before, 6u);
  }
  // One line per ended stream, not per waiter, and with the same text for a clean end and an error
  // status: two rounds give two lines.
  EXPECT_EQ(logs_.count(grpc::STORAGE_LOG_TARGET,
                        "get stream ended with 3 request(s) outstanding: Disconnected from server"),
            2u);
}

// Silence is handled differently from a lost connection: the call fails with its own error after a
// single transmission, the channel is kept, and only the stream is replaced.
TEST_F(GrpcStorageTest, AServerThatNeverAnswersAReadEndsItAtTheReplyDeadlineWithoutResending) {
  const base::Address a = address_of(21);
  store(a, payload_of(21, 64));
  // The server takes every get and answers none (the connection itself stays
  // alive: its keep-alives are answered).
  fake_.hold_replies("Get", 1'000'000);
  // The deadline is a process-wide setting and not one of this client, so the shortened value must
  // not outlive the call below.
  grpc::set_storage_reply_deadline(std::chrono::milliseconds(300));
  const std::uint64_t streams_before = storage_->client().streams_opened();
  const auto started = std::chrono::steady_clock::now();
  auto silent = run(storage_->get(session_, a));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Put back before the first assertion: a failing ASSERT leaves the function at once and would
  // otherwise leave later tests running with 300 ms.
  grpc::set_storage_reply_deadline(grpc::STORAGE_REPLY_DEADLINE);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_internal()) << silent.error().display();
  EXPECT_EQ(silent.error().display(), "get: no reply within 300 ms");
  EXPECT_TRUE(error_set::is_no_reply(silent.error())) << "told apart from a lost connection";
  // Far above the 300 ms deadline, so a slow machine does not fail the test, while a wait that
  // ignored the shortened deadline for long would.
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(fake_.request_count("Get"), 1u) << "a time-out is not resent";
  EXPECT_EQ(storage_->client().channel()->generation(), 1u) << "nor does it reconnect";

  // The stream that did not answer is given up: the next get, once the server
  // answers again, goes on a new one.
  fake_.release_held();
  auto answered = run(storage_->get(session_, a));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->payload.text(), payload_of(21, 64));
  // One stream for the get that went unanswered and one for the get after it.
  EXPECT_EQ(storage_->client().streams_opened() - streams_before, 2u);
}

// A status inside a reply concerns one item, yet some codes are treated as a lost connection and
// resent. The number of messages the fake receives shows how often: 3 passes of 8 make 24 for put
// and get, and a resolved put stops after its single pass of 8.
TEST_F(GrpcStorageTest, ItemStatusesMapToErrorsAndDisconnectedOnesAreResentWithinTheirBounds) {
  const base::Address address = address_of(0x31);
  store(address, payload_of(3, 16));
  const io::SharedBytes payload = io::SharedBytes::copy_of(payload_of(3, 16));
  struct Case {
    const char* method;
    int code;
    std::size_t transmissions;  // messages the server receives for the one call
    const char* error;
  };
  // 8 per pass of the client layer; get and put make 3 passes (a channel
  // reconnect between them), the resolved put one.
  const Case cases[] = {
      {"Put", 14, 24, "Disconnected from server"},
      {"Put", 2, 24, "Disconnected from server"},
      {"Put", 17, 24, "Disconnected from server"},
      {"Get", 14, 24, "Disconnected from server"},
      {"PutResolved", 14, 8, "Disconnected from server"},
      {"Get", 5, 1, "Not found"},
      {"Put", 7, 1, "Not authorized to access repository"},
      {"Copy", 5, 1, "Not found"},
  };
  // Codes 14, 2 and 17 all end as a disconnect; 17 lies beyond the standard gRPC codes, which stop
  // at 16. Codes 5 (not found) and 7 (permission denied) are final answers, so those rows expect
  // one message.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    // The failure has to outlast every resend, up to 24 in a row, or a later transmission would
    // succeed and hide the bound. It is lifted again after the call.
    fake_.fail_items(c.method, c.code, "item failed", -1);
    const std::size_t before = fake_.request_count(c.method);
    TransportOutcome<void> outcome;
    const std::string method = c.method;
    if (method == "Put") {
      outcome = run(storage_->put(session_, address, base::Fragment{0, 16, 16}, payload));
    } else if (method == "PutResolved") {
      outcome = run(storage_->put_resolved(session_, address.hash, address, base::Fragment{0, 16, 16}, payload));
    } else if (method == "Copy") {
      base::AddressContext source{};
      outcome = run(storage_->copy(session_, source, address, address.context));
    } else {
      auto got = run(storage_->get(session_, address));
      // A get yields a different value type from the other calls, so only its success or error is
      // carried over and the checks below can serve all methods.
      outcome = got ? TransportOutcome<void>{} : TransportOutcome<void>(std::unexpected(got.error()));
    }
    fake_.fail_items(c.method, 0, "", 0);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), c.error);
    EXPECT_EQ(fake_.request_count(c.method) - before, c.transmissions);
  }
}

// A reply with a good status is still refused when its fragment is missing, has a size of 0, or
// announces a size the payload does not have. Metadata replies share the first two checks.
TEST_F(GrpcStorageTest, FetchedFragmentsAreCheckedBeforeTheyAreHandedUp) {
  const base::Address plain = address_of(0x41);
  store(plain, payload_of(4, 300));
  const base::Address empty = address_of(0x42);
  store(empty, "");
  struct Case {
    const char* name;
    // Makes the fake misbehave for one row. The last row needs nothing from it, since its stored
    // fragment is already empty.
    std::function<void(FakeStorageService&)> knob;
    base::Address address;
    const char* get_error;       // nullptr: success
    const char* metadata_error;  // nullptr: success
  };
  const Case cases[] = {
      {"payload one byte short", [](FakeStorageService& f) { f.set_short_payload(true); }, plain,
       "get: Invalid payload", nullptr},
      {"no fragment", [](FakeStorageService& f) { f.set_strip_fragment(true); }, plain,
       "get: successful response has no fragment", "get: successful response has no fragment"},
      {"size_payload 0", [](FakeStorageService&) {}, empty,
       "get: invalid fragment: fragment response has size_payload == 0",
       "get_metadata: invalid fragment: fragment response has size_payload == 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.knob(fake_);
    auto got = run(storage_->get(session_, c.address));
    auto metadata = run(storage_->get_metadata(session_, c.address));
    // Both settings are cleared whichever row set them, so the next row starts with a fake that
    // answers normally.
    fake_.set_short_payload(false);
    fake_.set_strip_fragment(false);
    if (c.get_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.get_error);
    } else {
      EXPECT_TRUE(got) << got.error().display();
    }
    if (c.metadata_error) {
      ASSERT_FALSE(metadata);
      EXPECT_EQ(metadata.error().display(), c.metadata_error);
    } else {
      ASSERT_TRUE(metadata) << metadata.error().display();
      // With the payload cut short only the get fails: the metadata call compares no payload and
      // still reports the stored 300 bytes.
      EXPECT_EQ(metadata->size_payload, 300u);
    }
  }
  // Only the first row's get reaches the comparison of sizes, 299 received against 300 announced,
  // so the line appears once in the whole test.
  EXPECT_EQ(logs_.count(grpc::STORAGE_LOG_TARGET,
                        "Fragment payload is invalid in get response : 299 bytes, expected 300"),
            1u);
}

// Resolved calls carry a request id, and both methods draw from one counter although they are
// separate methods with separate messages: the put gets 1 and the get that follows gets 2.
TEST_F(GrpcStorageTest, ResolvedPutsAndGetsShareOneIdentifierSequence) {
  const base::Address address = address_of(0x51);
  // The key differs from the address's own hash, so the later check of got->resolved proves that
  // the reply names the stored address and does not just echo the key.
  base::Hash key;
  key.bytes.fill(0x99);
  const io::SharedBytes payload = io::SharedBytes::copy_of(payload_of(5, 70));
  ASSERT_TRUE(run(storage_->put_resolved(session_, key, address, base::Fragment{0, 70, 70}, payload)));
  auto got = run(storage_->get_resolved(session_, key, address.context, 0));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->resolved, address.hash);
  EXPECT_EQ(got->payload.text(), payload_of(5, 70));
  wire::PutResolvedRequest put;
  // Parses the raw bytes the fake received, so the ids are checked as sent. at(0) throws if no
  // message arrived, which fails the test instead of reading past the end.
  ASSERT_TRUE(put.ParseFromString(fake_.requests("PutResolved").at(0).message));
  wire::GetResolvedRequest get;
  ASSERT_TRUE(get.ParseFromString(fake_.requests("GetResolved").at(0).message));
  EXPECT_EQ(put.request_id(), 1u);
  EXPECT_EQ(get.request_id(), 2u);

  // A hash has 32 bytes. One byte less must be refused as an error, not padded or compared as it
  // is.
  fake_.set_resolved_length(31);
  auto short_hash = run(storage_->get_resolved(session_, key, address.context, 0));
  ASSERT_FALSE(short_hash);
  EXPECT_EQ(short_hash.error().display(), "get_resolved: Invalid resolved hash length");
  fake_.set_resolved_length(32);

  // A stream that ends cleanly leaves its resolved waiters with the stream's
  // own error, without another transmission.
  fake_.end_next_stream("GetResolved", 1, 0);
  // The GetResolved stream used above is still open. Ending its session makes the next call open a
  // new stream, the one armed to end after one message.
  ASSERT_TRUE(run(storage_->session_end(session_)));
  auto started = run(storage_->session_start(repository_, ""));
  ASSERT_TRUE(started);
  const std::size_t before = fake_.request_count("GetResolved");
  auto closed = run(storage_->get_resolved(*started, key, address.context, 0));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "get_resolved: stream closed before responding");
  // Here a plain get would be sent again on a replacement stream; the resolved get reports the end
  // to its caller, so the count grows by one only.
  EXPECT_EQ(fake_.request_count("GetResolved") - before, 1u);
}

// Each unary method translates gRPC statuses on its own, so the same status can read differently
// depending on the call. The normal results are checked first, then the failures.
TEST_F(GrpcStorageTest, UnaryCallsMapTheirStatusesByTheirOwnTables) {
  base::Hash key;
  key.bytes.fill(0x11);
  base::Hash value;
  value.bytes.fill(0x22);
  ASSERT_TRUE(run(storage_->mutable_store(session_, key, value, 3)));
  auto loaded = run(storage_->mutable_load(session_, key, 3));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, value);
  // The swap expects value and offers key's bytes as the new one. It returns what it found rather
  // than what it wrote, so a result equal to the expected value is the sign of success.
  auto swapped = run(storage_->mutable_cas(session_, key, value, key, 0));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, value) << "the value judged: equal to the expected one, so the swap took";

  const base::Address held = address_of(0x61);
  store(held, payload_of(6, 5));
  // One code per address, in the order asked and with duplicates kept: 0 for the held address, 5
  // for the absent one, 0 again for the repeat.
  auto codes = run(storage_->query(session_, {held, address_of(0x62), held}));
  ASSERT_TRUE(codes);
  EXPECT_EQ(std::vector<std::uint8_t>(codes->span().begin(), codes->span().end()),
            (std::vector<std::uint8_t>{0, 5, 0}));
  // Codes are narrowed to one byte each: 256 becomes 0, -1 becomes 255 and 300 becomes 44. The
  // query names one address and the reply has three codes; all three are handed on, as the client
  // does not match the counts.
  fake_.set_query_codes(std::vector<int>{256, -1, 300});
  codes = run(storage_->query(session_, {held}));
  ASSERT_TRUE(codes);
  EXPECT_EQ(std::vector<std::uint8_t>(codes->span().begin(), codes->span().end()),
            (std::vector<std::uint8_t>{0, 255, 44}));

  // The healed value is cut to its low byte first and then limited to 2. So 7 becomes 2, while 257
  // becomes 1; limiting it before the cut would have given 2.
  for (const auto& [healed, outcome] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {7, 2}, {257, 1}}) {
    fake_.set_verify_reply(healed, true);
    auto verified = run(storage_->verify_fragment(session_, held, false));
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->corrupted);
    EXPECT_EQ(verified->healed, outcome) << healed;
  }

  // One row holds the text expected from each of the four calls for the same status. Overload (14)
  // reads alike everywhere; query passes the other codes on as its name and the server's message,
  // and mutable_store does so for 5 where verify and load say "Not found".
  struct Case {
    int code;
    const char* query;
    const char* verify;
    const char* load;
    const char* store;
  };
  const Case cases[] = {
      {14, "Store overloaded, slow down", "Store overloaded, slow down", "Store overloaded, slow down",
       "Store overloaded, slow down"},
      {5, "query: gone", "Not found", "Not found", "mutable_store: gone"},
      {12, "query: gone", "unsupported: verify", "unsupported: mutable_load", "unsupported: mutable_store"},
      {7, "query: gone", "verify: gone", "mutable_load: gone", "mutable_store: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::size_t calls = fake_.unary_calls("Query");
    // The failure is armed for a single call and so has to be armed again before each of the four.
    // A client that tried a second time would meet a working server and return success, which the
    // assertions below would catch.
    fake_.fail_unary(c.code, "gone", 1);
    auto q = run(storage_->query(session_, {held}));
    fake_.fail_unary(c.code, "gone", 1);
    auto v = run(storage_->verify_fragment(session_, held, true));
    fake_.fail_unary(c.code, "gone", 1);
    auto l = run(storage_->mutable_load(session_, key, 0));
    fake_.fail_unary(c.code, "gone", 1);
    auto s = run(storage_->mutable_store(session_, key, value, 0));
    // Checked only after all four calls are made, so that each armed failure has been used up by
    // the call it was meant for.
    ASSERT_FALSE(q);
    ASSERT_FALSE(v);
    ASSERT_FALSE(l);
    ASSERT_FALSE(s);
    EXPECT_EQ(q.error().display(), c.query);
    EXPECT_EQ(v.error().display(), c.verify);
    EXPECT_EQ(l.error().display(), c.load);
    EXPECT_EQ(s.error().display(), c.store);
    EXPECT_EQ(fake_.unary_calls("Query") - calls, 1u) << "one attempt, no reconnect";
  }
}

// Sessions over a grpc:// connection go through the same interface as those
// over the QUIC one: a connection opened with the process's connectors hands
// out the gRPC storage, and a session's puts and gets reach the fake.
TEST_F(GrpcStorageTest, SessionsOfAGrpcConnectionStoreAndFetchThroughTheRemote) {
  // This connection has a client of its own, separate from the fixture's, but uses the same
  // repository id. What its session puts therefore lands in the partition the fixture's lookups
  // read.
  auto connection = run(open_connection(repository_, remote_.remote_url(), "alice", "", "access-1", 2));
  ASSERT_TRUE(connection) << connection.error().display();
  // Waiting here lets a failure to connect show up as itself, before any session is asked for.
  auto ready = run(wait_connected(*connection));
  ASSERT_TRUE(ready) << ready.error().display();
  auto session = run(storage_session(*connection, "corr-2", repository_));
  ASSERT_TRUE(session) << session.error().display();
  const base::Address address = address_of(0x81);
  const io::SharedBytes payload = io::SharedBytes::copy_of(payload_of(9, 2048));
  auto put = run(session_put(*session, address, base::Fragment{0, 2048, 2048}, payload));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_TRUE(fake_.stored(partition(), wire_address(address)));
  auto got = run(session_get(*session, address));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->payload.text(), payload_of(9, 2048));
  // The alternate read has to deliver the same bytes as the ordinary one, from the single fragment
  // that was put.
  auto alternate = run(session_get_alternate(*session, address));
  ASSERT_TRUE(alternate) << alternate.error().display();
  EXPECT_EQ(alternate->payload.text(), payload_of(9, 2048));
}

// The benchmark reads from the fake how its replies waited to be written:
// every written reply counts once, whether its stream is still open or has
// ended, and under the method it answered.
TEST_F(GrpcStorageTest, TheFakeCountsEveryWrittenReplyOnceAcrossItsStreams) {
  const base::Address a = address_of(0x91);
  store(a, payload_of(3, 500));
  ASSERT_TRUE(run(storage_->get(session_, a)));
  ASSERT_TRUE(run(storage_->get(session_, a)));
  // A write is done a little after the client has its reply.
  auto writes_reach = [this](std::size_t count) {
    return eventually([&] { return fake_.write_queue_stats("Get").writes >= count; });
  };
  // Without this wait the statistics could be read while the second reply is still being written,
  // and the exact counts below would fail now and then.
  ASSERT_TRUE(writes_reach(2));
  // Taken while the stream is still open and kept for the comparison below: the time spent writing
  // must not shrink once that stream has ended and its numbers join the total.
  auto open = fake_.write_queue_stats("Get");
  EXPECT_EQ(open.replies, 2u);
  EXPECT_EQ(open.writes, 2u);
  EXPECT_EQ(open.queued_ahead, 0u) << "each get waited for its reply before the next";
  EXPECT_GT(open.writing.count(), 0);

  // The stream ends; a new session's get opens another.
  ASSERT_TRUE(run(storage_->session_end(session_)));
  auto next = run(storage_->session_start(repository_, "corr-2"));
  ASSERT_TRUE(next);
  ASSERT_TRUE(run(storage_->get(*next, a)));
  EXPECT_EQ(fake_.streams_opened("Get"), 2u);
  ASSERT_TRUE(writes_reach(3));
  auto both = fake_.write_queue_stats("Get");
  // Two replies from the ended stream and one from the open one. A stream dropped from the total
  // at its end would give 1, one added twice would give 5.
  EXPECT_EQ(both.replies, 3u);
  EXPECT_EQ(both.writes, 3u);
  EXPECT_GE(both.writing, open.writing);
  ASSERT_TRUE(run(storage_->session_end(*next)));
  EXPECT_EQ(fake_.write_queue_stats("Get").writes, 3u) << "an ending stream is counted once";
  EXPECT_EQ(fake_.write_queue_stats("Put").replies, 0u);
}

// ---------------------------------------------------------------------------
// The request encodings and the reply reader, without a server.

std::string flat(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// The encoders must produce exactly the bytes protobuf produces for the same message. The sizes
// are chosen above 127 so that their varints need more than one byte: 200 takes two and 90000
// three.
TEST(GrpcStorageWire, RequestsEncodeAsTheMessagesDo) {
  const base::Address address = address_of(0x71);
  const base::Fragment fragment{1, 200, 90000};
  const io::SharedBytes payload = io::SharedBytes::copy_of(payload_of(8, 200));

  wire::PutRequest put;
  // These bytes mirror address_of(0x71): 32 of 0x71 for the hash and 16 of 0x72 for the context.
  // The messages below copy this address, so a change of the seed has to be made here as well.
  put.mutable_address()->set_hash(std::string(32, '\x71'));
  put.mutable_address()->set_context(std::string(16, '\x72'));
  put.mutable_fragment()->set_flags(1);
  put.mutable_fragment()->set_size_payload(200);
  put.mutable_fragment()->set_size_content(90000);
  put.set_payload(payload_of(8, 200));
  EXPECT_EQ(flat(grpc::encode_put_request(address, fragment, payload)), put.SerializeAsString());
  // An empty payload is still present.
  put.set_payload("");
  EXPECT_EQ(flat(grpc::encode_put_request(address, fragment, io::SharedBytes{})), put.SerializeAsString());

  wire::PutResolvedRequest resolved;
  resolved.set_request_id(9);
  resolved.set_key(std::string(32, '\x05'));
  *resolved.mutable_address() = put.address();
  *resolved.mutable_fragment() = put.fragment();
  base::Hash key;
  key.bytes.fill(5);
  // The expected message sets no payload, so an empty payload must leave no trace in an encoded
  // resolved put.
  EXPECT_EQ(flat(grpc::encode_put_resolved_request(9, key, address, fragment, io::SharedBytes{})),
            resolved.SerializeAsString());

  wire::CopyRequest copy;
  copy.set_source_repository_id(std::string(16, '\0'));
  *copy.mutable_source_address() = put.address();
  copy.set_target_context(std::string(16, '\0'));
  EXPECT_EQ(flat(grpc::encode_copy_request(base::AddressContext{}, address, base::AddressContext{})),
            copy.SerializeAsString());

  wire::GetResolvedRequest get;
  get.set_request_id(1);
  *get.mutable_key_address() = put.address();
  // The expected message sets only the id and the key address, so a last argument of 0 must add
  // nothing to the encoding.
  EXPECT_EQ(flat(grpc::encode_get_resolved_request(1, address, 0)), get.SerializeAsString());
}

// The reader takes the payload out as a view and parses the remaining fields into the message.
// Since it walks the encoding itself, it has to refuse malformed input on its own, which the table
// covers.
TEST(GrpcStorageWire, RepliesKeepTheirPayloadInPlaceAndRefuseBrokenEncodings) {
  wire::GetResponse reply;
  reply.mutable_address()->set_hash(std::string(32, 'h'));
  reply.mutable_fragment()->set_size_payload(5);
  reply.set_payload("abcde");
  reply.mutable_status()->set_code(0);
  const io::SharedBytes bytes = io::SharedBytes::copy_of(reply.SerializeAsString());
  // The second argument is the field number of the payload. Its tag byte is 3 * 8 + 2 = 0x1a, the
  // byte that the broken payload rows below begin with.
  auto read = grpc::read_reply<wire::GetResponse>(bytes, 3);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->payload.text(), "abcde");
  // The payload has to begin inside the received buffer; a copy would lie at some other place in
  // memory.
  EXPECT_GE(read->payload.data(), bytes.data());
  EXPECT_LT(read->payload.data(), bytes.data() + bytes.size()) << "a view of the received bytes";
  EXPECT_EQ(read->message.fragment().size_payload(), 5u);
  EXPECT_EQ(read->message.address().hash(), std::string(32, 'h'));

  // The byte strings are built with explicit lengths because one of them begins with a zero byte,
  // where a plain literal would end. "\x05" and "ab" are separate literals since a hex escape
  // takes in all hex digits that follow it.
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {std::string("\x1a\x05" "ab", 4), false},       // a length past the end
      {std::string("\x1a", 1), false},                // a tag without its length
      {std::string("\x18\x01", 2), false},            // the payload as a varint
      {std::string("\x0b", 1), false},                // a group
      {std::string("\x00\x01", 2), false},            // field number 0
      {std::string("\xf8\x07\x01", 3), true},         // an unknown field, skipped
      {std::string(11, '\xff'), false},               // a varint past 10 bytes
      {std::string("\x12\x01\x08", 3), false},        // a fragment cut inside
  };
  // A tag is the field number times 8 plus the wire type: 0x18 is field 3 as a varint, 0x0b is
  // field 1 opening a group, and f8 07 is 1016, field 127 as a varint, whose value 1 is skipped.
  // Empty input is a valid message with every field at its default.
  for (const Case& c : cases) {
    auto result = grpc::read_reply<wire::GetResponse>(io::SharedBytes::copy_of(c.bytes), 3);
    EXPECT_EQ(result.has_value(), c.ok) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace kestrine::transport

namespace kestrine::transport {
namespace {

// `bytes` cut into pieces of `piece` bytes (the last one shorter), with an
// empty piece between each two, as a transport may hand them over.
io::SharedSlices in_pieces(const std::string& bytes, std::size_t piece) {
  // piece must be above 0, or the loop below would never advance.
  io::SharedSlices out;
  const io::SharedBytes whole = io::SharedBytes::copy_of(bytes);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // The last piece may ask for more bytes than are left and is cut at the end. 26 bytes in
    // pieces of 5 give five full ones and one of a single byte.
    out.append(whole.slice(at, piece));
    out.append(io::SharedBytes{});
  }
  return out;
}

// However the transport cuts a reply, the result must be the same as from one buffer. Tags,
// lengths and submessages may all lie across a cut, so the reader cannot assume that any field is
// contiguous.
TEST(GrpcStorageWire, ARepliesReadFromManyPiecesEqualsItsContiguousRead) {
  std::string payload(70000, '\0');
  // i * 131 alone repeats every 256 bytes; the added i >> 9 shifts the pattern every 512, so
  // pieces put together in the wrong order or left out do not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 9));
  wire::GetResponse reply;
  reply.mutable_address()->set_hash(std::string(32, 'h'));
  reply.mutable_address()->set_context(std::string(16, 'c'));
  reply.mutable_fragment()->set_flags(3);
  reply.mutable_fragment()->set_size_payload(static_cast<std::uint32_t>(payload.size()));
  reply.set_payload(payload);
  reply.mutable_status()->set_code(0);
  const std::string encoded = reply.SerializeAsString();

  // Pieces of 1 and 2 bytes split the payload's length, whose varint takes three bytes for 70000.
  // The last two sizes leave a single byte in a second piece and no cut at all.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                            std::size_t{16384}, encoded.size() - 1, encoded.size()}) {
    const io::SharedSlices slices = in_pieces(encoded, piece);
    // Checks the cutting itself first, so that a later mismatch can be put down to the reader.
    ASSERT_EQ(slices.size(), encoded.size());
    auto read = grpc::read_reply<wire::GetResponse>(slices, 3);
    ASSERT_TRUE(read) << "pieces of " << piece << ": " << read.error();
    // Compares piece by piece against the contiguous bytes, while gather below joins them first;
    // both ways of reading the payload have to agree.
    EXPECT_TRUE(read->payload.equals(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())))
        << "pieces of " << piece;
    EXPECT_EQ(read->payload.gather().text(), payload) << "pieces of " << piece;
    EXPECT_EQ(read->message.address().hash(), std::string(32, 'h'));
    EXPECT_EQ(read->message.address().context(), std::string(16, 'c'));
    EXPECT_EQ(read->message.fragment().flags(), 3u);
    EXPECT_EQ(read->message.fragment().size_payload(), payload.size());
  }

  // Broken encodings are refused alike, however they are cut.
  const std::string broken[] = {
      std::string("\x1a\x05" "ab", 4),      // a length past the end
      std::string("\x12\x01\x08", 3),       // a fragment cut inside
      std::string(11, '\xff'),              // a varint past 10 bytes
      encoded.substr(0, encoded.size() - 1) // the payload one byte short
  };
  for (const std::string& bytes : broken) {
    // The same input goes through both forms of the reader, sliced and contiguous, and neither may
    // accept what the other refuses.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, bytes.size()}) {
      EXPECT_FALSE(grpc::read_reply<wire::GetResponse>(in_pieces(bytes, piece), 3)) << piece;
      EXPECT_FALSE(grpc::read_reply<wire::GetResponse>(io::SharedBytes::copy_of(bytes), 3));
    }
  }
}

// Subranges are clamped to the bytes there are instead of failing, and gathering joins whatever
// pieces they touch.
TEST(GrpcStorageWire, SlicesCutAndGatherWithoutLosingBytes) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  const io::SharedSlices slices = in_pieces(text, 5);
  EXPECT_EQ(slices.pieces().size(), 6u) << "empty pieces are left out";
  struct Case {
    std::size_t offset, length;
    std::string expected;
  };
  const Case cases[] = {{0, 26, text}, {3, 4, "defg"}, {4, 1, "e"}, {5, 5, "fghij"},
                        {24, 10, "yz"}, {26, 3, ""},   {40, 1, ""}, {9, 0, ""}};
  // With pieces of five, 3+4 crosses from the first into the second ("de" and "fg"), 4+1 is the
  // last byte of one and 5+5 is exactly one. 24+10 stops after "yz", and offsets at or past the
  // end, 26 and 40, give nothing.
  for (const Case& c : cases) {
    const io::SharedSlices part = slices.subrange(c.offset, c.length);
    EXPECT_EQ(part.size(), c.expected.size()) << c.offset << "+" << c.length;
    EXPECT_EQ(part.gather().text(), c.expected) << c.offset << "+" << c.length;
  }
  // One piece gathers to itself, without a copy.
  const io::SharedSlices one = slices.subrange(10, 5);
  // Bytes 10 to 14 are exactly the third piece, so the subrange touches no other and gathering has
  // nothing to join.
  ASSERT_EQ(one.pieces().size(), 1u);
  EXPECT_TRUE(one.gather().same_storage(one.pieces().front()));
}

TEST(GrpcStorageWire, AReceivedMessageKeepsItsSlicesAfterItsBufferGoes) {
  std::optional<io::SharedSlices> pieces;
  {
    // The inner scope destroys the strings, the slices and the buffer, so the text gathered
    // afterwards can only come from what the pieces themselves keep alive.
    const std::string parts[] = {"head-", "", "middle-", std::string(70000, 'p'), "tail"};
    std::vector<::grpc::Slice> slices;
    for (const std::string& part : parts) slices.emplace_back(part);
    ::grpc::ByteBuffer buffer(slices.data(), slices.size());
    pieces = grpc::message_slices(buffer);
  }
  ASSERT_TRUE(pieces);
  // gRPC may merge small slices; the large one stays a piece of its own.
  EXPECT_GE(pieces->pieces().size(), 2u) << "kept in the pieces it arrived in";
  // The empty part adds nothing, and the others keep their order even if the small ones were
  // merged on the way.
  EXPECT_EQ(pieces->gather().text(), "head-middle-" + std::string(70000, 'p') + "tail");

  // Longer than any reply is refused before it is read.
  const std::string big(grpc::MAX_STORAGE_REPLY_BYTES + 1, 'x');
  ::grpc::Slice slice(big);
  // The limit itself is still allowed: one byte more gives no result, exactly the limit is
  // accepted below.
  EXPECT_FALSE(grpc::message_slices(::grpc::ByteBuffer(&slice, 1)));
  const std::string most(grpc::MAX_STORAGE_REPLY_BYTES, 'x');
  ::grpc::Slice largest(most);
  EXPECT_TRUE(grpc::message_slices(::grpc::ByteBuffer(&largest, 1)));
}

// Takes the sliced reading through the real client and server, where the tests above build their
// slices by hand. The size is 0x40000, which is 262144 bytes.
TEST_F(GrpcStorageTest, AFullSizeFragmentArrivesInManySlicesAndReadsBackEqual) {
  // The largest fragment: gRPC hands such a reply over in many slices.
  const std::size_t size = 0x40000;
  std::string payload(size, '\0');
  // Each byte is taken from the middle bits of a product with a large odd constant, so
  // neighbouring stretches differ and a slice lost or moved would show.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const base::Address address = address_of(0x44);
  store(address, payload);
  auto got = run(storage_->get(session_, address));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->fragment.size_payload, size);
  ASSERT_EQ(got->payload.size(), size);
  // Compared inside EXPECT_TRUE, so a mismatch prints one line and not two payloads of 256 KiB.
  EXPECT_TRUE(got->payload.text() == payload) << "the payload reads back byte for byte";
}

}  // namespace
}  // namespace kestrine::transport
