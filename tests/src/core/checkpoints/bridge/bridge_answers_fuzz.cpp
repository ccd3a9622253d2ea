// Feeds arbitrary bytes to the readers of the extension's thumbnail answers and to the PNG
// decoder: as a JSON answer, as capture failure lines, as two paths to compare (split at the
// first newline), and as PNG bytes. A decoded image must fit, encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/json_reader/json_reader.h"
#include "src/core/checkpoints/bridge/png_buffer.h"
#include "src/core/checkpoints/bridge/thumbnail_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::checkpoints::bridge;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)summarize_capture_failure_line(input);
  (void)summarize_capture_failure_detail(input);
  const auto newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);
  const std::string_view second = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  if (!same_path_text(first, first)) std::abort();
  if (same_path_text(first, second) != same_path_text(second, first)) std::abort();

  if (auto value = vellumo::common::json_reader::parse_strict<nlohmann::json>(input)) {
    auto capture = parse_thumbnail_capture(*value);
    if (capture.attempts && capture.attempts->size() > kMaxCaptureAttempts) std::abort();
    (void)check_current_view_acknowledgement(capture);
  }

  auto image = decode_png(std::span<const std::uint8_t>(data, size), 64);
  if (image) {
    if (image->pixels.size() != static_cast<std::size_t>(image->width) * image->height * 4) std::abort();
    auto fitted = fit_within(*image, 16);
    if (fitted.width > 16 || fitted.height > 16 || fitted.width == 0 || fitted.height == 0) std::abort();
    auto encoded = encode_png(fitted, std::size_t{1} << 20);
    if (!encoded) std::abort();
    auto again = decode_png(*encoded, 64);
    if (!again || again->width != fitted.width || again->height != fitted.height) std::abort();
  }
  return 0;
}
