/*
 * Reads and changes the working files under one root folder, which are addressed by repository
 * path. A change walks the folders above its target without following a link; when the operation
 * keeps a record of its writes, the change is noted there before it runs, and a placing is
 * confirmed or withdrawn afterwards. System access goes through a replaceable table of calls, and
 * while that is the process-wide one, the steps of a small file are folded into single blocking
 * jobs. Stored content is written under a temporary name and renamed over its target. Coroutines
 * of one operation share a table of content hashes under a lock and a queue of written file times,
 * which is handed to its owner at the end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/folder_batch_write.h"
#include "kestrine/revision/fs/folder_listing.h"
#include "kestrine/revision/fs/folder_walk.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/storage/dir_entries.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::revision::fs {

namespace stdfs = std::filesystem;
using base::LogLevel;

namespace {

// The default argument is evaluated where the function is called, so the error carries the
// caller's place and not this one. Passing a site on explicitly keeps that true through a further
// helper.
LibraryErrorKind invalid_path(std::string_view text, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind::make(error_set::InvalidPath{std::string(text)}, site);
}

LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

// NotADirectory counts as missing too: when `a` is a file, a look-up of `a/b` fails that way, and
// nothing can stand at `a/b`.
bool is_missing(const io::IoError& error) {
  return error.kind() == io::IoErrorKind::NotFound || error.kind() == io::IoErrorKind::NotADirectory;
}

}  // namespace

// Turns the I/O error into text, so its kind and its system error number can no longer be asked
// for. Callers that treat a missing path or a link differently test the I/O error first and
// convert it last.
LibraryErrorKind filesystem_provider_error(const io::IoError& error, std::source_location site) {
  return internal(error.to_string(), site);
}

namespace {

// A note the record of the operation's writes could not take: the write it announces must not run.
LibraryErrorKind failed_note(const io::IoError& error, std::source_location site = std::source_location::current()) {
  // `with_context` works on a result, so the error is wrapped in a failed one, given its context
  // and taken out again.
  return error_set::with_context<LibraryErrorKind>(
             FsResult<void>(std::unexpected(filesystem_provider_error(error, site))),
             "Failed to note a write in the record of the operation's writes")
      .error();
}

// A placing noted in `record` (of the file made at `temporary`, `made`, noted
// as `placed`) that did not run, withdrawn before the temporary goes, so that
// the record names placed only what may stand placed. The file made left at
// its placing name (a rename refused over its destination that could not put
// it back) keeps its placing noted: the note finds it there again, for the
// next operation or a take-back. Answers the words the failure adds and
// whether the temporary is to stay (its withdrawal failed).
struct Unplaced {
  // A fragment to append to a failure's message, which is why each one starts with "; ". It is
  // empty when the withdrawal went through.
  std::string told;
  bool temporary_stays = false;
};
// Runs after a rename that failed. A file still at its placing name ends it early with the note
// kept; otherwise the withdrawal is written to the record. When that write fails, the note still
// names the temporary, so the caller must leave the file where it is for the note to lead to.
Unplaced withdraw_unplaced_blocking(WriteRecord& record, const std::string& text, const stdfs::path& temporary,
                                    io::psync::FileIdentityPair made, const FileIdentity& placed) {
  if (io::psync::stands_at_placing_name(temporary, made)) return {"; its placing stays noted, for the next operation"};
  if (auto withdrawn = record.note_blocking(placing_withdrawal(text, placed)); !withdrawn) {
    return {fmt::format("; withdrawing the note of its placing failed too ({}): {} stays, for a take-back",
                        withdrawn.error().to_string(), temporary.string()),
            true};
  }
  return {};
}

// The confirmation of a placing that ran (PLACING_CONFIRMED_MARK). The file
// is in place whatever comes of it: one the record could not take leaves the
// placing unproven, so that the next operation writes the file again rather
// than take it for removed since; told, the write goes on.
void confirm_placing_blocking(WriteRecord& record, const RecordedWrite& placing) {
  if (auto confirmed = record.confirm_placing_blocking(placing); !confirmed) {
    base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET,
                       "The placing of {} could not be confirmed in the record of the operation's writes ({}): the "
                       "next commit of an unfinished merge writes it again",
                       placing.path, confirmed.error().to_string());
  }
}

}  // namespace

// Reduces a look-up to what a revision keeps: kind, execute flag, size and time in milliseconds.
// Links and special files give an empty FileInfo, the same value node_file_info answers for a path
// that is not there, so callers cannot tell the two apart from this result.
FileInfo classify_dir_entry(const io::FileInfo& info) {
  switch (storage::classify_dir_entry(info)) {
    case storage::DirEntryKind::Directory:
      // The flag 2 says that no execute bit is known; apply_flag_rule and set_file_mode read it as
      // "leave the bit alone". Size and time are zero because a folder's own are not kept.
      return FileInfo{FileKind::Directory, 2, 0, 0};
    case storage::DirEntryKind::File:
      return FileInfo{FileKind::File, static_cast<std::uint8_t>(info.executable ? 1 : 0), info.size,
                      fsutil::file_time_to_unix_ms(info.last_write_time)};
    case storage::DirEntryKind::SymbolicLink:
    case storage::DirEntryKind::Special:
      break;
  }
  return FileInfo{};
}

// Gives the execute bit a node is to carry, as 0 or 1. A flag of 1 sets it and 0 clears it, while
// 2 keeps the lowest bit of the current mode: a current mode of 5 gives 1, and 4 gives 0. Whatever
// is not a file gets 0.
std::uint16_t apply_flag_rule(const FileInfo& entry, std::uint16_t current_mode) {
  if (entry.kind != FileKind::File) return 0;
  if (entry.mode_flag == 1) return 1;
  if (entry.mode_flag == 2) return current_mode & 1;
  return 0;
}

// Judges a sample from the start of a file in three steps: a leading tag, a zero byte, then UTF-8.
// The order matters little for the answer but puts the cheap tests before the full decoding.
bool content_looks_like_text(std::span<const std::uint8_t> head) {
  if (head.size() >= 4) {
    // The four bytes are put together with the first as the lowest, whatever the byte order of the
    // machine. The casts widen each byte before its shift, so that the last one does not run into
    // a sign bit.
    const std::uint32_t tag = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                              static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    // The two values are the same four bytes in opposite orders, so a file that starts with the
    // tag is caught whichever way round it was written.
    if (tag == 0x9E2A83C1 || tag == 0xC1832A9E) return false;
  }
  // A zero byte is valid UTF-8, so the decoding below would let it pass; it has to be looked for
  // on its own.
  if (std::find(head.begin(), head.end(), std::uint8_t{0}) != head.end()) return false;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (vellumo::common::text::is_valid_utf8(text)) return true;
  // A multi-byte sequence cut by the end of the sample does not make binary.
  for (std::size_t cut = 1; cut <= 3 && cut < text.size(); ++cut) {
    if (vellumo::common::text::is_valid_utf8(text.substr(0, text.size() - cut))) {
      // The first byte cut off must be one that begins a sequence. A sample ending in E2 82, the
      // start of a three-byte character, is valid once two bytes are cut, and the first of them,
      // E2, is at least C0: text. A sample ending in a stray 80 is valid after one cut, but 80
      // begins nothing: not text.
      const auto lead = static_cast<std::uint8_t>(text[text.size() - cut]);
      return lead >= 0xC0;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Names a revision cannot keep.

std::optional<std::string> name_left_out_reason(std::string_view name) {
  // Most names are printable ASCII without a backslash: text, kept, told in
  // one pass over the bytes.
  if (std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && c != '\\';
      })) {
    return std::nullopt;
  }
  // Reached by a name with a byte outside printable ASCII or with a backslash. The encoding is
  // judged first, so the loop below reads bytes of valid text. A name with an accented letter
  // passes both and is kept at the end.
  if (!vellumo::common::text::is_valid_utf8(name)) return std::string("its name is not UTF-8 text");
  for (const char c : name) {
    // Bytes from 80 upwards belong to multi-byte characters here and are let through; the unsigned
    // cast keeps them from comparing as negative numbers below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') return std::string("its name holds a backslash");
    if (byte < 0x20 || byte == 0x7F) return std::string("its name holds a control character");
  }
  return std::nullopt;
}

// Makes a name fit for a log line: valid text is copied, and any byte that is a control character,
// a backslash or part of broken UTF-8 is written as its hexadecimal value. The bytes 61 FF 62
// become a\xffb. A backslash is escaped as \x5c, so a backslash in the result can only come from
// an escape.
std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t at = 0;
  while (at < name.size()) {
    const auto byte = static_cast<unsigned char>(name[at]);
    std::size_t length = 1;
    // The length comes from the lead byte: C0 to DF starts two bytes, E0 to EF three, F0 and above
    // four. A continuation byte from 80 to BF keeps the length 1 and then fails the UTF-8 test by
    // itself.
    if (byte >= 0xC0) length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    const std::string_view piece = name.substr(at, std::min(length, name.size() - at));
    // A sequence cut off by the end of the name gives a piece shorter than its length and is
    // escaped. The full test on the piece is still needed, since a right lead byte may be followed
    // by wrong ones.
    const bool text = byte >= 0x80 ? piece.size() == length && vellumo::common::text::is_valid_utf8(piece)
                                   : byte >= 0x20 && byte != 0x7F && byte != '\\';
    if (text) {
      out.append(piece);
      at += piece.size();
    } else {
      out += fmt::format("\\x{:02x}", byte);
      // Just one byte is passed over, not the whole supposed sequence: the next byte may begin a
      // good character of its own.
      at += 1;
    }
  }
  return out;
}

// Tells the user of a path that is not taken, in the log and, when the current execution context
// has a relay, as an event there too. The name goes through printable_name because the names told
// here may be the very ones that are not printable text.
void warn_path_left_out(std::string_view target, std::string_view path, std::string_view reason) {
  const std::string message = fmt::format("{} is left out: {}", printable_name(path), reason);
  // The message is passed as an argument and not as the format, because a path may hold braces
  // that would be read as placeholders.
  base::kestrine_log(LogLevel::Warn, target, "{}", message);
  auto context = api::ExecutionContext::try_current();
  // Without a context or a relay the log entry above is all there is; that is no failure.
  if (!context || !context->relay()) return;
  context->relay()->send(api::make_event(api::make_log_event_data(LogLevel::Warn, message)));
}

// ---------------------------------------------------------------------------
// The seam's production calls.

WorkingFileCalls::~WorkingFileCalls() = default;

io::IoTask<io::FileInfo> WorkingFileCalls::symlink_metadata(stdfs::path path) {
  return io::symlink_metadata(std::move(path));
}
io::IoTask<io::DirReader> WorkingFileCalls::read_dir(stdfs::path path) { return io::read_dir(std::move(path)); }
// Hands the item back unchanged. next_dir_entry passes each item it streams through this call, so
// another set of calls can change an entry or put an error in its place.
io::DirItem WorkingFileCalls::listing_item(const stdfs::path&, io::DirItem item) { return item; }
io::IoTask<void> WorkingFileCalls::create_dir_all(stdfs::path path) { return io::create_dir_all(std::move(path)); }
io::IoTask<io::FileInfo> WorkingFileCalls::write_file(stdfs::path path, io::SharedBytes data) {
  return io::write_file(std::move(path), std::move(data), false);
}
io::IoTask<void> WorkingFileCalls::remove_file(stdfs::path path) { return io::remove_file(std::move(path)); }
io::IoTask<void> WorkingFileCalls::remove_dir(stdfs::path path) { return io::remove_dir(std::move(path)); }
// Deletes with the folder option set to the whole tree. remove_path uses the same deletion with
// its default options.
io::IoTask<void> WorkingFileCalls::remove_tree(stdfs::path path) {
  fsutil::DeleteOptions options;
  options.folders = fsutil::DeleteOptions::Folders::WholeTree;
  return fsutil::delete_with_write_permission(std::move(path), options);
}
io::IoTask<void> WorkingFileCalls::set_permissions(stdfs::path path, std::uint32_t attributes) {
  return io::set_permissions(std::move(path), attributes);
}
io::IoTask<void> WorkingFileCalls::set_executable(stdfs::path path, bool executable) {
  return io::set_executable(std::move(path), executable);
}
io::IoTask<void> WorkingFileCalls::rename(stdfs::path from, stdfs::path to) {
  return io::rename(std::move(from), std::move(to));
}
io::IoTask<void> WorkingFileCalls::rename_no_replace(stdfs::path from, stdfs::path to) {
  return io::rename_no_replace(std::move(from), std::move(to));
}
io::IoTask<void> WorkingFileCalls::rename_temporary(io::psync::MadeTemporary made, stdfs::path to) {
  return io::rename_made_temporary(std::move(made), std::move(to));
}
io::IoTask<std::uint64_t> WorkingFileCalls::copy_file(stdfs::path from, stdfs::path to) {
  return io::copy_file(std::move(from), std::move(to));
}
io::IoTask<io::FileInfo> WorkingFileCalls::write_temporary(io::psync::MadeTemporary made, io::SharedBytes data) {
  return io::write_made_temporary(std::move(made), std::move(data));
}
io::IoTask<std::uint64_t> WorkingFileCalls::copy_into_temporary(stdfs::path from, io::psync::MadeTemporary made) {
  const io::psync::FileIdentityPair into = made.identity;
  return io::copy_file(std::move(from), std::move(made.path), into);
}
boost::asio::awaitable<immutable::ImmutableResult<void>> WorkingFileCalls::write_stored_content(
    const immutable::StoreHandle& handle, const immutable::ReadOptions& options, base::Address address,
    stdfs::path path) {
  return immutable::read_immutable_to_file(handle, options, address, std::move(path));
}
boost::asio::awaitable<immutable::ImmutableResult<bool>> WorkingFileCalls::patch_stored_content(
    const immutable::StoreHandle& handle, const immutable::ReadOptions& options, base::Address from, base::Address to,
    stdfs::path path, std::optional<ContentStamp> from_checked) {
  // The qualified name reaches the free function; unqualified, it would find this member again.
  // Passing `*this` keeps the file calls of the patch on the same table as the rest of the
  // operation.
  return fs::patch_stored_content(*this, handle, options, from, to, std::move(path), from_checked);
}

boost::asio::awaitable<immutable::ImmutableResult<storage::StoredContentComparison>>
WorkingFileCalls::compare_stored_content(const immutable::StoreHandle& handle, stdfs::path path, FileHashCache& hashes,
                                         base::Address address, std::uint64_t size) {
  return immutable::compare_immutable_content(handle, true, size, std::move(path), hashes, address);
}

namespace {

// Whether the folders lead to a folder, walked without following a link.
io::IoResult<bool> walk_directories_blocking(const stdfs::path& root, const std::vector<std::string>& components) {
  // Three outcomes come back from the open: an error, which for a link among the folders carries
  // ELOOP; no descriptor, when a folder is missing; or a descriptor of the last folder. The
  // descriptor is this function's to close, as only its existence was wanted.
  auto opened = open_folder_blocking(root, components);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  ::close(**opened);
  return true;
}

}  // namespace

io::IoTask<bool> WorkingFileCalls::walk_directories(stdfs::path root, std::vector<std::string> components) {
  // The job owns the root and the component names, so nothing it reads on the pool's thread points
  // back into this coroutine's frame.
  auto walk_job = [root = std::move(root), components = std::move(components)]() {
    return walk_directories_blocking(root, components);
  };
  auto blocking = io::run_blocking<io::IoResult<bool>>(std::move(walk_job));
  co_return co_await std::move(blocking);
}

// Never destroyed: the runtime's workers copy it until the runtime's stop at exit, which runs
// after the destructor of a static first made on one of them.
std::shared_ptr<WorkingFileCalls> os_working_file_calls() {
  // Initialised once even when several threads arrive together. There is to be one such object for
  // the process: folds_file_steps recognises the plain system calls by comparing pointers with it.
  static const auto* const calls = new std::shared_ptr<WorkingFileCalls>(std::make_shared<WorkingFileCalls>());
  return *calls;
}

// ---------------------------------------------------------------------------
// Paths.

FilesystemProvider::FilesystemProvider(Private, stdfs::path root, std::shared_ptr<WorkingFileCalls> calls)
    : root_(std::move(root)), calls_(calls ? std::move(calls) : os_working_file_calls()) {}

// A null `calls` means the process-wide system calls, which also turns on the folded jobs
// (folds_file_steps). Passing any other table turns them off.
std::shared_ptr<FilesystemProvider> FilesystemProvider::make_os(stdfs::path root,
                                                                std::shared_ptr<WorkingFileCalls> calls) {
  return std::make_shared<FilesystemProvider>(Private{}, std::move(root), std::move(calls));
}

std::shared_ptr<FilesystemProvider> FilesystemProvider::make_os(
    stdfs::path root, std::shared_ptr<WorkingFileCalls> calls,
    std::shared_ptr<repository::FileTimeQueue> records_owner) {
  auto provider = make_os(std::move(root), std::move(calls));
  // Set after the construction, since the overload above takes no owner. A provider made without
  // one keeps its pending file times: the hand-over functions below then return 0 and take
  // nothing.
  provider->records_owner_ = std::move(records_owner);
  return provider;
}

// Answers the hash cache shared by the comparisons of one file within an operation. It is found by
// path but holds only for a size and modification time; with a different one the entry starts
// anew. An entry of 100 bytes and time 5, asked for with 100 bytes and time 7, is replaced by an
// empty cache.
std::shared_ptr<FileHashCache> FilesystemProvider::file_hashes(const paths::RepoPath& path, std::uint64_t size,
                                                               std::uint64_t modified) const {
  // A time of 0 stands for an unknown one. Two contents of the same size could not be told apart
  // by it, so the caller gets a cache of its own that is not kept.
  if (modified == 0) return std::make_shared<FileHashCache>();
  std::lock_guard hold(hashed_lock_);
  auto found = hashed_.find(path.text());
  if (found != hashed_.end()) {
    if (found->second.size == size && found->second.modified == modified) return found->second.hashes;
    // The whole entry is replaced, not emptied in place: a comparison still holding the old cache
    // keeps it through its shared pointer. What the old content was found to hold is dropped along
    // with it.
    found->second = HashedFile{size, modified, std::make_shared<FileHashCache>(), std::nullopt};
    return found->second.hashes;
  }
  auto hashes = std::make_shared<FileHashCache>();
  // The bound stops new entries, not new answers: past it the caller still gets a working cache,
  // which no later call will find. Entries already in the table go on being used and replaced.
  if (hashed_.size() < MAX_OPERATION_HASHED_FILES) {
    hashed_.emplace(std::string(path.text()), HashedFile{size, modified, hashes, std::nullopt});
  }
  return hashes;
}

// Remembers that the file, as it stood with this size and time, was found to hold the content of
// `address`. checked_content reads it back when write_node_file is about to replace the file. It
// shares the table of file_hashes and its rules: no entry for an unknown time, and none added past
// the bound.
void FilesystemProvider::note_checked_content(const paths::RepoPath& path, std::uint64_t size, std::uint64_t modified,
                                              const base::Address& address) const {
  if (modified == 0) return;
  std::lock_guard hold(hashed_lock_);
  auto found = hashed_.find(path.text());
  if (found == hashed_.end()) {
    if (hashed_.size() >= MAX_OPERATION_HASHED_FILES) return;
    // The path was looked up and not found under the same lock, so the emplace does insert, and
    // `first` is the new entry.
    found = hashed_.emplace(std::string(path.text()), HashedFile{size, modified, std::make_shared<FileHashCache>(), std::nullopt}).first;
  } else if (found->second.size != size || found->second.modified != modified) {
    // The stamp changed, so the hashes gathered for the former content go; with an unchanged stamp
    // they stay and the address is added to them.
    found->second = HashedFile{size, modified, std::make_shared<FileHashCache>(), std::nullopt};
  }
  found->second.holds = address;
}

// Answers the size and time the file had when it was found to hold `address`, or nothing if
// another content or none was noted. The file itself is not looked at: whoever uses the stamp has
// to compare it with the file as it is then.
std::optional<ContentStamp> FilesystemProvider::checked_content(const paths::RepoPath& path,
                                                                const base::Address& address) const {
  std::lock_guard hold(hashed_lock_);
  auto found = hashed_.find(path.text());
  if (found == hashed_.end() || !found->second.holds || !(*found->second.holds == address)) return std::nullopt;
  return ContentStamp{found->second.size, found->second.modified};
}

// Drops what is known of a path and of everything below it, before the path is written, moved or
// replaced. The root's empty text stands for the whole tree and clears the table.
void FilesystemProvider::forget_file_hashes(const paths::RepoPath& path) const {
  const std::string_view text = path.text();
  std::lock_guard hold(hashed_lock_);
  if (text.empty()) {
    hashed_.clear();
    return;
  }
  // Below `text` are the keys that continue it with "/"; keys continuing it
  // with other bytes sort among them and stay.
  for (auto at = hashed_.lower_bound(text); at != hashed_.end() && at->first.starts_with(text);) {
    // For the text "a" the keys may sort as "a", "a-b", "a/b", "ab". The first goes by its length
    // and the third by its slash, while "a-b" and "ab" stay. Since "a-b" sorts ahead of "a/b", the
    // loop must step over a key it keeps instead of stopping there.
    if (at->first.size() == text.size() || at->first[text.size()] == '/') {
      at = hashed_.erase(at);
    } else {
      ++at;
    }
  }
}

// Checks the text of the path and joins it to the root, without touching the disk. That is enough
// for queries; a target that is to be written goes through checked_walk, which also looks at the
// folders on the way.
FsResult<stdfs::path> FilesystemProvider::os_path(const paths::RepoPath& path) const {
  if (!paths::check_repo_path_text(path.text())) return std::unexpected(invalid_path(path.text()));
  return paths::absolute_os_path(root_, path);
}

// The walk's other answer, whether the folders exist, is dropped here; callers that go on to
// create folders use checked_walk directly.
boost::asio::awaitable<FsResult<stdfs::path>> FilesystemProvider::checked_os_path(const paths::RepoPath& path,
                                                                                bool include_target) const {
  auto checked = co_await checked_walk(path, include_target);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(checked->path);
}

// Turns a repository path into a system path after walking its folders. `folders_exist` covers
// just the folders walked: for "a/b/c.txt" these are a and b, and with `include_target` the last
// component as well. A missing folder is not an error but a false there, since the caller may be
// about to make it.
boost::asio::awaitable<FsResult<FilesystemProvider::CheckedPath>> FilesystemProvider::checked_walk(
    const paths::RepoPath& path, bool include_target) const {
  const std::string_view text = path.text();
  // The root has no components to walk. It is answered as not known to exist, so
  // create_directories goes on to create it. Operations that must not touch the root have to
  // refuse the empty path themselves.
  if (text.empty()) co_return CheckedPath{root_, false};
  // The one rule a take-back of what is written here judges a recorded path by too.
  if (paths::plain_path_refusal(text)) co_return std::unexpected(invalid_path(text));
  const std::vector<std::string_view> components = paths::split_path_components(text);
  // No existing component between the root and the target may be a link:
  // whatever is written there would land outside the tree. The walk opens
  // each folder relative to the one before it, so it cannot be led astray
  // while it runs; the operation that follows names the path again.
  const std::size_t checked = include_target ? components.size() : components.size() - 1;
  // The components are views into the path's text; the walk is given strings of its own, which its
  // job can take to another thread.
  std::vector<std::string> walked;
  walked.reserve(checked);
  for (std::size_t i = 0; i < checked; ++i) walked.emplace_back(components[i]);
  auto walk_call = calls_->walk_directories(root_, std::move(walked));
  auto walk = co_await std::move(walk_call);
  if (!walk) {
    // ELOOP is how the walk reports a link among the folders. It becomes an invalid path, a
    // refusal that no second try would change, and not a failure of the disk. This test has to
    // come before the error is turned into text.
    if (walk.error().raw_os_error() == ELOOP) {
      base::kestrine_log(LogLevel::Debug, FS_LOG_TARGET, "Refusing the path {}: a component is a link", text);
      co_return std::unexpected(invalid_path(text));
    }
    co_return std::unexpected(filesystem_provider_error(walk.error()));
  }
  co_return CheckedPath{root_ / stdfs::path(std::string(text)), *walk};
}

// ---------------------------------------------------------------------------
// Queries.

boost::asio::awaitable<FsResult<FileInfo>> FilesystemProvider::node_file_info(const paths::RepoPath& path) const {
  auto os = os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto info_call = calls_->symlink_metadata(std::move(*os));
  auto info = co_await std::move(info_call);
  if (!info) {
    // Only a path that is not there is nothing; a failed look-up is an error,
    // never a deletion.
    if (is_missing(info.error())) co_return FileInfo{};
    co_return std::unexpected(filesystem_provider_error(info.error()));
  }
  // The look-up does not follow a link, and a link or special file is classified as nothing. To
  // the caller such a path looks the same as an empty one.
  co_return classify_dir_entry(*info);
}

// Gives a listing in one of two forms: read whole at once, or a reader that is advanced entry by
// entry. next_dir_entry serves both, so callers need not know which they hold.
boost::asio::awaitable<FsResult<DirListing>> FilesystemProvider::open_dir_listing(const paths::RepoPath& path) const {
  auto os = os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  if (folds_file_steps()) {
    // The whole listing is read here: a call per few hundred names and one
    // look-up per file, which the kernel answers from its caches, cheaper
    // than a hand-off to the I/O pool and back.
    auto items = list_working_folder_blocking(*os);
    if (!items) co_return std::unexpected(filesystem_provider_error(items.error()));
    co_return DirListing(std::move(*items));
  }
  // The path is copied into the call because the listing needs it again below, for its
  // `listing_item` calls. The listing also takes a share of the calls, so it can be read on
  // independently of this provider's own pointer.
  auto reader_call = calls_->read_dir(*os);
  auto reader = co_await std::move(reader_call);
  if (!reader) co_return std::unexpected(filesystem_provider_error(reader.error()));
  co_return DirListing(std::move(*reader), std::move(*os), calls_);
}

// Gives the next file or folder, an empty optional at the end of the listing, or an error for an
// entry that could not be read. Links, special files and entries without metadata in the streamed
// form are passed over, so an empty answer does mean the end.
boost::asio::awaitable<FsResult<std::optional<DirEntry>>> FilesystemProvider::next_dir_entry(
    DirListing& listing) const {
  if (listing.read_whole_) {
    if (listing.next_item_ >= listing.items_.size()) co_return std::optional<DirEntry>();
    // The position moves on before the item is looked at, so an entry that failed is reported once
    // and the next call continues behind it.
    auto& item = listing.items_[listing.next_item_++];
    if (!item) {
      co_return std::unexpected(error_set::with_context<LibraryErrorKind>(
                                    FsResult<void>(std::unexpected(filesystem_provider_error(item.error()))),
                                    "Failed to read directory entry")
                                    .error());
    }
    // The item is moved out of the listing. Each is passed once, so the hollow one left behind is
    // not read again.
    co_return std::optional<DirEntry>(std::move(*item));
  }
  while (true) {
    auto item = co_await listing.reader_.next_entry();
    if (!item) co_return std::optional<DirEntry>();
    io::DirItem checked = listing.calls_->listing_item(listing.folder_, std::move(*item));
    if (!checked) {
      co_return std::unexpected(error_set::with_context<LibraryErrorKind>(
                                    FsResult<void>(std::unexpected(filesystem_provider_error(checked.error()))),
                                    "Failed to read directory entry")
                                    .error());
    }
    if (checked->is_link || !checked->info) continue;
    FileInfo info = classify_dir_entry(*checked->info);
    if (info.kind == FileKind::None) continue;
    DirEntry entry;
    // The hash has to be taken before the name is moved into the entry on the next line.
    entry.name_hash = fsutil::folded_name_hash(checked->name);
    entry.name = std::move(checked->name);
    entry.info = info;
    co_return std::optional<DirEntry>(std::move(entry));
  }
}

boost::asio::awaitable<io::NameMatch> FilesystemProvider::path_exists_exact_case(const paths::RepoPath& path) const {
  auto exists_exact_case_awaitable = fsutil::exists_exact_case(root_, path);
  co_return co_await std::move(exists_exact_case_awaitable);
}

boost::asio::awaitable<FsResult<std::vector<std::string>>> FilesystemProvider::list_case_variations(
    const paths::RepoPath& directory, std::string name) const {
  auto os = os_path(directory);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto find_case_variations_awaitable = fsutil::find_case_variations(std::move(*os), std::move(name));
  auto found = co_await std::move(find_case_variations_awaitable);
  if (!found) co_return std::unexpected(filesystem_provider_error(found.error()));
  co_return std::move(*found);
}

// Answers I/O errors and not the library's own, so a path refused by its text comes back as
// InvalidInput. Both texts are checked before either is joined to the root.
boost::asio::awaitable<io::IoResult<paths::RepoPath>> FilesystemProvider::find_case_variation(
    const paths::RepoPath& prefix, const paths::PathTable* resolved_prefixes, const paths::RepoPath& path) const {
  if (!paths::check_repo_path_text(prefix.text()) || !paths::check_repo_path_text(path.text())) {
    co_return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "invalid path"));
  }
  // An empty prefix means that the search for the names as they stand on disk starts at the root
  // itself.
  const stdfs::path base = prefix.empty() ? root_ : paths::absolute_os_path(root_, prefix);
  auto resolve_path_case_awaitable = fsutil::resolve_path_case(base.string(), path, resolved_prefixes);
  co_return co_await std::move(resolve_path_case_awaitable);
}

// Samples the start of a file for content_looks_like_text. An invalid path, a file that cannot be
// opened or read and an empty file all answer false, so false does not prove that the content is
// binary.
boost::asio::awaitable<bool> FilesystemProvider::looks_like_text(const paths::RepoPath& path) const {
  auto os = os_path(path);
  if (!os) co_return false;
  auto open_file_for_read_awaitable = storage::open_file_for_read(std::move(*os));
  auto opened = co_await std::move(open_file_for_read_awaitable);
  if (!opened) co_return false;
  // At most 4096 bytes are read, however large the file. The sample may therefore end in the
  // middle of a character, which content_looks_like_text allows for.
  const std::uint64_t length = std::min<std::uint64_t>(opened->size, 4096);
  if (length == 0) co_return false;
  auto head = co_await storage::read_file_content(opened->file, length);
  if (!head || head->size() == 0) co_return false;
  co_return content_looks_like_text(std::span<const std::uint8_t>(head->data(), head->size()));
}

// ---------------------------------------------------------------------------
// Changes.

boost::asio::awaitable<FsResult<void>> FilesystemProvider::set_file_mode(const paths::RepoPath& path,
                                                                         std::uint8_t mode_flag) const {
  // The last component is not walked, only the folders above it. The path is checked before the
  // flag is looked at, so an invalid one is an error even where the mode would be left alone.
  auto os = co_await checked_os_path(path, false);
  if (!os) co_return std::unexpected(std::move(os.error()));
  if (mode_flag > 1) co_return FsResult<void>{};  // unknown: the file keeps its bit
  if (write_record_) {
    auto looking = calls_->symlink_metadata(*os);
    auto standing = co_await std::move(looking);
    // A note is written only for a file whose bit will really change. Without this test, a
    // take-back would find a mode change recorded that never happened. If the look-up failed, the
    // call below is left to find out why.
    if (standing && standing->is_file() && standing->executable != (mode_flag == 1)) {
      // Known by the bits it is left with: a later change of them is the user's.
      RecordedWrite write_1{WriteStep::ModeSet, std::string(path.text()), {}, identity_of(*standing)};
      if (write_1.identity.mode) {
        // The identity was read before the change, so its mode is replaced by the one the file
        // will have after it. The rest of the identity stays as it was read.
        write_1.identity.mode =
            static_cast<std::uint16_t>(io::psync::mode_with_executable(*write_1.identity.mode, mode_flag == 1));
      }
      auto note_awaitable = note(std::move(write_1));
      auto noted = co_await std::move(note_awaitable);
      if (!noted) co_return noted;
    }
  }
  auto set_call = calls_->set_executable(std::move(*os), mode_flag == 1);
  auto set = co_await std::move(set_call);
  // A file that has gone in the meantime has no bit to set, and that counts as done.
  if (!set && !is_missing(set.error())) co_return std::unexpected(filesystem_provider_error(set.error()));
  co_return FsResult<void>{};
}

// Makes the missing folders of a path in four steps: the walk, a note of the outermost folder to
// be made, the making, then a note of what each new folder turned out to be. The first note must
// come before the making, so that a stop in between leaves no folder the record does not know of.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::create_directories(const paths::RepoPath& path) const {
  auto checked = co_await checked_walk(path, true);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The walk met every folder of the path: there is nothing to create.
  if (checked->folders_exist) co_return FsResult<void>{};
  auto noted = co_await note_folders_made(path, true);
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  auto made_call = calls_->create_dir_all(std::move(checked->path));
  auto made = co_await std::move(made_call);
  if (!made) co_return std::unexpected(filesystem_provider_error(made.error()));
  // `*noted` is the index of the first folder made, or empty when there was nothing to note; then
  // this step does nothing.
  auto identities = note_folders_identities(path, true, *noted);
  co_return co_await std::move(identities);
}

namespace {

// A link (or special file) standing at a destination is removed, so that the
// write that follows creates a file of its own instead of writing through it.
boost::asio::awaitable<FsResult<void>> clear_link_at(WorkingFileCalls& calls, const stdfs::path& path) {
  auto info_call = calls.symlink_metadata(path);
  auto info = co_await std::move(info_call);
  // A failed look-up is taken as nothing to clear: the write that follows meets the same path and
  // reports its own error.
  if (!info) co_return FsResult<void>{};
  // Regular files and folders are left alone. The write may replace a file's content in place, and
  // for a folder it is to fail by itself.
  if (!info->is_link() && !info->is_special()) co_return FsResult<void>{};
  auto removed_call = calls.remove_file(path);
  auto removed = co_await std::move(removed_call);
  if (!removed && !is_missing(removed.error())) co_return std::unexpected(filesystem_provider_error(removed.error()));
  co_return FsResult<void>{};
}

}  // namespace

// Works in two ways. With a record the empty file is made under a temporary name, noted and
// renamed into place; without one any link is cleared and the file is written directly at its
// path.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::create_empty_file(const paths::RepoPath& path) const {
  auto os = co_await checked_os_path(path, false);
  if (!os) co_return std::unexpected(std::move(os.error()));
  // Forgotten before the write and not after it, so that a write that fails halfway leaves no
  // hashes of the former content behind.
  forget_file_hashes(path);
  if (write_record_) {
    io::SharedBytes empty;
    auto place_new_file_awaitable = place_new_file(path, *os, std::move(empty));
    co_return co_await std::move(place_new_file_awaitable);
  }
  auto cleared = co_await clear_link_at(*calls_, *os);
  if (!cleared) co_return cleared;
  io::SharedBytes nothing;
  auto written_call = calls_->write_file(std::move(*os), std::move(nothing));
  auto written = co_await std::move(written_call);
  if (!written) co_return std::unexpected(filesystem_provider_error(written.error()));
  co_return FsResult<void>{};
}

// Moves a file, link or folder over `to`. Both paths are walked before anything is noted; then
// come the note of what stands at `to`, the notes of the move and the rename itself. A note that
// fails ends the operation while the disk is still untouched.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::rename_path(const paths::RepoPath& from,
                                                                       const paths::RepoPath& to) const {
  auto source = co_await checked_os_path(from, false);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto target = co_await checked_os_path(to, false);
  if (!target) co_return std::unexpected(std::move(target.error()));
  forget_file_hashes(from);
  forget_file_hashes(to);
  // A file moved (not a link: its note's `source` is its target) is a
  // placing at `to`, confirmed once the move ran.
  RecordedWrite moved_file;
  if (write_record_) {
    // What is moved is known before the move: a file by its identity, a
    // folder by its device and inode; what the move replaces goes first.
    auto looking = calls_->symlink_metadata(*source);
    auto moving = co_await std::move(looking);
    if (moving) {
      // What stands at the destination disappears with the rename, so it is noted as a removal
      // ahead of the move's own notes. With nothing there, this note writes nothing and succeeds.
      auto replaced = co_await note_removal(to, *target, false);
      if (!replaced) co_return replaced;
      if (moving->is_dir()) {
        // A folder's move is one note holding both paths: the destination as its path and the
        // origin in the second field.
        RecordedWrite write_2{WriteStep::MovedFolder, std::string(to.text()), std::string(from.text()), identity_of(*moving)};
        auto note_awaitable = note(std::move(write_2));
        auto noted = co_await std::move(note_awaitable);
        if (!noted) co_return noted;
      } else {
        // A link is known by its target too: its inode may be one a file
        // the operation removed had, and the take-back moves back only the
        // link this removal names.
        std::string target_text;
        if (moving->is_link()) {
          auto reading = [link = *source]() { return read_link_target_blocking(link); };
          auto blocking = io::run_blocking<io::IoResult<std::string>>(std::move(reading));
          // Inside this block `target` is the result of reading the link, and it hides the
          // destination path of the same name. The rename further down uses the outer one.
          auto target = co_await std::move(blocking);
          if (!target) co_return std::unexpected(filesystem_provider_error(target.error()));
          target_text = link_target_text(*target);
        }
        // The move of a file or link is told as two notes with the same identity: gone from
        // `from`, then placed at `to`. The text of the link's target goes with both; for a file it
        // is empty.
        RecordedWrite write_3{WriteStep::Removed, std::string(from.text()), target_text, identity_of(*moving)};
        auto note_awaitable = note(std::move(write_3));
        auto removed = co_await std::move(note_awaitable);
        if (!removed) co_return removed;
        RecordedWrite write_4{WriteStep::Placed, std::string(to.text()), std::move(target_text), identity_of(*moving)};
        // Copied before the note is moved away. For a link or a folder `moved_file` keeps its
        // empty path, which confirm_placing takes as nothing to confirm.
        if (moving->is_file()) moved_file = write_4;
        auto note_awaitable_2 = note(std::move(write_4));
        auto placed = co_await std::move(note_awaitable_2);
        if (!placed) co_return placed;
      }
    }
  }
  auto renaming = calls_->rename(std::move(*source), std::move(*target));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return std::unexpected(filesystem_provider_error(renamed.error()));
  // Reached only after the rename succeeded. Its outcome does not change the answer, as the file
  // already stands at its new place.
  auto confirming = confirm_placing(std::move(moved_file));
  co_await std::move(confirming);
  co_return FsResult<void>{};
}

namespace {

// A deletion's calls through the provider's seam.
class SeamDeleteCalls final : public fsutil::DeleteCalls {
 public:
  explicit SeamDeleteCalls(WorkingFileCalls& calls) : calls_(calls) {}
  io::IoTask<io::FileInfo> symlink_metadata(stdfs::path path) override {
    return calls_.symlink_metadata(std::move(path));
  }
  io::IoTask<void> remove_file(stdfs::path path) override { return calls_.remove_file(std::move(path)); }
  io::IoTask<void> remove_dir(stdfs::path path) override { return calls_.remove_dir(std::move(path)); }
  io::IoTask<void> remove_dir_all(stdfs::path path) override { return calls_.remove_tree(std::move(path)); }
  io::IoTask<void> set_permissions(stdfs::path path, std::uint32_t attributes) override {
    return calls_.set_permissions(std::move(path), attributes);
  }

 private:
  // A reference and not a share: the object must not outlive the calls. remove_path keeps it in
  // its own frame until the deletion has been awaited.
  WorkingFileCalls& calls_;
};

}  // namespace

// Notes what stands at the path, then deletes it with the default options. The walk covers the
// folders above the path but not the path itself, so a link standing there is looked at as a link.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::remove_path(const paths::RepoPath& path) const {
  // The empty path is the root, which checked_walk would accept. This test is what keeps the
  // working folder itself from being deleted.
  if (path.empty()) co_return std::unexpected(invalid_path(path.text()));
  auto os = co_await checked_os_path(path, false);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto noted = co_await note_removal(path, *os, false);
  if (!noted) co_return noted;
  SeamDeleteCalls calls(*calls_);
  auto op = fsutil::delete_with_write_permission(std::move(*os), fsutil::DeleteOptions{}, calls);
  auto removed = co_await std::move(op);
  if (!removed) co_return std::unexpected(filesystem_provider_error(removed.error()));
  co_return FsResult<void>{};
}

// As remove_path, but a folder goes with all it holds, and the record is told so by a note of its
// own kind. The root is refused for the same reason as there.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::remove_path_tree(const paths::RepoPath& path) const {
  if (path.empty()) co_return std::unexpected(invalid_path(path.text()));
  auto os = co_await checked_os_path(path, false);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto noted = co_await note_removal(path, *os, true);
  if (!noted) co_return noted;
  auto removed_call = calls_->remove_tree(std::move(*os));
  auto removed = co_await std::move(removed_call);
  // A tree that is already gone is the state that was asked for, so it counts as removed.
  if (!removed && !is_missing(removed.error())) co_return std::unexpected(filesystem_provider_error(removed.error()));
  co_return FsResult<void>{};
}

namespace {

// The files of one folder removed relative to it (remove_files_of_folder):
// what stands at each name is looked at first and, with `record`, all of
// them are noted there in one write before the first goes (a note of a file
// that then stays names a file that still stands, which a take-back leaves
// alone); a failed note removes none.
std::vector<bool> remove_in_folder_blocking(const stdfs::path& root, const std::vector<std::string>& folders,
                                            const std::vector<std::string>& names,
                                            const std::vector<std::string>& texts, WriteRecord* record) {
  // One answer for each name: true when nothing stands there any more, false when it is left to
  // the caller to remove in the general way. All of them start as false, so each early exit below
  // hands over what it did not reach.
  std::vector<bool> removed(names.size(), false);
  auto opened = open_folder_blocking(root, folders);
  if (!opened) return removed;  // a link among the folders, or a failed walk: remove_path tells
  if (!*opened) {
    std::fill(removed.begin(), removed.end(), true);  // no folder: nothing of it is left
    return removed;
  }
  const int folder = **opened;
  std::vector<bool> is_folder(names.size(), false);
  std::vector<RecordedWrite> notes;
  std::size_t looked = 0;
  for (; looked < names.size(); ++looked) {
    struct stat st {};
    // The look is at the name itself and not at what a link leads to. A name that is missing
    // counts as removed and gets no note. Any other failure ends the loop, and `looked` then marks
    // how many names the later steps may touch.
    if (::fstatat(folder, names[looked].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) break;
      removed[looked] = true;
      continue;
    }
    is_folder[looked] = S_ISDIR(st.st_mode);
    // The system path is not needed for the note: the texts run parallel to the names, so the same
    // index gives the repository path.
    if (record) notes.push_back(RecordedWrite{WriteStep::Removed, texts[looked], {}, identity_of(io::file_info_from_stat(st, true))});
  }
  // Setting `looked` to 0 skips the removal loop. Names that were already missing keep their true,
  // since that holds whether or not the note was taken.
  if (record && !record->note_all_blocking(notes)) looked = 0;
  // With three names of which the second is missing and the third cannot be looked at, `looked` is
  // 2: the first is removed, the second passed over, and the answer is true, true, false.
  for (std::size_t i = 0; i < looked; ++i) {
    if (removed[i]) continue;
    // A folder goes when empty, as remove_path removes it.
    if (::unlinkat(folder, names[i].c_str(), is_folder[i] ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) break;
    removed[i] = true;
  }
  ::close(folder);
  return removed;
}

}  // namespace

// Removes files of one folder with a single walk to it. The folder is that of the first file; the
// files are taken up to the first one that lies elsewhere or has a refused path. The answer is as
// long as `files`, with false for each one the caller still has to remove.
boost::asio::awaitable<std::vector<bool>> FilesystemProvider::remove_files_of_folder(
    std::span<const paths::RepoPath> files) const {
  std::vector<bool> none(files.size(), false);
  if (files.empty() || !folds_file_steps()) co_return none;
  const std::string_view parent = paths::parent_text_or_empty(files.front().text());
  std::vector<std::string> folders;
  if (!parent.empty()) {
    for (std::string_view component : paths::split_path_components(parent)) folders.emplace_back(component);
  }
  std::vector<std::string> names;
  std::vector<std::string> texts;
  names.reserve(files.size());
  texts.reserve(files.size());
  for (const paths::RepoPath& file : files) {
    const std::string_view text = file.text();
    // It stops here instead of skipping, so that the index of a name stays the index of its file;
    // the answers are given back by position.
    if (paths::plain_path_refusal(text) || paths::parent_text_or_empty(text) != parent) break;
    const std::string_view name = paths::path_file_name(text);
    names.emplace_back(name);
    // Texts are needed for notes alone. Without a record the list stays empty, and the job does
    // not read it.
    if (write_record_) texts.emplace_back(text);
  }
  for (const std::string& folder : folders) {
    // The folder names are checked one by one before the job uses them to open folders. A single
    // unsuitable one leaves all the files to the general way.
    if (!vellumo::common::safe_path::is_safe_name(folder)) co_return none;
  }
  // The job takes the lists with it and a share of the record, so that it depends on nothing in
  // this coroutine's frame while it runs.
  auto removal_job = [root = root_, folders = std::move(folders), names = std::move(names), texts = std::move(texts),
                      record = write_record_]() {
    return remove_in_folder_blocking(root, folders, names, texts, record.get());
  };
  auto blocking = io::run_blocking<std::vector<bool>>(std::move(removal_job));
  std::vector<bool> removed = co_await std::move(blocking);
  // The job saw only the files up to the break above; those after it are added here as not
  // removed.
  removed.resize(files.size(), false);
  co_return removed;
}

namespace {

// The steps of a small file's write folded into one job.
enum class FoldedStep : std::uint8_t { Walk, Folders, Replace, Metadata };
// Tells which step of a folded write failed, and why. The step decides how folded_error words it
// and whether another try may help.
struct FoldedFailure {
  FoldedStep step = FoldedStep::Walk;
  io::IoError error;
  // Has a meaning only when `step` is Replace; with the other steps it stays at its default.
  io::ReplaceStep replace = io::ReplaceStep::Open;
};
using FoldedOutcome = std::expected<io::FileInfo, FoldedFailure>;
// One file of a batch, with all that its job needs: the content is already read, and the job asks
// the store for nothing.
struct FoldedWrite {
  std::vector<std::string> folders;  // the folders above the file, below the root
  stdfs::path target;
  stdfs::path temporary;
  io::SharedBytes data;
  bool executable = false;
};
// The input of one job for several files. It is held through a shared pointer by the waiting
// coroutine and by the job. `paths` runs parallel to `files`: the same index must mean the same
// file in both.
struct FoldedBatch {
  stdfs::path root;
  bool flush = false;
  std::vector<FoldedWrite> files;
  // Each file's and folder's placing noted here first (none: not noted), the
  // files under their repository paths.
  std::shared_ptr<WriteRecord> record;
  std::shared_ptr<WriteRecord> temporaries;  // the temporaries noted here (the record, or a take-back's)
  std::vector<std::string> paths;
};

// The repository path of `os` below `root`.
std::string repository_text_of(const stdfs::path& root, const stdfs::path& os) {
  // Works on the text of the two paths, without looking at the disk. With the root /w the folder
  // /w/a/b gives "a/b"; `os` has to lie below the root for the result to be a repository path.
  return os.lexically_relative(root).generic_string();
}

// The components of a repository path, at least one.
std::size_t component_count(std::string_view text) {
  // Counts the slashes and adds one: "a/b/c" has two and gives 3. An empty text would give 1 as
  // well, which is why it asks for at least one component.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

// Translates the outcome of a folder's writes into the steps known here. Open, write, sync and
// rename failures all become Replace with the detail kept beside it, because folded_error treats a
// failed open differently from the rest. The rename case leaves the switch, so that the last line
// also gives the function an end after it.
FoldedOutcome folded_outcome_of(FolderWriteOutcome outcome) {
  if (outcome) return std::move(*outcome);
  FolderWriteFailure& failure = outcome.error();
  switch (failure.step) {
    case FolderWriteStep::Walk:
      return std::unexpected(FoldedFailure{FoldedStep::Walk, std::move(failure.error)});
    case FolderWriteStep::Folders:
      return std::unexpected(FoldedFailure{FoldedStep::Folders, std::move(failure.error)});
    case FolderWriteStep::Metadata:
      return std::unexpected(FoldedFailure{FoldedStep::Metadata, std::move(failure.error)});
    case FolderWriteStep::Open:
      return std::unexpected(FoldedFailure{FoldedStep::Replace, std::move(failure.error), io::ReplaceStep::Open});
    case FolderWriteStep::Write:
      return std::unexpected(FoldedFailure{FoldedStep::Replace, std::move(failure.error), io::ReplaceStep::Write});
    case FolderWriteStep::Sync:
      return std::unexpected(FoldedFailure{FoldedStep::Replace, std::move(failure.error), io::ReplaceStep::Sync});
    case FolderWriteStep::Rename:
      break;
  }
  return std::unexpected(FoldedFailure{FoldedStep::Replace, std::move(failure.error), io::ReplaceStep::Rename});
}

// The files of one folder (consecutive entries with the same folders) are
// written by one walk to that folder and calls relative to it.
std::vector<FoldedOutcome> write_batch_blocking(const FoldedBatch& batch) {
  // Writes the batch and returns the outcomes in the order of its files, which the caller relies
  // on to match them up. Only neighbours are grouped: files in the folders a, a, b, a make three
  // runs of 2, 1 and 1 files, so a batch sorted by folder needs the fewest walks.
  std::vector<FoldedOutcome> outcomes;
  outcomes.reserve(batch.files.size());
  std::vector<FolderFileWrite> run;
  std::size_t begin = 0;
  while (begin < batch.files.size()) {
    const std::vector<std::string>& folders = batch.files[begin].folders;
    std::size_t end = begin;
    run.clear();
    while (end < batch.files.size() && batch.files[end].folders == folders) {
      const FoldedWrite& w = batch.files[end];
      run.push_back(FolderFileWrite{w.target, w.temporary, w.data, w.executable});
      ++end;
    }
    // The callbacks hold references to the batch and to this round's folders. They are made anew
    // for each run and are not used beyond the call that follows.
    PlacementNotes notes;
    if (batch.record) {
      notes.folder_made = [&](const stdfs::path& folder) {
        return batch.record->note_blocking(
            RecordedWrite{WriteStep::MadeFolder, repository_text_of(batch.root, folder), {}, FileIdentity{}});
      };
      notes.folders_made = [&](const stdfs::path& folder) {
        // The count less one is the index of that folder in `folders`: if "a/b" is the outermost
        // folder made, it has two components, and the notes start at index 1. Folders before it
        // existed already and are not noted as the operation's.
        const std::size_t first = component_count(repository_text_of(batch.root, folder)) - 1;
        const std::vector<RecordedWrite> made = made_folder_notes_blocking(batch.root, folders, first);
        return batch.record->note_all_blocking(made);
      };
      // `index` counts within the run, so the start of the run is added to find the path: in a run
      // that begins at 3, index 1 is paths[4]. `begin` is copied into the callback so that it does
      // not depend on the loop's variable.
      notes.file_placed = [&, first = begin](std::size_t index, const io::FileInfo& written) {
        return batch.record->note_blocking(
            RecordedWrite{WriteStep::Placed, batch.paths[first + index], {}, identity_of(written)});
      };
      notes.file_not_placed = [&, first = begin](std::size_t index, const io::FileInfo& written) {
        return batch.record->note_blocking(placing_withdrawal(batch.paths[first + index], identity_of(written)));
      };
      notes.file_confirmed = [&, first = begin](std::size_t index, const io::FileInfo& written) {
        confirm_placing_blocking(*batch.record,
                                 RecordedWrite{WriteStep::Placed, batch.paths[first + index], {}, identity_of(written)});
      };
    }
    // Apart from the notes above, because temporaries may be noted even where the operation keeps
    // no record of its placings.
    if (batch.temporaries) {
      notes.temporary = [&, first = begin](std::size_t index) {
        return batch.temporaries->temporary_notes(temporary_text_for(batch.paths[first + index]));
      };
    }
    // With neither record the writer gets a null pointer in place of a set of empty callbacks.
    for (FolderWriteOutcome& outcome :
         write_files_in_folder_blocking(batch.root, folders, run, batch.flush,
                                        batch.record || batch.temporaries ? &notes : nullptr)) {
      outcomes.push_back(folded_outcome_of(std::move(outcome)));
    }
    begin = end;
  }
  return outcomes;
}

// Where a file is written before it is renamed over `target`.
stdfs::path temporary_path_for(const stdfs::path& target) { return storage::temporary_path_for(target); }

// Wraps the message in the same context that a failed read from the store gets, so that a file
// fails in the same words whether it went through a folded job or the general way.
LibraryErrorKind read_file_error(std::string message) {
  return error_set::with_context<LibraryErrorKind>(FsResult<void>(std::unexpected(internal(std::move(message)))),
                                                   READ_FILE_CONTEXT)
      .error();
}

// A failure of a folded write that no retry helps; none for a failed open.
std::optional<LibraryErrorKind> folded_error(const FoldedFailure& failure, const FoldedWrite& w, std::string_view text) {
  // Walk, folder and metadata failures are answered first; a failed replacement is then worded by
  // its own step. An empty answer means that the open failed: write_small_files_once then hands
  // the I/O error on as `open_failure`, which write_small_file may retry.
  switch (failure.step) {
    case FoldedStep::Walk:
      // The same rule as in checked_walk: a link among the folders refuses the path and is not
      // reported as an I/O failure.
      if (failure.error.raw_os_error() == ELOOP) {
        base::kestrine_log(LogLevel::Debug, FS_LOG_TARGET, "Refusing the path {}: a component is a link", text);
        return invalid_path(text);
      }
      return filesystem_provider_error(failure.error);
    case FoldedStep::Folders:
    case FoldedStep::Metadata:
      return filesystem_provider_error(failure.error);
    case FoldedStep::Replace:
      break;
  }
  switch (failure.replace) {
    case io::ReplaceStep::Open:
      return std::nullopt;
    case io::ReplaceStep::Write:
      return read_file_error(fmt::format("write to file: {}: {}", w.target.string(), failure.error.to_string()));
    case io::ReplaceStep::Sync:
      return read_file_error(fmt::format("flush file: {}", failure.error.to_string()));
    case io::ReplaceStep::Rename:
      return read_file_error(
          fmt::format("rename {} -> {}: {}", w.temporary.string(), w.target.string(), failure.error.to_string()));
  }
  return filesystem_provider_error(failure.error);
}

}  // namespace

// Folded jobs call the system themselves and go around `calls_`. They may run only when that table
// is the process-wide one; with any other, its calls would be missed.
bool FilesystemProvider::folds_file_steps() const { return calls_ == os_working_file_calls(); }

// An empty file is left out because it has no content to read from the store, and write_node_file
// places it in another way. At PATCH_MIN_SIZE and above the general way applies, where a patch may
// be tried.
bool small_file_fits(const node::Node& node) { return node.size != 0 && node.size < PATCH_MIN_SIZE; }

// Writes a group of small files in one blocking job, without any retry. Each file ends in one of
// three states: `answer` set, with the written file or its error; `open_failure` set, when its
// temporary could not be opened; or neither, when its content is not stored as a single piece.
boost::asio::awaitable<std::vector<FilesystemProvider::SmallFileOutcome>> FilesystemProvider::write_small_files_once(
    std::span<const SmallFile> files, const repository::RepositoryContext& context) const {
  std::vector<SmallFileOutcome> answers(files.size());
  auto batch = std::make_shared<FoldedBatch>();
  batch->root = root_;
  // Read once for the whole batch, so its files are all flushed or all not.
  batch->flush = context.make_read_options().flush_file;
  batch->record = write_record_;
  batch->temporaries = temporaries_record();
  batch->files.reserve(files.size());
  std::vector<std::size_t> written;  // the index in `files` of each entry of the batch
  written.reserve(files.size());
  // One job holds one file open at a time: one permit, as read_payload_to_file takes.
  auto permit = co_await storage::acquire_file_limit_permit();
  // Without a permit no file can be tried, so the one error is given as the answer to each of
  // them.
  if (!permit) {
    auto refused = error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(permit.error()),
        error_set::Location::with_context(std::source_location::current(), storage::FILE_LIMIT_PERMIT_CONTEXT));
    for (auto& answer : answers) answer.answer.emplace(std::unexpected(refused));
    co_return answers;
  }
  // The paths first: a file that may not be written is answered without a read.
  std::vector<std::size_t> wanted;  // the index in `files` of each file whose content is read
  // Views into the texts of `files`, kept by file index. The caller's files must stay in place
  // until this coroutine is done, as it reads them again after its waits.
  std::vector<std::vector<std::string_view>> components(files.size());
  wanted.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view text = files[i].path.text();
    if (paths::plain_path_refusal(text)) {
      answers[i].answer.emplace(std::unexpected(invalid_path(text)));
      continue;
    }
    components[i] = paths::split_path_components(text);
    wanted.push_back(i);
  }
  // The contents in one store read; whatever it does not answer is read on its own.
  std::vector<base::Address> addresses;
  addresses.reserve(wanted.size());
  // The addresses follow the order of `wanted`, so that contents[k] belongs to files[wanted[k]].
  for (std::size_t i : wanted) addresses.push_back(files[i].node.address);
  const immutable::StoreHandle store = context.revision_store();
  auto reading = immutable::read_local_immutable_leaves(store, std::move(addresses));
  std::vector<std::optional<io::SharedBytes>> contents = co_await std::move(reading);
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const std::size_t i = wanted[k];
    std::optional<io::SharedBytes> content;
    // An answer shorter than the request, or an empty place in it, is no error; the file is then
    // read by the lines below.
    if (k < contents.size() && contents[k]) content = std::move(contents[k]);
    if (!content) {
      auto read_options = context.make_read_options();
      auto reading = immutable::read_immutable_leaf(store, std::move(read_options), files[i].node.address);
      auto leaf = co_await std::move(reading);
      // A content that cannot be read fails its own file and no other; the batch goes on with the
      // rest.
      if (!leaf) {
        answers[i].answer.emplace(std::unexpected(
            error_set::with_context<LibraryErrorKind>(
                immutable::ImmutableResult<void>(std::unexpected(std::move(leaf.error()))), READ_FILE_CONTEXT)
                .error()));
        continue;
      }
      if (!*leaf) continue;  // stored as a list: streamed by write_node_file
      content = std::move(**leaf);
    }
    const std::string_view text = files[i].path.text();
    FoldedWrite w;
    w.folders.reserve(components[i].size() - 1);
    // Takes all components but the last, which is the file's name: "a/b/c" gives a and b. A file
    // directly in the root gives an empty list.
    for (std::size_t c = 0; c + 1 < components[i].size(); ++c) w.folders.emplace_back(components[i][c]);
    w.target = root_ / stdfs::path(std::string(text));
    w.temporary = temporary_path_for(w.target);
    w.data = std::move(*content);
    w.executable = (files[i].node.mode & 1) != 0;
    // From here on the file is going to be written, and what was known of its old content must not
    // be found again, whatever comes of the job.
    forget_file_hashes(files[i].path);
    batch->files.push_back(std::move(w));
    batch->paths.emplace_back(text);
    // The three lists `files`, `paths` and `written` grow together. A file that was refused or
    // skipped above adds to none of them, which keeps their indexes equal.
    written.push_back(i);
  }
  // No job is started for nothing; the answers may still hold refusals and read errors.
  if (batch->files.empty()) co_return answers;
  // The job holds the batch itself: an abandoned wait leaves it nothing dangling.
  auto batch_job = [batch]() { return write_batch_blocking(*batch); };
  auto blocking = io::run_blocking<std::vector<FoldedOutcome>>(std::move(batch_job));
  auto outcomes = co_await std::move(blocking);
  for (std::size_t k = 0; k < outcomes.size() && k < written.size(); ++k) {
    // Goes back from the place in the batch to the place in the request. If files 1 and 2 of four
    // were left out, `written` is 0, 3, and the second outcome answers file 3.
    const std::size_t i = written[k];
    if (outcomes[k]) {
      answers[i].answer.emplace(classify_dir_entry(*outcomes[k]));
      continue;
    }
    auto error = folded_error(outcomes[k].error(), batch->files[k], files[i].path.text());
    if (error) {
      answers[i].answer.emplace(std::unexpected(std::move(*error)));
    } else {
      // The I/O error is kept as it is and not worded yet, because write_small_file asks for its
      // kind before it decides on another try.
      answers[i].open_failure = outcomes[k].error().error;
    }
  }
  co_return answers;
}

// One try for the whole group. A failed open and a content stored as a list both come back as an
// empty answer; the caller writes such a file alone, and that way has its own retries.
boost::asio::awaitable<std::vector<std::optional<FsResult<FileInfo>>>> FilesystemProvider::write_small_files(
    std::span<const SmallFile> files, const repository::RepositoryContext& context) const {
  auto op = write_small_files_once(files, context);
  std::vector<SmallFileOutcome> outcomes = co_await std::move(op);
  std::vector<std::optional<FsResult<FileInfo>>> answers;
  answers.reserve(outcomes.size());
  for (SmallFileOutcome& outcome : outcomes) answers.push_back(std::move(outcome.answer));
  co_return answers;
}

// Writes one small file and repeats the try while its temporary cannot be opened, with waits given
// by the policy. An empty optional means that nothing was written because the content is stored as
// a list; write_node_file then goes on in the general way.
boost::asio::awaitable<FsResult<std::optional<FileInfo>>> FilesystemProvider::write_small_file(
    const paths::RepoPath& path, const node::Node& node, const repository::RepositoryContext& context) const {
  const std::array<SmallFile, 1> one{SmallFile{path, node}};
  base::RetryPolicy policy = storage::open_retry_policy();
  // A failed write removes the temporary it made itself (and nothing else
  // standing at that name), however the retries end.
  while (true) {
    // Each round is a full one: the content is read, the folders are walked and a temporary is
    // made again, so nothing of a failed try is carried over.
    auto op = write_small_files_once(one, context);
    auto outcomes = co_await std::move(op);
    SmallFileOutcome& outcome = outcomes.front();
    if (!outcome.open_failure) {
      if (!outcome.answer) co_return std::optional<FileInfo>();  // stored as a list: nothing written
      if (!*outcome.answer) co_return std::unexpected(std::move(outcome.answer->error()));
      co_return std::optional<FileInfo>(**outcome.answer);
    }
    // Something not the operation's own at the temporary name: no wait moves it.
    bool give_up = outcome.open_failure->kind() == io::IoErrorKind::AlreadyExists;
    if (!give_up) {
      const bool waited = co_await base::retry_wait(policy, vellumo::common::system_clock());
      // The wait answers false when the policy allows no further try; the last open failure is
      // then the one reported.
      give_up = !waited;
    }
    if (give_up) {
      co_return std::unexpected(read_file_error(
          fmt::format("failed to open file: {}: {}", path.text(), outcome.open_failure->to_string())));
    }
  }
}

// Brings a path to the content and execute bit of `node`. The ways are tried in order: one folded
// job for a small file, a patch of the file on disk, the whole content from the store, or a new
// empty file. `on_disk` is the content the caller takes the file to hold; without it no patch is
// tried.
boost::asio::awaitable<FsResult<FileInfo>> FilesystemProvider::write_node_file(
    const paths::RepoPath& path, const node::Node& node, const repository::RepositoryContext& context,
    std::optional<base::Address> on_disk) const {
  if (path.empty()) co_return std::unexpected(invalid_path(path.text()));
  // A small file over the system's own calls: one job walks, writes and reads
  // the metadata back (no patch is tried below PATCH_MIN_SIZE).
  if (small_file_fits(node) && folds_file_steps()) {
    auto small = co_await write_small_file(path, node, context);
    if (!small) co_return std::unexpected(std::move(small.error()));
    // A file was written and the work is done. An empty answer falls through to the general way
    // below, which walks the folders again for itself.
    if (*small) co_return **small;
  }
  // One walk checks the folders above the file and tells whether any is missing.
  auto checked = co_await checked_walk(path, false);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const stdfs::path target = std::move(checked->path);
  // What this operation's comparisons found the file holding goes with the write.
  std::optional<ContentStamp> from_checked;
  // Must be asked before forget_file_hashes below, which would drop the entry it reads.
  if (on_disk) from_checked = checked_content(path, *on_disk);
  // The file the write replaces is known later by its inode too: another
  // file put in its place with its size and time (a copy that keeps times,
  // a save through a new file) is another inode.
  std::uint64_t replaced_inode = 0;
  if (from_checked) {
    auto replaced = io::psync::symlink_metadata(target);
    // Stays 0 when there is no regular file or its inode is not known; the note at the end is then
    // left out.
    if (replaced && replaced->is_file() && replaced->file_index) replaced_inode = *replaced->file_index;
  }
  forget_file_hashes(path);
  // Skipped for a file directly in the root, which has no parent path, and when the walk met all
  // the folders. The notes around the making follow the same order as in create_directories.
  if (paths::parent_text(path.text()) && !checked->folders_exist) {
    auto noted = co_await note_folders_made(path, false);
    if (!noted) co_return std::unexpected(std::move(noted.error()));
    auto made_call = calls_->create_dir_all(target.parent_path());
    auto made = co_await std::move(made_call);
    if (!made) co_return std::unexpected(filesystem_provider_error(made.error()));
    auto identities = note_folders_identities(path, false, *noted);
    auto identified = co_await std::move(identities);
    if (!identified) co_return std::unexpected(std::move(identified.error()));
  }
  bool patched = false;
  const immutable::StoreHandle store = context.revision_store();
  immutable::ReadOptions read_options = context.make_read_options();
  // Every way of writing gives the new file the node's execute bit before
  // its rename: a stop after the rename never leaves the new content with
  // the old bit (which a commit would then take as the file's).
  const bool executable = (node.mode & 1) != 0;
  read_options.executable = executable;
  if (write_record_) {
    using Hook = std::function<std::expected<void, io::IoError>(const io::FileInfo&)>;
    // The hooks run within the writing of the content, so each owns its text and a share of the
    // record and does not refer to this coroutine. The first notes the placing, the second takes
    // the note back and the third confirms it, each with the identity of the file written.
    read_options.before_place = std::make_shared<const Hook>(
        [record = write_record_, text = std::string(path.text())](const io::FileInfo& written) {
          return record->note_blocking(RecordedWrite{WriteStep::Placed, text, {}, identity_of(written)});
        });
    read_options.placing_withdrawn = std::make_shared<const Hook>(
        [record = write_record_, text = std::string(path.text())](const io::FileInfo& written) {
          return record->note_blocking(placing_withdrawal(text, identity_of(written)));
        });
    read_options.placing_confirmed = std::make_shared<const std::function<void(const io::FileInfo&)>>(
        [record = write_record_, text = std::string(path.text())](const io::FileInfo& written) {
          confirm_placing_blocking(*record, RecordedWrite{WriteStep::Placed, text, {}, identity_of(written)});
        });
  }
  if (const auto& temporaries = temporaries_record()) {
    read_options.temporary_notes = std::make_shared<const io::psync::TemporaryNotes>(
        temporaries->temporary_notes(temporary_text_for(path.text())));
  }
  // A patch needs a large enough file, a known content on disk and a different one wanted. If both
  // addresses are equal it is not tried, and the file is written whole.
  if (node.size >= PATCH_MIN_SIZE && on_disk && !(*on_disk == node.address)) {
    auto patch_call = calls_->patch_stored_content(store, read_options, *on_disk, node.address, target, from_checked);
    auto patch = co_await std::move(patch_call);
    // A failed patch is logged and is not the end: `patched` stays false, and the content is then
    // written whole. The same follows when the patch answers false without an error.
    if (!patch) {
      base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET, "Writing the changed pieces of {} failed: {} - writing it whole",
                         target.string(), patch.error().debug());
    }
    patched = patch && *patch;
  }
  // After a successful patch neither branch runs, since a size of PATCH_MIN_SIZE or more is not 0.
  if (node.size != 0 && !patched) {
    auto written_call = calls_->write_stored_content(store, read_options, node.address, target);
    auto written = co_await std::move(written_call);
    if (!written) {
      co_return std::unexpected(error_set::with_context<LibraryErrorKind>(std::move(written), READ_FILE_CONTEXT).error());
    }
  } else if (node.size == 0) {
    // A new empty file under the temporary name, renamed over whatever stands
    // there (a link is replaced, never written through).
    io::SharedBytes empty;
    auto place_new_file_awaitable = place_new_file(path, target, std::move(empty), executable);
    auto placed = co_await std::move(place_new_file_awaitable);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
  }
  // The metadata is read once; the execute bit is changed only when the
  // written file does not carry the node's already (a seam of a test's own
  // may write without it).
  auto info_call = calls_->symlink_metadata(target);
  auto info = co_await std::move(info_call);
  if (!info) co_return std::unexpected(filesystem_provider_error(info.error()));
  if (info->is_file() && info->executable != executable) {
    auto set_call = calls_->set_executable(target, executable);
    auto set = co_await std::move(set_call);
    if (!set) co_return std::unexpected(filesystem_provider_error(set.error()));
    // The look-up is corrected by hand instead of being repeated, so that the answer shows the bit
    // just set.
    info->executable = executable;
  }
  const FileInfo written = classify_dir_entry(*info);
  // The file this write replaced, found holding `on_disk`, may come back at
  // this path under a name kept for it: what it held goes on record.
  if (from_checked && replaced_inode != 0) {
    note_replaced_content(root_, path.text(), *from_checked, *on_disk, written.modified, replaced_inode);
  }
  co_return written;
}

namespace {

// A fresh temporary name beside `target` for a copy of a link: of the form
// of every temporary name (never staged, never counted as the user's), drawn
// at random so that no other write's temporary meets it.
std::string fresh_link_temporary_name(const stdfs::path& target) {
  // One counter for the process, shared by its threads. The order between them does not matter,
  // only that no two calls get the same number.
  static std::atomic<std::uint64_t> drawn{0};
  std::random_device device;
  // The counter is mixed into the random bits so that two names differ even if the device gave the
  // same bits twice: multiplying by an odd number modulo 2^64 keeps different counts different.
  const std::uint64_t value = ((static_cast<std::uint64_t>(device()) << 32) | device()) ^
                              (drawn.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL);
  return storage::temporary_name_for(fmt::format("{}\n{:016x}", target.filename().native(), value));
}

// The link at `source` copied as a link over `target` (repository path
// `to_text`), for an operation that records its writes: made under a fresh
// temporary name of its own (a link cannot be made unnamed, nor filled
// after), its identity read right after and noted as the operation's
// temporary and as the file it places, then renamed over the target only
// while that name still holds that very link (whatever stands at the target,
// a link included, is replaced, never followed). Every failure past its
// making removes that link, and nothing else at its name.
io::IoResult<void> place_link_copy_blocking(const std::shared_ptr<WriteRecord>& record, const std::string& to_text,
                                            const stdfs::path& source, const stdfs::path& target) {
  auto from = io::PathAt::of(source);
  if (!from) return std::unexpected(std::move(from.error()));
  struct stat link {};
  if (::fstatat(from->folder(), from->name(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io::IoError::last_os_error());
  }
  // The caller saw a link here in an earlier look-up; by now something else may stand at the name,
  // and reading it as a link would fail less clearly.
  if (!S_ISLNK(link.st_mode)) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, source.string() + " is no longer a link"));
  }
  // One byte more than the link is said to hold. With a size of 7 the buffer has 8: a read of 7 is
  // complete, while a read of 8 fills it and shows that the link grew in between. When no size is
  // given, 4096 is assumed.
  std::string value(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 4096) + 1, '\0');
  const ssize_t length = ::readlinkat(from->folder(), from->name(), value.data(), value.size());
  if (length < 0) return std::unexpected(io::IoError::last_os_error());
  if (static_cast<std::size_t>(length) >= value.size()) {
    return std::unexpected(
        io::IoError::custom(io::IoErrorKind::InvalidData, source.string() + " changed while it was read"));
  }
  value.resize(static_cast<std::size_t>(length));
  const auto slash = to_text.rfind('/');
  // Keeps the slash, so that the name can simply be appended: "a/b/l" gives "a/b/", and "l" in the
  // root gives an empty text.
  const std::string folder_text = slash == std::string::npos ? std::string() : to_text.substr(0, slash + 1);
  constexpr int kNames = 8;
  stdfs::path temporary;
  std::string temporary_text;
  for (int tried = 0;; ++tried) {
    const std::string name = fresh_link_temporary_name(target);
    temporary = target.parent_path() / name;
    temporary_text = folder_text + name;
    auto at = io::PathAt::of(temporary);
    if (!at) return std::unexpected(std::move(at.error()));
    if (::symlinkat(value.c_str(), at->folder(), at->name()) == 0) break;
    // Only a name already taken is worth another draw. Any other error ends the loop at once, and
    // so does the eighth taken name.
    if (errno != EEXIST || tried + 1 == kNames) return std::unexpected(io::IoError::last_os_error());
  }
  auto at = io::PathAt::of(temporary);
  if (!at) return std::unexpected(std::move(at.error()));
  struct stat made {};
  if (::fstatat(at->folder(), at->name(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io::IoError::last_os_error());
  }
  // The link was made by name, and its identity can only be read by name afterwards. What is found
  // there must at least be a link before it is recorded as this operation's.
  if (!S_ISLNK(made.st_mode)) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::AlreadyExists,
                                               temporary.string() + " is no longer the link made there"));
  }
  const io::FileInfo info = io::file_info_from_stat(made, true);
  io::FileInfo made_info = info;
  // The birth time is added to the copy used for the temporary's note and for the removal. An
  // inode number can be used again for a later file, and the birth time tells the two apart.
  made_info.birth_time = io::psync::birth_time_at(at->folder(), at->name());
  const RecordedWrite temporary_noted = temporary_note(temporary_text, made_info);
  const FileIdentity& temporary_identity = temporary_noted.identity;
  const auto remove_made = [&] {
    return io::psync::remove_link_if_born(temporary, temporary_identity.device, temporary_identity.inode,
                                          made_info.birth_time);
  };
  // Both notes go to the record in one write, before the rename: the temporary under its own path,
  // and the placing at `to_text` with the link's text beside its identity.
  const std::array<RecordedWrite, 2> notes{temporary_noted,
                                           RecordedWrite{WriteStep::Placed, to_text, link_target_text(value),
                                                         identity_of(info)}};
  if (auto noted = record->note_all_blocking(notes); !noted) {
    return std::unexpected(io::psync::with_take_back(std::move(noted.error()), remove_made()));
  }
  struct stat standing {};
  // Looks again after the notes were written, right before the rename. If another file has taken
  // the name, it is neither moved over the target nor removed.
  if (::fstatat(at->folder(), at->name(), &standing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(standing.st_mode) ||
      standing.st_dev != made.st_dev || standing.st_ino != made.st_ino) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::AlreadyExists,
                                               temporary.string() + " is no longer the link made there"));
  }
  if (auto renamed = io::psync::rename(temporary, target); !renamed) {
    return std::unexpected(io::psync::with_take_back(std::move(renamed.error()), remove_made()));
  }
  return {};
}

}  // namespace

// With a record, a link is copied as a link and a file goes through a temporary: made, filled,
// synced, noted, renamed, its folder synced, and confirmed at last. Without a record the file is
// copied directly to its path once any link there is cleared.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::copy_file(const paths::RepoPath& from,
                                                                     const paths::RepoPath& to) const {
  auto source = os_path(from);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto target = co_await checked_os_path(to, false);
  if (!target) co_return std::unexpected(std::move(target.error()));
  forget_file_hashes(to);
  if (write_record_) {
    // A link is copied as a link, under a temporary name of its own.
    auto looking = calls_->symlink_metadata(*source);
    auto standing = co_await std::move(looking);
    if (standing && standing->is_link()) {
      // The paths are copied into the job and not moved, as `source` and `target` are used again
      // below when this branch is not taken.
      auto job = [record = write_record_, text = std::string(to.text()), from = *source, into = *target]() {
        return place_link_copy_blocking(record, text, from, into);
      };
      auto blocking = io::run_blocking<io::IoResult<void>>(std::move(job));
      auto placed = co_await std::move(blocking);
      if (!placed) co_return std::unexpected(filesystem_provider_error(placed.error()));
      co_return FsResult<void>{};
    }
    // Copied into a temporary noted as it is made, noted again once
    // complete, then renamed into place.
    const stdfs::path temporary = temporary_path_for(*target);
    // The identity returned here is what each later step goes by. Removing, noting and renaming
    // ask for this very file and not for whatever has its name.
    auto made = co_await make_temporary(to, temporary);
    if (!made) co_return std::unexpected(std::move(made.error()));
    io::psync::MadeTemporary into{temporary, *made};
    auto copying = calls_->copy_into_temporary(std::move(*source), std::move(into));
    auto copied = co_await std::move(copying);
    if (!copied) {
      auto removing = remove_temporary(temporary, *made);
      co_await std::move(removing);
      co_return std::unexpected(filesystem_provider_error(copied.error()));
    }
    // On stable storage before it takes the name (and the name after).
    auto syncing = io::sync_made_temporary(io::psync::MadeTemporary{temporary, *made});
    auto synced = co_await std::move(syncing);
    if (!synced) {
      auto removing = remove_temporary(temporary, *made);
      co_await std::move(removing);
      co_return std::unexpected(filesystem_provider_error(synced.error()));
    }
    const io::psync::MadeTemporary complete{temporary, *made};
    RecordedWrite placing;
    // Done after the copy and the sync, so that the noted identity is that of the finished file.
    // `placing` receives the note as it was written, for the confirmation at the end.
    auto noted = co_await note_placing(to, complete, &placing);
    if (!noted) {
      auto removing = remove_temporary(temporary, *made);
      co_await std::move(removing);
      co_return std::unexpected(std::move(noted.error()));
    }
    // Only the file made here goes over the target; a failed rename leaves the target as it is.
    auto renaming = calls_->rename_temporary(complete, *target);
    auto renamed = co_await std::move(renaming);
    if (!renamed) {
      auto withdrawing = withdraw_placing(to, complete, *noted);
      // This also removes the temporary when its note could be withdrawn, so remove_temporary is
      // not called here. The text tells what remained and is added to the rename's error.
      const std::string withdrawal = co_await std::move(withdrawing);
      co_return std::unexpected(filesystem_provider_error(
          io::IoError::custom(renamed.error().kind(), renamed.error().to_string() + withdrawal)));
    }
    // The rename changes the folder, not the file. The folder is synced before the placing is
    // confirmed, so that the record does not call a placing done that a power cut could still
    // undo.
    auto settling = io::sync_folder_of(*target);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(filesystem_provider_error(settled.error()));
    auto confirming = confirm_placing(placing);
    co_await std::move(confirming);
    co_return FsResult<void>{};
  }
  auto cleared = co_await clear_link_at(*calls_, *target);
  if (!cleared) co_return cleared;
  auto copied_call = calls_->copy_file(std::move(*source), std::move(*target));
  auto copied = co_await std::move(copied_call);
  if (!copied) co_return std::unexpected(filesystem_provider_error(copied.error()));
  co_return FsResult<void>{};
}

// Writes one note, or succeeds at once when the operation keeps no record; callers can note
// without asking first. They must not run the announced change when this fails.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::note(RecordedWrite write) const {
  if (!write_record_) co_return FsResult<void>{};
  auto noting = write_record_->note(std::move(write));
  auto noted = co_await std::move(noting);
  if (!noted) co_return std::unexpected(failed_note(noted.error()));
  co_return FsResult<void>{};
}

// Notes that the finished temporary `made` is about to be placed at `path`, and returns the
// identity noted, which withdraw_placing needs if the rename fails. `noted` may be null; otherwise
// it receives the whole note for confirm_placing. Without a record the identity is empty and
// `noted` is left as it was.
boost::asio::awaitable<FsResult<FileIdentity>> FilesystemProvider::note_placing(const paths::RepoPath& path,
                                                                                 const io::psync::MadeTemporary& made,
                                                                                 RecordedWrite* noted) const {
  if (!write_record_) co_return FileIdentity{};
  auto looking = calls_->symlink_metadata(made.path);
  auto standing = co_await std::move(looking);
  if (!standing) co_return std::unexpected(filesystem_provider_error(standing.error()));
  // The file made for the write, known by the identity it was made with:
  // another one put at its name is nobody's write here.
  const FileIdentity found = identity_of(*standing);
  // Device and inode are compared with those from the making; size and time have changed since
  // then, as the file was filled.
  if (!standing->is_file() || found.device != made.identity.device || found.inode != made.identity.inode) {
    co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
        io::IoErrorKind::AlreadyExists, made.path.string() + " is no longer the file made for the write")));
  }
  RecordedWrite write_5{WriteStep::Placed, std::string(path.text()), {}, found};
  if (noted) *noted = write_5;
  auto note_awaitable = note(std::move(write_5));
  auto told = co_await std::move(note_awaitable);
  if (!told) {
    // A note that failed may still have reached the record (written, its sync refused).
    auto withdrawing = withdraw_placing(path, made, found);
    // The withdrawal also removes the temporary where it can. What it tells goes to the log, while
    // the caller gets the error of the note itself.
    const std::string withdrawal = co_await std::move(withdrawing);
    if (!withdrawal.empty()) {
      base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET, "Noting the placing of {} failed{}", path.text(), withdrawal);
    }
    co_return std::unexpected(std::move(told.error()));
  }
  co_return found;
}

// Undoes a placing whose rename did not run: first the note is withdrawn, then the temporary is
// removed, by its identity. Returns the text to append to the failure, which is empty when both
// went well. Without a record only the removal is left to do.
boost::asio::awaitable<std::string> FilesystemProvider::withdraw_placing(const paths::RepoPath& path,
                                                                         const io::psync::MadeTemporary& made,
                                                                         const FileIdentity& placed) const {
  auto job = [record = write_record_, text = std::string(path.text()), made, placed]() {
    Unplaced unplaced;
    if (record) unplaced = withdraw_unplaced_blocking(*record, text, made.path, made.identity, placed);
    // The temporary goes only once its placing is withdrawn: while the note
    // stands, the file it names is the next operation's to find.
    if (!unplaced.temporary_stays && !io::psync::stands_at_placing_name(made.path, made.identity)) {
      auto removed = io::psync::remove_file_if_same(made.path, made.identity.device, made.identity.inode);
      if (!removed) unplaced.told += "; removing " + made.path.string() + " failed: " + removed.error().to_string();
    }
    return unplaced.told;
  };
  auto blocking = io::run_blocking<std::string>(std::move(job));
  co_return co_await std::move(blocking);
}

// Confirms a placing in the record on the pool, where the write may block. A note with an empty
// path is passed over, which rename_path relies on for links and folders. The `true` carries no
// news: a failed confirmation is logged and does not reach the caller.
boost::asio::awaitable<bool> FilesystemProvider::confirm_placing(RecordedWrite placing) const {
  auto job = [record = write_record_, placing = std::move(placing)]() {
    if (record && !placing.path.empty()) confirm_placing_blocking(*record, placing);
    return true;
  };
  return io::run_blocking<bool>(std::move(job));
}

// Makes the empty temporary of a write, notes it where temporaries are recorded, and returns the
// identity it was made with. No descriptor is kept, so the caller fills the file by its name and
// uses the identity to make sure it is still the same one.
boost::asio::awaitable<FsResult<io::psync::FileIdentityPair>> FilesystemProvider::make_temporary(
    const paths::RepoPath& path, const stdfs::path& temporary, std::optional<bool> executable) const {
  auto replacing = os_path(path);
  auto job = [record = temporaries_record(), text = temporary_text_for(path.text()), temporary,
              replacing = replacing ? std::move(*replacing) : stdfs::path(),
              executable]() -> io::IoResult<io::psync::FileIdentityPair> {
    std::optional<io::psync::TemporaryNotes> notes;
    if (record) notes = record->temporary_notes(text);
    // The caller fills it by its name: its owner may read and write it,
    // whatever the file it replaces allowed; no one else gets more.
    std::optional<mode_t> mode;
    // With a path that has no system form `replacing` is empty, and the mode is left to the making
    // of the file.
    if (!replacing.empty()) mode = io::psync::replacement_mode(replacing, executable);
    // Adds the owner's read and write bits to the mode taken from the replaced file: 0444 becomes
    // 0644. Without the write bit, opening the temporary by its name to fill it could be refused.
    if (mode) *mode |= S_IRUSR | S_IWUSR;
    auto made = io::psync::make_closed_temporary(temporary, notes ? &*notes : nullptr,
                                                 io::psync::TemporaryPlace::Given, mode);
    if (!made) return std::unexpected(std::move(made.error()));
    return made->identity;
  };
  auto blocking = io::run_blocking<io::IoResult<io::psync::FileIdentityPair>>(std::move(job));
  auto made = co_await std::move(blocking);
  if (!made) co_return std::unexpected(filesystem_provider_error(made.error()));
  co_return *made;
}

// Cleans up after another failure, which is the one the caller reports; a removal that fails is
// therefore only logged. The file goes only if it still has the identity it was made with.
boost::asio::awaitable<void> FilesystemProvider::remove_temporary(const stdfs::path& temporary,
                                                                  io::psync::FileIdentityPair made) const {
  auto job = [temporary, made]() { return io::psync::remove_file_if_same(temporary, made.device, made.inode); };
  auto blocking = io::run_blocking<io::IoResult<bool>>(std::move(job));
  auto removed = co_await std::move(blocking);
  if (!removed) {
    base::kestrine_log(LogLevel::Warn, FS_LOG_TARGET, "Failed to remove the temporary file {}: {}", temporary.string(),
                       removed.error().to_string());
  }
}

// Notes what is about to be removed or replaced at `os`, by the identity it has now. It must run
// before the change, since afterwards there is nothing left to identify.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::note_removal(const paths::RepoPath& path, const stdfs::path& os,
                                                                        bool tree) const {
  if (!write_record_) co_return FsResult<void>{};
  auto looking = calls_->symlink_metadata(os);
  auto standing = co_await std::move(looking);
  if (!standing) co_return FsResult<void>{};  // nothing there: nothing is removed
  // A tree removal is noted as such only for a folder. A file or link met by remove_path_tree is
  // noted as a plain removal.
  const WriteStep step = tree && standing->is_dir() ? WriteStep::RemovedTree : WriteStep::Removed;
  RecordedWrite write_6{step, std::string(path.text()), {}, identity_of(*standing)};
  auto note_awaitable = note(std::move(write_6));
  co_return co_await std::move(note_awaitable);
}

namespace {

// The folders of `path`: all of its components with `including`, else those above its last.
std::vector<std::string> folders_of(const paths::RepoPath& path, bool including) {
  // For "a/b" this gives a and b with `including`, and a alone without it. The strings are copies,
  // so they can go into a job.
  std::vector<std::string> folders;
  for (std::string_view component : paths::split_path_components(path.text())) folders.emplace_back(component);
  if (!including && !folders.empty()) folders.pop_back();
  return folders;
}

}  // namespace

// Notes the outermost folder about to be made and returns its index among the path's folders. For
// "a/b/c" with a already there, the note names "a/b", which has two components, and the index is
// 1. The answer is empty when there is no record or no folder is missing; note_folders_identities
// then does nothing.
boost::asio::awaitable<FsResult<std::optional<std::size_t>>> FilesystemProvider::note_folders_made(
    const paths::RepoPath& path, bool including) const {
  if (!write_record_) co_return std::optional<std::size_t>();
  auto finding = [root = root_, folders = folders_of(path, including)]() {
    return outermost_missing_folder_blocking(root, folders);
  };
  auto blocking = io::run_blocking<std::optional<stdfs::path>>(std::move(finding));
  auto missing = co_await std::move(blocking);
  if (!missing) co_return std::optional<std::size_t>();
  // The identity is empty because the folder does not exist yet; note_folders_identities supplies
  // it once it does.
  RecordedWrite write_7{WriteStep::MadeFolder, repository_text_of(root_, *missing), {}, FileIdentity{}};
  // Computed here because the next line moves the note and its path away.
  const std::size_t first = component_count(write_7.path) - 1;
  auto note_awaitable = note(std::move(write_7));
  auto noted = co_await std::move(note_awaitable);
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  co_return std::optional<std::size_t>(first);
}

// The second half of noting new folders, run after they were made: the notes from `first_made`
// onwards are read from disk and written together. It must be called with the same path and
// `including` as note_folders_made, or the index would point at another folder.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::note_folders_identities(
    const paths::RepoPath& path, bool including, std::optional<std::size_t> first_made) const {
  if (!write_record_ || !first_made) co_return FsResult<void>{};
  auto reading = [root = root_, folders = folders_of(path, including), first = *first_made]() {
    return made_folder_notes_blocking(root, folders, first);
  };
  auto blocking = io::run_blocking<std::vector<RecordedWrite>>(std::move(reading));
  const std::vector<RecordedWrite> made = co_await std::move(blocking);
  auto noting = [record = write_record_, made]() { return record->note_all_blocking(made); };
  auto note_job = io::run_blocking<io::IoResult<void>>(std::move(noting));
  auto noted = co_await std::move(note_job);
  if (!noted) co_return std::unexpected(failed_note(noted.error()));
  co_return FsResult<void>{};
}

// Writes `data` as a new file at `target` in one blocking job: make a temporary, note it, fill it,
// note its placing, rename it and confirm. What stood at the target is replaced by the rename and
// never opened for writing. A failure before the rename leaves the target as it was.
boost::asio::awaitable<FsResult<void>> FilesystemProvider::place_new_file(const paths::RepoPath& path,
                                                                          const stdfs::path& target,
                                                                          io::SharedBytes data, bool executable) const {
  const stdfs::path temporary = temporary_path_for(target);
  const bool flush = false;
  auto job = [record = write_record_, temporaries = temporaries_record(), text = std::string(path.text()), target,
              temporary, data = std::move(data),
              flush, executable]() -> io::IoResult<void> {
    // Relative to the folder, however long the path (io::PathAt).
    auto at = io::PathAt::of(temporary);
    if (!at) return std::unexpected(std::move(at.error()));
    // Noted in the operation's record as it is made, before any byte goes in.
    std::optional<io::psync::TemporaryNotes> notes;
    if (temporaries) notes = temporaries->temporary_notes(temporary_text_for(text));
    // With the permission bits of the file it replaces, its execute bits as asked.
    const std::optional<mode_t> mode = io::psync::replacement_mode(target, executable);
    // Removed only while it is still the file made here, by the identity it was made with.
    io::psync::FileIdentityPair identity;
    // `identity` is filled by this call. The functions below hold it by reference and use it to
    // remove the temporary, so they may not be called before it has succeeded.
    auto made = io::psync::make_temporary_file_at(at->folder(), at->name(), temporary, notes ? &*notes : nullptr,
                                                  nullptr, mode, &identity);
    if (!made) return std::unexpected(std::move(made.error()));
    const int fd = *made;
    auto remove_made = [&] {
      return io::psync::remove_file_at_if_same(at->folder(), at->name(), identity.device, identity.inode);
    };
    // For failures while the descriptor is open: it closes the file, removes it if it is still the
    // one made here, and adds any trouble with that to the error.
    auto abandon = [&](io::IoError error) -> io::IoResult<void> {
      ::close(fd);
      return std::unexpected(io::psync::with_take_back(std::move(error), remove_made()));
    };
    std::uint64_t done = 0;
    while (done < data.size()) {
      auto n = io::psync::write_at_blocking(fd, data.data() + done, data.size() - done, done);
      if (!n) return abandon(n.error());
      // A write that takes no bytes would keep the loop running for ever, so it is made an error.
      // Short writes are normal: the next round continues at `done`. Empty data skips the loop
      // altogether.
      if (*n == 0) return abandon(io::IoError::custom(io::IoErrorKind::WriteZero, io::psync::kWriteZeroText));
      done += *n;
    }
    if (executable) {
      if (auto set = io::psync::set_file_executable(fd, true); !set) return abandon(set.error());
    }
    if (flush) {
      if (auto synced = io::psync::sync_all(fd); !synced) return abandon(synced.error());
    }
    struct stat written {};
    // Read through the descriptor after the last change of content and mode, so the identity
    // describes the finished file and cannot be that of another one at its name.
    if (::fstat(fd, &written) != 0) return abandon(io::IoError::from_errno(errno));
    const FileIdentity placed = identity_of(io::file_info_from_stat(written, true));
    const RecordedWrite placing{WriteStep::Placed, text, {}, placed};
    // Its placing withdrawn where its rename did not run, before the temporary goes.
    const auto not_placed = [&](io::IoError error) -> io::IoResult<void> {
      const Unplaced unplaced = withdraw_unplaced_blocking(*record, text, temporary, identity, placed);
      io::IoError told = io::IoError::custom(error.kind(), error.to_string() + unplaced.told);
      if (unplaced.temporary_stays) return std::unexpected(std::move(told));
      return std::unexpected(io::psync::with_take_back(std::move(told), remove_made()));
    };
    if (record) {
      // The note comes before the rename. The other way round, a stop between the two would leave
      // a file in place that the record knows nothing of.
      if (auto told = record->note_blocking(placing); !told) {
        // A note that failed may still have reached the record (written, its
        // sync refused): withdrawn where the record takes it, and the file made goes.
        (void)record->note_blocking(placing_withdrawal(text, placed));
        return abandon(told.error());
      }
    }
    ::close(fd);
    // The rename takes the identity as well as the name, so that only the file made above can end
    // up at the target.
    if (auto renamed = io::psync::rename_made_temporary(temporary, identity, target); !renamed) {
      // Named as every write of a working file names its failed rename.
      const std::string named = "rename " + temporary.string() + " -> " + target.string() + ": ";
      io::IoError failure = io::IoError::custom(
          renamed.error().kind(),
          renamed.error().to_string().starts_with("rename ") ? renamed.error().to_string()
                                                             : named + renamed.error().to_string());
      if (record) return not_placed(std::move(failure));
      return std::unexpected(io::psync::with_take_back(std::move(failure), remove_made()));
    }
    if (record) confirm_placing_blocking(*record, placing);
    return {};
  };
  auto blocking = io::run_blocking<io::IoResult<void>>(std::move(job));
  auto placed = co_await std::move(blocking);
  if (!placed) co_return std::unexpected(filesystem_provider_error(placed.error()));
  co_return FsResult<void>{};
}

// Compares a file on disk with stored content. A caller without a cache gets one that lives in
// this coroutine's frame, which lasts until both comparisons below have been awaited.
boost::asio::awaitable<FsResult<file_times::ContentComparison>> FilesystemProvider::compare_with_store(
    const immutable::StoreHandle& store, const paths::RepoPath& path, const base::Address& address, std::uint64_t size,
    FileHashCache* cache) const {
  auto os = os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  FileHashCache own;
  FileHashCache& hashes = cache ? *cache : own;
  if (folds_file_steps()) {
    // A small file is looked at, read and hashed in one job.
    auto comparing = compare_small_file(*os, hashes, address, size);
    auto quick = co_await std::move(comparing);
    // An empty answer means that the quick way did not apply, and the general comparison follows
    // with the same hashes.
    if (quick) co_return file_times::content_comparison_of(*quick);
  }
  auto op = calls_->compare_stored_content(store, std::move(*os), hashes, address, size);
  auto compared = co_await std::move(op);
  co_return file_times::content_comparison_of(std::move(compared));
}

// Lets the comparison of file times run through the provider, with its path rules and calls. The
// probe has no name because it is not used; the hashes are the caller's and are filled for later
// use.
boost::asio::awaitable<file_times::FileTimeResult<file_times::ContentComparison>>
ProviderComparer::compare_file_with_stored(const paths::RepoPath& path, const base::Address& address,
                                           std::uint64_t size, const file_times::ContentProbe&,
                                           storage::FileHashes& hashes) {
  co_return co_await provider_->compare_with_store(store_, path, address, size, &hashes);
}

// ---------------------------------------------------------------------------
// Sources and the bracket.

FilesystemOperationSource::~FilesystemOperationSource() = default;

namespace {

// Makes a new provider for each operation, so the hash table, the pending file times and the
// finalized mark start afresh each time. The calls and the owner of the file times are shared
// among them.
class OsSource final : public FilesystemOperationSource {
 public:
  OsSource(stdfs::path root, std::shared_ptr<WorkingFileCalls> calls,
           std::shared_ptr<repository::FileTimeQueue> records_owner)
      : root_(std::move(root)), calls_(std::move(calls)), records_owner_(std::move(records_owner)) {}
  boost::asio::awaitable<FsResult<ProviderHandle>> begin_operation() override {
    co_return FilesystemProvider::make_os(root_, calls_, records_owner_);
  }

 private:
  stdfs::path root_;
  std::shared_ptr<WorkingFileCalls> calls_;
  std::shared_ptr<repository::FileTimeQueue> records_owner_;
};

// Stands for a source that cannot be used: it can be made and passed around, and the error comes
// when an operation begins.
class InvalidSource final : public FilesystemOperationSource {
 public:
  boost::asio::awaitable<FsResult<ProviderHandle>> begin_operation() override {
    co_return std::unexpected(internal(std::string(INVALID_PROVIDER_TEXT)));
  }
};

// Begins no operation either: it answers with the error of freeze_swfs, in the library's own error
// type.
class SwfsSource final : public FilesystemOperationSource {
 public:
  boost::asio::awaitable<FsResult<ProviderHandle>> begin_operation() override {
    auto frozen = fsutil::freeze_swfs();
    co_return std::unexpected(LibraryErrorKind(std::move(frozen.error())));
  }
};

}  // namespace

SourceHandle os_filesystem_source(stdfs::path root, std::shared_ptr<WorkingFileCalls> calls,
                                  std::shared_ptr<repository::FileTimeQueue> records_owner) {
  return std::make_shared<OsSource>(std::move(root), std::move(calls), std::move(records_owner));
}
SourceHandle invalid_filesystem_source() { return std::make_shared<InvalidSource>(); }
// The root is not used, as no provider is ever made from this source.
SourceHandle swfs_filesystem_source(stdfs::path) { return std::make_shared<SwfsSource>(); }
// The null calls choose the process-wide ones. A context without a working folder gives a source
// with an empty root path.
SourceHandle filesystem_source_of(const repository::RepositoryContext& context) {
  return os_filesystem_source(context.working_tree_folder().value_or(stdfs::path()), nullptr,
                              context.shared_file_time_queue());
}

FsResult<void> finalize_fs_operation(FilesystemProvider& provider) {
  // The exchange sets the mark and reads the old one in a single step, so of two callers at the
  // same time exactly one succeeds and the other gets the error.
  if (provider.finalized.exchange(true)) return std::unexpected(internal(std::string(ALREADY_FINALIZED_TEXT)));
  return {};
}

// Moves the file times gathered by the writes to their owner and returns how many there were. The
// records are taken out of the queue, so a second call does not pass them again.
std::size_t hand_over_pending_mtimes(FilesystemProvider& provider) {
  // Tested before the queue is emptied: without an owner the records stay where they are.
  if (!provider.records_owner()) return 0;
  std::vector<repository::FileTimeRecord> records = provider.pending_mtimes.take_all();
  for (auto& record : records) provider.records_owner()->push(std::move(record));
  // Moving the records out of the vector leaves its size as it was, so this still is the number
  // handed over.
  return records.size();
}

boost::asio::awaitable<std::size_t> hand_over_written_mtimes(FilesystemProvider& provider,
                                                             std::optional<stdfs::path> dot) {
  if (!provider.records_owner()) co_return 0;
  std::vector<repository::FileTimeRecord> records = provider.pending_mtimes.take_all();
  if (records.empty()) co_return 0;
  // The times are settled while the records are still in this list, and they are passed on only
  // afterwards. The list lives in this frame through the wait.
  auto settling = file_times::settle_written_times(records, std::move(dot));
  co_await std::move(settling);
  for (auto& record : records) provider.records_owner()->push(std::move(record));
  co_return records.size();
}

// ---------------------------------------------------------------------------
// Node content writes of a realize.

boost::asio::awaitable<FsResult<FileInfo>> sync_node_file(const repository::RepositoryContext& context,
                                                          const FilesystemProvider& provider,
                                                          const paths::RepoPath& path, const node::Node& node,
                                                          SyncProgressCounters& progress,
                                                          std::optional<base::Address> on_disk) {
  auto written = co_await provider.write_node_file(path, node, context, on_disk);
  if (!written) {
    co_return std::unexpected(
        error_set::with_context_fmt<LibraryErrorKind>(std::move(written), "Failed to sync file {}", path.text())
            .error());
  }
  // Counted only after a successful write. The counters are totals that order nothing else between
  // threads, so relaxed additions are enough.
  progress.file_update.fetch_add(1, std::memory_order_relaxed);
  progress.bytes_update.fetch_add(node.size, std::memory_order_relaxed);
  co_return *written;
}

// Writes one file and queues its time for the owner that hand_over_pending_mtimes or
// hand_over_written_mtimes passes it to. Nothing is queued when the write failed.
boost::asio::awaitable<FsResult<void>> sync_node_file_recording_mtime(const repository::RepositoryContext& context,
                                                                      FilesystemProvider& provider,
                                                                      const paths::RepoPath& path,
                                                                      const node::Node& node,
                                                                      SyncProgressCounters& progress,
                                                                      std::optional<base::Address> on_disk) {
  auto written = co_await sync_node_file(context, provider, path, node, progress, on_disk);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Whatever is no longer a regular file when it is read back gets the time 0, which the hash
  // table above treats as unknown too.
  const std::uint64_t time = written->kind == FileKind::File ? written->modified : 0;
  provider.pending_mtimes.push(repository::FileTimeRecord{repository::mutable_key_file_mtime(context.id(), path.text()),
                                                          time});
  co_return FsResult<void>{};
}

// Writes a group of small files and does for each one what sync_node_file_recording_mtime does for
// a single file: counters, time and error context. A failure does not stop the others; the first
// one met is returned after all the files were dealt with.
boost::asio::awaitable<FsResult<void>> sync_small_files_recording_mtime(
    const repository::RepositoryContext& context, FilesystemProvider& provider,
    std::vector<FilesystemProvider::SmallFile> files, SyncProgressCounters& progress) {
  auto op = provider.write_small_files(files, context);
  auto answers = co_await std::move(op);
  // Starts as success and is changed once at most: both places that set it ask first whether it
  // still is one.
  FsResult<void> first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FilesystemProvider::SmallFile& file = files[i];
    if (!answers[i]) {
      // Left to the general path: written alone, like any other file.
      auto alone = co_await sync_node_file_recording_mtime(context, provider, file.path, file.node, progress);
      if (!alone && first) first = std::move(alone);
      continue;
    }
    if (!*answers[i]) {
      if (first) {
        first = std::unexpected(error_set::with_context_fmt<LibraryErrorKind>(
                                    FsResult<FileInfo>(std::unexpected(std::move(answers[i]->error()))),
                                    "Failed to sync file {}", file.path.text())
                                    .error());
      }
      // Neither the counters nor the file times are touched for a file that failed.
      continue;
    }
    const FileInfo& written = **answers[i];
    progress.file_update.fetch_add(1, std::memory_order_relaxed);
    progress.bytes_update.fetch_add(file.node.size, std::memory_order_relaxed);
    const std::uint64_t time = written.kind == FileKind::File ? written.modified : 0;
    provider.pending_mtimes.push(
        repository::FileTimeRecord{repository::mutable_key_file_mtime(context.id(), file.path.text()), time});
  }
  co_return first;
}

}  // namespace kestrine::revision::fs
