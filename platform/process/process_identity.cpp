/*
 * Turns text files and links under /proc into typed values, mostly answering nullopt when an entry
 * cannot be read or its text has another shape. Each query opens its entry afresh through
 * read_proc_file or read_proc_link, cuts out one field and hands numbers to parse_u64.
 * probe_identity joins start ticks, boot time and executable link into one reading, which
 * is_same_live_process compares with an earlier one. Only the boot time and the clock rate are
 * kept between calls.
 */
#include "platform/process/process_identity.h"

#include "common/text/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <string_view>

namespace vellumo::platform::process {
namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "42" gives 42, while "42 ", "+42", an empty text or a value
  // beyond 64 bits gives none. Callers therefore trim blanks and newlines first.
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}


}  // namespace

namespace detail {

std::optional<std::uint64_t> parse_stat_start_ticks(const std::string& stat_text) {
  auto close = stat_text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") " come fields 3, 4, ...; field 22 is the 20th of them.
  std::string_view rest(stat_text);
  rest.remove_prefix(close + 1);
  // Holds the number of the last field passed. In "7 (a) b) S 1" the pid and name lie before the
  // cut, so "S" raises it to 3 and "1" to 4.
  int field = 2;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 22) {
      std::string_view token = rest.substr(pos, end - pos);
      while (!token.empty() && (token.back() == '\n')) token.remove_suffix(1);
      return parse_u64(token);
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<char> parse_stat_state(const std::string& stat_text) {
  auto close = stat_text.rfind(')');
  // The length is tested before the indexing, so text that ends right after the name gives none
  // instead of a read past its end.
  if (close == std::string::npos || close + 2 >= stat_text.size() || stat_text[close + 1] != ' ') return std::nullopt;
  return stat_text[close + 2];
}

std::string to_valid_utf8(const std::string& bytes) {
  return common::text::to_valid_utf8(bytes);
}

}  // namespace detail

std::uint64_t boot_time_seconds() {
  // The first call's result stays for the whole run, a failure's 0 included; start times then
  // count from boot instead of 1970.
  static const std::uint64_t value = [] {
    auto text = read_proc_file("/proc/stat");
    if (!text) return std::uint64_t{0};
    // The leading newline ties the match to the start of a line; the 7 added below is the length
    // of this pattern.
    auto pos = text->find("\nbtime ");
    if (pos == std::string::npos) return std::uint64_t{0};
    pos += 7;
    auto end = text->find('\n', pos);
    auto parsed = parse_u64(std::string_view(*text).substr(pos, end - pos));
    return parsed.value_or(0);
  }();
  return value;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return detail::parse_stat_start_ticks(*text);
}

std::optional<std::uint64_t> running_process_start_ticks(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // State and ticks come from one read of the file, so they describe the same process even if the
  // pid changes hands meanwhile.
  auto state = detail::parse_stat_state(*text);
  if (!state || *state == 'Z' || *state == 'X' || *state == 'x') return std::nullopt;
  return detail::parse_stat_start_ticks(*text);
}

std::optional<ProcessIdentity> probe_identity(std::uint32_t pid) {
  auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  static const long ticks_per_second = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100L;
  }();
  ProcessIdentity identity;
  identity.pid = pid;
  identity.start_ticks = *ticks;
  // Whole seconds only: with boot time 1000 and 100 ticks per second, 250 ticks give 1002.
  identity.start_time = boot_time_seconds() + *ticks / static_cast<std::uint64_t>(ticks_per_second);
  // An unreadable link still leaves a valid identity, but one that is_same_live_process never
  // accepts.
  if (auto exe = read_proc_link("/proc/" + std::to_string(pid) + "/exe")) {
    identity.exe = detail::to_valid_utf8(*exe);
  }
  return identity;
}

bool is_same_live_process(const ProcessIdentity& recorded) {
  if (!recorded.exe) return false;
  auto now = probe_identity(recorded.pid);
  if (!now) return false;
  return now->pid == recorded.pid && now->start_time == recorded.start_time && now->exe &&
         *now->exe == *recorded.exe;
}

std::optional<std::string> process_session(std::uint32_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/sessionid");
  if (!text) return std::nullopt;
  std::string_view view(*text);
  while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
  auto value = parse_u64(view);
  if (!value) return std::nullopt;
  return "linux-session-" + std::to_string(*value);
}

std::optional<std::string> read_proc_file(const std::string& path) {
  constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  // Reads until end of file, because /proc files generally report no usable size and may arrive in
  // pieces.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory used; the text gathered so far is still returned as a success.
    if (out.size() > kMaxBytes) break;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_proc_link(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating NUL, so its count alone tells where the target ends.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") " come the state (one character) and the parent's pid.
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // Steps over the state: "S 1 7" becomes "1 7", and the token up to the next blank is the parent,
  // 1.
  rest.remove_prefix(blank + 1);
  auto value = parse_u64(rest.substr(0, rest.find(' ')));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
  auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // The line lists several ids; from "Uid:\t1000\t0" the first, 1000, is taken.
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest(*status);
  rest.remove_prefix(at + 5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  auto value = parse_u64(rest.substr(0, rest.find_first_of(" \t\n")));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace vellumo::platform::process
