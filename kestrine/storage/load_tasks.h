// Task bodies that run beside the stores while there is no remote yet: the
// defragmenter's two load tasks (a fragment list, and one leaf with the byte
// range the reader wants of it) and the transport's session start task. The
// loading and the session start are injected, so that the tasks run over
// whatever fragment loader and connection the caller has.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/async/semaphore.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/storage/compression_load.h"

namespace kestrine::storage {

// One `load_fragments` call with its arguments bound (store, session, the
// fragments and the read options): the loaded fragment records with their
// content bytes, or the load's error.
using LoadFragmentsCall =
    std::function<boost::asio::awaitable<std::expected<std::vector<LoadedFragment>, error_set::StorageError>>()>;

// The fragment list load task: the call's result, unchanged.
boost::asio::awaitable<std::expected<std::vector<LoadedFragment>, error_set::StorageError>> fragment_list_load_task(
    LoadFragmentsCall load);

// A shared view of part of a loaded content (no copy).
struct ContentSlice {
  io::SharedBytes content;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::span<const std::uint8_t> span() const { return content.span().subspan(offset, length); }
};

// The leaf load task: loads one fragment and hands back bytes [start, end) of
// its content. The defragmenter computes the range from the fragment list
// (start ≤ end ≤ the promised size); the task checks that the fragment is a
// leaf and has the promised size. `permit` (of the defragmenter's concurrency
// limit) is given back when the task ends, whichever way it ends.
boost::asio::awaitable<std::expected<ContentSlice, error_set::StorageError>> leaf_load_task(
    LoadFragmentsCall load, std::uint64_t promised_size, std::uint64_t start, std::uint64_t end,
    vellumo::common::async::SemaphorePermit permit);

// The sessions one spawning started, in the order their starts completed.
template <class Key>
struct StartedSession {
  Key key;
  std::uint32_t session = 0;
};
template <class Key>
struct StartedSessions {
  std::mutex mutex;
  std::vector<StartedSession<Key>> sessions;
};

// The session start task: runs the connection's session start (`start`, with
// the connection and its arguments bound) and, when it succeeds, appends
// {key, session number} to the shared list; a failure is the task's result,
// unchanged, and appends nothing. The handles are let go before the task ends.
template <class Key, class Error>
boost::asio::awaitable<std::expected<void, Error>> session_start_task(
    std::function<boost::asio::awaitable<std::expected<std::uint32_t, Error>>()> start, Key key,
    std::shared_ptr<StartedSessions<Key>> list) {
  auto started = co_await start();
  start = nullptr;
  if (!started) {
    list.reset();
    co_return std::unexpected(std::move(started.error()));
  }
  {
    std::lock_guard lock(list->mutex);
    list->sessions.push_back(StartedSession<Key>{std::move(key), *started});
  }
  list.reset();
  co_return std::expected<void, Error>{};
}

}  // namespace kestrine::storage
