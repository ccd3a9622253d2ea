// Size-bounded PNG encoding and the re-encoding of a checkpoint thumbnail.
//
// The extension writes the thumbnail; the application does not keep its bytes as they came:
// `bound_thumbnail_png` decodes the staged file under fixed limits, scales it down to the
// thumbnail size when it is larger, and encodes it again with libpng through a
// `BoundedPngBuffer`, so a stored thumbnail is always a well-formed PNG of bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vellumo::core::checkpoints::bridge {

// The largest side of a thumbnail, sent to Blender as "max_size" and enforced on the file.
inline constexpr std::uint32_t kThumbnailMaxSize = 800;
// The limit of an encoded PNG.
inline constexpr std::size_t kEncodedPngLimit = 12582912;
// The largest side of a PNG that is decoded at all.
inline constexpr std::uint32_t kDecodeMaxSide = 4096;

inline constexpr std::string_view kEncodedPngExceedsLimit = "encoded PNG exceeds limit";

// A growable byte buffer that refuses to grow past its limit.
class BoundedPngBuffer {
 public:
  explicit BoundedPngBuffer(std::size_t limit) : limit_(limit) {}

  // Takes all of `bytes` and answers their count, or, when they do not fit in what is left of
  // the limit, takes none and fails with "encoded PNG exceeds limit".
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t limit_;
};

// 8-bit RGBA pixels, rows top to bottom, `width * 4` bytes each.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Encodes `image` as an RGBA PNG whose whole output goes through a buffer of `limit` bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image,
                                                                 std::size_t limit = kEncodedPngLimit);

// Decodes PNG bytes into RGBA; refuses a side of 0 or above `max_side` before allocating.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t max_side = kDecodeMaxSide);

// The image scaled (box filter) so that neither side exceeds `max_side`; unchanged when it fits.
RgbaImage fit_within(const RgbaImage& image, std::uint32_t max_side);

struct ThumbnailLimits {
  std::uint32_t max_side = kThumbnailMaxSize;
  std::size_t encoded_limit = kEncodedPngLimit;
  // The largest staged file that is read at all.
  std::size_t file_limit = kEncodedPngLimit;
};

// Reads the PNG at `path` (a regular file, not a link; at most `file_limit` bytes), decodes, fits and encodes it again,
// and replaces the file atomically. On any failure the file is left as it was and the text says
// why ("encoded PNG exceeds limit" when the new encoding is too big).
std::expected<void, std::string> bound_thumbnail_png(const std::filesystem::path& path,
                                                     const ThumbnailLimits& limits = {});

}  // namespace vellumo::core::checkpoints::bridge
