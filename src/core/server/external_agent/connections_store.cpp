/*
 * Keeps one record per external application in memory and writes the whole set to a private file
 * after each change. Commands name an application by its identifier, while a connecting client is
 * assigned to one by the words in its announced name. Public methods take the mutex and then call
 * save_locked, which expects it to be held. A failed save does not roll back the change in memory,
 * so the next successful save writes it too. Task counts belong to a local calendar day and
 * restart when the day changes.
 */
#include <time.h>

#include <limits>

#include "common/small_file/small_file.h"
#include "common/text/ascii.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/server/external_agent/external_agent.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;
namespace layer = core::records;
using records::AppConnection;
using records::ExternalApp;
using records::PersistedApp;

namespace {

// Largest connections file read; ours is a few hundred bytes.
constexpr std::size_t kConnectionsFileLimit = 1 << 20;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = common::text::ascii_lower(c);
  return out;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::optional<std::string> read_small_file(const fs::path& path) {
  auto content = common::read_small_file(path, kConnectionsFileLimit);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

// The order of the tests decides, from specific to general. "Claude Desktop" matches the second
// test, whereas "my-claude-tool" passes them all until the bare "claude" near the end.
ExternalApp app_for_client_name(std::string_view client_name) {
  const std::string name = lower_ascii(client_name);
  if (contains(name, "claude-code") || contains(name, "claude code")) return ExternalApp::claude_code;
  if (contains(name, "claude-ai") || contains(name, "claude-desktop") || contains(name, "claude desktop") ||
      contains(name, "local-agent-mode"))
    return ExternalApp::claude_desktop;
  if (contains(name, "cursor")) return ExternalApp::cursor;
  if (contains(name, "vudod")) return ExternalApp::vudod;
  if (contains(name, "comfy")) return ExternalApp::comfyui;
  if (contains(name, "grok")) return ExternalApp::grok;
  // Has to stay below the Claude Desktop test, or "claude-ai" would be taken for Claude Code.
  if (contains(name, "claude")) return ExternalApp::claude_code;
  return ExternalApp::other;
}

std::string stored_client_name(std::string_view name) {
  if (name.size() <= kMaxStoredClientNameBytes) return std::string(name);
  // `end` is the first byte dropped, and it exists because the name is longer than the limit. If a
  // three-byte character occupies bytes 255 to 257, byte 256 is a continuation byte, so `end`
  // moves to 255 and the whole character is left out.
  std::size_t end = kMaxStoredClientNameBytes;
  // Back off continuation bytes so the cut lands before the start of a sequence.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// The clock is held by reference and must outlive the store. No lock is needed, as no other thread
// can have the object yet.
ConnectionsStore::ConnectionsStore(std::optional<fs::path> path, const common::Clock& clock)
    : clock_(clock), path_(std::move(path)) {
  if (!path_) return;
  auto text = read_small_file(*path_);
  if (!text) return;
  state_ = records::registry_from(*text);
  const auto date = today();
  for (auto& [app, entry] : state_.apps.entries) {
    // A count from another day is cleared in memory only; the file keeps the old number until the
    // next save.
    if (!entry.tasks_day || *entry.tasks_day != date) entry.tasks_today = 0;
  }
}

records::CalendarDate ConnectionsStore::today() const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock_.wall_now());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 125, 0 and 9 give 9 January 2025.
  return records::CalendarDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                               static_cast<unsigned>(local.tm_mday)};
}

std::uint64_t ConnectionsStore::now_ms() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time stamp.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::optional<ExternalApp> ConnectionsStore::known(std::string_view app) const {
  return records::external_app_from_id(app);
}

// The caller must hold `mutex_`; it is not recursive, so locking it here would deadlock. Without a
// path the store lives in memory and saving succeeds at once.
std::expected<void, StoreSaveError> ConnectionsStore::save_locked() const {
  if (!path_) return {};
  std::string text;
  try {
    text = layer::to_compact(state_);
  } catch (const std::exception& error) {
    return std::unexpected(StoreSaveError{error.what()});
  }
  std::error_code error;
  if (path_->has_parent_path()) fs::create_directories(path_->parent_path(), error);
  // `error` is still clear when the path has no parent, so a bare file name goes straight on to
  // the write.
  if (error) return std::unexpected(StoreSaveError{error.message()});
  fs_atomic::WriteOptions options;
  options.mode = 0600;
  if (auto written = fs_atomic::write_file_atomic(*path_, text, options); !written)
    return std::unexpected(StoreSaveError{written.error().message()});
  return {};
}

std::expected<void, StoreSaveError> ConnectionsStore::mark_configured(std::string_view app) {
  auto which = known(app);
  if (!which) return std::unexpected(StoreSaveError{"unknown external agent app"});
  std::lock_guard lock(mutex_);
  // The subscript creates the record when there is none; an existing one keeps its other fields,
  // such as the install path.
  state_.apps.entries[*which].configured_at_ms = now_ms();
  return save_locked();
}

std::expected<void, StoreSaveError> ConnectionsStore::mark_configured_with_install_path(std::string_view app,
                                                                                       std::string install_path) {
  auto which = known(app);
  if (!which) return std::unexpected(StoreSaveError{"unknown external agent app"});
  std::lock_guard lock(mutex_);
  auto& entry = state_.apps.entries[*which];
  entry.configured_at_ms = now_ms();
  entry.install_path = layer::PathString{std::move(install_path)};
  return save_locked();
}

// An unknown identifier is no error here, unlike in mark_configured: nothing is erased and the
// unchanged state is saved again.
std::expected<void, StoreSaveError> ConnectionsStore::forget(std::string_view app) {
  auto which = known(app);
  std::lock_guard lock(mutex_);
  if (which) {
    state_.apps.entries.erase(*which);
    if (last_connected_ == which) last_connected_.reset();
  }
  return save_locked();
}

std::expected<void, StoreSaveError> ConnectionsStore::reset() {
  std::lock_guard lock(mutex_);
  state_.apps.entries.clear();
  last_connected_.reset();
  return save_locked();
}

// None can mean an unknown application, no record, or a record without a path. The text is
// returned as a copy, so it stays valid after the lock is released.
std::optional<std::string> ConnectionsStore::install_path(std::string_view app) const {
  auto which = known(app);
  if (!which) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = state_.apps.entries.find(*which);
  if (it == state_.apps.entries.end() || !it->second.install_path) return std::nullopt;
  return it->second.install_path->value;
}

std::vector<AppConnection> ConnectionsStore::list() const {
  // Taken once, so every record in the list is judged against the same day even if midnight passes
  // meanwhile.
  const auto date = today();
  std::lock_guard lock(mutex_);
  std::vector<AppConnection> out;
  for (const auto& [app, entry] : state_.apps.entries) out.push_back(records::app_connection(app, entry, date));
  return out;  // the map is ordered by the applications' fixed order
}

AppConnection ConnectionsStore::record_client_connection(std::string_view client_name) {
  const ExternalApp app = app_for_client_name(client_name);
  const auto date = today();
  std::lock_guard lock(mutex_);
  auto& entry = state_.apps.entries[app];
  // Clients assigned to the same application share one record, so the latest name replaces the
  // earlier one.
  entry.client_name = stored_client_name(client_name);
  entry.last_seen_at_ms = now_ms();
  // Not part of the saved state: after a restart it is empty until a client connects.
  last_connected_ = app;
  (void)save_locked();
  return records::app_connection(app, entry, date);
}

std::optional<AppConnection> ConnectionsStore::record_task(std::string_view app) {
  auto which = known(app);
  if (!which) return std::nullopt;
  const auto date = today();
  std::lock_guard lock(mutex_);
  // Uses find, not the subscript, so a task arriving after forget() does not bring the record
  // back.
  auto it = state_.apps.entries.find(*which);
  if (it == state_.apps.entries.end()) return std::nullopt;
  PersistedApp& entry = it->second;
  // A count of 7 from yesterday is set to 0 here and becomes 1 below.
  if (!entry.tasks_day || *entry.tasks_day != date) {
    entry.tasks_day = date;
    entry.tasks_today = 0;
  }
  // Stops at the largest value instead of wrapping around to 0.
  if (entry.tasks_today < std::numeric_limits<std::uint32_t>::max()) ++entry.tasks_today;
  const auto now = now_ms();
  entry.last_task_at_ms = now;
  entry.last_seen_at_ms = now;
  (void)save_locked();
  return records::app_connection(*which, entry, date);
}

std::optional<ExternalApp> ConnectionsStore::last_connected() const {
  std::lock_guard lock(mutex_);
  return last_connected_;
}

nlohmann::ordered_json connection_json(const AppConnection& connection) { return layer::to_json(connection); }

}  // namespace vellumo::core::server::external_agent
