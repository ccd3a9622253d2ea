/*
 * Compresses one plain fragment and hands back a smaller record with its bytes, or the reason it
 * stays as it is. compress_payload turns method 3 away and passes the rest to compress_fragment,
 * which checks the sizes, reserves a worst-case buffer, runs LZ4 or zstd and drops a result that
 * saves too little. The server's mode sits in an atomic cell that callers read and pass in, while
 * the zstd level is settled once and read here. zstd contexts are borrowed from one process-wide
 * pool and reset on each use.
 */
#include "kestrine/storage/compression_encode.h"

#include <lz4.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kestrine/base/log.h"
#include "kestrine/storage/zstd_context_pool.h"

namespace kestrine::storage {

namespace {

// 0 means that no preference was accepted yet; set_preferred_compression_mode relies on it to let
// one caller win.
std::atomic<std::uint32_t> g_server_mode{0};

// The default argument is evaluated where the helper is called, so the error names the check that
// failed, not this function.
CompressionFailure internal_failure(std::string_view message,
                                    std::source_location site = std::source_location::current()) {
  return CompressionFailure{error_set::traced_error_in<CompressionError>(message, site)};
}

CompressionFailure not_supported_failure(std::string_view message,
                                         std::source_location site = std::source_location::current()) {
  return CompressionFailure{CompressionError::make(error_set::NotSupported{std::string(message)}, site)};
}

// Strict signed 32-bit decimal: an optional sign, then digits only.
std::optional<std::int32_t> parse_level_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Empty text and a lone sign both end here.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping inside the loop keeps the 64-bit sum from overflowing on long input. 2147483648
    // must still pass, because with a minus sign it is the lowest valid value; without one the
    // range check below refuses it.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

using CompressionPool = ZstdContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;

CompressionPool& compression_pool() {
  static CompressionPool* pool = new CompressionPool();  // lives until the process ends
  return *pool;
}

// Only the first zstd compression failure of the process is logged.
CompressionFailure zstd_failure(std::string_view detail) {
  static std::once_flag logged;
  std::call_once(logged, [&] {
    base::kestrine_log(base::LogLevel::Error, COMPRESS_LOG_TARGET, "zstd compression failed: {}", detail);
  });
  // The detail goes to the log alone; the returned error has the same text for every cause.
  return internal_failure(ZSTD_COMPRESSION_FAILED_TEXT);
}

// Room for the worst case, so that incompressible data does not fail for lack of space. Modes that
// compress nothing get 0.
std::size_t output_capacity(ServerCompressionMode mode, std::uint32_t size) {
  switch (mode) {
    case ServerCompressionMode::NotSpecified:
    case ServerCompressionMode::Zstd:
      return ZSTD_compressBound(size);
    case ServerCompressionMode::Lz4:
      // The same bound as LZ4_compressBound: 65536 bytes need 65536 + 257 + 16 = 65809.
      return size > 0x7E000000u ? 0 : static_cast<std::size_t>(size) + size / 255 + 16;
    default:
      return 0;
  }
}

// Keeps size_content, which the loader needs to undo the compression, and copies just the used
// bytes out of the larger work buffer.
CompressedFragment compressed(const base::Fragment& fragment, std::uint32_t flag, const io::GrowableBuffer& out,
                              std::size_t length) {
  return CompressedFragment{
      base::Fragment{fragment.flags | flag, static_cast<std::uint32_t>(length), fragment.size_content},
      io::SharedBytes::copy_of(std::span<const std::uint8_t>(out.data(), length))};
}

}  // namespace

std::string_view compression_mode_name(ServerCompressionMode mode) {
  switch (mode) {
    case ServerCompressionMode::NotSpecified: return "NotSpecified";
    case ServerCompressionMode::NoCompression: return "NoCompression";
    case ServerCompressionMode::Lz4: return "Lz4";
    case ServerCompressionMode::Withdrawn: return "Withdrawn";
    case ServerCompressionMode::Zstd: return "Zstd";
  }
  return "NotSpecified";
}

bool set_preferred_compression_mode(std::uint32_t preferred) {
  if (preferred != 1 && preferred != 2 && preferred != 4) return false;
  std::uint32_t expected = 0;
  // Succeeds only while the cell is 0, so of several threads one wins. After 4 was accepted, both
  // 2 and a second 4 return false.
  if (!g_server_mode.compare_exchange_strong(expected, preferred, std::memory_order_acq_rel)) return false;
  base::kestrine_log(base::LogLevel::Info, PROTOCOL_LOG_TARGET,
                     "Compressing payloads as the server states it prefers: {}",
                     compression_mode_name(static_cast<ServerCompressionMode>(preferred)));
  return true;
}

ServerCompressionMode preferred_compression_mode() {
  std::uint32_t value = g_server_mode.load(std::memory_order_acquire);
  if (value < 1 || value > 4) return ServerCompressionMode::NotSpecified;
  return static_cast<ServerCompressionMode>(value);
}

void reset_preferred_compression_mode_for_tests() { g_server_mode.store(0, std::memory_order_release); }

std::int32_t compression_level_from(std::optional<std::string_view> variable,
                                    std::optional<std::int32_t> requested) {
  if (variable) {
    // A bad or out-of-range variable is ignored, not clamped: "30" with a requested 9 gives 9,
    // whereas a requested 30 gives 22.
    if (auto parsed = parse_level_text(*variable); parsed && *parsed >= 1 && *parsed <= 22) return *parsed;
  }
  if (requested) return std::clamp<std::int32_t>(*requested, 1, 22);
  return DEFAULT_COMPRESSION_LEVEL;
}

std::int32_t compression_level(std::optional<std::int32_t> requested) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string name(COMPRESSION_LEVEL_VARIABLE);
  const char* value = std::getenv(name.c_str());
  std::optional<std::string_view> variable;
  if (value != nullptr) variable = std::string_view(value);
  return compression_level_from(variable, requested);
}

std::int32_t current_compression_level() {
  // No level is requested here, so the environment or the default decides, and a later change of
  // the variable has no effect.
  static const std::int32_t level = compression_level(std::nullopt);
  return level;
}

std::expected<CompressedFragment, CompressionFailure> compress_payload(const base::Fragment& fragment,
                                                                        std::span<const std::uint8_t> data,
                                                                        ServerCompressionMode mode) {
  // compress_fragment refuses this mode too, but after its size checks and with another text.
  if (mode == ServerCompressionMode::Withdrawn) {
    return std::unexpected(not_supported_failure(WITHDRAWN_MODE_REQUESTED_TEXT));
  }
  return compress_fragment(fragment, data, mode);
}

std::expected<CompressedFragment, CompressionFailure> compress_fragment(const base::Fragment& fragment,
                                                                         std::span<const std::uint8_t> data,
                                                                         ServerCompressionMode mode) {
  const std::uint32_t size = fragment.size_payload;
  // With the equality check below this also bounds size, so size * 95 fits in 32 bits and the
  // casts to int lose nothing.
  if (fragment.size_content > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(internal_failure(INVALID_SIZES_TEXT));
  }
  // A result of this function has a payload smaller than its content, so it cannot be compressed a
  // second time.
  if ((fragment.flags & 0xffu) != 0 || fragment.size_content != size) {
    return std::unexpected(internal_failure(INCOMPATIBLE_FRAGMENT_TEXT));
  }
  if (data.size() < size) return std::unexpected(internal_failure(INVALID_SIZES_TEXT));
  // Allocated once the sizes are known to be sane (at most the bound of 256 KiB).
  io::GrowableBuffer out(output_capacity(mode, size));
  // Rounded down: for 1000 bytes the limit is 950, so 949 is kept and 950 is not. An empty
  // fragment has limit 0 and is never kept.
  const std::uint32_t threshold = size * 95u / 100u;

  switch (mode) {
    case ServerCompressionMode::NoCompression:
      return std::unexpected(internal_failure(COMPRESSION_DISABLED_TEXT));
    case ServerCompressionMode::Withdrawn:
      return std::unexpected(not_supported_failure(WITHDRAWN_METHOD_UNSUPPORTED_TEXT));
    case ServerCompressionMode::Lz4: {
      int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                   static_cast<int>(size), static_cast<int>(out.size()));
      // LZ4 returns 0 on failure, which would otherwise pass as a result of no bytes. The empty
      // CompressionFailure tells the caller to store the fragment plain.
      if (n <= 0 || static_cast<std::uint32_t>(n) >= threshold) return std::unexpected(CompressionFailure{});
      return compressed(fragment, FRAGMENT_FLAG_LZ4, out, static_cast<std::size_t>(n));
    }
    case ServerCompressionMode::NotSpecified:
    case ServerCompressionMode::Zstd:
      break;
  }
  CompressionPool& pool = compression_pool();
  CompressionPool::Lease lease = pool.take();
  if (lease.context == nullptr) return std::unexpected(zstd_failure("no context"));
  const std::int32_t level = current_compression_level();
  // The level's own tables, but no larger than ZSTD_TABLE_LOG_LIMIT: for a chunk over 128 KiB
  // they would take a context from 1.3 MiB to 3.6 MiB for a gain of about a thousandth.
  const ZSTD_compressionParameters tables = ZSTD_getCParams(level, size, 0);
  ZSTD_CCtx* context = lease.context;
  // Parameters stay in a context between uses, so a table limit set for an earlier fragment would
  // still apply. From here n holds the first error, and the later steps are skipped.
  std::size_t n = ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  // Set only when the level asks for more: 18 becomes 17, but 15 stays 15 instead of growing.
  if (!ZSTD_isError(n) && tables.hashLog > ZSTD_TABLE_LOG_LIMIT) {
    n = ZSTD_CCtx_setParameter(context, ZSTD_c_hashLog, ZSTD_TABLE_LOG_LIMIT);
  }
  if (!ZSTD_isError(n) && tables.chainLog > ZSTD_TABLE_LOG_LIMIT) {
    n = ZSTD_CCtx_setParameter(context, ZSTD_c_chainLog, ZSTD_TABLE_LOG_LIMIT);
  }
  // ZSTD_compress2 honours the parameters set above; ZSTD_compressCCtx would ignore the table
  // limits.
  if (!ZSTD_isError(n)) n = ZSTD_compress2(context, out.data(), out.size(), data.data(), size);
  // Given back before the result is judged, so every return below leaves the context in the pool's
  // hands.
  pool.give_back(lease);
  // Must come before the size test: zstd error codes are huge size_t values and would read as "did
  // not shrink enough".
  if (ZSTD_isError(n)) return std::unexpected(zstd_failure(ZSTD_getErrorName(n)));
  if (n >= threshold) return std::unexpected(CompressionFailure{});
  return compressed(fragment, FRAGMENT_FLAG_ZSTD, out, n);
}

// Creates the pool if nothing has been compressed yet.
std::uint32_t pooled_zstd_compression_contexts() { return compression_pool().pooled(); }

}  // namespace kestrine::storage
