#include "kestrine/storage/known_damage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/pool.h"

namespace kestrine::storage {

namespace {

constexpr std::string_view LOG_TARGET = "kestrine_storage::local::immutable_store";
// A line: 32 digits, a space, 97 characters.
constexpr std::size_t LINE_LENGTH = 32 + 1 + 97;
constexpr std::size_t MAX_FILE_BYTES = MAX_KNOWN_DAMAGE * (LINE_LENGTH + 1);

// The file's text, none when there is none (or it is larger than a record can be, or is no plain
// file: opened without blocking, so that a FIFO in its place cannot hold the read).
std::optional<std::string> read_record_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct ::stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The record replaced in one durable step: a temporary file written and
// synced, renamed over the record, the folder synced. An empty record
// removes the file. The write and the rename are steps of the file layer's
// fault seam, as every other file of the store.
std::optional<std::string> replace_record_file(const std::filesystem::path& folder, const std::string& text) {
  const std::filesystem::path file = folder / std::string(KNOWN_DAMAGE_FILE);
  const std::filesystem::path temporary = folder / (std::string(KNOWN_DAMAGE_FILE) + ".tmp");
  if (text.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::string("remove: ") + std::strerror(errno);
  } else {
    (void)::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::string("create: ") + std::strerror(errno);
    if (auto fault = io::faults::step_fault(io::faults::FileStep::Write)) {
      ::close(fd);
      (void)::unlink(temporary.c_str());
      return "write: " + fault->to_string();
    }
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written) {
      (void)::unlink(temporary.c_str());
      return std::string("write: ") + std::strerror(saved);
    }
    if (auto fault = io::faults::step_fault(io::faults::FileStep::Rename)) {
      (void)::unlink(temporary.c_str());
      return "rename: " + fault->to_string();
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      const int failed = errno;
      (void)::unlink(temporary.c_str());
      return std::string("rename: ") + std::strerror(failed);
    }
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::string("open folder: ") + std::strerror(errno);
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  if (!synced) return std::string("sync folder: ") + std::strerror(errno);
  return std::nullopt;
}

// The notes of the writes in flight (a note that went, its write ended, is dropped on the way).
struct WritesInFlight {
  std::mutex mutex;
  std::vector<std::weak_ptr<std::atomic<bool>>> notes;
  std::size_t drop_gone_at = 64;  // the count at which the notes of ended writes are dropped
};
WritesInFlight& writes_in_flight() {
  static WritesInFlight* writes = new WritesInFlight;  // never destroyed: asked until the process ends
  return *writes;
}

}  // namespace

DamageSeen new_damage_seen() {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  WritesInFlight& writes = writes_in_flight();
  std::lock_guard lock(writes.mutex);
  if (writes.notes.size() >= writes.drop_gone_at) {
    std::erase_if(writes.notes, [](const std::weak_ptr<std::atomic<bool>>& note) { return note.expired(); });
    writes.drop_gone_at = std::max<std::size_t>(64, 2 * writes.notes.size());
  }
  writes.notes.push_back(seen);
  return seen;
}

void alert_writes_in_flight() {
  WritesInFlight& writes = writes_in_flight();
  std::lock_guard lock(writes.mutex);
  std::erase_if(writes.notes, [](const std::weak_ptr<std::atomic<bool>>& note) {
    auto held = note.lock();
    if (held) held->store(true, std::memory_order_release);
    return !held;
  });
}

KnownDamage::KnownDamage(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
  if (!folder_) {
    read_ = true;
    read_flag_.store(true);
  }
}

std::string KnownDamage::encode(const std::vector<Entry>& entries) {
  std::string text;
  text.reserve(entries.size() * (LINE_LENGTH + 1));
  for (const Entry& entry : entries) {
    text += base::fmt_context(entry.partition);
    text += ' ';
    text += base::fmt_address(entry.address);
    text += '\n';
  }
  return text;
}

std::vector<KnownDamage::Entry> KnownDamage::decode(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() != LINE_LENGTH || line[32] != ' ') continue;
    auto partition = base::context_from_hex(line.substr(0, 32));
    auto address = base::parse_address(line.substr(33));
    if (!partition || !address) continue;
    const Entry entry{*partition, *address};
    if (std::find(out.begin(), out.end(), entry) != out.end()) continue;
    out.push_back(entry);
    if (out.size() > MAX_KNOWN_DAMAGE) out.erase(out.begin());
  }
  return out;
}

boost::asio::awaitable<void> KnownDamage::ensure_read() {
  if (read_flag_.load(std::memory_order_acquire)) co_return;
  const std::filesystem::path file = *folder_ / std::string(KNOWN_DAMAGE_FILE);
  auto job = [file] { return read_record_file(file); };
  auto reading = io::run_blocking<std::optional<std::string>>(std::move(job));
  auto text = co_await std::move(reading);
  std::lock_guard hold(lock_);
  if (read_) co_return;
  if (text) entries_ = decode(*text);
  read_ = true;
  count_.store(entries_.size(), std::memory_order_release);
  read_flag_.store(true, std::memory_order_release);
}

boost::asio::awaitable<bool> KnownDamage::contains(const base::Hash& hash) {
  co_await ensure_read();
  if (count_.load(std::memory_order_acquire) == 0) co_return false;
  std::lock_guard hold(lock_);
  co_return std::any_of(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.address.hash == hash; });
}

boost::asio::awaitable<std::vector<base::Hash>> KnownDamage::hashes() {
  co_await ensure_read();
  std::vector<base::Hash> out;
  if (count_.load(std::memory_order_acquire) == 0) co_return out;
  std::lock_guard hold(lock_);
  for (const Entry& entry : entries_) out.push_back(entry.address.hash);
  co_return out;
}

boost::asio::awaitable<bool> KnownDamage::any() {
  co_await ensure_read();
  co_return count_.load(std::memory_order_acquire) != 0;
}

// The record's writes take turns (they share one temporary name), and each writes the list as it
// stands when its turn comes, so that the last write holds every note and clear made before it,
// whatever order the writes were queued in.
boost::asio::awaitable<std::optional<std::string>> KnownDamage::write_out(const StoreLockWatch::WriteToken* admitted) {
  if (!folder_) co_return std::nullopt;
  const std::filesystem::path folder = *folder_;
  auto job = [this, folder, admitted]() -> std::optional<std::string> {
    static std::mutex turns;
    std::lock_guard turn(turns);
    // Admitted in its turn, just before the file is replaced, and counted as under way until it
    // is (a store opened anew waits for it); under the caller's token, only asked whether the lock
    // was found lost since.
    StoreLockWatch::WriteToken write_under_way;
    auto written = [&]() -> std::optional<std::string> {
      if (watch_ && admitted) {
        if (auto refused = watch_->refusal_after_admission(LOG_TARGET)) return "kept in memory only: " + *refused;
      } else if (watch_) {
        auto admission = watch_->admit_write(LOG_TARGET);
        if (!admission) return "kept in memory only: " + admission.error();
        write_under_way = std::move(*admission);
      }
      std::string text;
      {
        std::lock_guard hold(lock_);
        text = encode(entries_);
      }
      return replace_record_file(folder, text);
    }();
    // In turn: the last write tells whether the file holds the record as it stands in memory.
    unwritten_.store(written.has_value(), std::memory_order_release);
    return written;
  };
  auto writing = io::run_blocking_sync<std::optional<std::string>>(std::move(job));
  auto failure = co_await std::move(writing);
  if (failure) {
    base::kestrine_log(base::LogLevel::Warn, LOG_TARGET, "Failed to write the record of damaged payloads in {}: {}",
                       folder.string(), *failure);
  }
  co_return failure;
}

boost::asio::awaitable<std::optional<std::string>> KnownDamage::note(base::AddressContext partition, base::Address address,
                                               const StoreLockWatch::WriteToken* admitted) {
  co_await ensure_read();
  {
    const Entry entry{partition, address};
    std::lock_guard hold(lock_);
    if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) co_return std::nullopt;
    entries_.push_back(entry);
    if (entries_.size() > MAX_KNOWN_DAMAGE) entries_.erase(entries_.begin());
    count_.store(entries_.size(), std::memory_order_release);
  }
  alert_writes_in_flight();
  auto write_out_awaitable = write_out(admitted);
  co_return co_await std::move(write_out_awaitable);
}

boost::asio::awaitable<std::optional<std::string>> KnownDamage::write_unwritten(const StoreLockWatch::WriteToken* admitted) {
  if (!unwritten()) co_return std::nullopt;
  auto write_out_awaitable = write_out(admitted);
  co_return co_await std::move(write_out_awaitable);
}

boost::asio::awaitable<std::optional<std::string>> KnownDamage::clear(const base::Hash& hash, const StoreLockWatch::WriteToken* admitted) {
  co_await ensure_read();
  if (count_.load(std::memory_order_acquire) == 0) co_return std::nullopt;
  {
    std::lock_guard hold(lock_);
    const auto kept = std::remove_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& entry) { return entry.address.hash == hash; });
    if (kept == entries_.end()) co_return std::nullopt;
    entries_.erase(kept, entries_.end());
    count_.store(entries_.size(), std::memory_order_release);
  }
  alert_writes_in_flight();
  auto write_out_awaitable = write_out(admitted);
  co_return co_await std::move(write_out_awaitable);
}

boost::asio::awaitable<bool> KnownDamage::note_in_memory(base::AddressContext partition, base::Address address) {
  co_await ensure_read();
  const Entry entry{partition, address};
  {
    std::lock_guard hold(lock_);
    if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) co_return false;
    entries_.push_back(entry);
    if (entries_.size() > MAX_KNOWN_DAMAGE) entries_.erase(entries_.begin());
    count_.store(entries_.size(), std::memory_order_release);
    unwritten_.store(true, std::memory_order_release);
  }
  alert_writes_in_flight();
  co_return true;
}

boost::asio::awaitable<bool> KnownDamage::clear_in_memory(const base::Hash& hash) {
  co_await ensure_read();
  {
    std::lock_guard hold(lock_);
    const auto kept = std::remove_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& entry) { return entry.address.hash == hash; });
    if (kept == entries_.end()) co_return false;
    entries_.erase(kept, entries_.end());
    count_.store(entries_.size(), std::memory_order_release);
    unwritten_.store(true, std::memory_order_release);
  }
  alert_writes_in_flight();
  co_return true;
}

}  // namespace kestrine::storage
