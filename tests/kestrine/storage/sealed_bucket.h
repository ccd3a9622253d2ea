// Tests that damage one entry of a bucket file on purpose (an entry written wrong, or a bit
// flipped in a file of an older program, which carried no checksum) seal the file again, so
// that the store meets the damaged entry itself rather than a bucket whose checksum fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kestrine/storage/fanout_index.h"

namespace kestrine::storage::testing {

// Recomputes the checksum of a whole bucket file's bytes (its 16-byte header first) when the
// header carries one; a file without one is left as it is.
inline void reseal_bucket_bytes(std::string& file) {
  constexpr std::size_t kHeader = 16;
  if (file.size() < kHeader) return;
  auto* data = reinterpret_cast<std::uint8_t*>(file.data());
  const std::span<std::uint8_t> header(data, kHeader);
  const std::span<const std::uint8_t> body(data + kHeader, file.size() - kHeader);
  if (!bucket_checksum_problem(header, body)) return;
  const std::span<const std::uint8_t> parts[] = {body};
  seal_bucket_header(header, bucket_level_stamp(header), bucket_checksum(parts));
}

}  // namespace kestrine::storage::testing
