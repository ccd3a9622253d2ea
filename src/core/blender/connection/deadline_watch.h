// The limits of the bridge's socket waits on the system clock, without a timer armed per wait.
//
// One watch per io_context keeps every outstanding wait's deadline and a single timer set to the
// earliest. Registering a wait arms the timer only when its deadline comes before the one the
// timer already holds; finishing a wait leaves the timer alone. Bridge waits follow one another
// with the same limit, so each new deadline lies after the armed one: the timer is set about once
// per limit, not once per exchange. When it fires, every wait whose deadline has passed has its
// socket cancelled, and the timer moves to the next deadline still outstanding.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vellumo::core::blender::detail {

namespace asio = boost::asio;

// Shared by the watch and the waiting coroutine: the socket is cancelled only while the
// coroutine still waits (`done` unset), so the watch never touches a socket that is gone.
struct LimitState {
  std::mutex mutex;
  bool done = false;
  bool expired = false;
  asio::ip::tcp::socket* socket = nullptr;
  // Guarded by the watch's own lock: the watch still holds the entry of this wait.
  bool in_watch = false;
};

class DeadlineWatch : public asio::execution_context::service {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  using Entries = std::multimap<Deadline, std::shared_ptr<LimitState>>;
  using Ticket = Entries::iterator;

  static asio::execution_context::id id;

  explicit DeadlineWatch(asio::execution_context& context);

  // The watch of the context that runs `executor`.
  static DeadlineWatch& of(const asio::any_io_executor& executor);

  // Watches `state` until `deadline`; `executor` runs the timer (any executor of this context).
  Ticket add(const asio::any_io_executor& executor, Deadline deadline, std::shared_ptr<LimitState> state);
  // Ends the watch of a finished wait (the timer stays as it is); `state` is the one added.
  void remove(Ticket ticket, LimitState& state);

  // How many times the timer was set (for tests and benchmarks).
  std::uint64_t arm_count() const;
  std::size_t outstanding() const;

 private:
  void shutdown() override;
  void arm_locked(Deadline deadline);
  void on_fire(std::uint64_t generation, const boost::system::error_code& error);

  mutable std::mutex mutex_;
  Entries entries_;
  std::optional<asio::steady_timer> timer_;
  std::optional<Deadline> armed_at_;
  std::uint64_t generation_ = 0;
  std::uint64_t arms_ = 0;
  bool stopped_ = false;
};

}  // namespace vellumo::core::blender::detail
