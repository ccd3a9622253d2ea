// The thread, assistant, message and attachment commands over the thread store.
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/os_error/os_error.h"
#include "src/core/filesystem/attachments.h"
#include "src/core/logging/handled_report.h"
#include "common/text/uuid.h"
#include "src/core/threads/threads.h"

namespace vellumo::core::threads {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidThreadId = "Invalid thread id";
constexpr std::string_view kThreadNotFound = "Thread not found";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Looks at the entry itself without following a link, so a dangling link counts as existing and
// its name is not taken for free. An error counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// The stored record of an existing thread, as an object (a null record becomes one).
std::expected<Json, std::string> read_existing_record(const fs::path& data_folder, const std::string& thread_id) {
  // The id is checked before a path is built from it.
  if (!is_path_safe_thread_id(thread_id) || !path_exists(thread_metadata_path(data_folder, thread_id)))
    return fail(kThreadNotFound);
  auto record = read_thread_record(data_folder, thread_id);
  if (!record) return std::unexpected(record.error().text);
  // The file can be gone by the time it is read; an empty result is then the same as no thread.
  if (!*record) return fail(kThreadNotFound);
  Json value = std::move(**record);
  if (value.is_null()) value = Json::object();
  if (!value.is_object()) return fail("Thread record is not an object");
  return value;
}

}  // namespace

std::expected<Json, std::string> list_threads(const fs::path& data_folder) {
  if (auto ensured = ensure_threads_dir(data_folder); !ensured) return std::unexpected(ensured.error());
  const auto folder = threads_dir(data_folder);
  if (!path_exists(folder)) {
    spdlog::warn("list_threads: threads dir absent at {} (data_folder={}); returning empty history", folder.string(),
                 data_folder.string());
    return Json::array();
  }
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(common::os_error_text(error));
  Json answer = Json::array();
  std::size_t skipped = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(common::os_error_text(error));
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    const std::string thread_id = it->path().filename().string();
    // A folder without metadata is not listed; create_message, for one, can make a thread's folder
    // without writing a record.
    if (!path_exists(thread_metadata_path(data_folder, thread_id))) continue;
    auto record = read_thread_record(data_folder, thread_id);
    if (!record) {
      // Text that is not JSON is skipped; a read failure fails the listing.
      if (!record.error().unparseable) return std::unexpected(record.error().text);
      ++skipped;
      spdlog::warn("list_threads: skipping unparseable thread metadata at {}: {}",
                   thread_metadata_path(data_folder, thread_id).string(), record.error().text);
      continue;
    }
    // A record that vanished since the check above is left out and not counted as skipped.
    if (*record) answer.push_back(std::move(**record));
  }
  // A failed increment ends the loop by making the iterator equal to the end, so its error has to
  // be checked here or a partial list would pass for a full one.
  if (error) return std::unexpected(common::os_error_text(error));
  const std::size_t loaded = answer.size();
  // One report covers the whole listing: with 12 good records and 2 unparseable ones the answer
  // holds 12 and the report says 2 skipped, 12 loaded.
  if (skipped > 0)
    logging::report_handled_error_with_detail(
        "chat_history", "thread_metadata_unparseable",
        std::to_string(skipped) + " thread(s) skipped, " + std::to_string(loaded) + " loaded, data_dir=" + folder.string(),
        std::nullopt, logging::ReportMap{{"loaded_threads", loaded}, {"skipped_threads", skipped}});
  spdlog::info("list_threads: loaded {} thread(s) ({} skipped) from {}", loaded, skipped, folder.string());
  return answer;
}

// Creates the folder and its record. The proposed id is a wish: when it is invalid or its folder
// exists, a random one replaces it without an error, so callers must use the id in the returned
// record.
std::expected<Json, std::string> create_thread(ThreadState& state, const fs::path& data_folder, Json thread) {
  if (thread.is_null()) thread = Json::object();
  if (!thread.is_object()) return fail("Thread record is not an object");
  if (auto ensured = ensure_threads_dir(data_folder); !ensured) return std::unexpected(ensured.error());
  std::string id;
  if (const auto proposed = thread.find("id"); proposed != thread.end() && proposed->is_string()) {
    const auto text = proposed->get<std::string>();
    if (is_valid_thread_id(text) && !path_exists(thread_dir(data_folder, text))) id = text;
  }
  // A generated id is used even if the proposed one was taken meanwhile: the lock below keeps two
  // creators of one id from writing into the same folder.
  for (;;) {
    if (id.empty()) id = common::text::random_uuid_v4();
    const auto lock = state.thread_lock(id);
    std::lock_guard guard(*lock);
    const auto folder = thread_dir(data_folder, id);
    // Looked at again under the lock. If two callers propose "abc", the second finds the folder
    // the first one made, clears the id and goes round with a random one under that id's own lock.
    if (path_exists(folder)) {
      id.clear();
      continue;
    }
    // Keeps the record's id equal to the folder name, whatever was sent.
    thread["id"] = id;
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) return std::unexpected(common::os_error_text(error));
    if (auto written = write_thread_record(data_folder, id, thread, state.io()); !written)
      return std::unexpected(written.error());
    return thread;
  }
}

// Replaces the whole record with the one given; fields missing from it are not carried over. The
// folder has to exist, but the metadata file need not.
std::expected<Json, std::string> modify_thread(ThreadState& state, const fs::path& data_folder, const Json& thread) {
  const auto id = thread.is_object() ? thread.find("id") : thread.end();
  if (!thread.is_object() || id == thread.end() || !id->is_string()) return fail("Missing thread id");
  const auto thread_id = id->get<std::string>();
  if (!is_path_safe_thread_id(thread_id)) return fail("Thread directory does not exist");
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  if (!path_exists(thread_dir(data_folder, thread_id))) return fail("Thread directory does not exist");
  if (auto written = write_thread_record(data_folder, thread_id, thread, state.io()); !written)
    return std::unexpected(written.error());
  // Becomes a JSON null, the answer of a command that succeeds with nothing to return.
  return nullptr;
}

// Removes the thread, then those of its image attachments that no remaining thread uses. If A uses
// x and y and B uses x, deleting A makes both candidates, but the scan still finds x in B, so only
// y may go.
std::expected<Json, std::string> delete_thread(ThreadState& state, const fs::path& data_folder,
                                               const std::string& thread_id) {
  // An id that is not path-safe is answered like a finished deletion, and nothing is touched.
  if (!is_path_safe_thread_id(thread_id)) return nullptr;
  std::vector<std::string> candidates;
  {
    const auto lock = state.thread_lock(thread_id);
    std::lock_guard guard(*lock);
    // Collected before the folder goes, since the messages are the only list of its attachments.
    // If they cannot be read, the thread is still deleted and its images stay.
    if (auto messages = state.load_thread_messages(data_folder, thread_id))
      candidates = filesystem::collect_attachment_references(*messages);
    else
      spdlog::warn("[threads] could not read {} to find its image attachments: {}", thread_id, messages.error());
    std::error_code error;
    fs::remove_all(thread_dir(data_folder, thread_id), error);
    // A folder that is already gone is not a failure.
    if (error && !common::is_not_found(error)) return std::unexpected(common::os_error_text(error));
    // Dropped under the same lock, so that a sleeping deferred writer does not write the deleted
    // thread's messages.
    state.remove_pending(thread_messages_path(data_folder, thread_id));
  }
  // The thread lock was released above because the scan locks threads itself.
  if (candidates.empty()) return nullptr;
  const auto scan = state.scan_attachment_references(data_folder);
  // An incomplete scan proves nothing about who still uses an image, so all of them are kept.
  if (scan.complete) {
    const auto removed = filesystem::delete_unreferenced_attachments(data_folder, candidates, scan.referenced);
    spdlog::info("[threads] deleted {} of {} image attachments for {}", removed, candidates.size(), thread_id);
  } else {
    spdlog::warn("[threads] kept the image attachments of {}: {}", thread_id, scan.failure);
  }
  return nullptr;
}

std::expected<Json, std::string> get_thread_assistant(ThreadState& state, const fs::path& data_folder,
                                                      const std::string& thread_id) {
  if (!is_path_safe_thread_id(thread_id)) return fail(kThreadNotFound);
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  auto record = read_existing_record(data_folder, thread_id);
  if (!record) return record;
  const auto assistants = record->find("assistants");
  // A missing, non-array or empty list gives the same error; otherwise the first assistant is the
  // thread's assistant.
  if (assistants == record->end() || !assistants->is_array() || assistants->empty()) return fail("Assistant not found");
  return assistants->front();
}

std::expected<Json, std::string> create_thread_assistant(ThreadState& state, const fs::path& data_folder,
                                                         const std::string& thread_id, const Json& assistant) {
  if (!is_path_safe_thread_id(thread_id)) return fail(kThreadNotFound);
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  auto record = read_existing_record(data_folder, thread_id);
  if (!record) return record;
  // Indexing adds a null member when the key is missing. That, or any other value that is not an
  // array, is replaced below by an array holding just the new assistant.
  auto& assistants = (*record)["assistants"];
  if (assistants.is_array())
    assistants.push_back(assistant);
  else
    assistants = Json::array({assistant});
  if (auto written = write_thread_record(data_folder, thread_id, *record, state.io()); !written)
    return std::unexpected(written.error());
  return assistant;
}

// Replaces the first stored assistant with the same string id and writes the record. When the list
// is missing or nothing matches, the assistant is returned just the same but nothing is stored, so
// a successful answer does not prove a change.
std::expected<Json, std::string> modify_thread_assistant(ThreadState& state, const fs::path& data_folder,
                                                         const std::string& thread_id, const Json& assistant) {
  if (!is_path_safe_thread_id(thread_id)) return fail(kThreadNotFound);
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  auto record = read_existing_record(data_folder, thread_id);
  if (!record) return record;
  const auto id = assistant.is_object() ? assistant.find("id") : assistant.end();
  if (!assistant.is_object() || id == assistant.end() || !id->is_string()) return fail("Missing id");
  const auto assistants = record->find("assistants");
  if (assistants == record->end() || !assistants->is_array()) return assistant;
  for (auto& element : *assistants) {
    const auto element_id = element.is_object() ? element.find("id") : element.end();
    if (element.is_object() && element_id != element.end() && element_id->is_string() && *element_id == *id) {
      element = assistant;
      if (auto written = write_thread_record(data_folder, thread_id, *record, state.io()); !written)
        return std::unexpected(written.error());
      return assistant;
    }
  }
  return assistant;
}

std::expected<Json, std::string> list_messages(ThreadState& state, const fs::path& data_folder,
                                               const std::string& thread_id) {
  // An unsafe id gets an empty list, whereas a file that cannot be read is an error.
  if (!is_path_safe_thread_id(thread_id)) return Json::array();
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  auto messages = state.load_thread_messages(data_folder, thread_id);
  if (!messages) return std::unexpected(messages.error());
  return Json(std::move(*messages));
}

std::expected<Json, std::string> create_message(ThreadState& state, const fs::path& data_folder, Json message) {
  const auto thread = message.is_object() ? message.find("thread_id") : message.end();
  if (!message.is_object() || thread == message.end() || !thread->is_string()) return fail("Missing thread_id");
  const auto thread_id = thread->get<std::string>();
  if (!is_path_safe_thread_id(thread_id)) return fail(kInvalidThreadId);
  // Only a missing id is filled in. One that is present but not a string is kept, and the
  // duplicate check below is skipped for it.
  if (!message.contains("id")) message["id"] = common::text::random_uuid_v4();
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  if (auto ensured = ensure_thread_dir(data_folder, thread_id); !ensured) return std::unexpected(ensured.error());
  // Makes a repeated create harmless: a message whose id is already stored or queued is not
  // appended again. If modify_message for m1 came first and is still queued, the create finds it,
  // puts the modified version on disk and returns the message it was given.
  if (message["id"].is_string()) {
    auto loaded = state.load_thread_messages(data_folder, thread_id);
    if (!loaded) return std::unexpected(loaded.error());
    for (const auto& existing : *loaded) {
      if (existing.is_object() && existing.contains("id") && existing["id"].is_string() &&
          existing["id"] == message["id"]) {
        if (auto flushed = state.flush_pending_thread_write(data_folder, thread_id); !flushed)
          return std::unexpected(flushed.error());
        return message;
      }
    }
  }
  // Queued updates reach the disk before the new line; if they cannot be written, the new message
  // is not appended.
  if (auto flushed = state.flush_pending_thread_write(data_folder, thread_id); !flushed)
    return std::unexpected(flushed.error());
  if (auto appended = append_message_line(thread_messages_path(data_folder, thread_id), thread_id, message, state.io());
      !appended)
    return std::unexpected(appended.error());
  return message;
}

// Queues the new version of a message instead of rewriting the file each time; depending on the
// time since the last write, it is written now or by the deferred writer. A message that is not
// stored yet is accepted as well, with a warning.
std::expected<Json, std::string> modify_message(ThreadState& state, const fs::path& data_folder, const Json& message) {
  const auto thread = message.is_object() ? message.find("thread_id") : message.end();
  if (!message.is_object() || thread == message.end() || !thread->is_string()) return fail("Missing thread_id");
  const auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return fail("Missing message id");
  const auto thread_id = thread->get<std::string>();
  if (!is_path_safe_thread_id(thread_id)) return fail(kInvalidThreadId);
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  if (auto ensured = ensure_thread_dir(data_folder, thread_id); !ensured) return std::unexpected(ensured.error());
  auto loaded = state.load_thread_messages(data_folder, thread_id);
  if (!loaded) return std::unexpected(loaded.error());
  // Decided from the messages loaded before queueing; afterwards the queued copy itself would make
  // the message look present.
  bool present = false;
  for (const auto& existing : *loaded)
    if (existing.is_object() && existing.contains("id") && existing["id"].is_string() && existing["id"] == *id)
      present = true;
  if (auto queued = state.queue_message_update(data_folder, thread_id, message); !queued)
    return std::unexpected(queued.error());
  if (!present) {
    spdlog::warn(
        "modify_message: recreated missing message record after create/modify race "
        "(diagnostic_schema=thread_message_persistence_v1, failure=modify_missing_message_recreated, "
        "outcome=recovered, backend={})",
        "jsonl");
    logging::report_handled_warning_with_detail(
        "thread_persistence", "modify_missing_message_recreated",
        "modify_message recreated a missing record after the create/modify race", std::nullopt,
        logging::ReportMap{{"diagnostic_schema", "thread_message_persistence_v1"},
                           {"outcome", "recovered"},
                           {"backend", "jsonl"}});
  }
  return message;
}

// Loads the stored messages with the queued ones, drops those with this id and rewrites the file.
// An id that matches nothing still succeeds.
std::expected<Json, std::string> delete_message(ThreadState& state, const fs::path& data_folder,
                                                const std::string& thread_id, const std::string& message_id) {
  if (!is_path_safe_thread_id(thread_id)) return fail(kInvalidThreadId);
  const auto lock = state.thread_lock(thread_id);
  std::lock_guard guard(*lock);
  auto loaded = state.load_thread_messages(data_folder, thread_id);
  if (!loaded) return std::unexpected(loaded.error());
  std::erase_if(*loaded, [&](const Json& message) {
    // The key is tested first because indexing a const object with a missing key is undefined.
    return message.is_object() && message.contains("id") && message["id"].is_string() && message["id"] == message_id;
  });
  const auto path = thread_messages_path(data_folder, thread_id);
  if (auto written = write_messages_file(*loaded, path, state.io()); !written) return std::unexpected(written.error());
  // The rewrite already contains the queued updates. Without clearing them, the deferred writer
  // would merge a queued copy of the deleted message back into the file.
  state.mark_written(path);
  return nullptr;
}

// Answers false when a message still refers to the file, which is then kept. A path that cannot be
// resolved, an incomplete scan and a failed deletion are errors, all with the same prefix. The
// scan takes thread locks, so the caller must hold none.
std::expected<bool, std::string> delete_image_attachment(ThreadState& state, const fs::path& data_folder,
                                                         const std::string& path) {
  const std::string prefix(filesystem::kDeleteImageAttachmentError);
  auto canonical = filesystem::resolve_attachment_path(data_folder, path);
  if (!canonical) return std::unexpected(prefix + canonical.error());
  const auto scan = state.scan_attachment_references(data_folder);
  if (!scan.complete) {
    spdlog::warn("[attachments] kept an attachment, the chat scan was incomplete: {}", scan.failure);
    return std::unexpected(prefix + std::string(filesystem::kIncompleteScan));
  }
  // The resolved path is compared, since the same file can be written in more than one way.
  if (scan.referenced.contains(*canonical)) return false;
  auto removed = filesystem::delete_attachment_file(data_folder, path);
  if (!removed) return std::unexpected(prefix + removed.error());
  return *removed;
}

// Removes old attachments that no message refers to. It first picks candidates by file type, name
// and age, and scans the threads only if there are some. Returns the line it logged, or an empty
// string when nothing was old enough.
std::string sweep_attachments(ThreadState& state, const fs::path& data_folder) {
  const auto now = state.clock().wall_now();
  std::vector<fs::path> candidates;
  if (const auto folder = filesystem::attachments_dir(data_folder)) {
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    std::size_t examined = 0;
    // The limit counts entries looked at, not candidates found. A directory error ends the walk,
    // and the candidates found so far are still handled.
    for (; !error && it != fs::directory_iterator() && examined < kSweepMaxEntries; it.increment(error), ++examined) {
      std::error_code status_error;
      const auto status = it->symlink_status(status_error);
      if (status_error || fs::is_directory(status) || fs::is_symlink(status)) continue;
      if (!filesystem::is_attachment_file_name(it->path())) continue;
      const auto modified = it->last_write_time(status_error);
      if (status_error) continue;
      // File times have their own clock and must be converted before they can be compared with
      // wall time.
      const auto modified_wall = std::chrono::file_clock::to_sys(modified);
      // A time in the future counts as too young. If the minimum age were 60 minutes, a file
      // changed 45 minutes ago or stamped 5 minutes ahead would stay, and one 90 minutes old would
      // become a candidate.
      if (modified_wall > now || now - modified_wall < kAttachmentMinimumAge) continue;
      candidates.push_back(*folder / it->path().filename());
    }
  }
  if (candidates.empty()) return {};
  const auto scan = state.scan_attachment_references(data_folder);
  if (!scan.complete) {
    const auto line = "[attachments] startup sweep skipped: " + scan.failure;
    spdlog::warn("{}", line);
    return line;
  }
  const auto folder = filesystem::attachments_dir(data_folder);
  std::size_t still_referenced = 0, removed = 0;
  bool capped = false;
  for (const auto& candidate : candidates) {
    // Checked before each candidate, so the result is called capped only when some were left
    // unhandled: with a limit of 3, three removable files give no cap and a fourth does.
    if (removed >= kSweepMaxRemovals) {
      capped = true;
      break;
    }
    // A candidate that could not be removed is in neither count: 10 stale with 4 referenced and 5
    // removed means that one is still there.
    if (scan.referenced.contains(candidate))
      ++still_referenced;
    else if (folder && filesystem::remove_attachment_if_inside(*folder, candidate))
      ++removed;
  }
  const auto line = "[attachments] startup sweep: " + std::to_string(candidates.size()) + " stale, " +
                    std::to_string(still_referenced) + " still referenced, " + std::to_string(removed) + " removed" +
                    (capped ? " (capped)" : "");
  spdlog::info("{}", line);
  return line;
}

void sweep_attachments_at_startup(const fs::path& data_folder) {
  // The job gets its own copy of the path, as the caller's may be gone when it runs. It uses the
  // shared thread state, so the scan sees updates that are still queued.
  common::async::blocking_pool().submit([data_folder] {
    try {
      sweep_attachments(thread_state(), data_folder);
    } catch (const std::exception& error) {
      spdlog::warn("[attachments] startup sweep failed: {}", error.what());
    }
  });
}

}  // namespace vellumo::core::threads
