// Compressing one fragment before it is stored, and the process-wide choices
// that go with it: the compression mode the server asked for and the zstd
// level. A fragment is only kept compressed when that saves more than 5 %;
// otherwise the caller stores it as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/storage/compression.h"

namespace kestrine::storage {

inline constexpr std::string_view PROTOCOL_LOG_TARGET = "kestrine_revision::protocol";
inline constexpr std::string_view COMPRESSION_LEVEL_VARIABLE = "KESTRINE_COMPRESSION_LEVEL";
inline constexpr std::int32_t DEFAULT_COMPRESSION_LEVEL = 6;
// The largest hash and chain tables (as powers of two) a compression uses: the size of its zstd
// context, which every compression running at once holds.
inline constexpr std::uint32_t ZSTD_TABLE_LOG_LIMIT = 17;

inline constexpr std::string_view INCOMPATIBLE_FRAGMENT_TEXT = "fragment incompatible with compression";
inline constexpr std::string_view COMPRESSION_DISABLED_TEXT = "fragment compression disabled";
inline constexpr std::string_view ZSTD_COMPRESSION_FAILED_TEXT = "zstd compression failed";
inline constexpr std::string_view WITHDRAWN_MODE_REQUESTED_TEXT =
    "compression with method 3 was requested, but that mode is being deprecated";
inline constexpr std::string_view WITHDRAWN_METHOD_UNSUPPORTED_TEXT =
    "compression with method 3 was requested, but this client was built without support for it";

// The compression the server prefers for stored fragments.
enum class ServerCompressionMode : std::uint32_t {
  NotSpecified = 0,  // zstd
  NoCompression = 1,
  Lz4 = 2,
  Withdrawn = 3,  // method 3: never implemented, always refused
  Zstd = 4,
};
std::string_view compression_mode_name(ServerCompressionMode mode);

// The process-wide mode: NotSpecified until the server states a preference.
// Only 1, 2 and 4 are taken, and only the first accepted preference: later
// ones change nothing. Returns whether `preferred` became the mode.
bool set_preferred_compression_mode(std::uint32_t preferred);
// The mode the put path compresses with; anything outside 1..4 reads as 0.
ServerCompressionMode preferred_compression_mode();
// Puts the cell back to NotSpecified (tests only).
void reset_preferred_compression_mode_for_tests();

// The level from the environment variable when it holds 1..22; else the
// requested level clamped to 1..22; else 6. `variable` stands for the
// environment's value (absent: unset).
std::int32_t compression_level_from(std::optional<std::string_view> variable, std::optional<std::int32_t> requested);
// The same, reading the environment.
std::int32_t compression_level(std::optional<std::int32_t> requested);
// The process-wide level, fixed on first call.
std::int32_t current_compression_level();

struct CompressedFragment {
  base::Fragment fragment;  // one compression bit set, size_payload = compressed length
  io::SharedBytes payload;  // exactly size_payload bytes
};

// Why a fragment was not compressed: either it would not shrink enough
// (no error), or an error.
struct CompressionFailure {
  std::optional<CompressionError> error;
  bool incompressible() const { return !error.has_value(); }
};

// The put path's entry: refuses method 3, otherwise compress_fragment.
std::expected<CompressedFragment, CompressionFailure> compress_payload(const base::Fragment& fragment,
                                                                        std::span<const std::uint8_t> data,
                                                                        ServerCompressionMode mode);
// Compresses the first size_payload bytes of `data` (a plain, uncompressed
// fragment) by `mode`; the result is kept only when below 95 % of the size.
std::expected<CompressedFragment, CompressionFailure> compress_fragment(const base::Fragment& fragment,
                                                                         std::span<const std::uint8_t> data,
                                                                         ServerCompressionMode mode);

// Compression contexts currently pooled (for tests of the pool's bound).
std::uint32_t pooled_zstd_compression_contexts();

}  // namespace kestrine::storage
