// The side files of the downloads under way (their ".tmp" and ".url" files), kept on disk so
// that the start after a cut (a restart, a crash, a kill) removes what the cut transfers left.
// Each file is recorded with the identity (device and inode) it was created with, before it has
// its name and so before any byte went into it; the sweep removes a file only when the path still
// names that very file, and anything else found there is left alone. A transfer that ends (in success,
// failure or cancellation) takes its files out of the record: what an ordinary failure leaves
// stays on disk, as it always has.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd/unique_fd.h"

namespace vellumo::core::downloads {

// The record's file in the application data directory.
inline constexpr std::string_view kTransferJournalName = "downloads-in-flight.json";
// A record larger than this is not read (it is damaged: a few entries per running transfer).
inline constexpr std::uintmax_t kTransferJournalLimit = 1 << 20;

// What a sweep did: the files it removed, those it left (not ours any more), and the trouble
// with the record itself (none when it read, or was not there).
struct TransferSweep {
  std::vector<std::filesystem::path> removed;
  std::vector<std::filesystem::path> left;
  std::optional<std::string> damage;
};

// A side file that `TransferJournal::create` made, open for writing, and the trouble with the
// record when it could not name the file (the file is made all the same: a cut then leaves it).
struct CreatedSideFile {
  common::UniqueFd file;
  std::optional<std::string> unrecorded;
};

class TransferJournal {
 public:
  explicit TransferJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // Removes the side files the record names whose identity still matches, then empties the
  // record. Call it once, before any transfer of this run starts.
  TransferSweep sweep();
  // Creates the side file `path` anew with `mode` (an entry already there, a link included, is
  // removed first, never followed) and records it. The file is made without a name, recorded with
  // its identity and only then named `path`: a cut at any step (a restart, an exit that ends the
  // process wherever its threads are, a crash) leaves at `path` either nothing or the recorded
  // file. Where the file system makes no file without a name, the file is created at `path` and
  // recorded straight after. The errno when the file cannot be made (nothing is then left at
  // `path` and in the record).
  std::expected<CreatedSideFile, int> create(const std::filesystem::path& path, mode_t mode);
  // Records the side file `path` that the transfer has just created as `fd`. The error's text
  // when the record could not be written (the transfer goes on; a cut would leave the file).
  std::expected<void, std::string> record(const std::filesystem::path& path, int fd);
  // Takes `path` out of the record (a no-op when it is not in it).
  void forget(const std::filesystem::path& path);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  std::expected<void, std::string> write_locked();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, Identity> entries_;  // by path
};

// Parses the record's text: the side files it names with their identities, or the damage.
struct JournalEntry {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
std::expected<std::vector<JournalEntry>, std::string> parse_transfer_journal(std::string_view text);

// Tests: called after each step of `create` ("removed" once the old entry is gone, "made",
// "recorded", and "named" once a file made without a name has its name).
using SideFileStepHook = std::function<void(std::string_view step)>;
void set_side_file_step_hook(SideFileStepHook hook);

// The application's record: none until `open_application_transfer_journal` ran.
std::shared_ptr<TransferJournal> application_transfer_journal();
// Opens the application's record at `file`, sweeping what the last run's cut transfers left.
TransferSweep open_application_transfer_journal(const std::filesystem::path& file);

}  // namespace vellumo::core::downloads
