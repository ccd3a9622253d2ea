/*
 * Turns environment text into checked driver settings and keeps one process-wide override for the
 * pool size. The numeric settings share a path: the variable is read as text, a pure reader parses
 * and range-checks it, and a thin wrapper prints the warning the reader returned. The pure readers
 * touch neither the environment nor standard error. The pool size alone has an atomic cell, which
 * wins over the environment once it is set.
 */
#include "kestrine/io/driver/settings.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/text/utf8.h"

namespace kestrine::io {

namespace {

constexpr const char* kPoolVariable = "KESTRINE_IO_POOL_THREADS";
constexpr const char* kReaperVariable = "KESTRINE_IO_IOCP_REAPERS";

// Zero can mark the unset state because set_io_pool_size never stores less than 1.
std::atomic<unsigned> pool_size_cell{0};  // 0: not set

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // Text that is not valid UTF-8 looks the same as an unset variable, so callers take the default
  // without a warning.
  if (!vellumo::common::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

void write_io_warning(std::string_view text) {
  std::string line = "kestrine-io: ";
  line.append(text);
  line.push_back('\n');
  std::size_t off = 0;
  // A short write resumes at the first unsent byte; an error or a zero result drops the rest of
  // the line.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

std::expected<IoBackendKind, std::string> parse_io_backend(std::optional<std::string_view> value) {
  if (!value) return IoBackendKind::Auto;
  std::string lowered(*value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  // An empty value selects Auto here, while the numeric settings reject an empty value with a
  // warning.
  if (lowered.empty() || lowered == "auto") return IoBackendKind::Auto;
  if (lowered == "psync") return IoBackendKind::Psync;
  if (lowered == "iocp") return IoBackendKind::Iocp;
  return std::unexpected("unsupported KESTRINE_IO_BACKEND \"" + lowered + "\" (supported: auto, psync, iocp)");
}

std::expected<std::uint64_t, std::string> parse_unsigned_word(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(c - '0');
    // After an overflow the scan goes on without accumulating, so a later bad character is still
    // reported as an invalid digit rather than as a number too large.
    if (!overflow) {
      // Tests before multiplying, so the arithmetic cannot wrap: at 1844674407370955161 a next
      // digit of 5 still fits, giving UINT64_MAX, while 6 overflows.
      if (value > (UINT64_MAX - d) / 10) {
        overflow = true;
      } else {
        value = value * 10 + d;
      }
    }
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

unsigned default_io_pool_size_for(unsigned parallelism) {
  if (parallelism == 0) return 4;
  return std::min(2 * parallelism, 16u);
}

unsigned default_io_pool_size() { return default_io_pool_size_for(std::thread::hardware_concurrency()); }

PoolSizeReading read_io_pool_size(std::optional<std::string_view> value, unsigned fallback) {
  if (!value) return {fallback, std::nullopt};
  std::string name = kPoolVariable;
  std::string error;
  auto parsed = parse_unsigned_word(*value);
  if (!parsed) {
    error = "unsupported " + name + " \"" + std::string(*value) + "\": " + parsed.error() +
            " (expected a whole number of threads)";
  } else if (*parsed == 0) {
    error = name + " must be at least 1; a pool of 0 threads runs nothing";
  } else if (*parsed > kIoPoolThreadCeiling) {
    error = name + " of " + std::to_string(*parsed) + " exceeds the " + std::to_string(kIoPoolThreadCeiling) +
            "-thread ceiling";
  } else {
    // The cast cannot lose bits, since the ceiling was checked on the 64-bit value.
    return {static_cast<unsigned>(*parsed), std::nullopt};
  }
  return {fallback, error + "; using the default pool size instead"};
}

unsigned io_pool_size_from_env() {
  // The temporary string behind the view lives until this statement ends, and the reading owns its
  // warning text, so nothing dangles afterwards.
  auto reading = read_io_pool_size(env_text(kPoolVariable), default_io_pool_size());
  if (reading.warning) write_io_warning(*reading.warning);
  return reading.size;
}

ReaperCountReading read_reaper_count(std::optional<std::string_view> value) {
  if (!value) return {1, std::nullopt};
  auto parsed = parse_unsigned_word(*value);
  if (parsed && *parsed >= 1 && *parsed <= kMaxIocpReapers) return {static_cast<unsigned>(*parsed), std::nullopt};
  return {1, "unsupported " + std::string(kReaperVariable) + " \"" + std::string(*value) +
                 "\" (expected 1 to 64); using the default reaper count instead"};
}

unsigned reaper_count_from_env() {
  auto reading = read_reaper_count(env_text(kReaperVariable));
  if (reading.warning) write_io_warning(*reading.warning);
  return reading.count;
}

unsigned io_pool_size() {
  unsigned v = pool_size_cell.load(std::memory_order_acquire);
  if (v != 0) return v;
  // The result is not stored in the cell, so a bad value warns again on each call and a later
  // set_io_pool_size can still succeed.
  return io_pool_size_from_env();
}

bool set_io_pool_size(unsigned n) {
  unsigned expected = 0;
  // Only the exchange from 0 succeeds, so the first caller wins and later ones get false; a
  // request for 0 is stored as 1.
  return pool_size_cell.compare_exchange_strong(expected, std::max(n, 1u), std::memory_order_acq_rel);
}

}  // namespace kestrine::io
