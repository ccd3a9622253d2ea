// The content-defined dry run of a large file with its reading and hashing
// spread over the I/O pool: the file is taken in large spans, each span cut
// and hashed by one pool job, and the spans' chains joined in order into the
// one chain of a single pass. A span is cut in place in the mapped file
// (`io::MappedView`, which survives the file shrinking) or, where the file
// cannot be mapped, from the buffer it was read into. The address is the one
// `fragment_file_dry_run` gives for the same bytes.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::storage {

// Bytes one job reads, cuts and hashes (a multiple of the largest chunk).
inline constexpr std::uint64_t SPREAD_SPAN_SIZE = 4u << 20;
// Jobs under way at once when spans are read into buffers, whatever the pool's size.
inline constexpr unsigned SPREAD_MAX_JOBS = 12;
// Spans under way at once when the file is cut in place (they hold no buffers).
inline constexpr unsigned SPREAD_MAX_WINDOW = 64;

// The bytes each job cuts in place when `workers` jobs at once cut a file of
// `length` bytes: near SPREAD_SPAN_SIZE, chosen so that the spans make whole
// rounds of the workers (the last round does not leave most of them idle), a
// multiple of 64 KiB and at least 1 MiB.
std::uint64_t spread_view_span_size(std::uint64_t length, std::uint64_t workers);
// The jobs that cut a file in place at once at most: one per processor the I/O pool may use.
std::uint64_t spread_view_workers();

// Cuts the first `length` bytes of an open file content-defined and returns the
// address storing them would give; nothing is stored. A read failure or a file
// that ends before `length` fails with the chunker's read failure.
boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> fragment_file_dry_run_spread(
    io::IoFile file, std::uint64_t length, base::AddressContext context);

}  // namespace kestrine::storage
