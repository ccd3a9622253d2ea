#include "platform/process/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

#include "platform/process/process_identity.h"

namespace vellumo::platform::process {

namespace {

std::optional<std::uint32_t> parse_pid_name(const char* name) {
  std::string_view text(name);
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<ProcessRow>> read_process_table(std::size_t max_rows) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return std::nullopt;
  std::vector<ProcessRow> rows;
  std::size_t visited = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (++visited > max_rows * 2) break;
    const auto pid = parse_pid_name(entry->d_name);
    if (!pid) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    auto exe = read_proc_link(base + "/exe");
    if (!exe) continue;  // another user's process, a kernel thread, or gone
    // A replaced executable reads "<path> (deleted)": it is not the file at that path any more.
    if (exe->ends_with(" (deleted)")) continue;
    auto parent = parent_pid(*pid);
    if (!parent) continue;
    const auto ticks = process_start_ticks(*pid);
    if (!ticks) continue;  // gone meanwhile
    struct stat facts {};
    std::optional<std::uint32_t> uid;
    if (::stat(base.c_str(), &facts) == 0) uid = static_cast<std::uint32_t>(facts.st_uid);
    rows.push_back(ProcessRow{*pid, *parent, std::move(*exe), *ticks, uid});
    if (rows.size() >= max_rows) break;
  }
  return rows;
}

SignalProbe probe_process_signal(pid_t pid) {
  SignalProbe probe;
  probe.result = ::kill(pid, 0);
  probe.error = probe.result == 0 ? 0 : errno;
  if (probe.result == 0 || probe.error == EPERM) {
    // A process that has ended and waits to be reaped runs nothing any more.
    const auto id = static_cast<std::uint32_t>(pid);
    probe.zombie = !running_process_start_ticks(id) && process_start_ticks(id);
  }
  return probe;
}

}  // namespace vellumo::platform::process
