// The side files of the downloads under way (their ".tmp" and ".url" files), kept on disk so
// that the start after a cut (a restart, a crash, a kill) removes what the cut transfers left.
// Each file is recorded with the identity (device and inode) it had when the transfer created
// it, before any byte went into it; the sweep removes a file only when the path still names that
// very file, and anything else found there is left alone. A transfer that ends (in success,
// failure or cancellation) takes its files out of the record: what an ordinary failure leaves
// stays on disk, as it always has.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class TransferJournal {
 public:
  explicit TransferJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // Removes the side files the record names whose identity still matches, then empties the
  // record. Call it once, before any transfer of this run starts.
  TransferSweep sweep();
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

// The application's record: none until `open_application_transfer_journal` ran.
std::shared_ptr<TransferJournal> application_transfer_journal();
// Opens the application's record at `file`, sweeping what the last run's cut transfers left.
TransferSweep open_application_transfer_journal(const std::filesystem::path& file);

}  // namespace vellumo::core::downloads
