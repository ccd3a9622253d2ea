/*
 * Carries out file and folder operations for coroutines, mostly by moving the arguments into a job
 * that calls the matching blocking psync function on the worker pool and awaiting its result. Bad
 * paths, options and sizes are turned down before a job is queued. A process-wide driver, chosen
 * on first use, is stored in the files opened here. It decides how positioned reads and writes
 * run: through its completion port when it has one, otherwise as pool jobs. Work that flushes to
 * the device mostly goes through run_blocking_sync rather than run_blocking.
 */
#include "kestrine/io/driver/driver.h"

#include "kestrine/io/driver/file_faults.h"

#include <unistd.h>

#include <mutex>

#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"

namespace kestrine::io {

namespace {

// Guards fallback_reason, which is written by the first caller of io_backend and may be read from
// other threads afterwards.
std::mutex fallback_mutex;
// Stays empty when the configured backend could be built; otherwise holds the text of the error
// that made io_backend fall back.
std::optional<std::string> fallback_reason;

// Rewraps an error for a task whose value type differs from that of the result it came from: the
// IoResult<void> of a path check cannot be returned as it stands from a task that yields an
// IoFile.
template <typename T>
IoResult<T> failed(IoError e) {
  return std::unexpected(std::move(e));
}

// The largest read tried on the calling thread from the page cache.
constexpr std::uint64_t kCachedReadLimit = 1 << 20;

// The error for a transfer that moves zero bytes while some are still wanted, meaning the file
// ends before the requested range does. A short but non-zero transfer is no error; the read loops
// carry on from where it stopped.
IoError short_read() { return IoError::custom(IoErrorKind::UnexpectedEof, psync::kReadShortText); }

// A NUL byte would cut the path short at the system call ("root/..\0x" reaches
// the kernel as "root/.."): such a path is refused before any job is queued.
IoResult<void> check_path(const fs::path& path) {
  // native() keeps its full length, so the search also sees what lies behind an embedded NUL,
  // which c_str() users would miss. An empty path passes here and is left to the system call to
  // judge.
  if (path.native().find('\0') == std::string::npos) return {};
  return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPathText));
}

// The first path's error wins; the second path is looked at only when the first one passes.
IoResult<void> check_paths(const fs::path& first, const fs::path& second) {
  if (auto checked = check_path(first); !checked) return checked;
  return check_path(second);
}

}  // namespace

IoResult<void> check_whole_file_limit(std::uint64_t count) { return psync::check_whole_file_limit(count); }

// Only Iocp needs a port, and starting that port is the one step here that can report an error.
// Any other kind gives a driver built without a port, whose transfers take the pool branch further
// down. A failed start is returned, not papered over; falling back is left to io_backend.
IoResult<std::shared_ptr<IoDriver>> build_io_backend(IoBackendKind kind) {
  if (kind != IoBackendKind::Iocp) return std::make_shared<IoDriver>();
  auto port = CompletionPort::start(reaper_count_from_env());
  if (!port) return std::unexpected(port.error());
  return std::make_shared<IoDriver>(std::move(*port));
}

// Both an unknown setting and a backend that cannot be started come back as errors, so a caller
// that needs the configured backend or nothing can use this instead of io_backend. It builds a new
// driver on each call and does not touch the shared one.
IoResult<std::shared_ptr<IoDriver>> select_io_backend() {
  auto kind = parse_io_backend(env_text("KESTRINE_IO_BACKEND"));
  if (!kind) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kind.error()));
  return build_io_backend(*kind);
}

std::shared_ptr<IoDriver> io_backend() {
  // Never destroyed: the library's runtime is not, and its workers run on through the exit,
  // where a task still under way may open a file after the statics were destroyed.
  static const std::shared_ptr<IoDriver>* const driver = new std::shared_ptr<IoDriver>([] {
    // This initialiser runs once; threads that call io_backend meanwhile wait for it to finish. It
    // must therefore not call io_backend itself, directly or through an operation that does.
    auto selected = select_io_backend();
    if (selected) return *selected;
    std::string text = selected.error().to_string();
    {
      std::lock_guard g(fallback_mutex);
      fallback_reason = text;
    }
    write_io_warning(text + "; using the probed backend instead");
    // The result is dereferenced unchecked because Auto takes the branch of build_io_backend that
    // has no error to return. Should that branch ever become able to fail, this line needs a
    // check.
    return *build_io_backend(IoBackendKind::Auto);
  }());
  return *driver;
}

std::optional<std::string> io_backend_fallback_reason() {
  // Called for its effect: the reason is recorded while the driver is being selected, so reading
  // it earlier would give an empty answer even if the selection is about to fall back.
  io_backend();
  std::lock_guard g(fallback_mutex);
  return fallback_reason;
}

IoTask<IoFile> open(fs::path path, IoOpenOptions options) {
  if (auto checked = check_path(path); !checked) co_return failed<IoFile>(checked.error());
  // The options are translated before the driver is fetched or a job queued, so a combination that
  // cannot be expressed fails without touching the file system.
  auto request = overlapped_open_options(options);
  if (!request) co_return failed<IoFile>(request.error());
  auto driver = io_backend();
  // The job and the awaitable made from it are named before the co_await here and in the functions
  // below. Folding them into the co_await expression would make a capturing lambda a temporary
  // there, which is the case that g++ 12 destroys twice, as noted in completion_slot.h.
  auto open_job = [path = std::move(path), request = *request]() { return psync::open_file(path, request); };
  auto blocking = run_blocking<IoResult<int>>(std::move(open_job));
  auto fd = co_await std::move(blocking);
  if (!fd) co_return failed<IoFile>(fd.error());
  // io_uring needs no registration of the descriptor before transfers.
  co_return IoFile{driver, std::make_shared<FileHandle>(*fd)};
}

IoTask<PrefixFile> read_prefix(fs::path path, IoOpenOptions options, std::uint64_t maximum) {
  if (auto checked = check_path(path); !checked) co_return failed<PrefixFile>(checked.error());
  auto request = overlapped_open_options(options);
  if (!request) co_return failed<PrefixFile>(request.error());
  auto driver = io_backend();
  // The descriptor travels in a handle so that an abandoned wait still closes it.
  struct Out {
    FileHandleRef handle;
    FileInfo info;
    SharedBytes bytes;
  };
  auto read_prefix_job = [path = std::move(path), request = *request, maximum]() -> IoResult<Out> {
    // Opening, status and first bytes come from a single job, so the caller pays for one hand-off
    // instead of three. The descriptor stays open and becomes the handle of the returned file.
    auto p = psync::read_file_prefix(path, request, maximum);
    if (!p) return std::unexpected(p.error());
    return Out{std::make_shared<FileHandle>(p->fd), p->info, std::move(p->bytes)};
  };
  auto blocking = run_blocking<IoResult<Out>>(std::move(read_prefix_job));
  auto r = co_await std::move(blocking);
  if (!r) co_return failed<PrefixFile>(r.error());
  co_return PrefixFile{IoFile{driver, std::move(r->handle)}, r->info, std::move(r->bytes)};
}

// Runs wholly on the calling thread and blocks it for the open and the read, which is why the size
// is capped. Exactly kSmallPrefixLimit bytes are accepted; one more is refused as InvalidInput
// before the path is even checked.
IoResult<SharedBytes> read_small_prefix_now(const fs::path& path, IoOpenOptions options, std::uint64_t maximum) {
  if (maximum > kSmallPrefixLimit) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "prefix read on the calling thread is too large"));
  }
  if (auto checked = check_path(path); !checked) return std::unexpected(checked.error());
  auto request = overlapped_open_options(options);
  if (!request) return std::unexpected(request.error());
  // On success this hands over an open descriptor that no FileHandle owns, so it has to be closed
  // by hand before returning. Any early return added between the two would have to close it as
  // well.
  auto read = psync::read_file_prefix(path, *request, maximum);
  if (!read) return std::unexpected(read.error());
  ::close(read->fd);
  return std::move(read->bytes);
}

IoTask<void> write_then_rename(fs::path temporary, fs::path final_path, IoOpenOptions options, ChunkedBytes data) {
  if (auto checked = check_paths(temporary, final_path); !checked) co_return checked;
  auto request = overlapped_open_options(options);
  if (!request) co_return failed<void>(request.error());
  // The lambda is mutable because the data is moved on out of the capture; the job can thus run
  // only once.
  auto write_via_temporary_job = [temporary = std::move(temporary), final_path = std::move(final_path),
                                  request = *request, data = std::move(data)]() mutable {
    return psync::write_file_via_temporary(temporary, final_path, request, std::move(data));
  };
  auto blocking = run_blocking_sync<IoResult<void>>(std::move(write_via_temporary_job));
  co_return co_await std::move(blocking);
}

IoTask<void> write_segments(fs::path path, IoOpenOptions options, ChunkedBytes data, bool sync_flag) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto request = overlapped_open_options(options);
  if (!request) co_return failed<void>(request.error());
  auto write_with_options_job = [path = std::move(path), request = *request, data = std::move(data),
                                 sync_flag]() mutable {
    return psync::write_file_with_options(path, request, std::move(data), sync_flag);
  };
  // The same job goes to one of two queues depending on the flag. It is moved from in the branch
  // taken, and since that branch ends in co_return the second move below never sees an emptied
  // job.
  if (sync_flag) {
    auto synced = run_blocking_sync<IoResult<void>>(std::move(write_with_options_job));
    co_return co_await std::move(synced);
  }
  auto blocking = run_blocking<IoResult<void>>(std::move(write_with_options_job));
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<std::expected<void, ReplaceFailure>> write_made_then_rename(
    fs::path temporary, fs::path final_path, SharedBytes data, bool sync_flag, bool executable,
    std::shared_ptr<const psync::TemporaryNotes> notes, psync::TemporaryPlace place) {
  // The failure type names the step at which replacing stopped, so refusals made before the job
  // starts are given one too: a bad path counts as Open, data over the whole-file limit as Write.
  if (auto checked = check_paths(temporary, final_path); !checked) {
    co_return std::unexpected(ReplaceFailure{ReplaceStep::Open, checked.error()});
  }
  if (auto limit = check_whole_file_limit(data.size()); !limit) {
    co_return std::unexpected(ReplaceFailure{ReplaceStep::Write, limit.error()});
  }
  auto write_made_job = [temporary = std::move(temporary), final_path = std::move(final_path), data = std::move(data),
                         sync_flag, executable, notes = std::move(notes), place]() {
    // notes.get() is a plain pointer that is null when the caller keeps no notes. The job's
    // captured shared_ptr keeps the notes alive during the call even if the awaiting coroutine has
    // gone.
    return psync::write_made_then_rename(temporary, final_path, data, sync_flag, executable, notes.get(), place);
  };
  auto blocking = run_blocking<std::expected<void, ReplaceFailure>>(std::move(write_made_job));
  co_return co_await std::move(blocking);
}

IoTask<psync::MadeTemporary> make_closed_temporary(fs::path path, std::shared_ptr<const psync::TemporaryNotes> notes,
                                                   psync::TemporaryPlace place) {
  if (auto checked = check_path(path); !checked) co_return failed<psync::MadeTemporary>(checked.error());
  auto make_job = [path = std::move(path), notes = std::move(notes), place]() {
    return psync::make_closed_temporary(path, notes.get(), place);
  };
  auto blocking = run_blocking<IoResult<psync::MadeTemporary>>(std::move(make_job));
  co_return co_await std::move(blocking);
}

// Device and inode go along with the path because a name alone does not tell whether it still
// belongs to the file that was made. The answer is a bool inside the result, so a caller has to
// look at both the error and the value.
IoTask<bool> remove_temporary(psync::MadeTemporary made) {
  auto remove_job = [made = std::move(made)]() {
    return psync::remove_file_if_same(made.path, made.identity.device, made.identity.inode);
  };
  auto blocking = run_blocking<IoResult<bool>>(std::move(remove_job));
  co_return co_await std::move(blocking);
}

IoTask<IoFile> open_temporary(fs::path path, std::shared_ptr<const psync::TemporaryNotes> notes,
                              std::shared_ptr<bool> noting_failed, fs::path replacing,
                              std::optional<bool> executable, psync::TemporaryPlace place,
                              std::shared_ptr<fs::path> chosen, std::shared_ptr<psync::FileIdentityPair> identity) {
  if (auto checked = check_path(path); !checked) co_return failed<IoFile>(checked.error());
  auto driver = io_backend();
  // The outputs noting_failed, chosen and identity are shared pointers since the job writes them
  // on a worker and may outlive an abandoned wait; plain references could dangle. A caller should
  // read them only after the task has finished, as the writes are not locked. Each may be null.
  auto open_job = [path = std::move(path), notes = std::move(notes), noting_failed = std::move(noting_failed),
                   replacing = std::move(replacing), executable, place, chosen = std::move(chosen),
                   identity = std::move(identity)]() {
    std::optional<mode_t> mode;
    // An empty replacing path means that no file is being replaced: mode then stays empty and the
    // executable argument has no effect.
    if (!replacing.empty()) mode = psync::replacement_mode(replacing, executable);
    fs::path at;
    bool noting = false;
    auto made = psync::make_placed_temporary(path, notes.get(), place, at, noting, mode, identity.get());
    // These outputs are set whether or not the file was made, so a caller can learn of a failed
    // noting and of the place tried even when the task returns an error.
    if (noting_failed) *noting_failed = noting;
    if (chosen) *chosen = std::move(at);
    return made;
  };
  auto blocking = run_blocking<IoResult<int>>(std::move(open_job));
  auto fd = co_await std::move(blocking);
  if (!fd) co_return failed<IoFile>(fd.error());
  co_return IoFile{driver, std::make_shared<FileHandle>(*fd)};
}

IoTask<FileInfo> metadata(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return failed<FileInfo>(checked.error());
  auto metadata_job = [path = std::move(path)]() { return psync::metadata(path); };
  auto blocking = run_blocking<IoResult<FileInfo>>(std::move(metadata_job));
  co_return co_await std::move(blocking);
}

IoTask<FileInfo> symlink_metadata(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return failed<FileInfo>(checked.error());
  auto link_metadata_job = [path = std::move(path)]() { return psync::symlink_metadata(path); };
  auto blocking = run_blocking<IoResult<FileInfo>>(std::move(link_metadata_job));
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<NameMatch> name_matches_on_disk(fs::path path) {
  // The answer has no error: a path the system could not be asked about is absent.
  if (!check_path(path)) co_return NameMatch::Absent;
  // Reached only for a path without a NUL; the job's plain NameMatch needs no IoResult around it,
  // so the await returns it directly.
  auto name_match_job = [path = std::move(path)]() { return psync::name_matches_on_disk(path); };
  auto blocking = run_blocking<NameMatch>(std::move(name_match_job));
  co_return co_await std::move(blocking);
}

IoTask<void> rename(fs::path from, fs::path to) {
  if (auto checked = check_paths(from, to); !checked) co_return checked;
  auto rename_job = [from = std::move(from), to = std::move(to)]() { return psync::rename(from, to); };
  auto blocking = run_blocking<IoResult<void>>(std::move(rename_job));
  co_return co_await std::move(blocking);
}

IoTask<void> rename_no_replace(fs::path from, fs::path to) {
  if (auto checked = check_paths(from, to); !checked) co_return checked;
  auto rename_job = [from = std::move(from), to = std::move(to)]() { return psync::rename_no_replace(from, to); };
  auto blocking = run_blocking<IoResult<void>>(std::move(rename_job));
  co_return co_await std::move(blocking);
}

IoTask<void> remove_file(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto remove_file_job = [path = std::move(path)]() { return psync::remove_file(path); };
  auto blocking = run_blocking<IoResult<void>>(std::move(remove_file_job));
  co_return co_await std::move(blocking);
}

IoTask<DirReader> read_dir(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return failed<DirReader>(checked.error());
  // The job opens the folder and also reads the first batch of up to 256 entries. A folder of 100
  // entries is thus listed with this one job, while a larger one costs a further job per refill
  // inside DirReader::next_entry. If the wait is abandoned, the discarded reader closes the
  // folder.
  auto open_listing_job = [path = std::move(path)]() { return DirReader::open_blocking(path); };
  auto blocking = run_blocking<IoResult<DirReader>>(std::move(open_listing_job));
  co_return co_await std::move(blocking);
}

IoTask<std::vector<std::string>> read_dir_names(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return failed<std::vector<std::string>>(checked.error());
  // Uses the overload bounded by kDirNamesLimit: 1048576 names are still answered, one more fails
  // the listing with InvalidData. Unlike read_dir, a path that is itself a link is not followed.
  auto list_names_job = [path = std::move(path)]() { return read_dir_names_blocking(path); };
  auto blocking = run_blocking<IoResult<std::vector<std::string>>>(std::move(list_names_job));
  co_return co_await std::move(blocking);
}

// Stops one name past the bound: with most = 3 and ten entries, four names come back, so a result
// larger than most means the folder holds too many. left_out runs on a worker thread, so whatever
// it refers to must outlive the job and tolerate use from there.
IoTask<std::vector<std::string>> read_dir_names_up_to(fs::path path, std::size_t most,
                                                      std::function<bool(std::string_view)> left_out) {
  if (auto checked = check_path(path); !checked) co_return failed<std::vector<std::string>>(checked.error());
  auto list_names_job = [path = std::move(path), most, left_out = std::move(left_out)]() {
    return read_dir_names_blocking(path, most, left_out);
  };
  auto blocking = run_blocking<IoResult<std::vector<std::string>>>(std::move(list_names_job));
  co_return co_await std::move(blocking);
}

IoTask<void> create_dir_all(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto create_folders_job = [path = std::move(path)]() { return psync::create_dir_all(path); };
  auto blocking = run_blocking<IoResult<void>>(std::move(create_folders_job));
  co_return co_await std::move(blocking);
}

IoTask<void> set_permissions(fs::path path, std::uint32_t attributes) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto set_attributes_job = [path = std::move(path), attributes]() {
    return psync::set_permissions(path, attributes);
  };
  auto blocking = run_blocking<IoResult<void>>(std::move(set_attributes_job));
  co_return co_await std::move(blocking);
}

IoTask<void> add_execute_permission(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto add_execute_job = [path = std::move(path)]() { return psync::add_execute_permission(path); };
  auto blocking = run_blocking<IoResult<void>>(std::move(add_execute_job));
  co_return co_await std::move(blocking);
}

IoTask<void> set_executable(fs::path path, bool executable) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto set_executable_job = [path = std::move(path), executable]() { return psync::set_executable(path, executable); };
  auto blocking = run_blocking<IoResult<void>>(std::move(set_executable_job));
  co_return co_await std::move(blocking);
}

IoTask<void> remove_dir(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto remove_folder_job = [path = std::move(path)]() { return psync::remove_dir(path); };
  auto blocking = run_blocking<IoResult<void>>(std::move(remove_folder_job));
  co_return co_await std::move(blocking);
}

IoTask<std::uint64_t> copy_file(fs::path from, fs::path to, std::optional<psync::FileIdentityPair> into) {
  if (auto checked = check_paths(from, to); !checked) co_return failed<std::uint64_t>(checked.error());
  auto copy_job = [from = std::move(from), to = std::move(to), into]() {
    // The pointer refers to the job's own copy of the identity, which lives as long as the call;
    // without an identity the copy gets null.
    return psync::copy_file(from, to, into ? &*into : nullptr);
  };
  auto blocking = run_blocking<IoResult<std::uint64_t>>(std::move(copy_job));
  co_return co_await std::move(blocking);
}

IoTask<void> check_made_temporary(psync::MadeTemporary made) {
  if (auto checked = check_path(made.path); !checked) co_return checked;
  auto check_job = [made = std::move(made)]() { return psync::check_made_temporary(made.path, made.identity); };
  auto blocking = run_blocking<IoResult<void>>(std::move(check_job));
  co_return co_await std::move(blocking);
}

IoTask<void> rename_made_temporary(psync::MadeTemporary made, fs::path to) {
  if (auto checked = check_paths(made.path, to); !checked) co_return checked;
  auto rename_job = [made = std::move(made), to = std::move(to)]() {
    return psync::rename_made_temporary(made.path, made.identity, to);
  };
  auto blocking = run_blocking<IoResult<void>>(std::move(rename_job));
  co_return co_await std::move(blocking);
}

IoTask<FileInfo> write_made_temporary(psync::MadeTemporary made, SharedBytes data) {
  if (auto checked = check_path(made.path); !checked) co_return failed<FileInfo>(checked.error());
  // The size is known up front, so oversized data is refused before the temporary is touched.
  if (auto limit = check_whole_file_limit(data.size()); !limit) co_return failed<FileInfo>(limit.error());
  auto write_job = [made = std::move(made), data = std::move(data)]() {
    return psync::write_made_temporary(made, data, false);
  };
  auto blocking = run_blocking<IoResult<FileInfo>>(std::move(write_job));
  co_return co_await std::move(blocking);
}

IoTask<void> sync_made_temporary(psync::MadeTemporary made) {
  if (auto checked = check_path(made.path); !checked) co_return checked;
  auto sync_job = [made = std::move(made)]() { return psync::sync_made_temporary(made); };
  auto blocking = run_blocking<IoResult<void>>(std::move(sync_job));
  co_return co_await std::move(blocking);
}

IoTask<void> remove_dir_all(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto remove_tree_job = [path = std::move(path)]() { return psync::remove_dir_all(path); };
  auto blocking = run_blocking<IoResult<void>>(std::move(remove_tree_job));
  co_return co_await std::move(blocking);
}

IoTask<void> sync_folder_of(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return checked;
  auto sync_folder_job = [path = std::move(path)]() { return psync::sync_folder_of(path); };
  // A folder flush can wait long for the device, so it is queued with run_blocking_sync like the
  // file flushes.
  auto blocking = run_blocking_sync<IoResult<void>>(std::move(sync_folder_job));
  co_return co_await std::move(blocking);
}

IoTask<FileInfo> file_metadata(const IoFile& file) {
  // The job takes its own share of the handle, so the descriptor stays open until the job ends
  // even if the caller drops the file. The file parameter itself is a reference and is not copied
  // into the coroutine: it must live at least until the task has finished. The same holds for the
  // operations on open files below.
  auto file_metadata_job = [handle = file.handle]() { return psync::file_metadata(handle->fd()); };
  auto blocking = run_blocking<IoResult<FileInfo>>(std::move(file_metadata_job));
  co_return co_await std::move(blocking);
}

IoTask<void> set_file_executable(const IoFile& file, bool executable) {
  auto set_file_executable_job = [handle = file.handle, executable]() {
    return psync::set_file_executable(handle->fd(), executable);
  };
  auto blocking = run_blocking<IoResult<void>>(std::move(set_file_executable_job));
  co_return co_await std::move(blocking);
}

IoTask<void> set_len(const IoFile& file, std::uint64_t length) {
  auto set_length_job = [handle = file.handle, length]() { return psync::set_len(handle->fd(), length); };
  auto blocking = run_blocking<IoResult<void>>(std::move(set_length_job));
  co_return co_await std::move(blocking);
}

IoTask<SharedBytes> read_file(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return failed<SharedBytes>(checked.error());
  auto read_whole_file_job = [path = std::move(path)]() { return psync::read_file(path); };
  auto blocking = run_blocking<IoResult<SharedBytes>>(std::move(read_whole_file_job));
  co_return co_await std::move(blocking);
}

IoTask<FileInfo> write_file(fs::path path, SharedBytes data, bool sync_flag) {
  if (auto checked = check_path(path); !checked) co_return failed<FileInfo>(checked.error());
  if (auto limit = check_whole_file_limit(data.size()); !limit) co_return failed<FileInfo>(limit.error());
  auto write_whole_file_job = [path = std::move(path), data = std::move(data), sync_flag]() {
    return psync::write_file(path, data, sync_flag);
  };
  if (sync_flag) {
    auto synced = run_blocking_sync<IoResult<FileInfo>>(std::move(write_whole_file_job));
    co_return co_await std::move(synced);
  }
  auto blocking = run_blocking<IoResult<FileInfo>>(std::move(write_whole_file_job));
  co_return co_await std::move(blocking);
}

IoTask<FileInfo> stamp_file(fs::path path) {
  if (auto checked = check_path(path); !checked) co_return failed<FileInfo>(checked.error());
  auto stamp_job = [path = std::move(path)]() { return psync::stamp_file(path); };
  auto blocking = run_blocking<IoResult<FileInfo>>(std::move(stamp_job));
  co_return co_await std::move(blocking);
}

// An empty optional means only that the cache path did not serve the read, not that the read
// failed; the caller is expected to go on to an ordinary read.
std::optional<SharedBytes> read_cached_exact_at(const IoFile& file, std::uint64_t offset, std::uint64_t length) {
  // An engaged optional with empty bytes: a read of nothing is served, which is different from
  // nullopt.
  if (length == 0) return SharedBytes();
  // Checked before the buffer is allocated, so a huge length costs no memory here. A length of
  // exactly 1048576 bytes is still tried, 1048577 is not.
  if (file.driver->completion_port() || length > kCachedReadLimit) return std::nullopt;
  GrowableBuffer buffer(length);
  if (!psync::read_cached_at(file.handle->fd(), buffer.data(), length, offset)) return std::nullopt;
  return SharedBytes(std::move(buffer));
}

IoTask<SharedBytes> read_exact_at(const IoFile& file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) co_return SharedBytes();
  const auto& port = file.driver->completion_port();
  if (!port) {
    // A read that the page cache can serve whole is done on the calling
    // thread: RWF_NOWAIT never waits for the device (the system answers
    // EAGAIN instead), so such a read costs no hand-off to a worker and back.
    // Anything else, a partial answer included, is one pool job as before.
    if (auto cached = read_cached_exact_at(file, offset, length)) co_return std::move(*cached);
    auto read_at_job = [handle = file.handle, offset, length]() { return psync::read_exact_at(*handle, offset, length); };
    auto blocking = run_blocking<IoResult<SharedBytes>>(std::move(read_at_job));
    co_return co_await std::move(blocking);
  }
  auto buffer = std::make_shared<GrowableBuffer>(length);
  std::uint64_t done = 0;
  // Goes on after short transfers: for a length of 10 where the first transfer brings 6 bytes, the
  // second asks for 4 at offset + 6 and stores them from index 6. One transfer is under way at a
  // time.
  while (done < length) {
    // The remainder is capped while still 64 bits wide and narrowed afterwards; narrowing first
    // would turn a remainder of 4294967296 into 0. The shared buffer is passed beside the raw
    // pointer into it, because the pointer alone would not keep the memory alive if this coroutine
    // were destroyed during the transfer.
    auto transfer = port_transfer(
        *port, false, file.handle, buffer->data() + done,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, psync::kMaxRequestBytes)), offset + done,
        buffer);
    auto n = co_await std::move(transfer);
    if (!n) co_return failed<SharedBytes>(n.error());
    if (*n == 0) co_return failed<SharedBytes>(short_read());
    done += *n;
  }
  // The buffer is emptied only here, after the last transfer has completed, so nothing is still
  // writing into it.
  co_return SharedBytes(std::move(*buffer));
}

IoTask<SharedBytes> write_all_at(const IoFile& file, std::uint64_t offset, SharedBytes data) {
  const auto& port = file.driver->completion_port();
  if (!port) {
    auto write_at_job = [handle = file.handle, offset, data = std::move(data)]() { return psync::write_all_at(*handle, offset, data); };
    auto blocking = run_blocking<IoResult<SharedBytes>>(std::move(write_at_job));
    co_return co_await std::move(blocking);
  }
  std::uint64_t total = data.size();
  std::uint64_t done = 0;
  while (done < total) {
    // Asked before each transfer, not once per call, so a fault can strike midway. As with a real
    // error, the bytes of earlier rounds are then already in the file; nothing is undone.
    if (auto fault = faults::step_fault(faults::FileStep::Write)) co_return failed<SharedBytes>(*fault);
    // The transfer takes a non-const pointer for both directions, hence the cast; the flag true
    // selects writing, so the shared bytes are only read from.
    auto transfer = port_transfer(
        *port, true, file.handle, const_cast<std::uint8_t*>(data.data()) + done,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, psync::kMaxRequestBytes)), offset + done,
        data);
    auto n = co_await std::move(transfer);
    if (!n) co_return failed<SharedBytes>(n.error());
    // A transfer that succeeds with zero bytes makes no progress, and without this error the loop
    // would repeat it for ever.
    if (*n == 0) co_return failed<SharedBytes>(IoError::custom(IoErrorKind::WriteZero, psync::kWriteZeroText));
    done += *n;
  }
  co_return data;
}

IoTask<SharedBytes> write_all_at_starting_writeout(const IoFile& file, std::uint64_t offset, SharedBytes data) {
  // Without a port, the write and the start of the writeout share one job. With a port, the write
  // goes through write_all_at and the start needs a pool job of its own afterwards.
  if (!file.driver->completion_port()) {
    auto write_at_job = [handle = file.handle, offset, data = std::move(data)]() {
      return psync::write_all_at_starting_writeout(*handle, offset, data);
    };
    auto blocking = run_blocking<IoResult<SharedBytes>>(std::move(write_at_job));
    co_return co_await std::move(blocking);
  }
  auto writing = write_all_at(file, offset, std::move(data));
  auto put = co_await std::move(writing);
  // After a failed write or one of no bytes there is no range to write out, so the second job is
  // skipped.
  if (!put || put->empty()) co_return put;
  auto start_job = [handle = file.handle, offset, length = put->size()]() {
    // Nothing about the writeout is reported back: the constant true merely gives the job a value,
    // and the caller gets the result of the write itself.
    psync::start_writeout(handle->fd(), offset, length);
    return true;
  };
  auto blocking = run_blocking<bool>(std::move(start_job));
  (void)co_await std::move(blocking);
  co_return put;
}

IoTask<ChunkedBuffer> read_exact_at_into(const IoFile& file, std::uint64_t offset, ChunkedBuffer buffer) {
  const auto& port = file.driver->completion_port();
  // Measured once before the loop, because the buffer is moved into a job and back during each
  // pool round.
  std::uint64_t wanted = buffer.size();
  std::uint64_t done = 0;
  while (done < wanted) {
    std::uint64_t count = 0;
    if (!port) {
      struct Pass {
        ChunkedBuffer buffer;
        IoResult<std::uint64_t> count;
      };
      // The job owns the buffer while it fills it, so an abandoned wait leaves the worker with
      // valid memory. Pass brings the buffer back together with the count; done is the place in
      // the buffer and offset + done the place in the file.
      auto read_into_job = [handle = file.handle, buffer = std::move(buffer), done, offset]() mutable {
        auto n = psync::read_chunks_at(handle->fd(), buffer, done, offset + done);
        return Pass{std::move(buffer), std::move(n)};
      };
      auto blocking = run_blocking<Pass>(std::move(read_into_job));
      auto pass = co_await std::move(blocking);
      // Has to happen before the next round, which reads from the buffer again; until here it is
      // in a moved-from state.
      buffer = std::move(pass.buffer);
      if (!pass.count) co_return failed<ChunkedBuffer>(pass.count.error());
      count = *pass.count;
    } else {
      std::uint64_t position = done;
      std::size_t i = 0;
      // Finds the chunk holding byte number done. With chunks of 4 and 8 bytes and done = 6,
      // position becomes 2 in chunk 1, and the request covers at most the 6 bytes left there. The
      // comparison must include equality: at done = 4 it moves on to the start of chunk 1 instead
      // of issuing an empty request at the end of chunk 0, which would look like the end of the
      // file.
      while (position >= buffer.chunks[i].size()) {
        position -= buffer.chunks[i].size();
        ++i;
      }
      auto chunk = buffer.chunks[i];
      auto transfer = port_transfer(
          *port, false, file.handle, chunk.data() + position,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk.size() - position, psync::kMaxRequestBytes)),
          offset + done, buffer.owner);
      auto n = co_await std::move(transfer);
      if (!n) co_return failed<ChunkedBuffer>(n.error());
      count = *n;
    }
    if (count == 0) co_return failed<ChunkedBuffer>(short_read());
    done += count;
  }
  co_return buffer;
}

// The flag for flushing data only has no effect: either value runs the same sync_all.
IoTask<void> sync(const IoFile& file, bool /*data_only*/) {
  auto flush_job = [handle = file.handle]() { return psync::sync_all(handle->fd()); };
  auto blocking = run_blocking_sync<IoResult<void>>(std::move(flush_job));
  co_return co_await std::move(blocking);
}

IoTask<SharedBytes> read_head(const IoFile& file, std::uint64_t length) {
  auto buffer = std::make_shared<GrowableBuffer>(length);
  // Wraps the one buffer as a window over its full length so that the chunked read can fill it in
  // place, without a copy. The local shared pointer is kept to take the bytes out afterwards.
  BufferWindow window{buffer, 0, length};
  auto fill = read_exact_at_into(file, 0, window.as_chunked());
  auto filled = co_await std::move(fill);
  // A file shorter than length is an UnexpectedEof error here, not a shorter result, so callers
  // must ask for no more than the file holds. A length of 0 skips the read loop and gives empty
  // bytes.
  if (!filled) co_return failed<SharedBytes>(filled.error());
  co_return SharedBytes(std::move(*buffer));
}

}  // namespace kestrine::io
