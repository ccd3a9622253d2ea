// Writing stored content (or a range of it) into a file on disk, the last
// step of restoring a working file. The bytes always go into a temporary file
// beside the destination, made anew (never through a link; whatever else
// stands at that name refuses the write and stays, see
// io::psync::make_temporary_file, unless the read's options ask for a free
// name beside it), that is renamed over the destination once
// complete, unless the caller asks for the write in place. A failed write
// leaves the destination as it was and removes its temporary file. Paths of
// any length are written (io::PathAt).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/fragment_content.h"

namespace kestrine::storage {

inline constexpr std::string_view TEMPORARY_FILE_SUFFIX = ".~kestrinetemp";
inline constexpr std::size_t TEMPORARY_NAME_DIGITS = 20;

// The temporary name every write of the file `name` goes through, in the same
// folder: "." and 20 lower-case hexadecimal digits of the name's BLAKE3 hash,
// then TEMPORARY_FILE_SUFFIX; 35 bytes whatever the name, so that it fits
// every folder that can hold the name (a name of 255 bytes included). One name
// per file: writers of different files of one folder never meet at it, and,
// ending in the suffix, it is never staged. A temporary left by a stopped
// write is removed by the take-back of the operation that noted it, never by
// its name.
std::string temporary_name_for(std::string_view name);
// The destination's folder joined with temporary_name_for(its file name).
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);
// Whether `name` has the form temporary_name_for gives (of any file).
bool is_temporary_name(std::string_view name);

// Removes its file when it goes, unless disarmed first: only once it is told
// the identity of the file made there (`made`), and only while that very
// file stands at the name. Anything else there is never removed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::filesystem::path& path() const { return path_; }
  void made(io::psync::FileIdentityPair identity) { made_ = identity; }
  const std::optional<io::psync::FileIdentityPair>& identity() const { return made_; }
  void disarm() { path_.clear(); }

 private:
  std::filesystem::path path_;
  std::optional<io::psync::FileIdentityPair> made_;
};

// Gives a file made anew for restored content its length and reserves its
// blocks (fallocate; a file system without it keeps the plain length), in one
// job of the I/O pool. Only for a file that is flushed before its rename: with
// the blocks reserved before the bytes arrive, neither the writes nor the
// flush allocate under the file's lock. An unflushed file keeps the plain
// length, so that the file system allocates its blocks as it writes them out
// and does that before it records a rename over the old file (ext4 guards
// files replaced unsynced that way); reserved blocks would let a power loss
// leave the new length over blocks never written.
io::IoTask<void> set_len_reserved(const io::IoFile& file, std::uint64_t length);

struct PayloadFileRequest {
  ReadOptions options;
  std::shared_ptr<ImmutableStore> store;
  base::AddressContext partition;
  base::Address address;
  std::filesystem::path destination;
  ContentWindow range;
  bool in_place = false;
  bool flush = false;
  std::shared_ptr<RemoteConnection> remote;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
};

enum class PayloadFileOutcome : std::uint8_t { Written, RangeBeyondContent };

struct PayloadFileResult {
  base::Fragment fragment;  // the top fragment's record
  PayloadFileOutcome outcome = PayloadFileOutcome::Written;
};

boost::asio::awaitable<std::expected<PayloadFileResult, error_set::StorageError>> read_payload_to_file(
    PayloadFileRequest request);

// The content stored at `address` when it is one leaf fragment: its bytes
// whole, for a caller that writes them itself (through a temporary name, like
// read_payload_to_file). A list is not read past its top fragment: the answer
// is then empty and the content is streamed by read_payload_to_file.
boost::asio::awaitable<std::expected<std::optional<io::SharedBytes>, error_set::StorageError>> read_leaf_payload(
    ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition, base::Address address,
    std::shared_ptr<RemoteConnection> remote, const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The contents of many addresses that the local store holds as single leaf
// fragments, read by one batched store read (ImmutableStore::get_many) and
// each decoded and checked against its address whatever `options.verify`
// says; one answer per address, none where the batch gives no sound leaf (a
// list, a miss, a copy that fails its check, an empty content): the caller
// reads that one with read_leaf_payload, which reports or mends it. A write of
// one of the addresses in flight in this process is waited for first.
boost::asio::awaitable<std::vector<std::optional<io::SharedBytes>>> read_local_leaves(
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, std::vector<base::Address> addresses);

}  // namespace kestrine::storage
