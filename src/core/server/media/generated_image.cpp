/*
 * Turns the bytes of a generated picture into PNG bytes to save. A JPEG goes through an RGB
 * buffer, three bytes a pixel without row padding, that decode_jpeg fills and encode_png reads; a
 * PNG has its header checked and is copied. libjpeg and libpng report a fatal error through a
 * handler that must not return, so the handlers here jump back to a setjmp point in the function
 * at work, which frees the library's structs and returns false. That point must be set before the
 * library starts on the image.
 */
#include "src/core/server/media/generated_image.h"
#include "common/digest/sha256.h"

#include <png.h>
#include <stdio.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <vector>


namespace vellumo::core::server::media {
namespace {

// --- JPEG in

struct JpegErrors {
  // Must stay the first member: libjpeg hands back only a pointer to this base, and jpeg_fail
  // casts it to the whole struct to reach the jump buffer.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
// Takes the place of libjpeg's default, which prints messages to stderr.
void jpeg_silent(j_common_ptr) {}

// Decodes to RGB rows. Only plain values live in this frame, so a jump back leaks nothing; the
// pixel buffer belongs to the caller.
bool decode_jpeg(std::string_view input, std::vector<std::uint8_t>& rgb, std::uint32_t& width, std::uint32_t& height) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &jpeg_fail;
  errors.base.output_message = &jpeg_silent;
  // Set before jpeg_create_decompress because that call can itself fail. The struct was zeroed
  // above, so destroying it that early finds nothing to free.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The memory manager exists only once jpeg_create_decompress has run, so this limit cannot be
  // set earlier.
  info.mem->max_memory_to_use = static_cast<long>(kMaxDecodedImageBytes);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned long>(input.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  width = info.image_width;
  height = info.image_height;
  // Checked from the header, before memory is taken for the pixels. The product is computed in 64
  // bits; the largest sides allowed give 4096 * 4096 * 3 = 50331648 bytes, under the limit of
  // 67108864, so with these constants the side limit is the one that decides.
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
      static_cast<std::uint64_t>(width) * height * 3 > kMaxDecodedImageBytes) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Has to come after jpeg_read_header, which fills in the defaults, and before
  // jpeg_start_decompress, which fixes the output format.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width != width || info.output_height != height || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  rgb.resize(static_cast<std::size_t>(width) * height * 3);
  while (info.output_scanline < info.output_height) {
    // jpeg_read_scanlines advances output_scanline itself, so that counter both places the next
    // row and ends the loop.
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(info.output_scanline) * width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// --- PNG out and in

struct PngSink {
  std::string* out;
  bool overflow = false;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // A total of exactly 12582912 bytes still passes. Above that png_error does not return but jumps
  // back into encode_png through png_fail, so the append below is not reached.
  if (sink->out->size() + length > kMaxSavedImageBytes) {
    sink->overflow = true;
    png_error(png, "too large");
  }
  sink->out->append(reinterpret_cast<const char*>(data), length);
}
void png_no_flush(png_structp) {}
void png_silent_warning(png_structp, png_const_charp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// On failure the output may already hold part of a PNG; normalize_generated_image then drops it
// and returns none.
bool encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_silent_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  PngSink sink{&out};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, &png_append, &png_no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngSource {
  std::string_view input;
  std::size_t offset = 0;
};

void png_read_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // The offset moves only past bytes this test let through, so the subtraction cannot wrap below
  // zero.
  if (length > source->input.size() - source->offset) png_error(png, "truncated");
  std::memcpy(data, source->input.data() + source->offset, length);
  source->offset += length;
}

// Reads the header and the chunks before the image data; the pixels are not decoded.
bool check_png(std::string_view input) {
  if (input.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(input.data()), 0, 8) != 0) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_silent_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource source{input};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Both limits must be in place before png_read_info, which reads the picture's size and may
  // allocate memory for the chunks it meets.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxDecodedImageBytes);
  png_set_read_fn(png, &source, &png_read_memory);
  png_read_info(png, info);
  const std::uint64_t width = png_get_image_width(png, info);
  const std::uint64_t height = png_get_image_height(png, info);
  const std::uint64_t channels = png_get_channels(png, info);
  const std::uint64_t depth = png_get_bit_depth(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
  // Rounds the bits up to whole bytes. A 4096 by 4096 picture with four 8-bit channels needs
  // 67108864 bytes and is just allowed; with 16-bit channels it needs twice that and is refused.
  return (width * height * channels * depth + 7) / 8 <= kMaxDecodedImageBytes;
}

}  // namespace

// The flag alone chooses the path and the format is not detected: JPEG bytes passed with false
// fail the PNG signature test and give none.
std::optional<std::string> normalize_generated_image(std::string_view bytes, bool is_jpeg) {
  if (!is_jpeg) {
    if (!check_png(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
  if (!decode_jpeg(bytes, rgb, width, height)) return std::nullopt;
  std::string png;
  if (!encode_png(rgb, width, height, png)) return std::nullopt;
  return png;
}

std::string sha256_hex(std::string_view bytes) {
  return common::digest::sha256_hex(bytes);
}

}  // namespace vellumo::core::server::media
