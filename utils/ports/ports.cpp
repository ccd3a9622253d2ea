/*
 * Resolves a TCP port to the processes listening on it by joining two views under /proc: the tcp
 * tables give the listeners' socket inodes, and the fd links of running processes show who holds
 * them. Names and command lines are read afterwards, pid by pid, so a process that exits in
 * between is passed over. Nothing is kept between calls, so an answer is only a snapshot. The
 * availability probe stands apart and asks the kernel through a real bind.
 */
#include "utils/ports/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <sstream>

#include "platform/process/process_identity.h"

namespace vellumo::utils::ports {
namespace {

using platform::process::read_proc_file;
using platform::process::read_proc_link;

// An IPv6 socket that also accepts IPv4 is listed only in tcp6, so both tables are needed. A table
// that yields no text adds nothing.
std::vector<std::uint64_t> listening_inodes_on(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = read_proc_file(path)) {
      auto found = detail::listening_inodes(*text, port);
      inodes.insert(inodes.end(), found.begin(), found.end());
    }
  }
  return inodes;
}

// Every pid that holds one of the socket inodes, in ascending pid order.
std::vector<std::uint32_t> pids_holding(const std::vector<std::uint64_t>& inodes) {
  std::vector<std::uint32_t> pids;
  if (inodes.empty()) return pids;
  std::set<std::string> wanted;
  // The link of a socket descriptor carries its inode: 48213 gives "socket:[48213]", so whole
  // targets can be compared.
  for (auto inode : inodes) wanted.insert("socket:[" + std::to_string(inode) + "]");
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // /proc also holds entries such as "self" and "meminfo"; only a name that is a number to its
    // last character is a process.
    if (!end || *end != '\0' || pid == 0) continue;
    std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process has exited or this user may not list its descriptors. It is left out, so a port
    // in use can still yield no pid.
    if (!fds) continue;
    bool holds = false;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      auto target = read_proc_link(fd_dir + "/" + fd->d_name);
      if (target && wanted.count(*target)) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) pids.push_back(static_cast<std::uint32_t>(pid));
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  if (auto exe = read_proc_link("/proc/" + std::to_string(pid) + "/exe")) {
    auto slash = exe->rfind('/');
    std::string name = slash == std::string::npos ? *exe : exe->substr(slash + 1);
    // The kernel adds this suffix to the link once the running executable's file has been removed,
    // as an upgrade may do.
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return platform::process::detail::to_valid_utf8(name);
  }
  if (auto comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm")) {
    while (!comm->empty() && (comm->back() == '\n')) comm->pop_back();
    if (!comm->empty()) return platform::process::detail::to_valid_utf8(*comm);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::vector<std::uint64_t> listening_inodes(const std::string& table_text, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  std::istringstream lines(table_text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      // The port is the hex text after the last colon: 0100007F:1F90 gives 1F90, which is 8080.
      // Text that is no hex number throws, and the row is skipped.
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (local_port != port) continue;
    try {
      auto value = std::stoull(inode);
      if (value != 0) inodes.push_back(value);
    } catch (...) {
    }
  }
  return inodes;
}

std::vector<std::string> split_white_space(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  std::vector<std::string> items;
  icu::UnicodeString current;
  for (int32_t i = 0; i < unicode.length();) {
    UChar32 c = unicode.char32At(i);
    if (u_isUWhiteSpace(c)) {
      if (!current.isEmpty()) {
        std::string out;
        items.push_back(current.toUTF8String(out));
        current.remove();
      }
    } else {
      current.append(c);
    }
    i = unicode.moveIndex32(i, 1);
  }
  if (!current.isEmpty()) {
    std::string out;
    items.push_back(current.toUTF8String(out));
  }
  return items;
}

std::string to_lower(const std::string& text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = text;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the result independent of the host's language settings; Turkish rules
  // would turn "I" into a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  return unicode.toUTF8String(out);
}

}  // namespace detail

bool is_port_available(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) {
  auto raw = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return std::nullopt;
  std::string joined = *raw;
  // The kernel ends each argument with a NUL. Once these are spaces, argument borders are lost:
  // the single argument "my app" comes back as two items.
  std::replace(joined.begin(), joined.end(), '\0', ' ');
  auto items = detail::split_white_space(platform::process::detail::to_valid_utf8(joined));
  if (items.empty()) return std::nullopt;
  return items;
}

std::optional<ProcessInfo> process_info_by_pid(std::uint32_t pid) {
  auto name = process_name(pid);
  if (!name) return std::nullopt;
  ProcessInfo info;
  info.name = *name;
  info.pid = pid;
  info.command_line = process_command_line(pid).value_or(std::vector<std::string>{info.name});
  return info;
}

std::optional<ProcessInfo> find_port_processes(std::uint16_t port) {
  // Pids come in ascending order, so when forked workers share the listening socket the lowest pid
  // that can still be named wins.
  for (auto pid : pids_holding(listening_inodes_on(port))) {
    if (auto info = process_info_by_pid(pid)) return info;
  }
  return std::nullopt;
}

std::vector<std::string> port_owner_names(std::uint16_t port) {
  std::set<std::string> names;
  for (auto pid : pids_holding(listening_inodes_on(port))) {
    if (auto name = process_name(pid)) names.insert(*name);
  }
  return {names.begin(), names.end()};
}

bool is_mcp_server_process(const ProcessInfo& info) {
  std::string name = detail::to_lower(info.name);
  bool name_test = name.find("node") != std::string::npos || name.find("npx") != std::string::npos ||
                   name.find("bun") != std::string::npos;
  std::string joined;
  for (std::size_t i = 0; i < info.command_line.size(); ++i) {
    if (i) joined += ' ';
    joined += info.command_line[i];
  }
  joined = detail::to_lower(joined);
  auto has = [&](const char* needle) { return joined.find(needle) != std::string::npos; };
  // No needle holds a space, so a match lies within one argument, but "tovra" and "mcp" may sit in
  // different ones: "npx tovra mcp" passes.
  bool command_test = has("search-mcp-server") || (has("tovra") && has("mcp")) || has("node") || has("bun");
  return name_test && command_test;
}

}  // namespace vellumo::utils::ports
