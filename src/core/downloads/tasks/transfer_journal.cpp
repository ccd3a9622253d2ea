/*
 * Keeps a JSON record on disk of the side files that transfers are writing, so that a later start
 * can delete what an interrupted run left behind. A path is first claimed without a file, gains
 * the file's identity when that file is made, and leaves the record once it is forgotten or
 * released. This run's entries live in memory under the journal's mutex, while those of other runs
 * are read back from disk for each change. Such a change takes the mutex, then the lock file,
 * reads the record, edits memory and writes the whole record anew. The start-up sweep deletes a
 * file only when no live process owns its entry and the file's identity still matches.
 */
#include "src/core/downloads/tasks/transfer_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/text/uuid.h"
#include "common/unique_fd/unique_fd.h"
#include "platform/process/process_identity.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::downloads {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The longest marker or run id the record may hold.
constexpr std::size_t kIdLimit = 64;

std::string errno_text() { return std::string(std::strerror(errno)); }

// The lock and the slot are function-local statics, so they are built at first use and do not
// depend on the initialisation order of other globals.
std::mutex& step_hook_lock() {
  static std::mutex lock;
  return lock;
}
SideFileStepHook& step_hook_slot() {
  static SideFileStepHook hook;
  return hook;
}
// Copies the hook under the lock and calls it after letting go, so a hook that itself calls
// `set_side_file_step_hook` does not deadlock on this non-recursive mutex.
void step_done(std::string_view step) {
  SideFileStepHook hook;
  {
    std::lock_guard hold(step_hook_lock());
    hook = step_hook_slot();
  }
  if (hook) hook(step);
}

// Whether `open` refused a file without a name for want of support (an older kernel reads the
// flag as a folder's; some file systems have none), not for a fault of the folder.
bool unnamed_files_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Gives the file `fd`, made without a name, the name `path`; errno on failure (EEXIST when an
// entry took the name meanwhile: it is never replaced).
int name_unnamed_file(int fd, const fs::path& path) {
  // The entry under /proc is a symbolic link to the open file, for example "/proc/self/fd/7".
  // `AT_SYMLINK_FOLLOW` makes `linkat` link the file behind it instead of the link itself.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // Saved at once, because the second `linkat` may overwrite `errno`.
  const int error = errno;
  // Without /proc the descriptor itself names the file (a right the process may lack).
  if (error == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // ENOENT from the first call means the second one ran and failed too, so its `errno` is the one
  // to report; any other first error is returned as it was.
  return error == ENOENT ? errno : error;
}

// A path the record may name: absolute, without a NUL byte.
bool is_recordable(const fs::path& path) {
  // System calls stop at the first NUL, so a path holding one would make them act on another file
  // than the record names.
  return path.is_absolute() && path.native().find('\0') == std::string::npos;
}

// This run of the program: the process and a fresh random id.
TransferOwner this_run() {
  // The process id and start time alone do not tell two runs apart when a process replaces its own
  // image by exec, which keeps both; the random id does. A start time that cannot be read is
  // stored as 0.
  TransferOwner owner;
  owner.pid = static_cast<std::uint32_t>(::getpid());
  owner.start = platform::process::process_start_ticks(owner.pid).value_or(0);
  owner.run = common::text::random_uuid_v4();
  return owner;
}

// --- Reading the record --------------------------------------------------------------------------

// The unsigned member `key` of `object` into `value`; false when there is none of that kind.
bool unsigned_member(const Json& object, const char* key, std::uint64_t& value) {
  // Negative numbers, fractions and strings are refused, and `value` is left untouched whenever
  // the answer is false.
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return false;
  value = found->get<std::uint64_t>();
  return true;
}

bool is_id_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Accepts 1 to 64 ASCII-style letters, digits and hyphens, which covers the usual 36-character
  // form of a UUID. The cast matters because `isalnum` is undefined for a negative `char`.
  return !text.empty() && text.size() <= kIdLimit &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// One entry of the record, or what is wrong with it.
std::expected<JournalEntry, std::string> read_entry(const Json& item) {
  if (!item.is_object()) return std::unexpected(std::string("an entry that is no object"));
  const auto path = item.find("path");
  if (path == item.end() || !path->is_string()) return std::unexpected(std::string("an entry without its path"));
  JournalEntry entry;
  entry.path = fs::path(path->get<std::string>());
  if (!is_recordable(entry.path)) return std::unexpected("a side file that is no absolute path: " + entry.path.string());
  // An entry without an owner is accepted, but an owner that is present must read completely,
  // otherwise the whole entry counts as damaged.
  if (const auto owner = item.find("owner"); owner != item.end()) {
    std::uint64_t pid = 0, start = 0;
    const auto run = owner->is_object() ? owner->find("run") : owner->end();
    // The upper bound keeps the later cast to 32 bits from turning a large number into some other
    // process's id. A start of 0 passes, since `this_run` may write it.
    if (!unsigned_member(*owner, "pid", pid) || pid == 0 || pid > std::numeric_limits<std::uint32_t>::max() ||
        !unsigned_member(*owner, "start", start) || run == owner->end() || !is_id_text(*run)) {
      return std::unexpected("a side file with an owner that does not read: " + entry.path.string());
    }
    entry.owner = TransferOwner{static_cast<std::uint32_t>(pid), start, run->get<std::string>()};
  }
  // An entry is a bare claim only when all four identity members are absent. One that has just a
  // "marker", say, is not taken for a claim: it goes on to the next check and is refused for want
  // of device and inode.
  const bool claim = !item.contains("device") && !item.contains("inode") && !item.contains("birth") && !item.contains("marker");
  if (claim) return entry;
  SideFileIdentity identity;
  if (!unsigned_member(item, "device", identity.device) || !unsigned_member(item, "inode", identity.inode)) {
    return std::unexpected("a side file without its device and inode: " + entry.path.string());
  }
  if (const auto birth = item.find("birth"); birth != item.end()) {
    std::uint64_t seconds = 0, nanoseconds = 0;
    // Both bounds protect the casts below: seconds must fit a signed 64-bit value, and nanoseconds
    // must stay under one full second.
    if (!unsigned_member(*birth, "seconds", seconds) ||
        seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !unsigned_member(*birth, "nanoseconds", nanoseconds) || nanoseconds >= 1000000000) {
      return std::unexpected("a side file with a birth time that does not read: " + entry.path.string());
    }
    identity.birth = SideFileIdentity::Birth{static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(nanoseconds)};
  }
  if (const auto marker = item.find("marker"); marker != item.end()) {
    if (!is_id_text(*marker)) return std::unexpected("a side file with a marker that does not read: " + entry.path.string());
    identity.marker = marker->get<std::string>();
  }
  entry.identity = std::move(identity);
  return entry;
}

// Without an identity the entry is written as a claim: path and owner only, which `read_entry`
// reads back as such. `birth_of` gives no time before 1970, so the cast of the seconds keeps their
// value.
Json entry_json(const std::string& path, const TransferOwner& owner, const std::optional<SideFileIdentity>& identity) {
  Json item = Json::object();
  item["path"] = path;
  item["owner"] = {{"pid", owner.pid}, {"start", owner.start}, {"run", owner.run}};
  if (identity) {
    item["device"] = identity->device;
    item["inode"] = identity->inode;
    if (identity->birth) {
      item["birth"] = {{"seconds", static_cast<std::uint64_t>(identity->birth->seconds)},
                       {"nanoseconds", identity->birth->nanoseconds}};
    }
    if (identity->marker) item["marker"] = *identity->marker;
  }
  return item;
}

Json entry_json(const JournalEntry& entry) {
  Json item = Json::object();
  item["path"] = entry.path.string();
  if (entry.owner) item = entry_json(entry.path.string(), *entry.owner, entry.identity);
  if (!entry.owner && entry.identity) {
    // An entry of an earlier build, kept as it was.
    item["device"] = entry.identity->device;
    item["inode"] = entry.identity->inode;
  }
  return item;
}

// What reading the record's file found: its text, no record, damage of the file itself (kept
// aside), or an error that leaves it unread.
struct FileRead {
  // At most one of the two is set; when both are empty there is no record yet, which is no error.
  std::optional<std::string> text;
  std::optional<std::string> damage;
};
std::expected<FileRead, std::string> read_record_file(const fs::path& file) {
  // `O_NONBLOCK` keeps the open from hanging on a named pipe put at this path, and `O_NOFOLLOW`
  // makes a symbolic link fail with ELOOP. What was really opened is checked on the descriptor
  // afterwards, so the path cannot change in between.
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return FileRead{};
    if (errno == ELOOP) return FileRead{std::nullopt, std::string("a symbolic link")};
    // Other failures, such as missing permission, say nothing about the content, so they are
    // errors rather than damage and the file is neither moved aside nor replaced.
    return std::unexpected(errno_text());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(info.st_mode)) return FileRead{std::nullopt, std::string("not a regular file")};
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uintmax_t>(info.st_size) > kTransferJournalLimit) {
    return FileRead{std::nullopt, "larger than " + std::to_string(kTransferJournalLimit) + " bytes"};
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked, so it is repeated until the size is reached. When
  // the file ends early, the text is cut to what arrived, leaving no padding of NUL bytes.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return FileRead{std::move(text), std::nullopt};
}

// Moves the damaged record aside under a name no file has yet: the name, or none when it could
// not be moved (then it must not be written over).
std::optional<fs::path> keep_aside(const fs::path& file, const common::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // The name ends in the wall clock's seconds, for example "…1700000000"; when that is taken, "-1"
  // to "-99" are tried after it. A clock before 1970 gives 0.
  const std::string base = file.string() + std::string(kTransferJournalDamagedSuffix) + std::to_string(std::max<long long>(seconds, 0));
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    // `RENAME_NOREPLACE` makes the test for a free name and the move one step, so an earlier
    // damaged record is never overwritten. Syncing the folder then makes the new name durable as
    // far as the file system allows.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (common::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        (void)::fsync(folder.get());
      }
      return aside;
    }
    // Only a taken name is worth another try. `load_locked` adds the text of `errno` to its error
    // right after this return, so nothing may overwrite it on the way out.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// --- The files themselves ------------------------------------------------------------------------

std::optional<SideFileIdentity::Birth> birth_of(const struct statx& info) {
  // The kernel sets this mask bit only when the file system supplied a birth time; without it the
  // fields mean nothing.
  if ((info.stx_mask & STATX_BTIME) == 0 || info.stx_btime.tv_sec < 0) return std::nullopt;
  return SideFileIdentity::Birth{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
}

std::uint64_t device_of(const struct statx& info) {
  return static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
}

// The marker on the file at `path` (never following a link); none when there is none.
std::optional<std::string> marker_at(const fs::path& path) {
  // The buffer has one byte more than the limit, so a value of 65 bytes is seen as too long
  // instead of being mistaken for a valid one. Anything longer makes the call itself fail; both
  // cases give no marker.
  char value[kIdLimit + 1];
  const ssize_t size = ::lgetxattr(path.c_str(), std::string(kTransferMarkerAttribute).c_str(), value, sizeof value);
  if (size < 0 || static_cast<std::size_t>(size) > kIdLimit) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

// `not_ours` also stands for "cannot tell", so that doubt leads to leaving the file alone.
enum class Found { gone, ours, not_ours };

// Whether the path still names the file `identity` was recorded of: a regular file (a link is
// never followed) with the same device and inode, and every part recorded beside them the same;
// a file recorded with neither birth time nor marker is never proven.
Found found_at(const fs::path& path, const std::optional<SideFileIdentity>& identity) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    // A missing entry, or a parent that is no folder, means the file is gone. Any other error,
    // such as denied access, proves nothing.
    return errno == ENOENT || errno == ENOTDIR ? Found::gone : Found::not_ours;
  }
  if (!identity || !S_ISREG(info.stx_mode)) return Found::not_ours;
  // File systems reuse inode numbers after a deletion, so device and inode alone could match an
  // unrelated newer file.
  if (!identity->birth && !identity->marker) return Found::not_ours;
  if (device_of(info) != identity->device || info.stx_ino != identity->inode) return Found::not_ours;
  // A birth time that was recorded but can no longer be read compares unequal, and the file is
  // left alone. The marker check below works the same way.
  if (identity->birth && birth_of(info) != identity->birth) return Found::not_ours;
  if (identity->marker && marker_at(path) != identity->marker) return Found::not_ours;
  return Found::ours;
}

// Holds the record's lock file for one read-modify-write, waiting at most the lock's bound for
// another process's hold.
std::expected<common::UniqueFd, std::string> lock_record(const fs::path& file, const common::Clock& clock) {
  // The lock is a file of its own because `keep_aside` can rename the record; a lock on the record
  // would move away with it. It lasts until the returned descriptor is closed, so callers must
  // keep that alive through their write.
  const fs::path lock_path = file.string() + std::string(kTransferJournalLockSuffix);
  common::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!lock) return std::unexpected("its lock " + lock_path.string() + " cannot be opened: " + errno_text());
  const auto deadline = clock.monotonic_now() + kTransferJournalLockWait;
  // The non-blocking attempt is repeated so that the wait stays bounded, and a monotonic deadline
  // is immune to changes of the wall clock. Callers hold the journal's mutex meanwhile, so other
  // changes in this process wait as well.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected("its lock cannot be taken: " + errno_text());
    if (clock.monotonic_now() >= deadline) {
      return std::unexpected("its lock is held by another process for more than " +
                             std::to_string(kTransferJournalLockWait.count()) + " ms");
    }
    clock.sleep_for(kTransferJournalLockRetry);
  }
  return lock;
}

}  // namespace

// Fails only when the text is not JSON or has no list of side files. A bad entry is skipped and
// counted: of three entries, one with process id 0, two are returned and `damaged_count` is 1.
std::expected<ParsedTransferJournal, std::string> parse_transfer_journal(std::string_view text) {
  auto parsed = common::json_reader::parse_strict<Json>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  const Json& value = *parsed;
  const auto files = value.is_object() ? value.find("side_files") : value.end();
  if (!value.is_object() || files == value.end() || !files->is_array()) {
    return std::unexpected(std::string("no list of side files"));
  }
  ParsedTransferJournal journal;
  for (const auto& item : *files) {
    auto entry = read_entry(item);
    if (entry) {
      journal.entries.push_back(std::move(*entry));
      continue;
    }
    ++journal.damaged_count;
    // Only the first few descriptions are kept, which bounds the log text, while the count goes on
    // to cover them all.
    if (journal.damaged.size() < kDamagedEntriesTold) journal.damaged.push_back(std::move(entry.error()));
  }
  return journal;
}

// Also true for `self`. Process ids are reused, so the start time must agree: an owner with id 500
// and start 900 is over when process 500 now has start 1200. The run comparison must come first,
// because the second test ignores the run id.
bool is_live_other_owner(const TransferOwner& owner, const TransferOwner& self) {
  if (owner == self) return true;  // this run's own
  if (owner.pid == self.pid && owner.start == self.start) return false;  // an earlier image of this process
  const auto running = platform::process::running_process_start_ticks(owner.pid);
  return running && *running == owner.start;
}

// Removes the old entry, makes a file without a name, records its identity and only then names it.
// A stop before the naming leaves nothing behind, since an unnamed file vanishes with its last
// descriptor, and a stop after it leaves a file the record can already prove. A failure to record
// does not fail the creation; it is handed back in `unrecorded`.
std::expected<CreatedSideFile, int> TransferJournal::create(const fs::path& path, mode_t mode) {
  if (!is_recordable(path)) return std::unexpected(EINVAL);
  ::unlink(path.c_str());
  step_done("removed");
  CreatedSideFile created;
  // `O_EXCL` must not be added here: together with `O_TMPFILE` it forbids giving the file a name
  // later.
  created.file = common::UniqueFd(::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!created.file && !unnamed_files_unsupported(errno)) return std::unexpected(errno);
  const bool unnamed = created.file.valid();
  if (!unnamed) {
    // `O_EXCL` refuses an entry that appeared at the path after the removal above instead of
    // opening somebody else's file.
    created.file = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!created.file) return std::unexpected(errno);
  }
  step_done("made");
  if (auto recorded = record(path, created.file.get()); !recorded) created.unrecorded = recorded.error();
  step_done("recorded");
  if (!unnamed) return created;
  // When naming fails, the entry is dropped and the unnamed file disappears as `created` is
  // destroyed.
  if (const int error = name_unnamed_file(created.file.get(), path); error != 0) {
    forget(path);
    return std::unexpected(error);
  }
  step_done("named");
  return created;
}

// What one read of the record gave, valid only while the lock file is held. `existed` is true for
// a damaged record too; `sweep` uses it to avoid creating a record where there was none.
struct TransferJournal::Loaded {
  std::vector<JournalEntry> entries;  // every entry that read, but this run's own
  std::optional<std::string> damage;
  std::optional<fs::path> kept_aside;
  bool existed = false;
};

// Each journal draws its own run id. A second journal in the same process would therefore treat
// the first one's entries as those of an ended run, so a process must keep to one per record.
TransferJournal::TransferJournal(fs::path file, TransferJournalOptions options)
    : file_(std::move(file)), options_(options), owner_(this_run()) {
  if (options_.clock == nullptr) options_.clock = &common::system_clock();
}

// Needs the mutex and the lock file. An error means the record on disk must not be written over.
std::expected<TransferJournal::Loaded, std::string> TransferJournal::load_locked() {
  auto read = read_record_file(file_);
  if (!read) return std::unexpected("not read: " + read.error());
  Loaded loaded;
  loaded.damage = read->damage;
  loaded.existed = read->text.has_value() || read->damage.has_value();
  if (read->text) {
    auto parsed = parse_transfer_journal(*read->text);
    if (!parsed) {
      loaded.damage = parsed.error();
    } else {
      for (auto& entry : parsed->entries) {
        // Memory holds the newer state of these entries, and `write_locked` adds them again;
        // keeping them here would write each one twice.
        if (entry.owner && *entry.owner == owner_) continue;  // this run's own: kept in memory
        loaded.entries.push_back(std::move(entry));
      }
      if (parsed->damaged_count > 0) {
        std::string text = std::to_string(parsed->damaged_count) +
                           (parsed->damaged_count == 1 ? " entry that does not read" : " entries that do not read");
        for (std::size_t i = 0; i < parsed->damaged.size(); ++i) text += (i == 0 ? ": " : "; ") + parsed->damaged[i];
        loaded.damage = std::move(text);
      }
    }
  }
  if (loaded.damage) {
    // Never written over: the damaged record goes aside under a name of its own, and is told.
    loaded.kept_aside = keep_aside(file_, *options_.clock);
    // The damaged file is moved as a whole, but the entries that did read stay in `loaded`, and
    // the next `write_locked` carries them into a fresh record.
    if (!loaded.kept_aside) {
      return std::unexpected("damaged (" + *loaded.damage + ") and not kept aside: " + errno_text());
    }
    const std::string told = "The record of the downloads under way (" + file_.string() + ") is damaged (" +
                             *loaded.damage + "); kept aside as " + loaded.kept_aside->string();
    spdlog::warn("{}", told);
    logging::report_handled_warning("downloads", "transfer_record_damaged", told);
  }
  return loaded;
}

// Replaces the whole record, so `others` must come from a `load_locked` under the same hold of the
// lock file; otherwise entries that another process added in between would be lost.
std::expected<void, std::string> TransferJournal::write_locked(const std::vector<JournalEntry>& others) {
  Json files = Json::array();
  for (const auto& entry : others) files.push_back(entry_json(entry));
  for (const auto& [path, identity] : entries_) files.push_back(entry_json(path, owner_, identity));
  Json record = Json::object();
  record["side_files"] = std::move(files);
  std::error_code ignored;
  fs::create_directories(file_.parent_path(), ignored);
  fs_atomic::WriteOptions options;
  options.mode = 0600;
  if (auto written = fs_atomic::write_file_atomic(file_, record.dump(), options); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// Runs `edit` exactly once on every path, even when the lock or the read fails, so memory stays
// right and the next successful write brings the disk into step. Callers hold the mutex.
std::expected<void, std::string> TransferJournal::change(const std::function<void()>& edit) {
  auto lock = lock_record(file_, *options_.clock);
  if (!lock) {
    edit();
    return std::unexpected(lock.error());
  }
  auto loaded = load_locked();
  edit();
  if (!loaded) return std::unexpected(loaded.error());
  return write_locked(loaded->entries);
}

// Goes through the entries of other runs. Those with a live owner are kept; the rest are dropped
// whether their file was deleted, gone or left in place, so a file that is left is told at one
// start and not again once the record is written.
TransferSweep TransferJournal::sweep() {
  std::lock_guard hold(mutex_);
  TransferSweep outcome;
  auto lock = lock_record(file_, *options_.clock);
  if (!lock) {
    outcome.damage = "not read: " + lock.error();
    return outcome;
  }
  auto loaded = load_locked();
  if (!loaded) {
    // Nothing it names is removed, and nothing is written over it.
    outcome.damage = loaded.error();
    return outcome;
  }
  outcome.damage = loaded->damage;
  outcome.kept_aside = loaded->kept_aside;
  std::vector<JournalEntry> kept;
  for (auto& entry : loaded->entries) {
    if (entry.owner && is_live_other_owner(*entry.owner, owner_)) {
      // A transfer another copy of the program is running: its files stay, and so does its entry.
      if (entry.identity) outcome.running.push_back(entry.path);
      kept.push_back(std::move(entry));
      continue;
    }
    switch (found_at(entry.path, entry.identity)) {
      case Found::gone:
        break;
      case Found::ours:
        // ENOENT here means the file went away after the check, which is the wanted result and not
        // worth telling.
        if (::unlink(entry.path.c_str()) == 0) {
          outcome.removed.push_back(entry.path);
        } else if (errno != ENOENT) {
          outcome.left.push_back(entry.path);
        }
        break;
      case Found::not_ours:
        outcome.left.push_back(entry.path);
        break;
    }
  }
  // An entry named twice (a claim and its file) is told once.
  std::sort(outcome.left.begin(), outcome.left.end());
  outcome.left.erase(std::unique(outcome.left.begin(), outcome.left.end()), outcome.left.end());
  // With a claim and a full entry for one existing path, the claim proves nothing and lists the
  // path as left, then the full entry deletes the file. Removal wins, so the path is not told as
  // both.
  std::erase_if(outcome.left, [&](const fs::path& path) {
    return std::find(outcome.removed.begin(), outcome.removed.end(), path) != outcome.removed.end();
  });
  if (!loaded->existed && kept.empty() && entries_.empty()) return outcome;  // no record is written for nothing
  // A failed write does not undo the deletions; its text is joined to damage found earlier, so
  // neither message hides the other.
  if (auto written = write_locked(kept); !written) {
    const std::string text = "not written again: " + written.error();
    outcome.damage = outcome.damage ? *outcome.damage + "; " + text : text;
  }
  return outcome;
}

// Fails only for an unusable path or one that a live copy is writing, and in both cases before
// `entries_` is touched, so a refusal claims none of the paths.
std::expected<void, std::string> TransferJournal::claim(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    if (!is_recordable(path)) return std::unexpected("not an absolute path: " + path.string());
  }
  std::lock_guard hold(mutex_);
  auto lock = lock_record(file_, *options_.clock);
  // A failed lock and a failed read are folded into one result: the check against other copies is
  // then skipped, but the claims are still made in memory.
  std::expected<Loaded, std::string> loaded = lock ? load_locked() : std::unexpected(lock.error());
  if (loaded) {
    for (const auto& entry : loaded->entries) {
      const bool named = std::find(paths.begin(), paths.end(), entry.path) != paths.end();
      if (named && entry.owner && is_live_other_owner(*entry.owner, owner_)) {
        return std::unexpected("another copy of the program (process " + std::to_string(entry.owner->pid) +
                               ") is downloading to " + entry.path.string());
      }
    }
    // What an ended transfer left at these paths is replaced by this one's files.
    std::erase_if(loaded->entries, [&](const JournalEntry& entry) {
      return std::find(paths.begin(), paths.end(), entry.path) != paths.end();
    });
  }
  // `emplace` leaves an existing entry as it is, so claiming a path again does not wipe out an
  // identity already recorded for it.
  for (const auto& path : paths) entries_.emplace(path.string(), std::nullopt);
  const auto written = loaded ? write_locked(loaded->entries) : std::expected<void, std::string>(std::unexpected(loaded.error()));
  if (!written) {
    // The transfer goes on: only another copy of the program would not see it.
    spdlog::warn("The record of the downloads under way ({}) could not be written: {}", file_.string(), written.error());
  }
  return {};
}

// Reads the identity through the descriptor, because the file may not have a name yet. The new
// identity replaces the path's bare claim.
std::expected<void, std::string> TransferJournal::record(const fs::path& path, int fd) {
  if (!is_recordable(path)) return std::unexpected("not an absolute path: " + path.string());
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return std::unexpected(errno_text());
  SideFileIdentity identity{device_of(info), info.stx_ino, birth_of(info), std::nullopt};
  if (options_.mark_files) {
    std::string marker = common::text::random_uuid_v4();
    // Some file systems take no such attribute; the file is then recorded without a marker, and
    // its birth time has to prove it. With neither, `found_at` never lets the sweep delete it.
    if (::fsetxattr(fd, std::string(kTransferMarkerAttribute).c_str(), marker.data(), marker.size(), 0) == 0) {
      identity.marker = std::move(marker);
    }
  }
  std::lock_guard hold(mutex_);
  return change([&] { entries_[path.string()] = identity; });
}

// Drops the path's entry, claim or recorded file alike. An unknown path returns early, without the
// lock file or a write.
void TransferJournal::forget(const fs::path& path) {
  std::lock_guard hold(mutex_);
  if (!entries_.contains(path.string())) return;
  if (auto written = change([&] { entries_.erase(path.string()); }); !written) {
    spdlog::warn("The record of the downloads under way ({}) could not be written: {}", file_.string(), written.error());
  }
}

void TransferJournal::release(const std::vector<fs::path>& paths) {
  std::lock_guard hold(mutex_);
  // True for a claim that has no file yet; it reads `entries_`, so the mutex must be held.
  const auto claimed = [&](const fs::path& path) {
    const auto found = entries_.find(path.string());
    return found != entries_.end() && !found->second;
  };
  // Ends only bare claims: of two paths, one claimed and one with a recorded file, the first is
  // dropped and the second stays until `forget`. With no bare claim among them the disk is not
  // touched.
  if (std::none_of(paths.begin(), paths.end(), claimed)) return;
  const auto written = change([&] {
    for (const auto& path : paths) {
      if (claimed(path)) entries_.erase(path.string());
    }
  });
  if (!written) {
    spdlog::warn("The record of the downloads under way ({}) could not be written: {}", file_.string(), written.error());
  }
}

// Takes the marker off through the descriptor, wherever the file has been moved. An entry that
// still records the marker no longer matches afterwards, so a sweep would leave the file in place.
// A failure is ignored.
void TransferJournal::unmark(int fd) { (void)::fremovexattr(fd, std::string(kTransferMarkerAttribute).c_str()); }

// An empty hook turns the calls off; a step already running may still finish with the old one, as
// `step_done` works on a copy.
void set_side_file_step_hook(SideFileStepHook hook) {
  std::lock_guard hold(step_hook_lock());
  step_hook_slot() = std::move(hook);
}

namespace {
// Guards the shared pointer only; the journal has a mutex of its own for its entries.
std::mutex application_journal_mutex;
std::shared_ptr<TransferJournal> application_journal;
}  // namespace

// Null until `open_application_transfer_journal` has run. The returned pointer keeps the journal
// alive even if another one is opened later.
std::shared_ptr<TransferJournal> application_transfer_journal() {
  std::lock_guard lock(application_journal_mutex);
  return application_journal;
}

// Sweeps before the journal is published, so nobody can claim or record through it while leftovers
// are being deleted. The journal is installed even when the sweep could not read the record.
TransferSweep open_application_transfer_journal(const fs::path& file) {
  auto journal = std::make_shared<TransferJournal>(file);
  TransferSweep swept = journal->sweep();
  for (const auto& path : swept.removed) {
    spdlog::info("Removed {}, left by a download that the last run did not finish", path.string());
  }
  for (const auto& path : swept.left) {
    spdlog::warn("Left {} in place: it is not proven the file a download of the last run was writing", path.string());
  }
  for (const auto& path : swept.running) {
    spdlog::info("Left {} in place: another copy of the program is downloading it", path.string());
  }
  if (swept.damage && !swept.kept_aside) {
    spdlog::warn("The record of the downloads under way ({}) could not be read ({}): nothing it named was removed",
                 file.string(), *swept.damage);
  }
  std::lock_guard lock(application_journal_mutex);
  application_journal = std::move(journal);
  return swept;
}

}  // namespace vellumo::core::downloads
