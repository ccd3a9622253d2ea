/*
 * Counts the file layer's steps and decides whether the current one fails, kills the process or
 * first runs a callback; separately it keeps the flushed content of files opened for writing so
 * that it can be put back. The arming calls fill one process-wide state and set a flag that the
 * hooks check before taking the mutex. Tracking relies on call order: before_open_for_write,
 * opened_for_write, then synced, with before_rename and renamed on either side of a rename.
 */
#include "kestrine/io/driver/file_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace kestrine::io::faults {

namespace fs = std::filesystem;

namespace {

// One rule and one count for each kind of step.
constexpr std::size_t kStepKinds = static_cast<std::size_t>(FileStep::Nameless) + 1;

// With kill set, error_code and every_later play no part.
struct Rule {
  std::uint64_t nth = 0;  // 0: none
  int error_code = 5;
  bool every_later = false;
  bool kill = false;
};

// A file's content as last flushed; none when it did not exist then.
using FlushedImage = std::optional<std::string>;

struct State {
  std::mutex mutex;
  std::array<Rule, kStepKinds> rules{};
  std::array<std::uint64_t, kStepKinds> seen{};
  std::function<void(const fs::path&)> made_action;
  std::array<std::function<void(std::uint64_t)>, kStepKinds> step_actions{};
  bool tracking = false;
  std::map<std::string, FlushedImage> unsynced;  // by path
  std::map<int, std::string> paths;              // descriptor -> path
};

// Only a quick way out for the hooks: the rules and records are read under the mutex, which gives
// the ordering, so relaxed access is enough.
std::atomic<bool> armed{false};

State& state() {
  static State s;
  return s;
}

FlushedImage read_image(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void restore_image(const std::string& path, const FlushedImage& image) {
  if (!image) {
    ::unlink(path.c_str());
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(image->data(), static_cast<std::streamsize>(image->size()));
}

}  // namespace

// Replaces any earlier rule for this kind, a kill rule included, and restarts its count. An n of 0
// leaves the steps counted but failing none.
void fail_nth(FileStep step, std::uint64_t n, int error_code, bool every_later) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto k = static_cast<std::size_t>(step);
  s.rules[k] = Rule{n, error_code, every_later};
  s.seen[k] = 0;
  armed.store(true, std::memory_order_relaxed);
}

void kill_at_nth(FileStep step, std::uint64_t n) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto k = static_cast<std::size_t>(step);
  s.rules[k] = Rule{n, 0, false, true};
  s.seen[k] = 0;
  armed.store(true, std::memory_order_relaxed);
}

void track_unsynced() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.tracking = true;
  armed.store(true, std::memory_order_relaxed);
}

void drop_unsynced() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& [path, image] : s.unsynced) restore_image(path, image);
  s.unsynced.clear();
}

void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.rules = {};
  s.seen = {};
  s.tracking = false;
  s.unsynced.clear();
  s.paths.clear();
  s.made_action = nullptr;
  s.step_actions = {};
  armed.store(false, std::memory_order_relaxed);
}

void on_temporary_made(std::function<void(const fs::path&)> action) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.made_action = std::move(action);
  armed.store(true, std::memory_order_relaxed);
}

// Leaves the count as it stands, unlike fail_nth: set after four counted steps, the action first
// gets 5.
void on_step(FileStep step, std::function<void(std::uint64_t)> action) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.step_actions[static_cast<std::size_t>(step)] = std::move(action);
  armed.store(true, std::memory_order_relaxed);
}

void temporary_made(const fs::path& path) {
  if (!armed.load(std::memory_order_relaxed)) return;
  std::function<void(const fs::path&)> action;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Copied so that it runs with the mutex released: the mutex is not recursive, and an action
    // that calls reset() or opens a file for writing would lock it again.
    action = s.made_action;
  }
  if (action) action(path);
}

// A kind without a rule is counted too, as long as anything is armed; after reset() the count is
// 0.
std::uint64_t steps_seen(FileStep step) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.seen[static_cast<std::size_t>(step)];
}

std::optional<IoError> step_fault(FileStep step) {
  if (!armed.load(std::memory_order_relaxed)) return std::nullopt;
  State& s = state();
  std::optional<IoError> fault;
  std::function<void(std::uint64_t)> action;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(s.mutex);
    auto k = static_cast<std::size_t>(step);
    number = ++s.seen[k];
    action = s.step_actions[k];
    const Rule& rule = s.rules[k];
    if (rule.nth != 0 && rule.kill && number == rule.nth) ::kill(::getpid(), SIGKILL);
    // With nth 2, step 1 passes, step 2 fails, and step 3 fails only under every_later.
    if (rule.nth != 0 && !rule.kill && (number == rule.nth || (rule.every_later && number > rule.nth))) {
      fault = IoError::from_errno(rule.error_code);
    }
  }
  // Outside the lock: the action may itself go through the file layer.
  if (action) action(number);
  // Decided before the action ran, so an action that calls reset() or fail_nth cannot change the
  // outcome of this step.
  return fault;
}

void before_open_for_write(const fs::path& path) {
  if (!armed.load(std::memory_order_relaxed)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.tracking) return;
  // Absolute and normalized as text, so that "a/../f" and "f" share one entry; links are not
  // resolved.
  std::string key = fs::absolute(path).lexically_normal().string();
  // The first image wins. If a file holding "A" is overwritten with "B" and opened again before a
  // flush, the entry must stay "A", because "B" never reached stable storage.
  if (!s.unsynced.contains(key)) s.unsynced.emplace(key, read_image(path));
}

void opened_for_write(const fs::path& path, int fd) {
  if (!armed.load(std::memory_order_relaxed)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.tracking) return;
  s.paths[fd] = fs::absolute(path).lexically_normal().string();
}

void synced(int fd) {
  if (!armed.load(std::memory_order_relaxed)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.paths.find(fd);
  if (found == s.paths.end()) return;
  // The current content is now the flushed one, so there is nothing older to go back to. The entry
  // goes by path, whichever descriptor was flushed.
  s.unsynced.erase(found->second);
}

void before_rename(const fs::path& from, const fs::path& to) {
  if (!armed.load(std::memory_order_relaxed)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.tracking) return;
  std::string source = fs::absolute(from).lexically_normal().string();
  std::string target = fs::absolute(to).lexically_normal().string();
  // Renaming data that never reached stable storage: a power loss undoes the
  // rename with it, so the target keeps what it held (captured now).
  if (s.unsynced.contains(source) && !s.unsynced.contains(target)) s.unsynced.emplace(target, read_image(to));
}

void renamed(const fs::path& from, const fs::path& to) {
  if (!armed.load(std::memory_order_relaxed)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.tracking) return;
  std::string source = fs::absolute(from).lexically_normal().string();
  std::string target = fs::absolute(to).lexically_normal().string();
  auto found = s.unsynced.find(source);
  if (found == s.unsynced.end()) {
    // Flushed data renamed into place: durable under its new name.
    s.unsynced.erase(target);
    return;
  }
  // Unflushed "tmp" renamed over "f" holding "old": before_rename recorded "old" for "f", and the
  // entry of "tmp" goes here, so drop_unsynced rewrites "f" and does not touch "tmp".
  s.unsynced.erase(found);
  // Descriptors opened under the old name follow the file, so that a later synced() clears the
  // entry of the new name.
  for (auto& [fd, path] : s.paths) {
    if (path == source) path = target;
  }
}

}  // namespace kestrine::io::faults
