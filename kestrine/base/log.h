// The library's log hook. Every log record of every Kestrine component is
// formatted and handed, with its level and the module path of the logging code,
// to `log_to_host_callback`, which forwards it to the host's callback when one
// is installed and drops it otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrine::base {

// Levels of the hook's scale (0 is none).
enum class LogLevel : std::uint32_t { None = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// The host's callback: level, target (not NUL-terminated), target length,
// message (not NUL-terminated, valid only for the call), message length.
using HostLogCallback = void (*)(std::uint32_t level, const char* target, std::size_t target_len,
                                 const char* message, std::size_t message_len, void* user_data);

// Hands one record to the host's callback, if any. Never fails.
void log_to_host_callback(std::uint32_t level, const char* target, std::size_t target_len,
                          const char* message, std::size_t message_len);

// Installs (or, with a null callback, removes) the host's callback. The program
// installs its forwarding once at start; tests install their own, to observe
// the library's records. Returns once no call of the previous callback is
// running: call it neither from inside the callback nor holding a lock that the
// callback takes.
void set_host_log_callback(HostLogCallback callback, void* user_data);

// The hook's level filter (0 to 5); starts at 0, so nothing is skipped.
std::uint32_t minimum_log_level();
void set_minimum_log_level(std::uint32_t level);

// Whether a record of this level passes the filter: it is skipped when the
// minimum is greater than the level and not greater than 5.
bool log_enabled(LogLevel level);

// One log statement: the level test, then formatting, then the hook.
template <class... Args>
void kestrine_log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
                  Args&&... args) {
  if (!log_enabled(level)) {
    return;
  }
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  log_to_host_callback(static_cast<std::uint32_t>(level), target.data(), target.size(),
                       message.data(), message.size());
}

}  // namespace kestrine::base
