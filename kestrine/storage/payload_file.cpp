#include "kestrine/storage/payload_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/writes_in_flight.h"
#include "kestrine/storage/ranged_defragment.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::storage {

namespace {

using error_set::StorageError;

StorageError io_failure(const io::IoError& error, std::string context,
                        std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_with_context(error, context, site));
}

// Opens the file to fill (length set), retrying with the open policy. A file
// written in place is opened without following a link; a temporary is made
// anew (io::open_temporary: `notes` told of it as it is made, nothing else at
// its name followed or removed; with `place` Beside a free name beside it is
// taken instead, `path` then naming it), so nothing is ever written through a
// link. `guard` is set to remove the temporary made.
boost::asio::awaitable<std::expected<io::IoFile, StorageError>> open_target(
    std::filesystem::path& path, bool fresh, bool reserve, std::uint64_t length,
    const std::filesystem::path& destination, const vellumo::common::Clock& clock,
    const std::shared_ptr<const io::psync::TemporaryNotes>& notes, io::psync::TemporaryPlace place,
    std::optional<TemporaryFile>* guard, std::optional<bool> executable) {
  const std::filesystem::path given = path;
  base::RetryPolicy policy = open_retry_policy();
  while (true) {
    io::IoOpenOptions options;
    options.write = true;
    options.create = true;
    options.truncate = true;
    options.no_follow = true;
    auto noting_failed = std::make_shared<bool>(false);
    auto chosen = std::make_shared<std::filesystem::path>();
    // The identity the temporary is made with, told before it is handed
    // over: every failure from here on takes back that very file (the
    // guard), and nothing else at its name.
    auto made = std::make_shared<io::psync::FileIdentityPair>();
    // A fresh temporary takes the permission bits of the file it replaces.
    auto opening = fresh ? io::open_temporary(given, notes, noting_failed, destination, executable, place, chosen, made)
                         : io::open(path, options);
    auto opened = co_await std::move(opening);
    io::IoError failure = opened ? io::IoError{} : opened.error();
    if (opened) {
      if (fresh) {
        path = *chosen;
        if (guard) {
          guard->emplace(path);
          (*guard)->made(*made);
        }
      }
      auto sizing = reserve ? set_len_reserved(*opened, length) : io::set_len(*opened, length);
      auto sized = co_await std::move(sizing);
      if (sized) co_return std::move(*opened);
      failure = sized.error();
    }
    // Something not the write's own at its temporary name, or a record of
    // writes that takes no note: no wait mends either.
    if (*noting_failed) {
      co_return std::unexpected(io_failure(failure, fmt::format("noting the write of {}", destination.string())));
    }
    if (failure.kind() == io::IoErrorKind::AlreadyExists) {
      co_return std::unexpected(io_failure(failure, fmt::format("failed to open file: {}", destination.string())));
    }
    const bool waited = co_await base::retry_wait(policy, clock);
    if (!waited) {
      co_return std::unexpected(io_failure(failure, fmt::format("failed to open file: {}", destination.string())));
    }
  }
}

}  // namespace

io::IoTask<void> set_len_reserved(const io::IoFile& file, std::uint64_t length) {
  auto job = [handle = file.handle, length]() -> io::IoResult<void> {
    if (auto sized = io::psync::set_len(handle->fd(), length); !sized) return sized;
    // Best effort: where the blocks cannot be reserved the writes allocate them.
    while (length != 0 && ::fallocate(handle->fd(), 0, 0, static_cast<off_t>(length)) != 0 && errno == EINTR) {
    }
    return {};
  };
  return io::run_blocking<io::IoResult<void>>(std::move(job));
}

std::string temporary_name_for(std::string_view name) {
  const base::Hash hash =
      payload_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(1 + TEMPORARY_NAME_DIGITS + TEMPORARY_FILE_SUFFIX.size());
  out += '.';
  for (std::size_t i = 0; i < TEMPORARY_NAME_DIGITS / 2; ++i) {
    out += digits[hash.bytes[i] >> 4];
    out += digits[hash.bytes[i] & 0xF];
  }
  out += TEMPORARY_FILE_SUFFIX;
  return out;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& destination) {
  return destination.parent_path() / temporary_name_for(destination.filename().native());
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != 1 + TEMPORARY_NAME_DIGITS + TEMPORARY_FILE_SUFFIX.size() || name.front() != '.' ||
      !name.ends_with(TEMPORARY_FILE_SUFFIX)) {
    return false;
  }
  const std::string_view digits = name.substr(1, TEMPORARY_NAME_DIGITS);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TemporaryFile::~TemporaryFile() {
  if (path_.empty() || !made_) return;
  // Through the driver's blocking call, so that a path of any length goes.
  auto removed = io::psync::remove_file_if_same(path_, made_->device, made_->inode);
  if (!removed && !io::is_absent(removed.error())) {
    base::kestrine_log(base::LogLevel::Warn, READ_LOG_TARGET, "Failed to remove temporary file {}: {}", path_.string(),
                       removed.error().to_string());
  }
}

boost::asio::awaitable<std::expected<std::optional<io::SharedBytes>, StorageError>> read_leaf_payload(
    ReadOptions options, std::shared_ptr<ImmutableStore> store, base::AddressContext partition, base::Address address,
    std::shared_ptr<RemoteConnection> remote, const vellumo::common::Clock& clock) {
  options.decompress = true;
  auto read_fragment_awaitable = read_fragment(options, std::move(store), partition, address, std::move(remote), clock);
  auto top = co_await std::move(read_fragment_awaitable);
  if (!top) co_return std::unexpected(std::move(top.error()));
  if ((top->fragment.flags & 1) != 0) co_return std::optional<io::SharedBytes>();
  const std::uint64_t size = top->fragment.size_content;
  if (top->payload.size() < size) {
    co_return std::unexpected(StorageError(error_set::traced_error_owned(fmt::format(
        "fragment payload of {} bytes is shorter than the window's end {}", top->payload.size(), size))));
  }
  // The payload is the content itself in the usual case: handed on without a copy.
  if (top->payload.size() == size) co_return std::optional<io::SharedBytes>(std::move(top->payload));
  co_return std::optional<io::SharedBytes>(io::SharedBytes::copy_of(top->payload.span().subspan(0, size)));
}

boost::asio::awaitable<std::vector<std::optional<io::SharedBytes>>> read_local_leaves(
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, std::vector<base::Address> addresses) {
  std::vector<std::optional<io::SharedBytes>> out(addresses.size());
  if (!store || addresses.empty()) co_return out;
  for (const base::Address& address : addresses) {
    if (auto in_flight = pending_write_signal(partition.bytes, address)) co_await in_flight->wait();
  }
  auto getting = store->get_many(partition, addresses);
  std::vector<StoreResult<StoredFragment>> got = co_await std::move(getting);
  for (std::size_t i = 0; i < got.size() && i < addresses.size(); ++i) {
    if (!got[i] || base::is_zero_hash(addresses[i].hash)) continue;
    auto matched = expect_matched_payload(std::move(*got[i]));
    if (!matched || (matched->fragment.flags & FRAGMENT_FLAG_FRAGMENTED) != 0) continue;
    auto decoded = decode_loaded_fragment(std::move(matched->payload), matched->fragment, addresses[i], true, true);
    if (!decoded || (decoded->fragment.flags & FRAGMENT_FLAG_FRAGMENTED) != 0) continue;
    const std::uint64_t size = decoded->fragment.size_content;
    if (size == 0 || decoded->payload.size() < size) continue;
    if (decoded->payload.size() == size) {
      out[i] = std::move(decoded->payload);
    } else {
      out[i] = io::SharedBytes::copy_of(decoded->payload.span().subspan(0, size));
    }
  }
  co_return out;
}

namespace {

// A placing told to `before_place` that did not run, withdrawn before the
// temporary goes (`guard`); a withdrawal that fails keeps the temporary,
// and is told in the words returned (none where all went as it should).
// The file made left at its placing name (a rename refused over the
// destination that could not put it back) keeps its placing noted: the
// note is what finds it there again, for the next operation or a take-back.
boost::asio::awaitable<std::string> withdraw_placing(const ReadOptions& options,
                                                     const std::optional<io::FileInfo>& told,
                                                     std::optional<TemporaryFile>& guard) {
  if (!told || !options.placing_withdrawn) co_return std::string();
  if (guard && guard->identity()) {
    auto looking = [temporary = guard->path(), made = *guard->identity()]() {
      return io::psync::stands_at_placing_name(temporary, made);
    };
    auto blocking = io::run_blocking<bool>(std::move(looking));
    if (co_await std::move(blocking)) co_return std::string("; its placing stays noted, for the next operation");
  }
  auto withdrawing = [hook = options.placing_withdrawn, info = *told]() { return (*hook)(info); };
  auto blocking = io::run_blocking<std::expected<void, io::IoError>>(std::move(withdrawing));
  auto withdrawn = co_await std::move(blocking);
  if (withdrawn) co_return std::string();
  if (guard) guard->disarm();
  co_return fmt::format("; withdrawing the note of its placing failed too ({}): the temporary stays, for a take-back",
                        withdrawn.error().to_string());
}

}  // namespace

boost::asio::awaitable<std::expected<PayloadFileResult, StorageError>> read_payload_to_file(PayloadFileRequest r) {
  auto permit = co_await acquire_file_limit_permit();
  if (!permit) {
    co_return std::unexpected(error_set::convert_error_with_location<StorageError>(
        std::move(permit.error()), error_set::Location::with_context(std::source_location::current(), "permit failed")));
  }
  ReadOptions options = r.options;
  options.decompress = true;
  auto read_fragment_awaitable = read_fragment(options, r.store, r.partition, r.address, r.remote, *r.clock);
  auto top = co_await std::move(read_fragment_awaitable);
  if (!top) co_return std::unexpected(std::move(top.error()));
  const std::uint64_t size = top->fragment.size_content;
  if (r.range && r.range->first > size) co_return PayloadFileResult{top->fragment, PayloadFileOutcome::RangeBeyondContent};
  const auto [begin, end] = clamp_window(r.range, size);
  const std::uint64_t length = end - begin;
  const bool is_list = (top->fragment.flags & 1) != 0;
  if (!is_list && top->payload.size() < end) {
    co_return std::unexpected(StorageError(error_set::traced_error_owned(fmt::format(
        "fragment payload of {} bytes is shorter than the window's end {}", top->payload.size(), end))));
  }

  std::filesystem::path target = r.destination;
  std::optional<TemporaryFile> guard;
  if (!r.in_place) {
    target = temporary_path_for(r.destination);
    guard.emplace(target);
  }
  const auto& before_place = r.options.before_place;
  if (!is_list && !r.in_place && !before_place) {
    // A leaf is written whole under the temporary name and renamed into
    // place in one job of the I/O pool.
    auto piece = io::SharedBytes::copy_of(top->payload.span().subspan(begin, length));
    base::RetryPolicy policy = open_retry_policy();
    while (true) {
      auto op = io::write_made_then_rename(target, r.destination, piece, r.flush, r.options.executable.value_or(false),
                                           r.options.temporary_notes, r.options.temporary_place);
      auto written = co_await std::move(op);
      if (written) break;
      io::ReplaceFailure failure = std::move(written.error());
      switch (failure.step) {
        case io::ReplaceStep::Open:
          // Something not the write's own at its temporary name: no wait moves it.
          if (failure.error.kind() == io::IoErrorKind::AlreadyExists) {
            co_return std::unexpected(
                io_failure(failure.error, fmt::format("failed to open file: {}", r.destination.string())));
          }
          break;
        case io::ReplaceStep::Write:
          co_return std::unexpected(io_failure(failure.error, fmt::format("write to file: {}", r.destination.string())));
        case io::ReplaceStep::Sync:
          co_return std::unexpected(io_failure(failure.error, "flush file"));
        case io::ReplaceStep::Rename:
          co_return std::unexpected(io_failure(
              failure.error, fmt::format("rename {} -> {}", target.string(), r.destination.string())));
      }
      const bool waited = co_await base::retry_wait(policy, *r.clock);
      if (!waited) {
        co_return std::unexpected(
            io_failure(failure.error, fmt::format("failed to open file: {}", r.destination.string())));
      }
    }
    guard->disarm();
    co_return PayloadFileResult{top->fragment, PayloadFileOutcome::Written};
  }
  std::optional<io::IoFile> file;
  {
    // Only a file flushed before its rename gets its blocks reserved: an
    // unflushed one is allocated as it is written out, which the file system
    // does before it records the rename over the old file.
    const bool reserve = !r.in_place && r.flush;
    auto opening = open_target(target, !r.in_place, reserve, length, r.destination, *r.clock,
                               r.options.temporary_notes, r.options.temporary_place, guard ? &guard : nullptr,
                               r.options.executable);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    file.emplace(std::move(*opened));
  }
  if (is_list) {
    RangedSource source{options, r.store, r.partition, r.address, top->fragment, std::move(top->payload),
                        begin,   end,     r.remote,    r.clock};
    // A file flushed before its rename has its blocks reserved and is written out by that flush;
    // an unflushed one has the write-out of each piece started as it is written, spread over the
    // writes instead of falling to its caller's flush or to the rename.
    auto defragment_to_file_awaitable = defragment_to_file(std::move(source), *file, !r.flush);
    auto streamed = co_await std::move(defragment_to_file_awaitable);
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));
  } else if (length != 0) {
    auto piece = io::SharedBytes::copy_of(top->payload.span().subspan(begin, length));
    auto write_all_at_awaitable = io::write_all_at(*file, 0, std::move(piece));
    auto written = co_await std::move(write_all_at_awaitable);
    if (!written) co_return std::unexpected(io_failure(written.error(), fmt::format("write to file: {}", r.destination.string())));
  }
  if (r.options.executable) {
    // The file reaches its name carrying its mode: a stop after the rename
    // never leaves the new content with the old bits.
    auto set = co_await io::set_file_executable(*file, *r.options.executable);
    if (!set) co_return std::unexpected(io_failure(set.error(), fmt::format("set the mode of {}", target.string())));
  }
  if (r.flush) {
    auto sync_awaitable = io::sync(*file, false);
    auto synced = co_await std::move(sync_awaitable);
    if (!synced) co_return std::unexpected(io_failure(synced.error(), "flush file"));
  }
  std::optional<io::FileInfo> told_placed;
  if (before_place && !r.in_place) {
    // The file is told as it is now, complete: the rename keeps what identifies it.
    auto file_metadata_awaitable = io::file_metadata(*file);
    auto described = co_await std::move(file_metadata_awaitable);
    if (!described) co_return std::unexpected(io_failure(described.error(), fmt::format("read metadata of {}", target.string())));
    // A note that failed may still have reached its record (written, its sync refused).
    told_placed = *described;
    auto telling = [hook = before_place, info = *described]() { return (*hook)(info); };
    auto blocking = io::run_blocking<std::expected<void, io::IoError>>(std::move(telling));
    auto told = co_await std::move(blocking);
    if (!told) {
      auto withdrawing = withdraw_placing(r.options, told_placed, guard);
      const std::string withdrawal = co_await std::move(withdrawing);
      co_return std::unexpected(
          io_failure(told.error(), fmt::format("noting the write of {}{}", r.destination.string(), withdrawal)));
    }
  }
  file.reset();
  if (r.in_place) co_return PayloadFileResult{top->fragment, PayloadFileOutcome::Written};
  // Only the file made for the write goes over the destination.
  auto renaming = guard->identity() ? io::rename_made_temporary(io::psync::MadeTemporary{target, *guard->identity()},
                                                                r.destination)
                                    : io::rename(target, r.destination);
  auto renamed = co_await std::move(renaming);
  if (!renamed) {
    auto withdrawing = withdraw_placing(r.options, told_placed, guard);
    const std::string withdrawal = co_await std::move(withdrawing);
    co_return std::unexpected(io_failure(
        renamed.error(), fmt::format("rename {} -> {}{}", target.string(), r.destination.string(), withdrawal)));
  }
  guard->disarm();
  if (told_placed && r.options.placing_confirmed) {
    // Its confirmation proves the placing ran: with synced files, only once the rename is on the device.
    if (r.flush) {
      auto settling = io::sync_folder_of(r.destination);
      auto settled = co_await std::move(settling);
      if (!settled) {
        co_return std::unexpected(io_failure(settled.error(), fmt::format("flush folder of {}", r.destination.string())));
      }
    }
    auto confirming = [hook = r.options.placing_confirmed, info = *told_placed]() {
      (*hook)(info);
      return true;
    };
    auto blocking = io::run_blocking<bool>(std::move(confirming));
    co_await std::move(blocking);
  }
  co_return PayloadFileResult{top->fragment, PayloadFileOutcome::Written};
}

}  // namespace kestrine::storage
