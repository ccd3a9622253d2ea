// Delivering a byte range of a stored fragment tree without holding the whole
// content in memory: a walk task descends the lists and sends one work item
// per chunk that overlaps the range (in content order) over a bounded channel;
// the delivery stage loads the chunks under the process-wide memory budget
// and either writes every piece at its place in an open file (any order) or
// hands the pieces, in content order, to a consumer's channel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/fragment_load.h"

namespace kestrine::storage {

inline constexpr std::size_t WORK_ITEM_CAPACITY = 512;
// Chunks loaded ahead of the consumer in stream mode.
inline constexpr std::size_t STREAM_LOADS_AHEAD = 64;
// Bytes (in the 1 KiB permits of the memory budget) loaded ahead of the writes in file mode:
// 4 MiB. Each piece in the window holds its decompressed bytes and, while it is decoded, its
// stored form; the window bounds what a restore holds whatever the file's size, and 4 MiB of
// pieces keep the readers and the writes of the I/O pool busy.
inline constexpr std::uint64_t FILE_LOADS_AHEAD_PERMITS = 4 * 1024;

// One chunk to deliver: its address, the part of its content in the range,
// and where that part goes (bytes from the range's start).
struct StreamWorkItem {
  base::Address chunk;
  std::uint64_t chunk_size = 0;
  std::uint64_t piece_start = 0;
  std::uint64_t piece_end = 0;
  std::uint64_t output_offset = 0;
};

struct RangedSource {
  ReadOptions options;
  std::shared_ptr<ImmutableStore> store;
  base::AddressContext partition;
  base::Address address;  // the root list's
  base::Fragment root;
  io::SharedBytes root_payload;
  std::uint64_t start = 0;  // the range, already clamped to the root's content
  std::uint64_t end = 0;
  std::shared_ptr<RemoteConnection> remote;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
};

// Writes the range into `file` at offsets 0..length-1; fails when the pieces
// do not add up to the range ("defragmented content covers {} of {} bytes").
// With `start_writeout` the device write of each piece is started as it is
// written (for a file its caller flushes or renames once complete: the device
// writes while the later pieces load, instead of all at the end).
boost::asio::awaitable<std::expected<void, error_set::StorageError>> defragment_to_file(RangedSource source,
                                                                                        io::IoFile file,
                                                                                        bool start_writeout);

// Sends the range's bytes, in order, to `consumer`; closes it at the end
// (also after a failure, which is returned).
boost::asio::awaitable<std::expected<void, error_set::StorageError>> defragment_to_stream(
    RangedSource source, vellumo::common::async::Channel<io::SharedBytes> consumer);

}  // namespace kestrine::storage
