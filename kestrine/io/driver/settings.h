// The I/O layer's environment settings: the back end, the worker pool size and
// the reaper count. A bad value never fails an operation: it is reported as one
// line on standard error starting with "kestrine-io: " and replaced by its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine::io {

enum class IoBackendKind : std::uint8_t { Auto = 0, Psync = 1, Iocp = 2 };

inline constexpr unsigned kIoPoolThreadCeiling = 128;
inline constexpr unsigned kMaxIocpReapers = 64;

// Parses the value of KESTRINE_IO_BACKEND (absent means auto). The error is
// the text "unsupported KESTRINE_IO_BACKEND \"...\" (supported: auto, psync, iocp)".
std::expected<IoBackendKind, std::string> parse_io_backend(std::optional<std::string_view> value);

// Parses an unsigned decimal of the machine's word width: one optional '+',
// then digits. The error is the parse failure's text.
std::expected<std::uint64_t, std::string> parse_unsigned_word(std::string_view text);

// min(2 x available parallelism, 16); 4 when the parallelism is unknown.
unsigned default_io_pool_size();
unsigned default_io_pool_size_for(unsigned parallelism);

// The pool size from KESTRINE_IO_POOL_THREADS, reading the environment each call.
unsigned io_pool_size_from_env();
// The pure form: the value (absent = unset), the default, and the warning line
// that reading it would write (without the line break), if any.
struct PoolSizeReading {
  unsigned size;
  std::optional<std::string> warning;
};
PoolSizeReading read_io_pool_size(std::optional<std::string_view> value, unsigned fallback);

// The reaper thread count from KESTRINE_IO_IOCP_REAPERS (1 to 64, default 1).
unsigned reaper_count_from_env();
struct ReaperCountReading {
  unsigned count;
  std::optional<std::string> warning;
};
ReaperCountReading read_reaper_count(std::optional<std::string_view> value);

// The pool size cell: set once by the runtime builder with the pool's share
// of the thread budget; until then the environment decides on every call.
unsigned io_pool_size();
bool set_io_pool_size(unsigned n);

// Reads an environment variable as text; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Writes "kestrine-io: <text>\n" to standard error in one write.
void write_io_warning(std::string_view text);

}  // namespace kestrine::io
