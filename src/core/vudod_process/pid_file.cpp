#include "src/core/vudod_process/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/os_error/os_error.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::vudod_process {

namespace {

bool same_process(const PidfileEntry& a, const PidfileEntry& b) {
  return a.pid == b.pid && a.start_time == b.start_time;
}

std::expected<void, std::string> write_all(const std::filesystem::path& path, const std::string& bytes) {
  // A leftover temporary file (or a link put in its place) is removed, never written through.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(common::os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(common::os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(common::os_error_text(error));
  }
  if (::close(fd) != 0) return std::unexpected(common::os_error_text(errno));
  return {};
}

}  // namespace

std::filesystem::path PidFile::temporary_path() const {
  std::filesystem::path temporary = path_;
  temporary.replace_extension("json.tmp");
  return temporary;
}

std::shared_ptr<PidFile> open_pid_file(const std::filesystem::path& data_folder) {
  return std::make_shared<PidFile>(data_folder / records::kPidfileName);
}

std::vector<PidfileEntry> read_pid_file(const PidFile& file) {
  std::ifstream in(file.path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return {};
  return records::retained_processes_from(text.str());
}

void write_pid_file(const PidFile& file, const std::vector<PidfileEntry>& entries) {
  std::error_code ignored;
  if (entries.empty()) {
    std::filesystem::remove(file.path(), ignored);
    return;
  }
  records::PidfileContents contents;
  contents.processes = entries;
  const std::string bytes = core::records::to_compact(contents);
  std::filesystem::create_directories(file.path().parent_path(), ignored);
  const auto temporary = file.temporary_path();
  std::string failure;
  if (auto written = write_all(temporary, bytes); !written) {
    failure = written.error();
  } else if (auto replaced = fs_atomic::replace_with_retry(temporary, file.path()); !replaced) {
    failure = common::os_error_text(replaced.error());
  }
  if (!failure.empty()) {
    spdlog::warn("{}", records::pidfile_write_failed_line(failure));
    std::filesystem::remove(temporary, ignored);
  }
}

void PidFile::append_pid_entry(const PidfileEntry& entry) {
  std::lock_guard guard(mutex_);
  auto entries = read_pid_file(*this);
  std::erase_if(entries, [&](const PidfileEntry& listed) { return same_process(listed, entry); });
  entries.push_back(entry);
  write_pid_file(*this, entries);
}

void PidFile::remove_pid_entry(const std::optional<PidfileEntry>& entry) {
  if (!entry) return;
  std::lock_guard guard(mutex_);
  auto entries = read_pid_file(*this);
  const auto removed = std::erase_if(entries, [&](const PidfileEntry& listed) { return same_process(listed, *entry); });
  if (removed > 0) write_pid_file(*this, entries);
}

OrphanSweep check_retained_orphans(PidFile& file, ReportSink& sink, const VerifiedProcessEnder& end_process) {
  std::vector<PidfileEntry> entries;
  {
    std::lock_guard guard(file.lock());
    entries = read_pid_file(file);
    std::error_code ignored;
    std::filesystem::remove(file.path(), ignored);
  }
  OrphanSweep sweep;
  sweep.recorded = entries.size();
  for (const PidfileEntry& entry : entries) {
    if (!is_same_live_process(entry)) continue;
    ++sweep.orphans;
    // Only the verified process itself is ended, never its group: the group of an earlier run
    // may since hold processes that are not ours.
    if (end_process && end_process(entry)) ++sweep.killed;
  }
  if (sweep.orphans > 0) {
    sink.report(ReportKind::orphan_swept,
                fmt::format("orphans={} killed={} recorded={}", sweep.orphans, sweep.killed, sweep.recorded));
  }
  if (sweep.recorded > 0) {
    spdlog::info("[vudod-process] event=orphan_sweep recorded={} orphans={} killed={}", sweep.recorded, sweep.orphans,
                 sweep.killed);
  }
  return sweep;
}

std::optional<RolloutFingerprint> fingerprint_rollout(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
  if (!S_ISREG(facts.st_mode)) return std::nullopt;
  if (facts.st_mtim.tv_sec < 0) return std::nullopt;
  // The file time in 100 ns units since 1601, as the rule is written, gives exactly this.
  const std::uint64_t modified_ms = static_cast<std::uint64_t>(facts.st_mtim.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(facts.st_mtim.tv_nsec) / 1'000'000;
  return RolloutFingerprint{static_cast<std::uint64_t>(facts.st_size), modified_ms};
}

}  // namespace vellumo::core::vudod_process
