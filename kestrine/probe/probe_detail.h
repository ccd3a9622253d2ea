// What the probe's operations share: waiting for one library coroutine, the
// failure that ends an operation, and the library call every operation runs in.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrine/probe/probe.h"

namespace kestrine::probe::detail {

// An operation's failure: the text and the kind the probe reports. Thrown
// inside an operation only, caught where the operation's outcome is made.
struct OperationFailed {
  std::string text;
  std::string code;
};

// Contexts of one thread's own that are never destroyed: a runtime worker that resumed a
// coroutine on one, or delivered an event to it, may still be inside its last post to the
// context when `run()` returns (Asio's post wakes the running thread after letting go of the
// context's lock), so a context made per call could go under that post. A thread keeps one list
// per use, one context for each depth it ever nests to; every context is kept reachable from one
// process-wide list.
class KeptContexts {
 public:
  boost::asio::io_context& at(std::size_t depth) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>;
    while (mine_.size() <= depth) {
      std::lock_guard lock(mutex);
      kept->push_back(std::make_unique<boost::asio::io_context>());
      mine_.push_back(kept->back().get());
    }
    return *mine_[depth];
  }

 private:
  std::vector<boost::asio::io_context*> mine_;
};

// Runs one coroutine to its end in this thread (a wait inside a handler of another wait runs
// on a context of its own: the outer run's handlers are not taken by the inner one).
template <class T>
T wait(boost::asio::awaitable<T> task) {
  thread_local KeptContexts contexts;
  thread_local std::size_t depth = 0;
  struct Nested {
    std::size_t& depth;
    ~Nested() { --depth; }
  };
  boost::asio::io_context& io = contexts.at(depth);
  ++depth;
  Nested nested{depth};
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// The value of a library result; its error ends the operation, `doing` put in
// front of the library's own text.
template <class T, class E>
T must(std::expected<T, E> result, std::string_view doing) {
  if (!result) {
    std::string code = "Error";
    if constexpr (requires { result.error().kind_name(); }) code = std::string(result.error().kind_name());
    std::string text;
    if constexpr (requires { result.error().display(); }) {
      text = result.error().display();
    } else if constexpr (requires { result.error().message(); }) {
      text = result.error().message();
    } else {
      text = result.error().to_string();
    }
    throw OperationFailed{std::string(doing) + ": " + text, std::move(code)};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

[[noreturn]] inline void fail(std::string text, std::string code) {
  throw OperationFailed{std::move(text), std::move(code)};
}

// The library's warnings of one run, as its log hook hands them over.
class WarningLog {
 public:
  WarningLog();
  ~WarningLog();
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;
  std::vector<std::string> take();

 private:
  static void record(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* user_data);
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t dropped_ = 0;
};

ProbeOutcome run_repository_command(const ProbeCommand& command);
ProbeOutcome run_store_command(const ProbeCommand& command);

}  // namespace kestrine::probe::detail
