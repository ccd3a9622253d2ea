// Chat threads: one folder per thread under "<data folder>/threads", holding the thread's record
// ("thread.json") and its messages ("messages.jsonl", one compact JSON value per line).
//
// Lock order: a thread's lock first, then the pending-write map's mutex; the map's mutex is held
// only for in-memory steps. The lock map's own mutex is held only to look up or insert a lock.
// Every operation here blocks its calling thread: the commands run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::threads {

using Json = nlohmann::json;
using Messages = std::vector<Json>;

inline constexpr std::string_view kThreadsFolderName = "threads";
inline constexpr std::size_t kMaxThreadIdBytes = 64;
// Largest files read whole: a record, and a thread's messages.
inline constexpr std::size_t kMaxThreadRecordBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxMessagesFileBytes = std::size_t{512} << 20;

// Pending writes.
inline constexpr std::size_t kPendingWriteCapacity = 1024;
inline constexpr std::chrono::milliseconds kPendingWriteWindow{750};
inline constexpr int kDeferredWriteAttempts = 5;
inline constexpr std::string_view kPendingMapFull =
    "Too many pending thread writes; retry after persistence recovers";

// Attachment sweep.
inline constexpr std::chrono::seconds kAttachmentMinimumAge{86'400};
inline constexpr std::size_t kSweepMaxEntries = 100'000;
inline constexpr std::size_t kSweepMaxRemovals = 1'000;

// --- Paths and identifiers ----------------------------------------------------------------
std::filesystem::path threads_dir(const std::filesystem::path& data_folder);
std::filesystem::path thread_dir(const std::filesystem::path& data_folder, std::string_view thread_id);
std::filesystem::path thread_metadata_path(const std::filesystem::path& data_folder, std::string_view thread_id);
std::filesystem::path thread_messages_path(const std::filesystem::path& data_folder, std::string_view thread_id);
std::expected<void, std::string> ensure_threads_dir(const std::filesystem::path& data_folder);
std::expected<void, std::string> ensure_thread_dir(const std::filesystem::path& data_folder, std::string_view thread_id);
std::size_t count_stored_threads(const std::filesystem::path& data_folder);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_thread_id(std::string_view id);
// Usable as a folder name: a safe path component (no NUL, control character, slash, backslash,
// "." or "..") and no ":".
bool is_path_safe_thread_id(std::string_view id);

// --- Records and message files ------------------------------------------------------------
// Why a record could not be read: the file (or its UTF-8), or its JSON.
struct RecordReadError {
  bool unparseable = false;
  std::string text;
};
// The stored record; none when thread.json does not exist.
std::expected<std::optional<Json>, RecordReadError> read_thread_record(const std::filesystem::path& data_folder,
                                                                   std::string_view thread_id);
// Writes the record (indented, keys sorted) through a temporary file and a rename.
std::expected<void, std::string> write_thread_record(const std::filesystem::path& data_folder,
                                                     std::string_view thread_id, const Json& record,
                                                     const fs_atomic::Io& io = {});

// Messages up to the first corrupt line (logged); a missing file holds none.
std::expected<Messages, std::string> read_messages_file(const std::filesystem::path& path, std::string_view thread_id);
// As above, but a corrupt line is the error "corrupt line N".
std::expected<Messages, std::string> read_messages_file_strict(const std::filesystem::path& path);
// Replaces the file with the messages, one compact line each, through a temporary file.
std::expected<void, std::string> write_messages_file(const Messages& messages, const std::filesystem::path& path,
                                                     const fs_atomic::Io& io = {});
// Appends one line; a torn last line is dropped first by a rewrite from the lenient reader.
std::expected<void, std::string> append_message_line(const std::filesystem::path& path, std::string_view thread_id,
                                                      const Json& message, const fs_atomic::Io& io = {});
// Replaces the first message of the same "id" by each pending one, or appends it.
void merge_messages_by_id(Messages& list, const Messages& pending);

// --- Shared state: thread locks and pending writes -----------------------------------------
struct PendingThreadWrite {
  Messages messages;
  std::optional<common::MonotonicTime> last_write;
  bool scheduled = false;
};

// Outcome of the attachment reference scan: the referenced set, or the first failure's text.
struct ScanResult {
  bool complete = false;
  std::set<std::filesystem::path> referenced;
  std::string failure;
};

class ThreadState {
 public:
  struct Options {
    const common::Clock* clock = &common::system_clock();
    fs_atomic::Io io{};
    // Starts a detached job (the deferred writer); by default on the blocking pool.
    std::function<void(std::function<void()>)> start_detached;
  };
  ThreadState();
  explicit ThreadState(Options options);

  std::shared_ptr<std::mutex> thread_lock(const std::string& thread_id);

  // The caller holds the thread's lock.
  std::expected<Messages, std::string> load_thread_messages(const std::filesystem::path& data_folder,
                                                            const std::string& thread_id);
  std::expected<void, std::string> queue_message_update(const std::filesystem::path& data_folder,
                                                        const std::string& thread_id, const Json& message);
  std::expected<void, std::string> flush_pending_thread_write(const std::filesystem::path& data_folder,
                                                              const std::string& thread_id);
  // The deferred writer's body (runs on its own job).
  void write_deferred_messages(const std::filesystem::path& data_folder, const std::string& thread_id,
                               std::chrono::nanoseconds initial_delay);
  std::expected<void, std::string> drain_pending_thread_writes();

  // Empties an entry and stamps its write (after `delete_message` rewrote the file).
  void mark_written(const std::filesystem::path& messages_path);
  void remove_pending(const std::filesystem::path& messages_path);
  std::size_t pending_count();
  std::optional<PendingThreadWrite> pending_entry(const std::filesystem::path& messages_path);

  // Reads every thread's messages (with its pending overlay) under its lock, one at a time.
  ScanResult scan_attachment_references(const std::filesystem::path& data_folder);

  const common::Clock& clock() const { return *options_.clock; }
  const fs_atomic::Io& io() const { return options_.io; }

 private:
  std::expected<void, std::string> write_with_pending(const std::filesystem::path& path, const Messages& pending);

  Options options_;
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::mutex pending_mutex_;
  std::map<std::filesystem::path, PendingThreadWrite> pending_;
};

// The process-wide state the commands use.
ThreadState& thread_state();

// --- Commands (each blocks; errors are the texts the front end receives) --------------------
std::expected<Json, std::string> list_threads(const std::filesystem::path& data_folder);
std::expected<Json, std::string> create_thread(ThreadState& state, const std::filesystem::path& data_folder,
                                               Json thread);
std::expected<Json, std::string> modify_thread(ThreadState& state, const std::filesystem::path& data_folder,
                                               const Json& thread);
std::expected<Json, std::string> delete_thread(ThreadState& state, const std::filesystem::path& data_folder,
                                               const std::string& thread_id);
std::expected<Json, std::string> get_thread_assistant(ThreadState& state, const std::filesystem::path& data_folder,
                                                      const std::string& thread_id);
std::expected<Json, std::string> create_thread_assistant(ThreadState& state,
                                                         const std::filesystem::path& data_folder,
                                                         const std::string& thread_id, const Json& assistant);
std::expected<Json, std::string> modify_thread_assistant(ThreadState& state,
                                                         const std::filesystem::path& data_folder,
                                                         const std::string& thread_id, const Json& assistant);

std::expected<Json, std::string> list_messages(ThreadState& state, const std::filesystem::path& data_folder,
                                               const std::string& thread_id);
std::expected<Json, std::string> create_message(ThreadState& state, const std::filesystem::path& data_folder,
                                                Json message);
std::expected<Json, std::string> modify_message(ThreadState& state, const std::filesystem::path& data_folder,
                                                const Json& message);
std::expected<Json, std::string> delete_message(ThreadState& state, const std::filesystem::path& data_folder,
                                                const std::string& thread_id, const std::string& message_id);

// Attachments over the chats.
std::expected<bool, std::string> delete_image_attachment(ThreadState& state, const std::filesystem::path& data_folder,
                                                         const std::string& path);
// Runs one sweep now; the line it logged (empty when there was nothing to do).
std::string sweep_attachments(ThreadState& state, const std::filesystem::path& data_folder);
// Starts the sweep as a detached job.
void sweep_attachments_at_startup(const std::filesystem::path& data_folder);

}  // namespace vellumo::core::threads
