#include "kestrine/revision/merge/text_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <exception>
#include <functional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/group_wait.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/infer/infer.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/text/text.h"

namespace kestrine::revision::merge {
namespace {

namespace stdfs = std::filesystem;
using fs::FsResult;

FsResult<paths::RepoPath> repo_path_of(const std::string& text) {
  auto path = paths::repo_path_from_relative(text);
  if (!path) return std::unexpected(error_set::LibraryErrorKind::make(error_set::InvalidPath{text}));
  return std::move(*path);
}

// An input path as the read will open it.
FsResult<stdfs::path> input_path(const fs::FilesystemProvider* provider, const std::string& text) {
  if (!provider) return stdfs::path(text);
  auto path = repo_path_of(text);
  if (!path) return std::unexpected(std::move(path.error()));
  return provider->os_path(*path);
}

boost::asio::any_io_executor read_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

boost::asio::awaitable<io::IoResult<io::SharedBytes>> read_whole(stdfs::path path) {
  auto read_file_awaitable = io::read_file(std::move(path));
  co_return co_await std::move(read_file_awaitable);
}

// A read input's bytes, as they are: the line merge works on bytes, so that
// what neither side changed is written back byte for byte. Only an input that
// is text in full is merged line by line; any other is refused, and the
// caller keeps the conflict (or takes a side whole).
FsResult<std::string> input_bytes(std::exception_ptr failure, io::IoResult<io::SharedBytes>& read,
                                  const stdfs::path& path) {
  if (failure) {
    return std::unexpected(
        fs::filesystem_provider_error(io::IoError::custom(io::IoErrorKind::Other, "The file read did not finish")));
  }
  if (!read) return std::unexpected(fs::filesystem_provider_error(read.error()));
  const std::span<const std::uint8_t> bytes(read->data(), read->size());
  if (!infer::is_text_in_full(bytes)) {
    return std::unexpected(fs::filesystem_provider_error(io::IoError::custom(
        io::IoErrorKind::InvalidData, path.string() + " is not text in full and is not merged line by line")));
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The permission bits of the file at `target` (its execute bits as
// `executable` asks) given to the temporary open as `fd`: nothing where no
// regular file stands at `target` and no execute bits are asked, a new
// file's own bits with its execute bits as asked otherwise.
io::IoResult<void> give_replaced_bits(int fd, const stdfs::path& target, std::optional<bool> executable) {
  const std::optional<mode_t> mode = io::psync::replacement_mode(target, executable);
  if (!mode) {
    if (!executable) return {};
    return io::psync::set_file_executable(fd, *executable);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io::IoError::from_errno(errno));
  if ((st.st_mode & 07777) != *mode && ::fchmod(fd, *mode) != 0) return std::unexpected(io::IoError::from_errno(errno));
  return {};
}

// Writes the merged text over the output; a link standing there is removed
// first, so the text never lands where the link points.
boost::asio::awaitable<FsResult<void>> write_output(const fs::FilesystemProvider* provider, const std::string& text,
                                                    std::string merged, std::optional<bool> executable) {
  fs::WorkingFileCalls& calls = provider ? provider->calls() : *fs::os_working_file_calls();
  stdfs::path target;
  std::optional<paths::RepoPath> output;
  if (provider) {
    auto path = repo_path_of(text);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto checked = co_await provider->checked_os_path(*path, false);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    target = std::move(*checked);
    output = std::move(*path);
  } else {
    target = stdfs::path(text);
  }
  auto looking = calls.symlink_metadata(target);
  auto info = co_await std::move(looking);
  if (info && (info->is_link() || info->is_special())) {
    auto removing = calls.remove_file(target);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(fs::filesystem_provider_error(removed.error()));
  }
  // Written beside the output under a temporary name and renamed over it:
  // a failed write leaves the output as it was, never cut short. The
  // temporary is made anew (noted in the operation's record as it is made);
  // anything else at that name refuses the write and stays as it is.
  stdfs::path temporary = storage::temporary_path_for(target);
  io::psync::MadeTemporary made;
  // Made with the permission bits of the output it replaces (the user's),
  // its execute bits as the merge keeps them: the merged text is never
  // readable by more than could read the output.
  if (provider) {
    auto making = provider->make_temporary(*output, temporary, executable);
    auto ours = co_await std::move(making);
    if (!ours) co_return std::unexpected(std::move(ours.error()));
    made = io::psync::MadeTemporary{temporary, *ours};
  } else {
    auto job = [temporary, target, executable]() -> io::IoResult<io::psync::MadeTemporary> {
      // Filled by its name below: its owner may read and write it.
      std::optional<mode_t> mode = io::psync::replacement_mode(target, executable);
      if (mode) *mode |= S_IRUSR | S_IWUSR;
      return io::psync::make_closed_temporary(temporary, nullptr, io::psync::TemporaryPlace::Given, mode);
    };
    auto blocking = io::run_blocking<io::IoResult<io::psync::MadeTemporary>>(std::move(job));
    auto ours = co_await std::move(blocking);
    if (!ours) co_return std::unexpected(fs::filesystem_provider_error(ours.error()));
    made = std::move(*ours);
  }
  // Only while it still is the file made for the write.
  const auto remove_made = [&made]() { return io::remove_temporary(made); };
  auto bytes = io::SharedBytes::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(merged.data()), merged.size()));
  {
    // Into the file made, never into something else that came to stand at
    // its name, through one descriptor of it: filled, given its bits (made
    // to let its owner read and write it, it reaches the output's name with
    // the bits of the file it replaces, a read-only file staying read-only,
    // its execute bits as the merge keeps them) and synced, so that after a
    // power loss the output holds the merged text whole or what it held.
    auto job = [made, target, executable, bytes = std::move(bytes)]() {
      const std::function<io::IoResult<void>(int)> bits = [&target, executable](int fd) {
        return give_replaced_bits(fd, target, executable);
      };
      return io::psync::write_made_temporary(made, bytes, true, bits);
    };
    auto blocking = io::run_blocking<io::IoResult<io::FileInfo>>(std::move(job));
    auto written = co_await std::move(blocking);
    if (!written) {
      auto removing = remove_made();
      (void)co_await std::move(removing);
      co_return std::unexpected(fs::filesystem_provider_error(written.error()));
    }
  }
  std::optional<fs::FileIdentity> placed;
  fs::RecordedWrite placing;
  if (output) {
    // The operation's record of writes learns the merged text before it is
    // in place, by the identity of the file made.
    auto noting = provider->note_placing(*output, made, &placing);
    auto noted = co_await std::move(noting);
    if (!noted) {
      auto removing = remove_made();
      (void)co_await std::move(removing);
      co_return std::unexpected(std::move(noted.error()));
    }
    placed = *noted;
  }
  // Only the file made for the write goes over the output: a failed rename
  // is a failed merge, the output as it was.
  auto renaming = calls.rename_temporary(made, target);
  auto renamed = co_await std::move(renaming);
  if (!renamed) {
    if (output && placed) {
      // Its placing withdrawn (or kept where the file made stays at its placing name), the temporary with it.
      auto withdrawing = provider->withdraw_placing(*output, made, *placed);
      const std::string withdrawal = co_await std::move(withdrawing);
      co_return std::unexpected(fs::filesystem_provider_error(
          io::IoError::custom(renamed.error().kind(), renamed.error().to_string() + withdrawal)));
    }
    auto removing = remove_made();
    (void)co_await std::move(removing);
    co_return std::unexpected(fs::filesystem_provider_error(renamed.error()));
  }
  // The rename reaches the disk before the merge goes on.
  auto settling = io::sync_folder_of(std::move(target));
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(fs::filesystem_provider_error(settled.error()));
  if (output) {
    auto confirming = provider->confirm_placing(std::move(placing));
    co_await std::move(confirming);
  }
  co_return FsResult<void>{};
}

}  // namespace

boost::asio::awaitable<FsResult<bool>> merge_text_files(TextMergeRequest request) {
  std::shared_ptr<fs::FilesystemProvider> provider;
  if (request.root) {
    provider = fs::FilesystemProvider::make_os(*request.root);
    provider->set_write_record(std::move(request.write_record));
  }

  auto base_path = input_path(provider.get(), request.base);
  if (!base_path) co_return std::unexpected(std::move(base_path.error()));
  auto mine_path = input_path(provider.get(), request.mine);
  if (!mine_path) co_return std::unexpected(std::move(mine_path.error()));
  auto theirs_path = input_path(provider.get(), request.theirs);
  if (!theirs_path) co_return std::unexpected(std::move(theirs_path.error()));

  // The three reads run at once; their results are looked at in the order
  // base, mine, theirs, and the first failure ends the merge.
  const auto executor = read_executor();
  auto read_base = boost::asio::co_spawn(executor, read_whole(*base_path), boost::asio::deferred);
  auto read_mine = boost::asio::co_spawn(executor, read_whole(*mine_path), boost::asio::deferred);
  auto read_theirs = boost::asio::co_spawn(executor, read_whole(*theirs_path), boost::asio::deferred);
  auto group =
      boost::asio::experimental::make_parallel_group(std::move(read_base), std::move(read_mine), std::move(read_theirs));
  auto all = vellumo::common::async::wait_group(std::move(group), boost::asio::experimental::wait_for_all(),
                                                boost::asio::use_awaitable);
  auto [order, base_failure, base_read, mine_failure, mine_read, theirs_failure, theirs_read] =
      co_await std::move(all);
  (void)order;
  auto base_text = input_bytes(base_failure, base_read, *base_path);
  if (!base_text) co_return std::unexpected(std::move(base_text.error()));
  auto mine_text = input_bytes(mine_failure, mine_read, *mine_path);
  if (!mine_text) co_return std::unexpected(std::move(mine_text.error()));
  auto theirs_text = input_bytes(theirs_failure, theirs_read, *theirs_path);
  if (!theirs_text) co_return std::unexpected(std::move(theirs_text.error()));

  auto merged = text::merge_with_labels(*base_text, *mine_text, *theirs_text);
  if (request.write_output) {
    auto writing = write_output(provider.get(), request.output, std::move(merged.text), request.executable);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return merged.conflicts;
}

}  // namespace kestrine::revision::merge
