// Thread locks, deferred message writes, the exit drain and the attachment reference scan.
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/os_error/os_error.h"
#include "common/text/utf8.h"
#include "src/core/filesystem/attachments.h"
#include "src/core/logging/handled_report.h"
#include "src/core/threads/threads.h"

namespace vellumo::core::threads {
namespace {

namespace fs = std::filesystem;

// Time left before the entry may be written again, clamped at zero. If the window were 1000 ms, a
// write 300 ms ago leaves 700 ms and one 1200 ms ago leaves zero. An entry that was never written
// has no wait.
std::chrono::nanoseconds remaining_window(const PendingThreadWrite& entry, common::MonotonicTime now) {
  if (!entry.last_write) return std::chrono::nanoseconds::zero();
  const auto elapsed = now - *entry.last_write;
  const auto left = std::chrono::nanoseconds(kPendingWriteWindow) - elapsed;
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

// The deferred writers sleep out their windows on threads of their own, so that they never keep
// commands waiting for the shared blocking pool; one thread per pending entry at most.
common::async::BlockingPool& deferred_writer_pool() {
  // Allocated once and not destroyed, so static destruction at exit cannot take the pool from a
  // writer that is still asleep.
  static auto* pool = new common::async::BlockingPool("vellumo-thrwrite", kPendingWriteCapacity);
  return *pool;
}

}  // namespace

ThreadState::ThreadState() : ThreadState(Options{}) {}

ThreadState::ThreadState(Options options) : options_(std::move(options)) {
  // A start_detached given by the caller is kept; the pool is only the default.
  if (!options_.start_detached)
    options_.start_detached = [](std::function<void()> job) { deferred_writer_pool().submit(std::move(job)); };
}

ThreadState& thread_state() {
  // Not destroyed either: detached writers hold a plain `this` to it and may outlive main's
  // locals.
  static auto* state = new ThreadState();
  return *state;
}

// Gives every caller with the same id the same mutex, created on first use. locks_mutex_ covers
// only the lookup, so waiting for one busy thread does not hold up the others. Where both are
// needed, the thread lock is taken before pending_mutex_.
std::shared_ptr<std::mutex> ThreadState::thread_lock(const std::string& thread_id) {
  std::lock_guard guard(locks_mutex_);
  auto& lock = locks_[thread_id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

std::expected<Messages, std::string> ThreadState::load_thread_messages(const fs::path& data_folder,
                                                                       const std::string& thread_id) {
  const auto path = thread_messages_path(data_folder, thread_id);
  auto messages = read_messages_file(path, thread_id);
  if (!messages) return messages;
  // Merges in the queued updates, so that a reader sees messages that have not reached the disk
  // yet.
  std::lock_guard guard(pending_mutex_);
  if (const auto it = pending_.find(path); it != pending_.end()) merge_messages_by_id(*messages, it->second.messages);
  return messages;
}

std::expected<void, std::string> ThreadState::queue_message_update(const fs::path& data_folder,
                                                                   const std::string& thread_id, const Json& message) {
  const auto path = thread_messages_path(data_folder, thread_id);
  bool write_now = false;
  {
    std::lock_guard guard(pending_mutex_);
    // A full map refuses only new paths; a thread that already has an entry can go on merging
    // updates into it.
    if (pending_.size() >= kPendingWriteCapacity && !pending_.contains(path))
      return std::unexpected(std::string(kPendingMapFull));
    auto& entry = pending_[path];
    merge_messages_by_id(entry.messages, {message});
    const auto remaining = remaining_window(entry, options_.clock->monotonic_now());
    // One writer serves an entry at a time. While it is scheduled, later updates are only merged
    // and wait for it.
    if (!entry.scheduled) {
      entry.scheduled = true;
      // With no wait left, the update is written at once below and the writer sleeps a full window
      // to collect what follows. Otherwise it sleeps just the rest of the current window.
      const auto delay = remaining > std::chrono::nanoseconds::zero() ? remaining
                                                                       : std::chrono::nanoseconds(kPendingWriteWindow);
      write_now = remaining == std::chrono::nanoseconds::zero();
      // The job must run on another thread: it locks the thread's mutex, which modify_message
      // holds during this call.
      options_.start_detached(
          [this, data_folder, thread_id, delay] { write_deferred_messages(data_folder, thread_id, delay); });
    }
  }
  // Done after the block because the flush locks pending_mutex_ itself. If it fails, the caller
  // gets the error but the update stays queued, and the writer scheduled above tries again.
  if (write_now) return flush_pending_thread_write(data_folder, thread_id);
  return {};
}

std::expected<void, std::string> ThreadState::write_with_pending(const fs::path& path, const Messages& pending) {
  // The id is the name of the folder that holds the file: a path ending in "abc/messages.jsonl"
  // gives "abc".
  const std::string thread_id = path.parent_path().filename().string();
  auto messages = read_messages_file(path, thread_id);
  if (!messages) return std::unexpected(messages.error());
  merge_messages_by_id(*messages, pending);
  return write_messages_file(*messages, path, options_.io);
}

// The caller holds the thread lock. The messages are copied under pending_mutex_ and written
// without it, so slow disk work does not block other threads' updates. An update merged between
// the copy and mark_written would be cleared unwritten, which the thread lock prevents. A failed
// write leaves the entry as it was.
std::expected<void, std::string> ThreadState::flush_pending_thread_write(const fs::path& data_folder,
                                                                         const std::string& thread_id) {
  const auto path = thread_messages_path(data_folder, thread_id);
  Messages copy;
  {
    std::lock_guard guard(pending_mutex_);
    if (const auto it = pending_.find(path); it != pending_.end()) copy = it->second.messages;
  }
  if (copy.empty()) return {};
  if (auto written = write_with_pending(path, copy); !written) return written;
  mark_written(path);
  return {};
}

void ThreadState::mark_written(const fs::path& messages_path) {
  std::lock_guard guard(pending_mutex_);
  if (const auto it = pending_.find(messages_path); it != pending_.end()) {
    // The entry stays, emptied, because its last_write is what makes the next update wait out the
    // window. The deferred writer erases it later if nothing new arrives.
    it->second.messages.clear();
    it->second.last_write = options_.clock->monotonic_now();
  }
}

void ThreadState::remove_pending(const fs::path& messages_path) {
  std::lock_guard guard(pending_mutex_);
  // A writer still sleeping for this path finds no entry when it wakes and ends without writing.
  pending_.erase(messages_path);
}

std::size_t ThreadState::pending_count() {
  std::lock_guard guard(pending_mutex_);
  return pending_.size();
}

std::optional<PendingThreadWrite> ThreadState::pending_entry(const fs::path& messages_path) {
  std::lock_guard guard(pending_mutex_);
  if (const auto it = pending_.find(messages_path); it != pending_.end()) return it->second;
  return std::nullopt;
}

void ThreadState::write_deferred_messages(const fs::path& data_folder, const std::string& thread_id,
                                          std::chrono::nanoseconds initial_delay) {
  options_.clock->sleep_for(initial_delay);
  const auto path = thread_messages_path(data_folder, thread_id);
  const auto lock = thread_lock(thread_id);
  int failed_attempts = 0;
  for (;;) {
    // Held from the look at the entry to the end of the flush, so no command changes the thread's
    // file in between.
    std::unique_lock thread_guard(*lock);
    std::chrono::nanoseconds remaining{};
    {
      std::lock_guard guard(pending_mutex_);
      const auto it = pending_.find(path);
      if (it == pending_.end()) return;
      // Nothing arrived since the last write, so the entry gives its place in the map back and the
      // writer ends.
      if (it->second.messages.empty()) {
        pending_.erase(it);
        return;
      }
      remaining = remaining_window(it->second, options_.clock->monotonic_now());
    }
    if (remaining > std::chrono::nanoseconds::zero()) {
      // Released before sleeping so that commands on this thread can go on; the entry is looked up
      // afresh after the wait because it may have changed or gone.
      thread_guard.unlock();
      options_.clock->sleep_for(remaining);
      continue;
    }
    // There is no caller to take the error, so it is logged and reported, and the loop tries again
    // after a window.
    if (auto flushed = flush_pending_thread_write(data_folder, thread_id); !flushed) {
      spdlog::warn("[threads] deferred messages.jsonl write for {} failed: {}", thread_id, flushed.error());
      logging::report_handled_error_with_detail("thread_persistence", "deferred_message_write_failed",
                                                flushed.error());
    }
    {
      std::lock_guard guard(pending_mutex_);
      const auto it = pending_.find(path);
      // Messages left after a flush mean that it failed. After the last attempt they stay in the
      // entry, and clearing `scheduled` lets the next update start a new writer.
      if (it != pending_.end() && !it->second.messages.empty() && ++failed_attempts >= kDeferredWriteAttempts) {
        it->second.scheduled = false;
        return;
      }
    }
    thread_guard.unlock();
    options_.clock->sleep_for(kPendingWriteWindow);
  }
}

// Writes every entry that was pending at the start. A failed write keeps its entry and does not
// stop the others; the errors are joined, as in "a: x; b: y". A path that yields no usable thread
// id ends the drain at once.
std::expected<void, std::string> ThreadState::drain_pending_thread_writes() {
  std::vector<fs::path> paths;
  {
    std::lock_guard guard(pending_mutex_);
    // Only the paths are taken here, since locking a thread while holding pending_mutex_ would
    // reverse the lock order and could deadlock with a deferred writer.
    for (const auto& [path, entry] : pending_) paths.push_back(path);
  }
  std::vector<std::string> errors;
  for (const auto& path : paths) {
    const auto parent = path.parent_path();
    const std::string thread_id = parent.filename().string();
    if (!path.has_parent_path() || thread_id.empty() || !common::text::is_valid_utf8(thread_id))
      return std::unexpected(std::string("Invalid pending thread path"));
    const auto lock = thread_lock(thread_id);
    std::lock_guard thread_guard(*lock);
    Messages copy;
    {
      std::lock_guard guard(pending_mutex_);
      if (const auto it = pending_.find(path); it != pending_.end()) copy = it->second.messages;
    }
    if (!copy.empty()) {
      if (auto written = write_with_pending(path, copy); !written) {
        errors.push_back(path.string() + ": " + written.error());
        continue;
      }
    }
    std::lock_guard guard(pending_mutex_);
    // Erased while the thread lock is held, so a deferred writer waiting for that lock then finds
    // nothing to do.
    pending_.erase(path);
  }
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& error : errors) {
    if (!joined.empty()) joined += "; ";
    joined += error;
  }
  return std::unexpected(joined);
}

// Gathers the attachments that any thread's stored or queued messages refer to. It locks each
// thread in turn, so the caller must hold no thread lock. Callers delete files on the strength of
// the result, so one unreadable thread fails the whole scan instead of being passed over.
ScanResult ThreadState::scan_attachment_references(const fs::path& data_folder) {
  ScanResult result;
  std::error_code error;
  fs::directory_iterator it(threads_dir(data_folder), error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      // No threads folder means no references, which is a complete answer.
      result.complete = true;
      return result;
    }
    result.failure = "threads directory: " + common::os_error_text(error);
    return result;
  }
  std::vector<std::string> thread_ids;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      result.failure = "threads directory entry: " + common::os_error_text(error);
      return result;
    }
    std::error_code type_error;
    const bool folder = it->is_directory(type_error);
    if (type_error) {
      result.failure = "thread entry: " + common::os_error_text(type_error);
      return result;
    }
    if (!folder) continue;
    auto name = it->path().filename().string();
    if (!common::text::is_valid_utf8(name)) {
      result.failure = "a thread directory name is not UTF-8";
      return result;
    }
    thread_ids.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // shows up here.
  if (error) {
    result.failure = "threads directory entry: " + common::os_error_text(error);
    return result;
  }
  for (const auto& thread_id : thread_ids) {
    const auto lock = thread_lock(thread_id);
    std::lock_guard thread_guard(*lock);
    const auto path = thread_messages_path(data_folder, thread_id);
    auto messages = read_messages_file_strict(path);
    if (!messages) {
      result.failure = "could not read " + thread_id + ": " + messages.error();
      return result;
    }
    {
      // A queued update may refer to an attachment that the file does not mention yet.
      std::lock_guard guard(pending_mutex_);
      if (const auto entry = pending_.find(path); entry != pending_.end())
        merge_messages_by_id(*messages, entry->second.messages);
    }
    auto referenced = filesystem::referenced_attachment_set(
        data_folder, filesystem::collect_attachment_references(*messages));
    result.referenced.merge(referenced);
  }
  result.complete = true;
  return result;
}

}  // namespace vellumo::core::threads
