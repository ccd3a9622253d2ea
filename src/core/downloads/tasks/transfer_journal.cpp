#include "src/core/downloads/tasks/transfer_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::downloads {
namespace {

namespace fs = std::filesystem;

std::mutex& step_hook_lock() {
  static std::mutex lock;
  return lock;
}
SideFileStepHook& step_hook_slot() {
  static SideFileStepHook hook;
  return hook;
}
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
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  // Without /proc the descriptor itself names the file (a right the process may lack).
  if (error == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return error == ENOENT ? errno : error;
}

// A path the record may name: absolute, without a NUL byte.
bool is_recordable(const fs::path& path) {
  return path.is_absolute() && path.native().find('\0') == std::string::npos;
}

// Reads the whole record, at most its limit: none when there is no record.
std::expected<std::optional<std::string>, std::string> read_record(const fs::path& file) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > kTransferJournalLimit) {
    return std::unexpected("larger than " + std::to_string(kTransferJournalLimit) + " bytes");
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::vector<JournalEntry>, std::string> parse_transfer_journal(std::string_view text) {
  auto parsed = common::json_reader::parse_strict<nlohmann::json>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  const nlohmann::json& value = *parsed;
  const auto files = value.is_object() ? value.find("side_files") : value.end();
  if (!value.is_object() || files == value.end() || !files->is_array()) {
    return std::unexpected(std::string("no list of side files"));
  }
  std::vector<JournalEntry> entries;
  for (const auto& item : *files) {
    const auto path = item.is_object() ? item.find("path") : item.end();
    const auto device = item.is_object() ? item.find("device") : item.end();
    const auto inode = item.is_object() ? item.find("inode") : item.end();
    if (!item.is_object() || path == item.end() || !path->is_string() || device == item.end() ||
        !device->is_number_unsigned() || inode == item.end() || !inode->is_number_unsigned()) {
      return std::unexpected(std::string("a side file without its path, device and inode"));
    }
    JournalEntry entry{fs::path(path->get<std::string>()), device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
    if (!is_recordable(entry.path)) return std::unexpected("a side file that is no absolute path: " + entry.path.string());
    entries.push_back(std::move(entry));
  }
  return entries;
}

TransferSweep TransferJournal::sweep() {
  std::lock_guard lock(mutex_);
  TransferSweep outcome;
  auto text = read_record(file_);
  std::vector<JournalEntry> entries;
  if (!text) {
    outcome.damage = text.error();
  } else if (*text) {
    auto parsed = parse_transfer_journal(**text);
    if (parsed) {
      entries = std::move(*parsed);
    } else {
      outcome.damage = parsed.error();
    }
  }
  for (const auto& entry : entries) {
    struct stat info {};
    if (::lstat(entry.path.c_str(), &info) != 0) continue;  // gone already
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != entry.device ||
        static_cast<std::uint64_t>(info.st_ino) != entry.inode || ::unlink(entry.path.c_str()) != 0) {
      outcome.left.push_back(entry.path);
      continue;
    }
    outcome.removed.push_back(entry.path);
  }
  entries_.clear();
  // The record starts empty; a record that could not be read is replaced too (nothing it named
  // was removed).
  if (text && !*text && !outcome.damage) return outcome;
  if (auto written = write_locked(); !written && !outcome.damage) outcome.damage = "not written again: " + written.error();
  return outcome;
}

std::expected<CreatedSideFile, int> TransferJournal::create(const fs::path& path, mode_t mode) {
  if (!is_recordable(path)) return std::unexpected(EINVAL);
  ::unlink(path.c_str());
  step_done("removed");
  CreatedSideFile created;
  created.file = common::UniqueFd(::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!created.file && !unnamed_files_unsupported(errno)) return std::unexpected(errno);
  const bool unnamed = created.file.valid();
  if (!unnamed) {
    created.file = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!created.file) return std::unexpected(errno);
  }
  step_done("made");
  if (auto recorded = record(path, created.file.get()); !recorded) created.unrecorded = recorded.error();
  step_done("recorded");
  if (!unnamed) return created;
  if (const int error = name_unnamed_file(created.file.get(), path); error != 0) {
    forget(path);
    return std::unexpected(error);
  }
  step_done("named");
  return created;
}

std::expected<void, std::string> TransferJournal::record(const fs::path& path, int fd) {
  if (!is_recordable(path)) return std::unexpected("not an absolute path: " + path.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::lock_guard lock(mutex_);
  entries_[path.string()] = Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return write_locked();
}

void TransferJournal::forget(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(path.string()) == 0) return;
  if (auto written = write_locked(); !written) {
    spdlog::warn("The record of the downloads under way ({}) could not be written: {}", file_.string(), written.error());
  }
}

std::expected<void, std::string> TransferJournal::write_locked() {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& [path, identity] : entries_) {
    files.push_back({{"path", path}, {"device", identity.device}, {"inode", identity.inode}});
  }
  nlohmann::ordered_json record = {{"side_files", std::move(files)}};
  std::error_code ignored;
  fs::create_directories(file_.parent_path(), ignored);
  fs_atomic::WriteOptions options;
  options.mode = 0600;
  if (auto written = fs_atomic::write_file_atomic(file_, record.dump(), options); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

void set_side_file_step_hook(SideFileStepHook hook) {
  std::lock_guard hold(step_hook_lock());
  step_hook_slot() = std::move(hook);
}

namespace {
std::mutex application_journal_mutex;
std::shared_ptr<TransferJournal> application_journal;
}  // namespace

std::shared_ptr<TransferJournal> application_transfer_journal() {
  std::lock_guard lock(application_journal_mutex);
  return application_journal;
}

TransferSweep open_application_transfer_journal(const fs::path& file) {
  auto journal = std::make_shared<TransferJournal>(file);
  TransferSweep swept = journal->sweep();
  for (const auto& path : swept.removed) {
    spdlog::info("Removed {}, left by a download that the last run did not finish", path.string());
  }
  for (const auto& path : swept.left) {
    spdlog::warn("Left {} in place: it is no longer the file a download of the last run was writing", path.string());
  }
  if (swept.damage) {
    spdlog::warn("The record of the downloads under way ({}) could not be read ({}): nothing it named was removed",
                 file.string(), *swept.damage);
  }
  std::lock_guard lock(application_journal_mutex);
  application_journal = std::move(journal);
  return swept;
}

}  // namespace vellumo::core::downloads
