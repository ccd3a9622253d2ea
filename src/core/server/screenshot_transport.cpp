/*
 * Re-encodes a PNG screenshot as JPEG with libpng and libjpeg and packs the outcome into a base64
 * data URL. Data flows from the PNG header through size and depth checks to decoded pixels, then
 * to a packed RGB buffer, then to one or more encoder runs at falling quality. A step that cannot
 * continue hands the untouched input to keep_png with a reason string, so a refusal still yields a
 * data URL. Errors inside both libraries come back by longjmp to a jump point in the function that
 * was running them.
 */
#include "src/core/server/screenshot_transport.h"

#include "common/base64/base64.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vellumo::core::server {
namespace {

// The byte count is that of the raw PNG, not of the longer base64 text: a 300-byte PNG gives 300
// here and 400 characters after the URL prefix.
ScreenshotTransport keep_png(std::string_view png, std::string reason) {
  ScreenshotTransport result;
  result.data_url = "data:image/png;base64," + base64_encode(png);
  result.format = "png";
  result.bytes = png.size();
  result.png_kept_reason = std::move(reason);
  result.transcoded = false;
  return result;
}

// A cursor over the caller's bytes. The view owns nothing, so the input must outlive the decoder
// that reads through it.
struct PngReader {
  std::string_view input;
  std::size_t offset = 0;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // The offset never passes the input size, so the subtraction cannot wrap. With 10 bytes, offset
  // 8 and a request for 4, 2 < 4 holds and png_error jumps away instead of returning, so the copy
  // below is not reached.
  if (reader->input.size() - reader->offset < length) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->input.data() + reader->offset, length);
  reader->offset += length;
}

void png_quiet_warning(png_structp, png_const_charp) {}

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<std::uint8_t> pixels;
  std::size_t row_bytes = 0;
};

enum class PngStep { header_failed, decode_failed, ok };

// Reads the header (no transformations). The pixel data is decoded only after the caller's
// dimension and depth checks, by `decode_png_pixels`.
class PngDecoder {
 public:
  explicit PngDecoder(std::string_view input) : reader_{input} {}
  ~PngDecoder() {
    // Also runs after a header failure halfway through, when the info struct may not exist yet.
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }

  bool read_header(DecodedPng& out) {
    // The length test comes first because the comparison reads 8 bytes. It leaves the reader's
    // offset at 0, so libpng still sees the signature when it reads the header.
    if (reader_.input.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(reader_.input.data()), 0, 8) != 0)
      return false;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, &png_quiet_warning);
    if (!png_) return false;
    info_ = png_create_info_struct(png_);
    if (!info_) return false;
    // libpng reports a fatal error by jumping here, with a nonzero result. Each method that drives
    // the library sets its own jump point, since jumping into a function that has already returned
    // is undefined.
    if (setjmp(png_jmpbuf(png_))) return false;
    // Our own limits are checked after the header; let the library accept what it can describe.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
    // libpng keeps the address of the reader member, so the decoder must stay where it is from
    // here until it is destroyed.
    png_set_read_fn(png_, &reader_, &png_read_from_memory);
    png_read_info(png_, info_);
    out.width = png_get_image_width(png_, info_);
    out.height = png_get_image_height(png_, info_);
    out.bit_depth = png_get_bit_depth(png_, info_);
    out.color_type = png_get_color_type(png_, info_);
    return true;
  }

  // Decodes the pixels into `out`. The buffers are made before the library is called, and the
  // functions that can jump back hold no C++ object, so a corrupt image leaks nothing.
  bool read_pixels(DecodedPng& out) {
    int passes = 0;
    std::size_t row_bytes = 0;
    // Needs an earlier successful read_header on this decoder, with the height it stored still in
    // the output struct.
    if (!prepare_rows(passes, row_bytes)) return false;
    out.row_bytes = row_bytes;
    out.pixels.assign(row_bytes * out.height, 0);
    std::vector<png_bytep> rows(out.height);
    // Row pointers into one contiguous buffer let each interlace pass return to the same rows and
    // fill in more pixels.
    for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + y * row_bytes;
    return read_rows(rows.data(), out.height, passes);
  }

 private:
  bool prepare_rows(int& passes, std::size_t& row_bytes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    // Gives 1 for a plain image and 7 for an interlaced one. It must precede the info update,
    // after which the row size is final.
    passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    row_bytes = png_get_rowbytes(png_, info_);
    return true;
  }

  bool read_rows(png_bytep* rows, std::uint32_t height, int passes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    for (int pass = 0; pass < passes; ++pass)
      for (std::uint32_t y = 0; y < height; ++y) png_read_row(png_, rows[y], nullptr);
    return true;
  }

  PngReader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The library's struct must stay the first member: the error handler gets a pointer to it and
// casts that back to the whole struct.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  // The library's default handler ends the process. A handler must not return either, so this one
  // jumps back into encode_jpeg.
  std::longjmp(manager->jump, 1);
}

void jpeg_quiet_message(j_common_ptr) {}

}  // namespace

std::string base64_encode(std::string_view bytes) { return common::base64_encode(bytes); }

// A transcoded result has no reason and so gives false.
bool screenshot_fallback_is_unexpected(const ScreenshotTransport& result) {
  return result.png_kept_reason && *result.png_kept_reason != "lossless_requested" &&
         *result.png_kept_reason != "jpeg_not_smaller";
}

namespace detail {

std::optional<std::string> encode_jpeg(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                                       int quality) {
  jpeg_compress_struct info{};
  JpegErrorManager errors{};
  // Set before the compressor is created, because creation can already report an error through
  // this manager.
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &jpeg_error_exit;
  errors.base.output_message = &jpeg_quiet_message;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);  // JFIF, YCbCr with 2x2 chroma subsampling
  // One chroma sample covers a 2x2 block of pixels. The factors must follow jpeg_set_defaults,
  // which fills in the component table, and precede the start of compression.
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
  info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Rows are packed without padding: at width 100, scanline 2 starts at byte 600.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

ScreenshotTransport transcode_screenshot_with(std::string_view png, bool lossless, JpegEncoder encoder) {
  if (lossless) return keep_png(png, "lossless_requested");
  DecodedPng image;
  PngDecoder decoder(png);
  if (!decoder.read_header(image)) return keep_png(png, "png_decode_failed");
  // Checked before any pixel buffer is allocated, so a tiny file that declares a huge image costs
  // no memory. 8192 x 4096 is exactly the pixel limit and passes; 8192 x 4097 does not.
  if (image.width > kScreenshotMaxSide || image.height > kScreenshotMaxSide ||
      static_cast<std::uint64_t>(image.width) * image.height > kScreenshotMaxPixels)
    return keep_png(png, "png_dimensions_unsupported");
  // No depth conversion is requested from libpng, and the copy loop below takes one byte per
  // sample.
  if (image.bit_depth != 8) return keep_png(png, "png_bit_depth_unsupported");
  if (!decoder.read_pixels(image)) return keep_png(png, "png_decode_failed");

  std::size_t channels = 0;
  switch (image.color_type) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    case PNG_COLOR_TYPE_PALETTE: return keep_png(png, "png_color_type_unsupported");
    default: return keep_png(png, "png_decode_failed");
  }
  const std::size_t pixel_count = static_cast<std::size_t>(image.width) * image.height;
  // The loop below steps by pixel and ignores row boundaries, so rows must have no extra bytes:
  // 100 RGBA pixels must give 400.
  if (image.row_bytes != static_cast<std::size_t>(image.width) * channels) return keep_png(png, "png_decode_failed");
  std::vector<std::uint8_t> rgb;
  rgb.reserve(pixel_count * 3);
  for (std::size_t p = 0; p < pixel_count; ++p) {
    const std::uint8_t* px = image.pixels.data() + p * channels;
    if (channels <= 2) {
      rgb.insert(rgb.end(), {px[0], px[0], px[0]});  // gray (alpha dropped)
    } else {
      rgb.insert(rgb.end(), {px[0], px[1], px[2]});  // alpha dropped, not blended
    }
  }
  // Frees the decoded copy before encoding; at the pixel limit with four channels it holds
  // 134217728 bytes.
  image.pixels.clear();
  image.pixels.shrink_to_fit();
  if (rgb.size() != pixel_count * 3) return keep_png(png, "png_decode_failed");

  std::optional<std::string> jpeg;
  std::uint8_t quality = 0;
  for (std::uint8_t q : kScreenshotQualities) {
    jpeg = encoder(rgb.data(), image.width, image.height, q);
    if (!jpeg) return keep_png(png, "jpeg_encode_failed");
    quality = q;
    // Stops at the first quality that fits. If 85 gives 500000 bytes and 70 gives 290000, the
    // result is 70 and 60 is not tried. If none fits, the last encoding is still used.
    if (jpeg->size() <= kScreenshotJpegTargetBytes) break;
  }
  // A tie keeps the PNG, which is lossless at the same size.
  if (jpeg->size() >= png.size()) return keep_png(png, "jpeg_not_smaller");
  ScreenshotTransport result;
  result.data_url = "data:image/jpeg;base64," + base64_encode(*jpeg);
  result.format = "jpeg";
  result.bytes = jpeg->size();
  result.transcoded = true;
  result.quality = quality;
  return result;
}

}  // namespace detail

ScreenshotTransport transcode_screenshot(std::string_view png_bytes, bool lossless) {
  return detail::transcode_screenshot_with(png_bytes, lossless, &detail::encode_jpeg);
}

}  // namespace vellumo::core::server
