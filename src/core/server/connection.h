// What the HTTP/1.1 and HTTP/2 halves of the local server share: waits on the server's clock,
// the deadline that closes a connection, the guarded route dispatch, and each protocol's entry.
// Internal to the server component.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock/clock.h"
#include "src/core/server/dispatcher.h"
#include "src/core/server/http_message.h"
#include "src/core/server/taken_connection.h"

namespace vellumo::core::server::detail {

namespace beast = boost::beast;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Each connection runs on its own strand of the runtime's io_context; the types are fixed so that
// no I/O operation goes through a type-erased executor.
using ConnectionStrand = asio::strand<asio::io_context::executor_type>;
using Socket = ConnectionSocket;

// The deadline watcher never sleeps longer than this, so a deadline armed later that is earlier
// than the one it sleeps for needs no wake-up (every limit armed per request is at least this).
inline constexpr std::chrono::seconds kDeadlineWatchStep{30};

inline std::chrono::steady_clock::time_point steady_time(common::MonotonicTime time) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(time.time_since_epoch()));
}

// A wait until a time of the server's clock that another task of the same strand can cut short.
// The system clock waits on the system's monotonic timer; a manual clock wakes it when advanced.
class ClockTimer {
 public:
  ClockTimer(const asio::any_io_executor& executor, const common::Clock& clock)
      : clock_(&clock), state_(std::make_shared<State>(executor)) {}
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;
  ~ClockTimer() { forget_registration(); }

  common::MonotonicTime now() const { return clock_->monotonic_now(); }

  // Suspends until the clock reaches `deadline` or `wake()` is called.
  asio::awaitable<void> wait_until(common::MonotonicTime deadline) {
    if (now() >= deadline) co_return;
    if (auto* manual = clock_->as_manual()) {
      state_->timer.expires_at(asio::steady_timer::time_point::max());
      std::weak_ptr<State> weak = state_;
      manual_ = manual;
      registration_ = manual->call_at(deadline, [weak] {
        if (auto state = weak.lock()) asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
      });
    } else {
      state_->timer.expires_at(steady_time(deadline));
    }
    beast::error_code ec;
    co_await state_->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    forget_registration();
  }

  void wake() { state_->timer.cancel(); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
  };
  void forget_registration() {
    if (manual_) manual_->cancel_wake(registration_);
    manual_ = nullptr;
  }

  const common::Clock* clock_;
  std::shared_ptr<State> state_;
  common::ManualClock* manual_ = nullptr;
  common::ManualClock::WakeId registration_ = 0;
};

// One deadline per connection that runs its expiry (closing the connection) once it has passed.
// Moving the deadline is a plain store; the watcher wakes at most once per watch step, so a busy
// keep-alive connection pays no timer operation per request.
class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
 public:
  ConnectionDeadline(const asio::any_io_executor& executor, const common::Clock& clock)
      : executor_(executor), timer_(executor, clock) {}

  // Starts watching with a first limit (armed before the watcher can sleep, so that a clock
  // moved meanwhile counts against it).
  void start(std::function<void()> expiry, std::chrono::nanoseconds first_limit) {
    expiry_ = std::move(expiry);
    arm(first_limit);
    asio::co_spawn(executor_, shared_from_this()->watch(), asio::detached);
  }
  void set_expiry(std::function<void()> expiry) { expiry_ = std::move(expiry); }
  void arm(std::chrono::nanoseconds limit) {
    deadline_ = timer_.now() + limit;
    if (deadline_ < waiting_until_) timer_.wake();  // the watcher sleeps until a later time
  }
  void disarm() { deadline_ = common::MonotonicTime::max(); }
  void finish() {
    finished_ = true;
    expiry_ = nullptr;
    timer_.wake();
  }

 private:
  asio::awaitable<void> watch() {
    auto self = shared_from_this();
    while (!finished_) {
      auto now = timer_.now();
      if (now >= deadline_) {
        finished_ = true;
        auto expiry = std::move(expiry_);
        if (expiry) expiry();
        co_return;
      }
      waiting_until_ = std::min(deadline_, now + kDeadlineWatchStep);
      auto wait_until_awaitable = timer_.wait_until(waiting_until_);
      co_await std::move(wait_until_awaitable);
      waiting_until_ = common::MonotonicTime::max();
    }
  }

  asio::any_io_executor executor_;
  ClockTimer timer_;
  std::function<void()> expiry_;
  bool finished_ = false;
  common::MonotonicTime deadline_ = common::MonotonicTime::max();
  common::MonotonicTime waiting_until_ = common::MonotonicTime::max();
};

// Shuts the socket down both ways and closes it.
void close_socket(Socket& socket);

// A status that never carries a body (nor a length).
bool is_bodiless_status(unsigned status);

// The route dispatch of both protocols (a route that throws answers 500), on the calling
// connection's executor. Emitting `cut` (the client's side of the request is gone; the caller
// cancels the request's `gone` scope first) cancels the route's operation: every await of it
// ends, and there is no answer unless the route still made one.
asio::awaitable<std::optional<Response>> dispatch_cancellable(Request& request, const ServerContext& context,
                                                              asio::cancellation_signal& cut);

// Serves HTTP/1.1 requests on a connection whose first bytes are in `buffer`, until the
// connection ends. `deadline` closes the socket when it passes.
asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const ServerContext& context,
                                  bool admitted, ConnectionDeadline& deadline);

// Serves an HTTP/2 connection whose preface (and maybe more) is in `initial`. `deadline` is the
// connection's deadline so far; it bounds the connection's writes from now on.
asio::awaitable<void> serve_http2(Socket socket, beast::flat_buffer& initial, ServerContext context,
                                  bool admitted, const common::Clock& clock,
                                  std::shared_ptr<ConnectionDeadline> deadline);

}  // namespace vellumo::core::server::detail
