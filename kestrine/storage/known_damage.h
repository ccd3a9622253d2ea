// The payloads of a local store known to be damaged: a read found the stored
// bytes failing their check, or the store's verification listed them. While
// any is on record, a put of content the store holds checks the stored copy
// instead of taking the index entry's word for it, and writes the offered
// bytes again over a damaged one, so that an acknowledged put reads back.
// Once the record is empty again (every damaged copy written anew, or gone)
// a put of known content takes the index entry's word once more. Every change
// of the record sets the note of every write in flight in this process
// (`new_damage_seen`); another process reads the file at its first use of the
// store only, and its writes in flight are not told.
//
// The record lives beside the store's index in the file "damaged" (one line
// per payload: the partition's 32 hexadecimal digits, a space, the address's
// 97 characters), written to a temporary name, synced and renamed, so that a
// later process knows what an earlier one found. A store without a folder
// keeps the record in memory only. A line that cannot be read is dropped; at
// most MAX_KNOWN_DAMAGE payloads are kept (the oldest go first).
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/storage/store_lock_watch.h"

namespace kestrine::storage {

inline constexpr std::size_t MAX_KNOWN_DAMAGE = 4096;
inline constexpr std::string_view KNOWN_DAMAGE_FILE = "damaged";

// Whether one write (every piece of one content) has met damage on its store's record. Once a
// piece found some, every later piece of the write checks its stored copy too, though the record
// empty meanwhile: the write's own rewrites take what they mend off the record, and a read that
// put damage on record stopped at the first damaged piece it met, so others of the same content
// may lie beside it unrecorded. Shared by every piece of the write.
using DamageSeen = std::shared_ptr<std::atomic<bool>>;
// The note of a write begun now. While it lives it is one of the process's writes in flight: once
// the record of any store of the process changes (damage met and put on it, or mended or gone and
// taken off it), or a put meets a stored copy failing its check, every write in flight has its
// note set, so that its later pieces check their stored copies whatever the record says by then.
DamageSeen new_damage_seen();
// Sets the note of every write in flight.
void alert_writes_in_flight();

class KnownDamage {
 public:
  // `folder`: the store's folder (none: kept in memory only).
  explicit KnownDamage(std::optional<std::filesystem::path> folder);

  // Whether the stored copy of the content `hash` names is on record (under
  // any partition: every entry of a hash shares its one stored copy); no
  // suspension once the record is read.
  boost::asio::awaitable<bool> contains(const base::Hash& hash);
  // Whether any payload is; the same.
  boost::asio::awaitable<bool> any();
  // The content hash of every payload on record; the same.
  boost::asio::awaitable<std::vector<base::Hash>> hashes();
  // Puts the payload on record (and on disk); a failure to write the file is
  // logged, the payload stays on record in memory, and the answer is why the
  // file was not written (none: written, or nothing to write). The file's write
  // is a write of the store, admitted at its turn (one look at the lock file),
  // unless the caller hands down the token of the write it is part of (`admitted`).
  boost::asio::awaitable<std::optional<std::string>> note(base::AddressContext partition, base::Address address,
                                    const StoreLockWatch::WriteToken* admitted = nullptr);
  // The store's lock watch: once its lock file is lost the record changes in memory only (logged),
  // its file left to the store that holds the lock. Set by the store's open.
  void watch_lock(std::shared_ptr<StoreLockWatch> watch) { watch_ = std::move(watch); }
  // Takes every entry of the content `hash` names off the record once its one
  // stored copy was written again (through whichever partition), or is gone;
  // the file written as `note` writes it, with the same answer.
  boost::asio::awaitable<std::optional<std::string>> clear(const base::Hash& hash, const StoreLockWatch::WriteToken* admitted = nullptr);
  // Whether the last write of the file failed or was refused: the file may not hold the record as
  // it stands in memory (a note of a payload already on record, or a clear of one not on it,
  // changes nothing and writes nothing).
  bool unwritten() const { return unwritten_.load(std::memory_order_acquire); }
  // Writes the file again after such a write, with the answer `note` gives; nothing otherwise.
  boost::asio::awaitable<std::optional<std::string>> write_unwritten(const StoreLockWatch::WriteToken* admitted = nullptr);
  // `note` and `clear` in memory only, for a write that may no longer write (its lock lost): the
  // file is left as it stands (marked unwritten when the record changed) and no turn of its
  // writes is waited for. True when the record changed.
  boost::asio::awaitable<bool> note_in_memory(base::AddressContext partition, base::Address address);
  boost::asio::awaitable<bool> clear_in_memory(const base::Hash& hash);

  // The record's text and its reading, for the file and its tests.
  struct Entry {
    base::AddressContext partition;
    base::Address address;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  static std::string encode(const std::vector<Entry>& entries);
  static std::vector<Entry> decode(std::string_view text);

 private:
  boost::asio::awaitable<void> ensure_read();
  boost::asio::awaitable<std::optional<std::string>> write_out(const StoreLockWatch::WriteToken* admitted);

  const std::optional<std::filesystem::path> folder_;
  std::shared_ptr<StoreLockWatch> watch_;  // none: the file is always written
  std::mutex lock_;
  bool read_ = false;
  std::vector<Entry> entries_;            // guarded by lock_
  std::atomic<std::size_t> count_ = 0;    // entries_.size(), read without the lock
  std::atomic<bool> read_flag_ = false;   // read_, read without the lock
  std::atomic<bool> unwritten_ = false;   // the last write of the file failed or was refused
};

}  // namespace kestrine::storage
