// Turns PNG bytes into the smallest acceptable data URL: a JPEG re-encoding when one is possible
// and strictly smaller, otherwise the input PNG unchanged, with the reason it was kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::server {

struct ScreenshotTransport {
  std::string data_url;
  std::string format;  // "jpeg" or "png"
  std::uint64_t bytes = 0;
  std::optional<std::string> png_kept_reason;
  bool transcoded = false;
  std::uint8_t quality = 0;  // meaningful only when transcoded
};

inline constexpr std::uint32_t kScreenshotMaxSide = 65535;
inline constexpr std::uint64_t kScreenshotMaxPixels = 33554432;
inline constexpr std::size_t kScreenshotJpegTargetBytes = 307182;
inline constexpr std::uint8_t kScreenshotQualities[] = {85, 70, 60};

// Never fails: bad input, unsupported images and encoder failures keep the PNG with a reason.
ScreenshotTransport transcode_screenshot(std::string_view png_bytes, bool lossless);

// True when the PNG was kept for a reason other than "lossless_requested" or "jpeg_not_smaller".
bool screenshot_fallback_is_unexpected(const ScreenshotTransport& result);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

namespace detail {
// The JPEG encoder, replaceable in tests: returns the JFIF bytes of an RGB image, or none.
using JpegEncoder = std::optional<std::string> (*)(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height, int quality);
std::optional<std::string> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                                       int quality);
ScreenshotTransport transcode_screenshot_with(std::string_view png_bytes, bool lossless, JpegEncoder encoder);
}  // namespace detail

}  // namespace vellumo::core::server
