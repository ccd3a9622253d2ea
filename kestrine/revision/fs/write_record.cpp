#include "kestrine/revision/fs/write_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <map>
#include <set>

#include "kestrine/base/little_endian.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::fs {

namespace {

namespace stdfs = std::filesystem;
namespace faults = io::faults;

constexpr std::uint8_t MAGIC[4] = {'K', 'W', 'R', 'C'};
constexpr std::uint32_t VERSION = 1;
constexpr std::size_t CHECK_SIZE = 8;
constexpr std::size_t HEADER_BODY_SIZE = 4 + 4 + 4 + 32 + 32;
constexpr std::size_t HEADER_SIZE = HEADER_BODY_SIZE + CHECK_SIZE;
// An entry's fixed part: step, the mode's flag and its two bytes (zero in
// notes written before the mode was kept), four u64 and the two lengths.
constexpr std::size_t ENTRY_FIXED_SIZE = 4 + 4 * 8 + 4 + 4;
constexpr std::uint8_t MODE_KEPT = 0x01;
// The longest path a note holds: far past any a file system takes.
constexpr std::size_t MAX_RECORDED_PATH = 1 << 16;
constexpr std::size_t MAX_ENTRY_BODY = ENTRY_FIXED_SIZE + 2 * MAX_RECORDED_PATH;
// The largest record read: some millions of notes.
constexpr std::uint64_t MAX_RECORD_BYTES = std::uint64_t{1} << 30;

using base::get_u32;
using base::get_u64;
using base::put_u32;
using base::put_u64;

void put_check(std::vector<std::uint8_t>& out, std::size_t from) {
  const base::Hash hash = storage::payload_hash(std::span<const std::uint8_t>(out.data() + from, out.size() - from));
  out.insert(out.end(), hash.bytes.begin(), hash.bytes.begin() + CHECK_SIZE);
}
bool check_holds(std::span<const std::uint8_t> body, std::span<const std::uint8_t> check) {
  const base::Hash hash = storage::payload_hash(body);
  return std::memcmp(hash.bytes.data(), check.data(), CHECK_SIZE) == 0;
}

io::IoError last_error() { return io::IoError::from_errno(errno); }

}  // namespace

FileIdentity identity_of(const io::FileInfo& info) {
  FileIdentity identity;
  identity.device = info.volume_serial_number.value_or(0);
  identity.inode = info.file_index.value_or(0);
  identity.size = info.size;
  identity.modified = info.last_write_time;
  identity.mode = info.permissions;
  return identity;
}

namespace {

constexpr unsigned FOLDER_FACTS = STATX_TYPE | STATX_INO | STATX_BTIME;

std::optional<FileIdentity> folder_identity_of(const struct statx& facts) {
  if (!S_ISDIR(facts.stx_mode) || (facts.stx_mask & STATX_INO) == 0) return std::nullopt;
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
  identity.inode = facts.stx_ino;
  if ((facts.stx_mask & STATX_BTIME) != 0) {
    identity.modified = io::file_time_from(facts.stx_btime.tv_sec, facts.stx_btime.tv_nsec);
  }
  return identity;
}

}  // namespace

std::optional<FileIdentity> folder_identity_blocking(const stdfs::path& path) {
  auto at = io::PathAt::of(path);
  if (!at) return std::nullopt;
  struct statx facts {};
  if (::statx(at->folder(), at->name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, FOLDER_FACTS, &facts) != 0) {
    return std::nullopt;
  }
  return folder_identity_of(facts);
}

bool same_folder(const FileIdentity& noted, const FileIdentity& now) {
  return noted.device == now.device && noted.inode == now.inode && (noted.modified == 0 || noted.modified == now.modified);
}

std::vector<RecordedWrite> made_folder_notes_blocking(const stdfs::path& root, std::span<const std::string> folders,
                                                      std::size_t first_made) {
  std::vector<RecordedWrite> out;
  int at = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string text;
  std::string outermost;
  for (std::size_t i = 0; i < folders.size() && at >= 0; ++i) {
    if (!text.empty()) text += '/';
    text += folders[i];
    const int next = ::openat(at, folders[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    if (at < 0 || i < first_made) continue;
    struct statx facts {};
    if (::statx(at, "", AT_EMPTY_PATH, FOLDER_FACTS, &facts) != 0) break;
    const std::optional<FileIdentity> identity = folder_identity_of(facts);
    if (!identity) break;
    if (outermost.empty()) outermost = text;
    out.push_back(RecordedWrite{WriteStep::MadeFolder, text, outermost, *identity});
  }
  if (at >= 0) ::close(at);
  return out;
}

std::string link_target_text(std::string_view target) {
  std::string out(LINK_TARGET_MARK);
  out += target;
  return out;
}

std::optional<std::string> link_target_of(std::string_view source) {
  if (!source.starts_with(LINK_TARGET_MARK)) return std::nullopt;
  source.remove_prefix(LINK_TARGET_MARK.size());
  return std::string(source);
}

io::IoResult<std::string> read_link_target_blocking(const stdfs::path& path) {
  auto at = io::PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  struct stat link {};
  if (::fstatat(at->folder(), at->name(), &link, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  if (!S_ISLNK(link.st_mode)) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, path.string() + " is not a link"));
  }
  // A target is bounded by the system (PATH_MAX); one that grew while read is refused.
  std::string value(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 4096) + 1, '\0');
  const ssize_t length = ::readlinkat(at->folder(), at->name(), value.data(), value.size());
  if (length < 0) return std::unexpected(last_error());
  if (static_cast<std::size_t>(length) >= value.size()) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, path.string() + " changed while it was read"));
  }
  value.resize(static_cast<std::size_t>(length));
  return value;
}

std::vector<std::uint8_t> encode_write_record_header(const WriteRecordHeader& header) {
  std::vector<std::uint8_t> out(MAGIC, MAGIC + 4);
  put_u32(out, VERSION);
  out.push_back(header.kind);
  out.insert(out.end(), 3, 0);
  out.insert(out.end(), header.from.bytes.begin(), header.from.bytes.end());
  out.insert(out.end(), header.to.bytes.begin(), header.to.bytes.end());
  put_check(out, 0);
  return out;
}

std::vector<std::uint8_t> encode_recorded_write(const RecordedWrite& write) {
  std::vector<std::uint8_t> out;
  const std::size_t body = ENTRY_FIXED_SIZE + write.path.size() + write.source.size();
  put_u32(out, static_cast<std::uint32_t>(body));
  out.push_back(static_cast<std::uint8_t>(write.step));
  const std::uint16_t mode = write.identity.mode.value_or(0) & 07777;
  out.push_back(write.identity.mode ? MODE_KEPT : 0);
  out.push_back(static_cast<std::uint8_t>(mode & 0xff));
  out.push_back(static_cast<std::uint8_t>(mode >> 8));
  put_u64(out, write.identity.device);
  put_u64(out, write.identity.inode);
  put_u64(out, write.identity.size);
  put_u64(out, write.identity.modified);
  put_u32(out, static_cast<std::uint32_t>(write.path.size()));
  out.insert(out.end(), write.path.begin(), write.path.end());
  put_u32(out, static_cast<std::uint32_t>(write.source.size()));
  out.insert(out.end(), write.source.begin(), write.source.end());
  put_check(out, 4);
  return out;
}

RecordedWrite placing_withdrawal(std::string path, const FileIdentity& identity) {
  return RecordedWrite{WriteStep::Placed, std::move(path), std::string(PLACING_WITHDRAWN_MARK), identity};
}

bool withdraws_placing(const RecordedWrite& write) {
  return write.step == WriteStep::Placed && write.source == PLACING_WITHDRAWN_MARK;
}

std::string placing_confirmation_text(std::uint64_t device, std::uint64_t inode, std::uint64_t born) {
  return std::string(PLACING_CONFIRMED_MARK) + std::to_string(device) + ":" + std::to_string(inode) + ":" +
         std::to_string(born);
}

std::optional<std::string> placing_confirmation_text_of(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || facts.st_nlink != 1) return std::nullopt;
  const std::optional<std::uint64_t> born = io::psync::birth_time_of_fd(fd);
  return placing_confirmation_text(static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
                                   born.value_or(0));
}

bool confirms_placing(const RecordedWrite& write) {
  return write.step == WriteStep::Placed && write.source.starts_with(PLACING_CONFIRMED_MARK);
}

namespace {

// Each withdrawal with the newest placing before it of the same path, where
// that one is of the same identity, both left out; a withdrawal of none is
// left out alone. Each confirmation is left out, and confirms the newest
// placing of its path before it where that one is of the same identity and
// the confirmation names this record file (`own`). One pass, each path's
// placings held by their index.
void settle_placing_notes(std::vector<RecordedWrite>& writes, std::string_view own) {
  std::map<std::string_view, std::vector<std::size_t>> placings;
  std::vector<bool> dropped(writes.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const RecordedWrite& write = writes[i];
    if (write.step != WriteStep::Placed) continue;
    std::vector<std::size_t>& of_path = placings[write.path];
    if (confirms_placing(write)) {
      any = true;
      dropped[i] = true;
      if (own.empty() || write.source != own || of_path.empty()) continue;
      RecordedWrite& placing = writes[of_path.back()];
      if (placing.identity == write.identity && placing.identity.mode == write.identity.mode) placing.confirmed = true;
      continue;
    }
    if (!withdraws_placing(write)) {
      of_path.push_back(i);
      continue;
    }
    any = true;
    dropped[i] = true;
    // A write withdraws its own placing right after noting it, nothing of
    // that path noted between: only the newest placing of the path is asked.
    if (of_path.empty()) continue;
    const FileIdentity& noted = writes[of_path.back()].identity;
    if (noted == write.identity && noted.mode == write.identity.mode) {
      dropped[of_path.back()] = true;
      of_path.pop_back();
    }
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) writes[kept] = std::move(writes[i]);
    ++kept;
  }
  writes.resize(kept);
}

}  // namespace

std::optional<LoadedWriteRecord> parse_write_record(std::span<const std::uint8_t> bytes,
                                                    std::string_view own_confirmation) {
  if (bytes.size() < HEADER_SIZE || std::memcmp(bytes.data(), MAGIC, 4) != 0 || get_u32(bytes, 4) != VERSION) {
    return std::nullopt;
  }
  if (!check_holds(bytes.subspan(0, HEADER_BODY_SIZE), bytes.subspan(HEADER_BODY_SIZE, CHECK_SIZE))) return std::nullopt;
  LoadedWriteRecord record;
  record.header.kind = bytes[8];
  std::memcpy(record.header.from.bytes.data(), bytes.data() + 12, 32);
  std::memcpy(record.header.to.bytes.data(), bytes.data() + 44, 32);
  std::size_t at = HEADER_SIZE;
  // Each entry is read only once its whole length and check are there: a
  // torn or damaged entry ends the record.
  while (bytes.size() - at >= 4) {
    const std::uint32_t body = get_u32(bytes, at);
    if (body < ENTRY_FIXED_SIZE || body > MAX_ENTRY_BODY || bytes.size() - at - 4 < std::size_t{body} + CHECK_SIZE) break;
    const std::span<const std::uint8_t> entry = bytes.subspan(at + 4, body);
    if (!check_holds(entry, bytes.subspan(at + 4 + body, CHECK_SIZE))) break;
    if (!is_known_write_step(entry[0])) break;
    RecordedWrite write;
    write.step = static_cast<WriteStep>(entry[0]);
    write.identity.device = get_u64(entry, 4);
    write.identity.inode = get_u64(entry, 12);
    write.identity.size = get_u64(entry, 20);
    write.identity.modified = get_u64(entry, 28);
    // The mode's bytes: zero in a note without it, never bits past 07777.
    const unsigned mode = entry[2] | (entry[3] << 8);
    if ((entry[1] & ~MODE_KEPT) != 0 || mode > 07777 || ((entry[1] & MODE_KEPT) == 0 && mode != 0)) break;
    if ((entry[1] & MODE_KEPT) != 0) write.identity.mode = static_cast<std::uint16_t>(mode);
    const std::uint32_t path_size = get_u32(entry, 36);
    if (path_size > MAX_RECORDED_PATH || std::size_t{path_size} + ENTRY_FIXED_SIZE > body) break;
    write.path.assign(reinterpret_cast<const char*>(entry.data() + 40), path_size);
    const std::size_t source_at = 40 + path_size;
    const std::uint32_t source_size = get_u32(entry, source_at);
    if (source_size > MAX_RECORDED_PATH || std::size_t{path_size} + source_size + ENTRY_FIXED_SIZE != body) break;
    write.source.assign(reinterpret_cast<const char*>(entry.data() + source_at + 4), source_size);
    record.writes.push_back(std::move(write));
    at += 4 + body + CHECK_SIZE;
  }
  record.read_size = at;
  settle_placing_notes(record.writes, own_confirmation);
  return record;
}

io::IoResult<std::shared_ptr<WriteRecord>> WriteRecord::begin_blocking(stdfs::path file, WriteRecordHeader header,
                                                                       bool sync_notes, bool go_on,
                                                                       std::span<const RecordedWrite> carried) {
  if (go_on) {
    auto standing = load_write_record_blocking(file);
    if (standing && *standing && (*standing)->header == header) {
      // Gone on with after its last whole note: a torn one is cut off first.
      faults::before_open_for_write(file);
      int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(last_error());
      faults::opened_for_write(file, fd);
      const std::uint64_t end = (*standing)->read_size;
      // A record with a second name (a hard-linked backup) is gone on with in a copy of its own.
      auto owned = io::psync::own_linked_file(file, fd, end);
      if (!owned) {
        ::close(fd);
        return std::unexpected(owned.error());
      }
      if (*owned) {
        ::close(fd);
        fd = **owned;
      }
      if (auto cut = io::psync::set_len(fd, end); !cut) {
        ::close(fd);
        return std::unexpected(cut.error());
      }
      // Gone on with in a copy of its own, the record's earlier confirmations
      // name another file: those placings read unproven from then on.
      std::shared_ptr<WriteRecord> record(
          new WriteRecord(std::move(file), header, fd, end, sync_notes, placing_confirmation_text_of(fd)));
      for (const RecordedWrite& write : (*standing)->writes) {
        if (write.step != WriteStep::Temporary) continue;
        record->temporaries_.push_back({write.identity.device, write.identity.inode, noted_birth_time(write)});
      }
      return record;
    }
  }
  for (const RecordedWrite& write : carried) {
    if (write.path.size() > MAX_RECORDED_PATH || write.source.size() > MAX_RECORDED_PATH) {
      return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "path too long for the record of writes"));
    }
  }
  const stdfs::path temporary = file.parent_path() / (file.filename().string() + ".new");
  (void)::unlink(temporary.c_str());
  faults::before_open_for_write(temporary);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  faults::opened_for_write(temporary, fd);
  auto fail = [&](io::IoError error) -> io::IoResult<std::shared_ptr<WriteRecord>> {
    ::close(fd);
    (void)::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // The notes carried over are in the new record before it has its name: a
  // stop at any step leaves the record they came from or the new one whole.
  // A placing confirmed there is confirmed here anew, naming this file (the
  // rename below keeps its identity).
  const std::optional<std::string> confirmation = placing_confirmation_text_of(fd);
  std::vector<std::uint8_t> head = encode_write_record_header(header);
  for (const RecordedWrite& write : carried) {
    const std::vector<std::uint8_t> one = encode_recorded_write(write);
    head.insert(head.end(), one.begin(), one.end());
    if (write.step != WriteStep::Placed || !write.confirmed || !confirmation) continue;
    const std::vector<std::uint8_t> confirming = encode_recorded_write(RecordedWrite{
        WriteStep::Placed, write.path, *confirmation, write.identity});
    head.insert(head.end(), confirming.begin(), confirming.end());
  }
  std::uint64_t done = 0;
  while (done < head.size()) {
    auto n = io::psync::write_at_blocking(fd, head.data() + done, head.size() - done, done);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(io::IoError::custom(io::IoErrorKind::WriteZero, io::psync::kWriteZeroText));
    done += *n;
  }
  if (auto synced = io::psync::sync_all(fd); !synced) return fail(synced.error());
  if (auto renamed = io::psync::rename(temporary, file); !renamed) return fail(renamed.error());
  if (auto settled = io::psync::sync_folder_of(file); !settled) {
    ::close(fd);
    return std::unexpected(settled.error());
  }
  return std::shared_ptr<WriteRecord>(new WriteRecord(std::move(file), header, fd, head.size(), sync_notes, confirmation));
}

boost::asio::awaitable<io::IoResult<std::shared_ptr<WriteRecord>>> WriteRecord::begin(stdfs::path file,
                                                                                     WriteRecordHeader header,
                                                                                     bool sync_notes, bool go_on,
                                                                                     std::vector<RecordedWrite> carried) {
  auto job = [file = std::move(file), header, sync_notes, go_on, carried = std::move(carried)]() {
    return begin_blocking(file, header, sync_notes, go_on, carried);
  };
  auto blocking = io::run_blocking<io::IoResult<std::shared_ptr<WriteRecord>>>(std::move(job));
  co_return co_await std::move(blocking);
}

WriteRecord::~WriteRecord() {
  if (fd_ >= 0) ::close(fd_);
}

io::IoResult<void> WriteRecord::note_blocking(const RecordedWrite& write) {
  return note_all_blocking(std::span<const RecordedWrite>(&write, 1));
}

io::IoResult<void> WriteRecord::note_all_blocking(std::span<const RecordedWrite> writes) {
  return append_blocking(writes, sync_notes_);
}

io::IoResult<void> WriteRecord::confirm_placing_blocking(const RecordedWrite& placing) {
  if (placing.step != WriteStep::Placed || withdraws_placing(placing) || confirms_placing(placing)) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "no placing to confirm"));
  }
  if (!confirmation_) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData,
                                               "the record of writes " + file_.string() + " could not be identified"));
  }
  // Given a second name since it began (a copy of the working copy made of
  // hard links), the record is that copy's too, whose tree never received
  // what is placed from then on: nothing is confirmed in it any more.
  struct stat facts {};
  if (::fstat(fd_, &facts) != 0 || facts.st_nlink != 1) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData,
                                               "the record of writes " + file_.string() + " has another name"));
  }
  const RecordedWrite confirming{WriteStep::Placed, placing.path, *confirmation_, placing.identity};
  return append_blocking(std::span<const RecordedWrite>(&confirming, 1), false);
}

boost::asio::awaitable<io::IoResult<void>> WriteRecord::confirm_placing(RecordedWrite placing) {
  auto job = [this, placing = std::move(placing)]() { return confirm_placing_blocking(placing); };
  auto blocking = io::run_blocking<io::IoResult<void>>(std::move(job));
  co_return co_await std::move(blocking);
}

io::IoResult<void> WriteRecord::append_blocking(std::span<const RecordedWrite> writes, bool sync) {
  std::vector<std::uint8_t> entry;
  for (const RecordedWrite& write : writes) {
    if (write.path.size() > MAX_RECORDED_PATH || write.source.size() > MAX_RECORDED_PATH) {
      return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "path too long for the record of writes"));
    }
    const std::vector<std::uint8_t> one = encode_recorded_write(write);
    entry.insert(entry.end(), one.begin(), one.end());
  }
  if (entry.empty()) return {};
  std::lock_guard hold(lock_);
  std::uint64_t done = 0;
  while (done < entry.size()) {
    auto n = io::psync::write_at_blocking(fd_, entry.data() + done, entry.size() - done, end_ + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(io::IoError::custom(io::IoErrorKind::WriteZero, io::psync::kWriteZeroText));
    done += *n;
  }
  end_ += entry.size();
  if (sync) {
    if (auto synced = io::psync::sync_all(fd_); !synced) return std::unexpected(synced.error());
  }
  for (const RecordedWrite& write : writes) {
    if (write.step == WriteStep::Temporary) {
      temporaries_.push_back({write.identity.device, write.identity.inode, noted_birth_time(write)});
    }
  }
  return {};
}

std::string temporary_text_for(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return storage::temporary_name_for(path);
  return std::string(path.substr(0, slash + 1)) + storage::temporary_name_for(path.substr(slash + 1));
}

bool WriteRecord::noted_temporary(std::uint64_t device, std::uint64_t inode, std::optional<std::uint64_t> born) {
  std::lock_guard hold(lock_);
  return std::any_of(temporaries_.begin(), temporaries_.end(), [&](const NotedTemporary& noted) {
    return io::psync::same_made(noted.device, noted.inode, noted.born, device, inode, born);
  });
}

std::string birth_time_text(std::uint64_t born) {
  std::string out(BIRTH_TIME_MARK);
  out += std::to_string(born);
  return out;
}

std::optional<std::uint64_t> noted_birth_time(const RecordedWrite& write) {
  if (write.step != WriteStep::Temporary) return std::nullopt;
  std::string_view text = write.source;
  if (!text.starts_with(BIRTH_TIME_MARK)) return std::nullopt;
  text.remove_prefix(BIRTH_TIME_MARK.size());
  // Decimal digits alone, that fit: anything else holds no birth time.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char digit : text) {
    const auto one = static_cast<std::uint64_t>(digit - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - one) / 10) return std::nullopt;
    value = value * 10 + one;
  }
  return value;
}

RecordedWrite temporary_note(std::string path, const io::FileInfo& made) {
  RecordedWrite write;
  write.step = WriteStep::Temporary;
  write.path = std::move(path);
  write.identity.device = made.volume_serial_number.value_or(0);
  write.identity.inode = made.file_index.value_or(0);
  if (made.birth_time) write.source = birth_time_text(*made.birth_time);
  return write;
}

bool is_noted_temporary(const RecordedWrite& write, const struct stat& now, std::optional<std::uint64_t> born_now) {
  return io::psync::same_made(write.identity.device, write.identity.inode, noted_birth_time(write),
                              static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino), born_now);
}

bool is_noted_temporary_at(const RecordedWrite& write, int folder, const char* name, const struct stat& now) {
  // Asked only where the note holds a birth time: a note without one needs no look past the stat data.
  const std::optional<std::uint64_t> born = noted_birth_time(write) ? io::psync::birth_time_at(folder, name) : std::nullopt;
  return is_noted_temporary(write, now, born);
}

namespace {

// The repository text of the name a temporary is made at: `given`, or where
// the write took a free name beside it (the given name with a suffix drawn),
// that name in the same folder.
std::string made_at_text(const std::string& given, const stdfs::path& at) {
  const auto slash = given.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(given) : std::string_view(given).substr(slash + 1);
  const std::string drawn = at.filename().string();
  if (drawn == name || !drawn.starts_with(name) || drawn.find('/') != std::string::npos) return given;
  return (slash == std::string::npos ? std::string() : given.substr(0, slash + 1)) + drawn;
}

}  // namespace

io::psync::TemporaryNotes WriteRecord::temporary_notes(std::string path) {
  io::psync::TemporaryNotes notes;
  notes.made = [this, path](const io::FileInfo& made) -> io::IoResult<void> {
    return note_blocking(temporary_note(path, made));
  };
  // Noted at the name it is made at: a name drawn beside the temporary one
  // is where the take-back finds the file, or at that name's placing name.
  notes.made_at = [this, path](const io::FileInfo& made, const stdfs::path& at) -> io::IoResult<void> {
    return note_blocking(temporary_note(made_at_text(path, at), made));
  };
  notes.own = [this](const io::FileInfo& standing) {
    return noted_temporary(standing.volume_serial_number.value_or(0), standing.file_index.value_or(0),
                           standing.birth_time);
  };
  return notes;
}

boost::asio::awaitable<io::IoResult<void>> WriteRecord::note(RecordedWrite write) {
  auto job = [this, write = std::move(write)]() { return note_blocking(write); };
  auto blocking = io::run_blocking<io::IoResult<void>>(std::move(job));
  co_return co_await std::move(blocking);
}

std::uint64_t max_file_write_record_bytes() {
  // Each note's `source` holds at most a birth time.
  constexpr std::size_t birth_time_room = BIRTH_TIME_MARK.size() + 20;
  return HEADER_SIZE +
         MAX_FILE_WRITE_NOTES * (4 + ENTRY_FIXED_SIZE + MAX_FILE_WRITE_NOTE_PATH + birth_time_room + CHECK_SIZE);
}

io::IoResult<std::optional<LoadedWriteRecord>> load_write_record_blocking(const stdfs::path& file,
                                                                         std::uint64_t largest) {
  using Found = std::optional<LoadedWriteRecord>;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Found{};
    return std::unexpected(last_error());
  }
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    const io::IoError error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  const std::uint64_t bound = largest == 0 ? MAX_RECORD_BYTES : std::min(largest, MAX_RECORD_BYTES);
  if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) > bound) {
    ::close(fd);
    const bool too_large = S_ISREG(facts.st_mode);
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::InvalidData,
        too_large ? "the record of writes " + file.string() + " is larger (" + std::to_string(facts.st_size) +
                        " bytes) than such a record can be (" + std::to_string(bound) + ")"
                  : std::string("the record of writes is not one")));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(facts.st_size));
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = io::psync::read_at_blocking(fd, bytes.data() + at, bytes.size() - at, at);
    if (!n) {
      ::close(fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    at += *n;
  }
  // Its confirmations count only where they name this very file.
  const std::string own = placing_confirmation_text_of(fd).value_or(std::string());
  ::close(fd);
  bytes.resize(at);
  return parse_write_record(bytes, own);
}

boost::asio::awaitable<io::IoResult<std::optional<LoadedWriteRecord>>> load_write_record(stdfs::path file) {
  auto job = [file = std::move(file)]() { return load_write_record_blocking(file); };
  auto blocking = io::run_blocking<io::IoResult<std::optional<LoadedWriteRecord>>>(std::move(job));
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<io::IoResult<void>> clear_write_record(stdfs::path file) {
  auto job = [file = std::move(file)]() -> io::IoResult<void> {
    // Not synced: a record left behind by a crash names an operation that
    // ended, and takes back only files that still are its writes.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  };
  auto blocking = io::run_blocking<io::IoResult<void>>(std::move(job));
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<io::IoResult<void>> set_write_record_aside(stdfs::path file) {
  auto job = [file = std::move(file)]() -> io::IoResult<void> {
    const stdfs::path aside = file.parent_path() / (file.filename().string() + std::string(SET_ASIDE_SUFFIX));
    if (auto renamed = io::psync::rename(file, aside); !renamed) return renamed;
    return io::psync::sync_folder_of(aside);
  };
  auto blocking = io::run_blocking<io::IoResult<void>>(std::move(job));
  co_return co_await std::move(blocking);
}

namespace {

// The file write records this process's writes hold (their whole paths).
struct HeldRecords {
  std::mutex lock;
  std::set<std::string> paths;
};
HeldRecords& held_records() {
  static HeldRecords records;
  return records;
}
bool held_by_this_process(const stdfs::path& file) {
  std::string text = file.string();
  if (text.ends_with(".new")) text.resize(text.size() - 4);
  HeldRecords& held = held_records();
  std::lock_guard hold(held.lock);
  return held.paths.count(text) != 0;
}

}  // namespace

stdfs::path new_file_write_record_path(const stdfs::path& dot) {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  stdfs::path file = dot / (std::string(FILE_WRITE_RECORD_PREFIX) + digits);
  HeldRecords& held = held_records();
  std::lock_guard hold(held.lock);
  held.paths.insert(file.string());
  return file;
}

void let_go_of_file_write_record(const stdfs::path& file) {
  HeldRecords& held = held_records();
  std::lock_guard hold(held.lock);
  held.paths.erase(file.string());
}

bool is_file_write_record_name(std::string_view name) {
  if (!name.starts_with(FILE_WRITE_RECORD_PREFIX)) return false;
  name.remove_prefix(FILE_WRITE_RECORD_PREFIX.size());
  if (name.ends_with(".new")) name.remove_suffix(4);
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// The file write's record at `file` taken back, whoever held it: its noted
// temporaries that still are the files made, then the record.
io::IoResult<std::size_t> take_back_file_write_notes(const stdfs::path& file) {
  std::size_t removed = 0;
  if (!file.filename().string().ends_with(".new")) {
    auto loaded = load_write_record_blocking(file, max_file_write_record_bytes());
    if (!loaded) return std::unexpected(loaded.error());
    if (*loaded && (*loaded)->header.kind == FILE_WRITES) {
      // Its folder gone, or a name no file system takes (no file was ever made there): nothing
      // of the write is left there.
      const auto nothing_there = [](const io::IoError& error) {
        const io::IoErrorKind kind = error.kind();
        return kind == io::IoErrorKind::NotFound || kind == io::IoErrorKind::NotADirectory ||
               (error.has_os_error() && error.raw_os_error() == ENAMETOOLONG);
      };
      // Each folder a temporary was removed from, by one of its temporaries (synced once).
      std::map<std::string, stdfs::path> folders;
      for (const RecordedWrite& write : (*loaded)->writes) {
        if (write.step != WriteStep::Temporary) continue;
        const stdfs::path temporary(write.path);
        if (!temporary.is_absolute()) continue;
        const io::psync::FileIdentityPair made{write.identity.device, write.identity.inode};
        // The very file made: a file given its inode once it was freed (the
        // user's, at that name) is known apart by its birth time.
        const io::psync::OwnEntry ours = [&write](int folder, const char* name, const struct stat& st) {
          return S_ISREG(st.st_mode) && is_noted_temporary_at(write, folder, name, st);
        };
        // At its name (a removal of it stopped midway is settled first), or
        // where its rename stopped between its two steps.
        bool folder_there = true;
        for (const stdfs::path& at : {temporary, io::psync::placing_path_of(temporary, made)}) {
          auto gone = io::psync::remove_entry_if(at, ours);
          if (!gone) {
            if (nothing_there(gone.error())) {
              folder_there = false;
              continue;
            }
            return std::unexpected(gone.error());
          }
          if (*gone) ++removed;
        }
        // The write's own removal of it too may not be on the device yet.
        if (folder_there) folders.emplace(temporary.parent_path().string(), temporary);
      }
      for (const auto& [folder, temporary] : folders) {
        auto settled = io::psync::sync_folder_of(temporary);
        if (!settled && !nothing_there(settled.error())) return std::unexpected(settled.error());
      }
    } else if (*loaded) {
      // Another kind of record under this name is none of a file write's.
      return removed;
    }
  }
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return removed;
    return std::unexpected(last_error());
  }
  if (auto settled = io::psync::sync_folder_of(file); !settled) return std::unexpected(settled.error());
  return removed;
}

}  // namespace

io::IoResult<std::size_t> take_back_file_write_blocking(const stdfs::path& file) {
  if (held_by_this_process(file)) return std::size_t{0};
  return take_back_file_write_notes(file);
}

io::IoResult<std::size_t> take_back_failed_file_write_blocking(const stdfs::path& file) {
  // Its ".new" name first: a start of the record that stopped after its
  // rename leaves the record, one that stopped before it that name alone.
  const stdfs::path started = file.parent_path() / (file.filename().string() + ".new");
  if (::unlink(started.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return take_back_file_write_notes(file);
}

boost::asio::awaitable<io::IoResult<std::size_t>> take_back_failed_file_write(stdfs::path file) {
  auto job = [file = std::move(file)]() { return take_back_failed_file_write_blocking(file); };
  auto blocking = io::run_blocking<io::IoResult<std::size_t>>(std::move(job));
  co_return co_await std::move(blocking);
}

}  // namespace kestrine::revision::fs
