// The re-encoding of a staged thumbnail file within the thumbnail limits.
#include <fstream>

#include "src/core/checkpoints/bridge/png_buffer.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::checkpoints::bridge {

std::expected<void, std::string> bound_thumbnail_png(const std::filesystem::path& path, const ThumbnailLimits& limits) {
  // Blender wrote the file; a link there is never followed.
  std::error_code status_error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, status_error))) {
    return std::unexpected(std::string("thumbnail is not a regular file"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("thumbnail could not be opened"));
  // One byte more than the limit tells an over-long file apart without reading all of it.
  std::vector<std::uint8_t> bytes(limits.file_limit + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(std::string("thumbnail could not be read"));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limits.file_limit) return std::unexpected(std::string("thumbnail file exceeds limit"));
  auto decoded = decode_png(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto encoded = encode_png(fit_within(*decoded, limits.max_side), limits.encoded_limit);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const std::string_view content(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  auto written = fs_atomic::write_file_atomic(path, content);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace vellumo::core::checkpoints::bridge
