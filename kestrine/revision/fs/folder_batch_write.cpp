#include "kestrine/revision/fs/folder_batch_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"

namespace kestrine::revision::fs {

namespace {

namespace stdfs = std::filesystem;
namespace faults = io::faults;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(-1); }
  void reset(int next) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
};

io::IoError last_error() { return io::IoError::from_errno(errno); }


FolderWriteFailure failure(FolderWriteStep step, io::IoError error) { return FolderWriteFailure{step, std::move(error)}; }

// One file: made anew under its temporary name (noted as it is made; what
// else stands there is never followed nor removed, and refuses the write)
// with the permission bits of the file it replaces, written, given its
// execute bits, flushed when asked, closed and renamed over its name.
using PlacingNote = std::function<std::expected<void, io::IoError>(const io::FileInfo&)>;

FolderWriteOutcome write_one(int folder, const FolderFileWrite& w, bool flush, const PlacingNote& placed,
                             const PlacingNote& not_placed, const io::psync::TemporaryNotes* temporary_notes) {
  const std::string name = w.target.filename().string();
  const std::string temporary = w.temporary.filename().string();
  if (name.empty() || temporary.empty() || name.find('\0') != std::string::npos ||
      temporary.find('\0') != std::string::npos) {
    return std::unexpected(
        failure(FolderWriteStep::Open, io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText)));
  }
  if (auto limit = io::psync::check_whole_file_limit(w.data.size()); !limit) {
    return std::unexpected(failure(FolderWriteStep::Write, limit.error()));
  }
  // A new regular file: no FIFO or device can stand there, so the open
  // needs no non-blocking check afterwards.
  bool noting_failed = false;
  // Made with the permission bits of the file it replaces, its execute bits as the node has them.
  const std::optional<mode_t> mode = io::psync::replacement_mode_at(folder, name.c_str(), w.executable);
  // Removed only while it is still the file made here, by the identity it was made with.
  io::psync::FileIdentityPair identity;
  auto made = io::psync::make_temporary_file_at(folder, temporary.c_str(), w.temporary, temporary_notes,
                                                &noting_failed, mode, &identity);
  if (!made) {
    return std::unexpected(failure(noting_failed ? FolderWriteStep::Write : FolderWriteStep::Open, made.error()));
  }
  Descriptor file(*made);
  const auto remove_made = [&] {
    return io::psync::remove_file_at_if_same(folder, temporary.c_str(), identity.device, identity.inode);
  };
  const auto abandon = [&](FolderWriteStep step, io::IoError error) -> FolderWriteOutcome {
    file.reset(-1);
    return std::unexpected(failure(step, io::psync::with_take_back(std::move(error), remove_made())));
  };
  std::uint64_t done = 0;
  while (done < w.data.size()) {
    auto n = io::psync::write_at_blocking(file.fd, w.data.data() + done, w.data.size() - done, done);
    if (!n) return abandon(FolderWriteStep::Write, n.error());
    if (*n == 0) {
      return abandon(FolderWriteStep::Write, io::IoError::custom(io::IoErrorKind::WriteZero, io::psync::kWriteZeroText));
    }
    done += *n;
  }
  // The file reaches its name carrying its mode (a new file is made without
  // execute bits): a stop after the rename never leaves the old bits on it.
  if (w.executable) {
    if (auto set = io::psync::set_file_executable(file.fd, true); !set) return abandon(FolderWriteStep::Write, set.error());
  }
  if (flush) {
    if (auto fault = faults::step_fault(faults::FileStep::Sync)) return abandon(FolderWriteStep::Sync, *fault);
    if (::fsync(file.fd) != 0) return abandon(FolderWriteStep::Sync, last_error());
    faults::synced(file.fd);
  }
  // Once its placing may be noted, a write that does not reach the name
  // withdraws the note before the temporary goes: a stop in between leaves
  // the temporary standing, which tells the placing not run.
  std::optional<io::FileInfo> told_placed;
  const auto abandon_placing = [&](io::IoError error) -> FolderWriteOutcome {
    if (told_placed && not_placed) {
      if (auto withdrawn = not_placed(*told_placed); !withdrawn) {
        file.reset(-1);
        return std::unexpected(failure(
            FolderWriteStep::Rename,
            io::IoError::custom(error.kind(), error.to_string() + "; withdrawing the note of its placing failed too (" +
                                                  withdrawn.error().to_string() + "): " + w.temporary.string() +
                                                  " stays, for a take-back")));
      }
    }
    return abandon(FolderWriteStep::Rename, std::move(error));
  };
  if (placed) {
    struct stat written {};
    if (::fstat(file.fd, &written) != 0) return abandon(FolderWriteStep::Metadata, last_error());
    // A note that failed may still have reached the record (written, its sync refused).
    told_placed = io::file_info_from_stat(written, true);
    if (auto told = placed(*told_placed); !told) return abandon_placing(told.error());
  }
  file.reset(-1);
  if (auto fault = faults::step_fault(faults::FileStep::Rename)) return abandon_placing(*fault);
  // Only the file made here goes over the target: anything else that came to stand at its name stays.
  if (!io::psync::still_made_at(folder, temporary.c_str(), identity)) {
    return abandon_placing(io::IoError::custom(io::IoErrorKind::AlreadyExists,
                                               w.temporary.string() + " is no longer the temporary the write made"));
  }
  faults::before_rename(w.temporary, w.target);
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return abandon_placing(last_error());
  faults::renamed(w.temporary, w.target);
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(failure(FolderWriteStep::Metadata, last_error()));
  }
  io::FileInfo info = io::file_info_from_stat(st, true);
  if (info.executable != w.executable) {
    auto set = io::psync::set_executable(w.target, w.executable);
    if (!set) return std::unexpected(failure(FolderWriteStep::Metadata, set.error()));
    info.executable = w.executable;
  }
  return info;
}

}  // namespace

std::expected<std::optional<int>, io::IoError> open_folder_blocking(const stdfs::path& root,
                                                                    std::span<const std::string> folders) {
  Descriptor at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) {
    if (errno == ENOENT) return std::optional<int>();
    return std::unexpected(last_error());
  }
  for (const std::string& name : folders) {
    const int next = ::openat(at.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      at.reset(next);
      continue;
    }
    const int error = errno;
    if (error == ENOENT) return std::optional<int>();
    if (error == ENOTDIR) {
      struct stat facts {};
      if (::fstatat(at.fd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(facts.st_mode)) {
        return std::unexpected(io::IoError::from_errno(ELOOP));
      }
      return std::optional<int>();
    }
    return std::unexpected(io::IoError::from_errno(error));
  }
  const int held = at.fd;
  at.fd = -1;
  return std::optional<int>(held);
}

std::optional<stdfs::path> outermost_missing_folder_blocking(const stdfs::path& root,
                                                             std::span<const std::string> folders) {
  // Each folder looked up relative to the one above it: the path may be
  // longer than one call takes.
  Descriptor above(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (above.fd < 0) return std::nullopt;
  stdfs::path at = root;
  for (const std::string& name : folders) {
    at /= name;
    struct stat facts {};
    if (::fstatat(above.fd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return at;
      return std::nullopt;
    }
    if (!S_ISDIR(facts.st_mode)) return std::nullopt;
    const int next = ::openat(above.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    above.reset(next);
  }
  return std::nullopt;
}

std::vector<FolderWriteOutcome> write_files_in_folder_blocking(const stdfs::path& root,
                                                               std::span<const std::string> folders,
                                                               std::span<const FolderFileWrite> files, bool flush,
                                                               const PlacementNotes* notes) {
  std::vector<FolderWriteOutcome> outcomes;
  outcomes.reserve(files.size());
  const auto all_fail = [&](FolderWriteStep step, const io::IoError& error) {
    for (std::size_t i = 0; i < files.size(); ++i) outcomes.push_back(std::unexpected(failure(step, error)));
    return std::move(outcomes);
  };
  if (files.empty()) return outcomes;
  auto opened = open_folder_blocking(root, folders);
  if (!opened) return all_fail(FolderWriteStep::Walk, opened.error());
  if (!*opened) {
    const stdfs::path parent = files.front().target.parent_path();
    if (parent.native().find('\0') != std::string::npos) {
      return all_fail(FolderWriteStep::Folders,
                      io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText));
    }
    std::optional<stdfs::path> missing;
    if (notes && notes->folder_made) {
      missing = outermost_missing_folder_blocking(root, folders);
      if (missing) {
        if (auto told = notes->folder_made(*missing); !told) return all_fail(FolderWriteStep::Folders, told.error());
      }
    }
    if (auto made = io::psync::create_dir_all(parent); !made) return all_fail(FolderWriteStep::Folders, made.error());
    if (missing && notes->folders_made) {
      if (auto told = notes->folders_made(*missing); !told) return all_fail(FolderWriteStep::Folders, told.error());
    }
    opened = open_folder_blocking(root, folders);
    if (!opened) return all_fail(FolderWriteStep::Walk, opened.error());
    if (!*opened) return all_fail(FolderWriteStep::Folders, io::IoError::from_errno(ENOTDIR));
  }
  Descriptor folder(**opened);
  bool renamed_any = false;
  // What each placing was told, for its confirmation once the file is at its name.
  std::vector<std::optional<io::FileInfo>> told(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FolderFileWrite& w = files[i];
    PlacingNote placed;
    PlacingNote not_placed;
    if (notes && notes->file_placed) {
      placed = [notes, i, &told](const io::FileInfo& written) {
        auto noted = notes->file_placed(i, written);
        told[i] = written;  // a note that failed may still have reached the record
        return noted;
      };
    }
    if (notes && notes->file_not_placed) {
      not_placed = [notes, i](const io::FileInfo& written) { return notes->file_not_placed(i, written); };
    }
    std::optional<io::psync::TemporaryNotes> temporary;
    if (notes && notes->temporary) temporary = notes->temporary(i);
    outcomes.push_back(write_one(folder.fd, w, flush, placed, not_placed, temporary ? &*temporary : nullptr));
    renamed_any = renamed_any || outcomes.back().has_value() ||
                  outcomes.back().error().step == FolderWriteStep::Metadata;
  }
  if (flush && renamed_any) {
    // The renames are entries of the folder: synced with it, once for the lot.
    Descriptor listing(::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool synced = listing.fd >= 0 && ::fsync(listing.fd) == 0;
    if (!synced) {
      const io::IoError error = last_error();
      for (FolderWriteOutcome& outcome : outcomes) {
        if (outcome) outcome = std::unexpected(failure(FolderWriteStep::Sync, error));
      }
    }
  }
  // A file whose metadata could not be read after its rename is at its name too.
  for (std::size_t i = 0; notes && notes->file_confirmed && i < files.size(); ++i) {
    const bool at_name = outcomes[i].has_value() || outcomes[i].error().step == FolderWriteStep::Metadata;
    if (told[i] && at_name) notes->file_confirmed(i, *told[i]);
  }
  return outcomes;
}

}  // namespace kestrine::revision::fs
