// Which loopback ports are free and which processes listen on them (read from /proc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumo::utils::ports {

struct ProcessInfo {
  std::string name;                       // the executable's file name (the kernel's comm if unknown)
  std::vector<std::string> command_line;  // split at white space; {name} when unknown
  std::uint32_t pid = 0;
};

// True when a TCP listener can be bound on 127.0.0.1:port at this moment (closed again at once).
bool is_port_available(std::uint16_t port);

// The first process found listening on `port` (IPv4 or IPv6 listener), or none.
std::optional<ProcessInfo> find_port_processes(std::uint16_t port);

// The names of every process listening on `port`, sorted, each once.
std::vector<std::string> port_owner_names(std::uint16_t port);

std::optional<ProcessInfo> process_info_by_pid(std::uint32_t pid);

// The command line split at white space (quotes not honoured), or none when empty/unreadable.
std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid);

// Whether the process looks like an MCP server started through Node, npx or Bun.
bool is_mcp_server_process(const ProcessInfo& info);

namespace detail {
// Socket inodes of the listening entries (state 0A) on `port` in a /proc/net/tcp{,6} table text.
std::vector<std::uint64_t> listening_inodes(const std::string& table_text, std::uint16_t port);
// Splits at Unicode white space.
std::vector<std::string> split_white_space(const std::string& text);
// Lower-cases Unicode text (root locale).
std::string to_lower(const std::string& text);
}  // namespace detail

}  // namespace vellumo::utils::ports
