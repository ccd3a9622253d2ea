// The hot path of every remote operation against its plain peer, on 8 threads:
//   ours: the cached connection look-up (what a cached open_connection and
//         Connection::refresh end in) and the resolution of a started session;
//   peer: a std::shared_ptr copy under a std::shared_mutex read lock.
// Also the whole cached open_connection coroutine (URL parse included), for
// reference. Five rounds, alternated, medians; the ratio is peer / ours
// (above 1.0: ours is faster). The connection is made against the fake remote
// in this process (environment) and the fake connector (storage).
//
// Usage: kestrine_transport_bench [iterations_per_thread]
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/session/session.h"
#include "tests/fakes/kestrine_remote/fake_connector.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"

namespace {

using namespace kestrine;
using namespace kestrine::transport;
using Clock = std::chrono::steady_clock;

constexpr int THREADS = 8;
// An odd number, so the median is one middle round.
constexpr int ROUNDS = 5;

// Blocks the calling thread until the task is done; main uses it for the set-up, outside the timed
// part.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

// Returns elapsed time divided by the operations of all threads together, so it measures
// throughput: 8 threads doing 1,000,000 each in 40 ms give 5 ns/op, though each thread spent 40 ns
// on one. `iterations` must be above zero. The threads share one `body`, which must bear being
// called from all of them at once.
template <class Body>
double timed(long iterations, Body body) {
  // The extra place is for the calling thread, which arrives last or waits with the others, so
  // creating the threads stays out of the time.
  std::barrier start(THREADS + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      body(iterations);
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - began).count() /
         static_cast<double>(iterations * THREADS);
}

// Takes a copy, so sorting leaves the caller's rounds in order. It needs at least one value; for
// an even count it gives the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Results are added here so that the compiler can't drop the loops as unused. `ours` and `peer`
// sum locally and add once per thread, which keeps contention on this variable out of their
// figures.
std::atomic<std::uintptr_t> sink{0};

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 1000000;
  vellumo::tests::fakes::FakeKestrineRemote remote;
  remote.set_environment(kestrine::environment::v1::Environment{});
  ConnectorRegistry registry([](ConnectorRegistry&) {});
  registry.register_connector("grpc", std::make_shared<vellumo::tests::fakes::FakeConnector>());
  RepositoryId id{};
  id[0] = 1;
  // This first open makes the connection that the timed look-ups then find in the cache.
  auto opened = run(open_connection(id, remote.remote_url(), "", "", "", 4, registry));
  if (!opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto session = run(storage_session(*opened, "main", id));
  if (!session) {
    std::fprintf(stderr, "session failed: %s\n", session.error().display().c_str());
    return 1;
  }
  // The look-up uses the address as the connection itself reports it, not the text that was passed
  // in.
  const std::string url = (*opened)->url().as_string();
  std::shared_ptr<RemoteSession> started = *session;

  std::shared_mutex peer_mutex;
  std::shared_ptr<Connection> peer_value = *opened;

  auto ours = [&](long n) {
    std::uintptr_t local = 0;
    for (long i = 0; i < n; ++i) {
      auto connection = cached_connection(url, "", false);
      // The session was started above, so the result is used without a test on this path.
      auto resolved = started->resolve_started();
      local += reinterpret_cast<std::uintptr_t>(connection.get()) + resolved->second;
    }
    sink += local;
  };
  auto peer = [&](long n) {
    std::uintptr_t local = 0;
    for (long i = 0; i < n; ++i) {
      std::shared_ptr<Connection> copy;
      {
        // The inner block ends the lock before `copy` is dropped, so the lock covers just the
        // copying.
        std::shared_lock lock(peer_mutex);
        copy = peer_value;
      }
      local += reinterpret_cast<std::uintptr_t>(copy.get());
    }
    sink += local;
  };
  auto full = [&](long n) {
    // Each thread drives its own io_context, so the loops don't queue behind one another on a
    // shared one.
    boost::asio::io_context io;
    auto loop = [&]() -> boost::asio::awaitable<void> {
      for (long i = 0; i < n; ++i) {
        auto call = open_connection(id, url, "", "", "", 4, registry);
        auto connection = co_await std::move(call);
        sink += reinterpret_cast<std::uintptr_t>(connection->get());
      }
    };
    auto done = boost::asio::co_spawn(io, loop(), boost::asio::use_future);
    io.run();
    // Passes on an exception that ended the coroutine, which would otherwise stay in the future.
    done.get();
  };

  std::vector<double> ours_ns, peer_ns, full_ns;
  for (int round = 0; round < ROUNDS; ++round) {
    // The three bodies take turns within a round, so a slow spell of the machine tends to touch
    // all of them and not one alone.
    ours_ns.push_back(timed(iterations, ours));
    peer_ns.push_back(timed(iterations, peer));
    // The whole coroutine gets a twentieth of the turns, 50,000 for 1,000,000; timed divides by
    // the count it is given, so the figures stay comparable.
    full_ns.push_back(timed(iterations / 20, full));
  }
  const double o = median(ours_ns), p = median(peer_ns), f = median(full_ns);
  std::printf("threads %d, %ld iterations each, medians of %d alternated rounds\n", THREADS, iterations, ROUNDS);
  std::printf("peer  shared_ptr copy under shared_mutex read lock: %8.1f ns/op\n", p);
  // With the peer at 60 ns and ours at 40 ns the ratio is 1.50.
  std::printf("ours  cached connection + started session:          %8.1f ns/op  ratio %.2f\n", o, p / o);
  std::printf("ours  whole cached open_connection coroutine:       %8.1f ns/op  ratio %.2f\n", f, p / f);
  return 0;
}
