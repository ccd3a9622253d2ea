/*
 * Checks how a screenshot PNG becomes a data URL: either a smaller JPEG, or the original bytes
 * with a reason for keeping them. Helpers build images through libpng, or chunk by chunk where a
 * broken or oversized file is needed. A fake encoder replaces the real one where the descent
 * through the qualities matters, since it makes the encoded sizes exact. The program's `operator
 * new` and `operator delete` are replaced by counting versions, so a failed decode can be checked
 * for leaks.
 */
#include "src/core/server/screenshot_transport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <map>
#include <random>
#include <vector>

// Live C++ allocations of this test program, to see that a failed decode frees what it made.
namespace {
// Constant-initialised, so allocations made before `main` are counted correctly too.
std::atomic<long> live_allocations{0};
}  // namespace

// The replacement pair is matched; g++ cannot see that through the inlined calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // `new` must return a usable pointer even for zero bytes, while `malloc(0)` may return null, so
  // at least one byte is requested.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  // Relaxed order is enough, because only the total matters and no other data depends on it.
  live_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
// A null pointer was never counted, so it must not lower the count. Memory that a library takes
// directly from `malloc` is outside this count.
void operator delete(void* p) noexcept {
  if (!p) return;
  live_allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
// The compiler may call the sized form, so it forwards to the counting one and keeps both sides
// balanced.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace vellumo::core::server {
namespace {

// Called by libpng for each piece of output; the I/O pointer is the string registered in
// `make_png`.
void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Encodes a PNG; `pixel(x, y)` returns the samples of one pixel (bytes per sample: depth/8).
std::string make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                     const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& pixel,
                     bool with_palette = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point; the structures are then released and
  // the result is an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, &append_to_string, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  // The palette has to be set before `png_write_info`, which writes it out along with the header.
  if (with_palette) png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::vector<std::uint8_t> row;
    for (std::uint32_t x = 0; x < width; ++x) {
      auto samples = pixel(x, y);
      row.insert(row.end(), samples.begin(), samples.end());
    }
    if (bit_depth < 8) {  // pack: callers give one byte per pixel of 0/1
      // Rounds up to whole bytes: four pixels take one byte at 1 bit each and two bytes at 4 bits
      // each.
      std::vector<std::uint8_t> packed((width * bit_depth + 7) / 8, 0);
      // The leftmost pixel goes into the highest bits. Four pixels of value 1 become 0xF0 at 1
      // bit, and 0x11 0x11 at 4 bits.
      for (std::uint32_t x = 0; x < width; ++x)
        packed[x * bit_depth / 8] |= static_cast<std::uint8_t>(row[x] << (8 - bit_depth - (x * bit_depth) % 8));
      row = packed;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Writes length, type, data and checksum. The length covers the data alone but the checksum covers
// type and data, so these two are joined first.
void append_chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG with a valid header of any size and an IDAT that cannot be decoded.
std::string header_only_png(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  // The explicit length is needed because the text contains zero bytes, at which a plain
  // conversion would stop.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, gray, deflate, filter 0, no interlace
  append_chunk(out, "IHDR", ihdr);
  // 78 9c is a proper zlib header, but ff then asks for a reserved block type, so inflating fails
  // at the first block.
  append_chunk(out, "IDAT", std::string("\x78\x9c\xff\xff", 4));
  append_chunk(out, "IEND", "");
  return out;
}

std::string noisy_rgba_png(std::uint32_t side) {
  // The fixed seed gives the same image on each run. Noise compresses badly as PNG, which leaves
  // room for a JPEG to be smaller.
  std::mt19937 random(7);
  return make_png(side, side, PNG_COLOR_TYPE_RGB_ALPHA, 8, [&](std::uint32_t, std::uint32_t) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                                     static_cast<std::uint8_t>(random()), 255};
  });
}

TEST(ScreenshotTransport, LosslessKeepsTheBytesUnparsed) {
  // These bytes would fail to decode, so keeping them with `lossless_requested` shows that this
  // choice comes before any parsing.
  std::string bytes = "not a png at all";
  auto result = transcode_screenshot(bytes, true);
  EXPECT_EQ(result.format, "png");
  EXPECT_EQ(result.png_kept_reason, "lossless_requested");
  EXPECT_EQ(result.data_url, "data:image/png;base64," + base64_encode(bytes));
  EXPECT_EQ(result.bytes, bytes.size());
  EXPECT_FALSE(result.transcoded);
  EXPECT_FALSE(screenshot_fallback_is_unexpected(result));
}

TEST(ScreenshotTransport, KeptReasonsInCheckOrder) {
  // Callers supply raw sample bytes: one per pixel up to 8 bits, two at 16 bits.
  auto gray = [](std::uint32_t, std::uint32_t) { return std::vector<std::uint8_t>{1}; };
  auto gray16 = [](std::uint32_t, std::uint32_t) { return std::vector<std::uint8_t>{1, 2}; };
  struct Case {
    std::string name, png, reason;
  };
  // The truncated file keeps its 33 bytes of signature and header plus 7 more. 65536 by 1 is few
  // pixels but too wide; 8192 by 4097 is one row too many. Both have undecodable data, so their
  // reason shows that dimensions are checked before decoding, while 8192 by 4096 passes that check
  // and then fails to decode.
  std::vector<Case> cases = {
      {"not a png", "GIF89a....", "png_decode_failed"},
      {"truncated", make_png(4, 4, PNG_COLOR_TYPE_GRAY, 8, gray).substr(0, 40), "png_decode_failed"},
      {"16-bit", make_png(4, 4, PNG_COLOR_TYPE_GRAY, 16, gray16), "png_bit_depth_unsupported"},
      {"1-bit", make_png(4, 4, PNG_COLOR_TYPE_GRAY, 1, gray), "png_bit_depth_unsupported"},
      {"4-bit", make_png(4, 4, PNG_COLOR_TYPE_GRAY, 4, gray), "png_bit_depth_unsupported"},
      {"palette", make_png(4, 4, PNG_COLOR_TYPE_PALETTE, 8, [](auto, auto) { return std::vector<std::uint8_t>{1}; }, true),
       "png_color_type_unsupported"},
      {"too wide", header_only_png(65536, 1), "png_dimensions_unsupported"},
      {"too many pixels", header_only_png(8192, 4097), "png_dimensions_unsupported"},
      {"largest allowed, broken data", header_only_png(8192, 4096), "png_decode_failed"},
      {"flat tiny image", make_png(2, 2, PNG_COLOR_TYPE_RGB, 8, [](auto, auto) { return std::vector<std::uint8_t>{9, 9, 9}; }),
       "jpeg_not_smaller"},
  };
  for (const auto& c : cases) {
    auto result = transcode_screenshot(c.png, false);
    EXPECT_EQ(result.png_kept_reason, c.reason) << c.name;
    EXPECT_EQ(result.format, "png") << c.name;
    EXPECT_EQ(result.data_url, "data:image/png;base64," + base64_encode(c.png)) << c.name;
    // A JPEG that would not be smaller is an ordinary outcome; the other reasons in this table
    // count as unexpected.
    EXPECT_EQ(screenshot_fallback_is_unexpected(result), c.reason != "jpeg_not_smaller") << c.name;
  }
}

TEST(ScreenshotTransport, ACorruptImageLeaksNothing) {
  // Valid header, pixel data that fails in the middle of the rows.
  std::string png = header_only_png(64, 64);
  transcode_screenshot(png, false);  // first use sets up whatever the libraries keep
  const long before = live_allocations.load();
  // Repeating the decode makes a leak of even one block per call visible as 50. Each result is
  // destroyed within its round, so the count must return exactly to its start.
  for (int i = 0; i < 50; ++i) {
    auto result = transcode_screenshot(png, false);
    ASSERT_EQ(result.png_kept_reason, "png_decode_failed");
  }
  EXPECT_EQ(live_allocations.load(), before);
}

TEST(ScreenshotTransport, NoisyImageBecomesASmallerJpeg) {
  std::string png = noisy_rgba_png(128);
  auto result = transcode_screenshot(png, false);
  ASSERT_TRUE(result.transcoded) << result.png_kept_reason.value_or("");
  EXPECT_EQ(result.format, "jpeg");
  // 85 is the first quality tried, so this image needed no descent.
  EXPECT_EQ(result.quality, 85);
  EXPECT_LT(result.bytes, png.size());
  EXPECT_FALSE(result.png_kept_reason);
  EXPECT_EQ(result.data_url.rfind("data:image/jpeg;base64,/9j/", 0), 0u);  // FF D8 FF: a JPEG
  EXPECT_FALSE(screenshot_fallback_is_unexpected(result));
}

// A fake encoder with a size per quality, recording the pixels it was given.
std::map<int, std::size_t> g_sizes;
// The qualities in the order they were requested, which shows where the descent stopped.
std::vector<int> g_qualities_asked;
std::vector<std::uint8_t> g_first_pixel;

// Stands in for the real encoder and reads its behaviour from the variables above. A quality
// without an entry counts as an encoding failure; the returned bytes are filler, since only their
// number matters here.
std::optional<std::string> fake_encoder(const std::uint8_t* rgb, std::uint32_t, std::uint32_t, int quality) {
  g_qualities_asked.push_back(quality);
  g_first_pixel.assign(rgb, rgb + 3);
  auto it = g_sizes.find(quality);
  if (it == g_sizes.end()) return std::nullopt;
  return std::string(it->second, 'j');
}

TEST(ScreenshotTransport, QualityDescentStopsAtTheFirstSmallEnoughEncoding) {
  // A valid image followed by padding, so the input counts as 2,000,000 bytes.
  std::string png = make_png(2, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, [](std::uint32_t x, std::uint32_t y) {
    // The first pixel is fully transparent but has its own colour, so blending would change the
    // bytes recorded by the encoder.
    return x == 0 && y == 0 ? std::vector<std::uint8_t>{10, 20, 30, 0} : std::vector<std::uint8_t>{1, 2, 3, 255};
  });
  png.resize(2000000, '\0');
  struct Case {
    std::map<int, std::size_t> sizes;
    std::optional<int> quality;
    std::optional<std::string> reason;
    std::vector<int> asked;
  };
  // 400000 bytes at quality 85 is too much, so 70 is tried. At 60, the last step, 350000 is
  // accepted because it only has to be smaller than the PNG; 2000000 equals the PNG and is
  // refused. A failed encoding at 70 ends the descent, so 60 is never asked.
  std::vector<Case> cases = {
      {{{85, 300000}}, 85, std::nullopt, {85}},
      {{{85, 307182}}, 85, std::nullopt, {85}},
      {{{85, 400000}, {70, 250000}}, 70, std::nullopt, {85, 70}},
      {{{85, 500000}, {70, 400000}, {60, 350000}}, 60, std::nullopt, {85, 70, 60}},
      {{{85, 500000}, {70, 400000}, {60, 2000000}}, std::nullopt, "jpeg_not_smaller", {85, 70, 60}},
      {{{85, 500000}}, std::nullopt, "jpeg_encode_failed", {85, 70}},
  };
  for (const auto& c : cases) {
    // The encoder's variables outlive a case, so sizes and recorded qualities are both reset
    // before each run.
    g_sizes = c.sizes;
    g_qualities_asked.clear();
    auto result = detail::transcode_screenshot_with(png, false, &fake_encoder);
    EXPECT_EQ(g_qualities_asked, c.asked);
    EXPECT_EQ(result.png_kept_reason, c.reason);
    if (c.quality) {
      EXPECT_TRUE(result.transcoded);
      EXPECT_EQ(result.quality, *c.quality);
      EXPECT_EQ(result.bytes, c.sizes.at(*c.quality));
    }
    // Alpha is dropped, not blended: the transparent pixel keeps its colour bytes.
    EXPECT_EQ(g_first_pixel, (std::vector<std::uint8_t>{10, 20, 30}));
  }
}

TEST(ScreenshotTransport, GrayscaleIsExpandedToRgb) {
  std::string png = make_png(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, [](std::uint32_t x, std::uint32_t) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x == 0 ? 77 : 5), 0};
  });
  png.resize(1000000, '\0');
  // The tiny size is accepted at the first quality, so the result rests on the pixels alone: gray
  // 77 is copied to all three channels and its zero alpha is ignored.
  g_sizes = {{85, 10}};
  auto result = detail::transcode_screenshot_with(png, false, &fake_encoder);
  EXPECT_TRUE(result.transcoded);
  EXPECT_EQ(g_first_pixel, (std::vector<std::uint8_t>{77, 77, 77}));
}

TEST(Base64, StandardAlphabetWithPadding) {
  // One and two leftover bytes give two and one padding signs. The last pair yields slashes, which
  // tells this alphabet from the URL form and shows that high bytes are treated as unsigned.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

}  // namespace
}  // namespace vellumo::core::server
