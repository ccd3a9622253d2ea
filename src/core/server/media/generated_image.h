// A generated picture made ready for saving: a JPEG is decoded and encoded again as PNG; a PNG
// is checked from its header and kept byte for byte. Both within fixed decoder limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::server::media {

inline constexpr std::uint32_t kMaxImageSide = 4096;
inline constexpr std::uint64_t kMaxDecodedImageBytes = 67108864;
inline constexpr std::uint64_t kMaxSavedImageBytes = 12582912;

// The PNG bytes to save, or none when the picture does not read as the format named, is larger
// than the limits allow, or its PNG would exceed 12 MiB.
std::optional<std::string> normalize_generated_image(std::string_view bytes, bool is_jpeg);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace vellumo::core::server::media
