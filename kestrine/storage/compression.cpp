/*
 * Turns a stored fragment's payload back into its content, either in a new buffer or in memory the
 * caller supplies. Both public entry points check the announced sizes first, then share one
 * routine that picks the decoder from the flags, and finally build a record describing the
 * uncompressed result. That order matters, because the shared routine does no size checks of its
 * own. Zstd contexts come from one process-wide pool, while LZ4 needs no context. Failures come
 * back as a CompressionError.
 */
#include "kestrine/storage/compression.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "kestrine/base/log.h"
#include "kestrine/storage/zstd_context_pool.h"

namespace kestrine::storage {

namespace {

// The default argument is evaluated at the call, so the error records the line that failed rather
// than this helper.
CompressionError internal(std::string_view message, std::source_location site = std::source_location::current()) {
  return error_set::traced_error_in<CompressionError>(message, site);
}

CompressionError not_supported(std::string_view operation,
                               std::source_location site = std::source_location::current()) {
  return CompressionError::make(error_set::NotSupported{std::string(operation)}, site);
}

using DecompressionPool = ZstdContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;

// Built on the first call, under the language's thread-safe initialisation of local statics.
DecompressionPool& decompression_pool() {
  static DecompressionPool* pool = new DecompressionPool();  // lives until the process ends
  return *pool;
}

// Decompresses by the first compression bit set; `capacity` is what LZ4 may fill.
std::expected<void, CompressionError> decompress_by_method(const base::Fragment& fragment,
                                                           std::span<const std::uint8_t> payload,
                                                           std::uint8_t* out, std::size_t capacity) {
  const std::uint32_t flags = fragment.flags;
  // Test order decides when several bits are set: flags 0xa decode as LZ4, 0xc are refused as
  // withdrawn.
  if ((flags & FRAGMENT_FLAG_LZ4) != 0) {
    // Stays -1 if the payload is too long for LZ4's int parameters, which leads to the same
    // failure path as corrupt data.
    int n = -1;
    if (fragment.size_payload <= static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE)) {
      // Capped so that the narrowing to int cannot overflow.
      int room = static_cast<int>(std::min<std::size_t>(capacity, LZ4_MAX_INPUT_SIZE));
      n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out),
                              static_cast<int>(fragment.size_payload), room);
    }
    // Decoding without error is not enough: 90 bytes where the header announced 100 is a failure
    // too.
    if (static_cast<std::uint32_t>(n) == static_cast<std::uint32_t>(fragment.size_content)) return {};
    base::kestrine_log(base::LogLevel::Info, COMPRESS_LOG_TARGET, "LZ4 decompress failed: {}", n);
    return std::unexpected(internal(INVALID_COMPRESSED_DATA_TEXT));
  }
  if ((flags & FRAGMENT_FLAG_WITHDRAWN) != 0) {
    return std::unexpected(not_supported(WITHDRAWN_METHOD_TEXT));
  }
  if ((flags & FRAGMENT_FLAG_ZSTD) != 0) {
    DecompressionPool& pool = decompression_pool();
    DecompressionPool::Lease lease = pool.take();
    if (lease.context == nullptr) return std::unexpected(internal(NO_ZSTD_CONTEXT_TEXT));
    // The output limit is size_content, so callers must have made sure that `out` holds that many
    // bytes.
    std::size_t n = ZSTD_decompressDCtx(lease.context, out, fragment.size_content, payload.data(),
                                        fragment.size_payload);
    // Returned before the result is examined, so a failed decode does not lose the context.
    pool.give_back(lease);
    if (!ZSTD_isError(n) && n == fragment.size_content) return {};
    base::kestrine_log(base::LogLevel::Info, COMPRESS_LOG_TARGET, "Zstd decompress failed: {}",
                       static_cast<std::uint64_t>(n));
    return std::unexpected(internal(INVALID_COMPRESSED_DATA_TEXT));
  }
  // Also reached when no compression bit is set, so callers should pass only compressed fragments.
  return std::unexpected(not_supported(UNKNOWN_COMPRESSION_TEXT));
}

base::Fragment decompressed_record(const base::Fragment& fragment) {
  // Flags 0x109, for example, become 0x101: the zstd bit goes, bits 0 and 8 stay.
  return base::Fragment{fragment.flags & DECOMPRESSED_FLAGS_MASK, static_cast<std::uint32_t>(fragment.size_content),
                        fragment.size_content};
}

}  // namespace

std::expected<DecompressedFragment, CompressionError> decompress_fragment(const base::Fragment& fragment,
                                                                          std::span<const std::uint8_t> payload) {
  // Checked before the allocation: the sizes come from a stored or received header.
  if (fragment.size_content > base::FRAGMENT_SIZE_THRESHOLD || payload.size() < fragment.size_payload) {
    return std::unexpected(internal(INVALID_SIZES_TEXT));
  }
  io::GrowableBuffer buffer(fragment.size_content);
  auto decoded = decompress_by_method(fragment, payload, buffer.data(), buffer.size());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return DecompressedFragment{decompressed_record(fragment), io::SharedBytes(std::move(buffer))};
}

std::expected<base::Fragment, CompressionError> decompress_fragment_into(const base::Fragment& fragment,
                                                                         std::span<const std::uint8_t> payload,
                                                                         std::span<std::uint8_t> destination) {
  if (fragment.size_content > base::FRAGMENT_SIZE_THRESHOLD || destination.size() < fragment.size_content ||
      payload.size() < fragment.size_payload) {
    return std::unexpected(internal(INVALID_SIZES_TEXT));
  }
  // A failed decode may leave partial output in the destination.
  auto decoded = decompress_by_method(fragment, payload, destination.data(), destination.size());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decompressed_record(fragment);
}

std::uint32_t pooled_zstd_decompression_contexts() { return decompression_pool().pooled(); }

}  // namespace kestrine::storage
