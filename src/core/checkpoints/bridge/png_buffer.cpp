/*
 * Encodes RGBA pixels to PNG in memory under a byte limit, decodes PNG bytes under a side limit,
 * and shrinks images by averaging. encode_png checks the pixel count, then hands run_encoder an
 * EncodeState through which the libpng callbacks reach the output buffer and leave their error
 * text. A write the buffer refuses becomes a libpng error, which jumps back into run_encoder, and
 * the kept text becomes the caller's error. Decoding uses libpng's simplified API, which reports
 * through its own header struct and needs no jump.
 */
#include "src/core/checkpoints/bridge/png_buffer.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>


namespace vellumo::core::checkpoints::bridge {

namespace {

// What the libpng callbacks see. Plain data only: the error path leaves through a long jump.
struct EncodeState {
  BoundedPngBuffer* buffer = nullptr;
  // Fixed storage inside the caller's struct, so the text survives the jump; longer texts are cut
  // to 159 characters plus the terminator.
  char message[160] = {};
};

void keep_message(EncodeState& state, const char* message) {
  std::strncpy(state.message, message ? message : "PNG encoding failed", sizeof(state.message) - 1);
  state.message[sizeof(state.message) - 1] = '\0';
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<EncodeState*>(png_get_io_ptr(png));
  // The result may own a string, so the inner block destroys it before png_error jumps away; only
  // this plain bool is needed afterwards.
  bool fits = false;
  {
    auto taken = state->buffer->write(std::span<const std::uint8_t>(data, length));
    fits = taken.has_value();
  }
  if (!fits) png_error(png, kEncodedPngExceedsLimit.data());
}

void on_flush(png_structp) {}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  keep_message(*static_cast<EncodeState*>(png_get_error_ptr(png)), message);
  // libpng requires that its error handler does not return; this resumes at the setjmp in
  // run_encoder.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Runs the encoder; false with `state.message` set when it failed. No object with a destructor
// lives in this frame across the jump.
bool run_encoder(const RgbaImage& image, EncodeState& state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (png == nullptr) {
    keep_message(state, "PNG encoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    keep_message(state, "PNG encoder could not start");
    return false;
  }
  // Errors from the calls below land here, with the message already stored by on_error. The jump
  // point has to be set before the first of them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &state, on_write, on_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + stride * y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::size_t, std::string> BoundedPngBuffer::write(std::span<const std::uint8_t> bytes) {
  // With a limit of 100 and 90 bytes held, room is 10: a write of 11 is refused and the 90 bytes
  // stay as they were.
  const std::size_t room = bytes_.size() >= limit_ ? 0 : limit_ - bytes_.size();
  if (bytes.size() > room) return std::unexpected(std::string(kEncodedPngExceedsLimit));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image, std::size_t limit) {
  // run_encoder computes row pointers from the width and height alone, so the pixel vector must
  // match them exactly: a 2 by 3 image needs 24 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(std::string("PNG encoding needs a non-empty RGBA image"));
  }
  BoundedPngBuffer buffer(limit);
  EncodeState state;
  state.buffer = &buffer;
  if (!run_encoder(image, state)) return std::unexpected(std::string(state.message));
  return buffer.bytes();
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&header, bytes.data(), bytes.size())) {
    std::string message = std::string("PNG decoding failed: ") + header.message;
    png_image_free(&header);
    return std::unexpected(std::move(message));
  }
  // Only the header has been read so far, so an oversized image is refused before its pixels cost
  // memory; at the default 4096 a side, they take at most 64 MiB.
  if (header.width == 0 || header.height == 0 || header.width > max_side || header.height > max_side) {
    png_image_free(&header);
    return std::unexpected(std::string("PNG dimensions out of range"));
  }
  // The format must be set before PNG_IMAGE_SIZE and the final read, since both derive four bytes
  // per pixel from it.
  header.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  image.width = header.width;
  image.height = header.height;
  image.pixels.resize(PNG_IMAGE_SIZE(header));
  // A row stride of 0 means tightly packed rows. A finished read releases libpng's state itself,
  // so the success path has no png_image_free.
  if (!png_image_finish_read(&header, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string message = std::string("PNG decoding failed: ") + header.message;
    png_image_free(&header);
    return std::unexpected(std::move(message));
  }
  return image;
}

RgbaImage fit_within(const RgbaImage& image, std::uint32_t max_side) {
  if (max_side == 0 || (image.width <= max_side && image.height <= max_side)) return image;
  const std::uint64_t longer = std::max(image.width, image.height);
  auto scaled = [&](std::uint32_t side) {
    // Rounds to nearest and never gives 0: fitting 2000 by 1 into 800 makes the short side (800 +
    // 1000) / 2000 = 0, raised to 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (std::uint64_t{side} * max_side + longer / 2) / longer));
  };
  RgbaImage out;
  out.width = scaled(image.width);
  out.height = scaled(image.height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint64_t y0 = std::uint64_t{y} * image.height / out.height;
    // Each box ends where the next begins: 5 source rows into 2 give rows 0 to 1 and 2 to 4. The
    // max keeps a box at least one row high, so count below is not zero.
    const std::uint64_t y1 = std::max(y0 + 1, std::uint64_t{y + 1} * image.height / out.height);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint64_t x0 = std::uint64_t{x} * image.width / out.width;
      const std::uint64_t x1 = std::max(x0 + 1, std::uint64_t{x + 1} * image.width / out.width);
      std::uint64_t sums[4] = {0, 0, 0, 0};
      for (std::uint64_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = image.pixels.data() + sy * image.width * 4;
        for (std::uint64_t sx = x0; sx < x1; ++sx) {
          for (int c = 0; c < 4; ++c) sums[c] += row[sx * 4 + c];
        }
      }
      const std::uint64_t count = (y1 - y0) * (x1 - x0);
      std::uint8_t* target = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3. Alpha
      // is averaged like the colours, without weighting them.
      for (int c = 0; c < 4; ++c) target[c] = static_cast<std::uint8_t>((sums[c] + count / 2) / count);
    }
  }
  return out;
}

}  // namespace vellumo::core::checkpoints::bridge
