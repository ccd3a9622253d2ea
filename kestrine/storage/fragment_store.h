// Storing one fragment that is already cut and addressed: the payload is
// checked against its record, counted, looked up in the store, and written
// through the put path when the store does not already hold what is wanted.
// With a remote, one task of the process writes a given (partition, address)
// at a time; the others wait for it. With a write tracker the put runs in the
// background and the tracker collects its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/notify.h"
#include "common/clock/clock.h"
#include "kestrine/storage/fragment_put.h"
#include "kestrine/storage/known_damage.h"

namespace kestrine::storage {

inline constexpr std::string_view ZERO_FRAGMENT_TEXT = "zero size or zero hash buffers can not be stored";
inline constexpr std::string_view LEADER_FAILED_TEXT = "leader upload failed for {}";

// The store's answer for one address: state 3 is a complete entry; 0 nothing known.
struct FragmentStatus {
  std::uint32_t state = 0;
  base::AddressContext partition;
  base::AddressContext context;
  bool stored_local = false;
  bool stored_remote = false;
};
inline FragmentStatus status_of(const ResolveResult& entry) {
  return FragmentStatus{entry.match_level, entry.partition, entry.context, entry.has_local_payload,
                        resolved_remote_durable(entry)};
}

// The background writes of one operation: counted while they run, the first
// failure kept; `await_all` waits for every one of them. The optional hook
// hears of every stored fragment (its record with bits 20/18 for a local
// payload / remote durability, and whether it was already known).
class WriteTracker {
 public:
  using StoredFragmentHook = std::function<void(const base::Fragment&, bool already_known)>;
  explicit WriteTracker(StoredFragmentHook hook = {});

  // Runs `body` as a task of the calling runtime, counted until it ends.
  void track(boost::asio::awaitable<std::expected<void, error_set::StorageError>> body);
  // Waits until no tracked write runs; the first failure of any of them.
  boost::asio::awaitable<std::expected<void, error_set::StorageError>> await_all();
  void report_stored(const base::Fragment& fragment, bool already_known) const;
  std::uint64_t pending() const;

 private:
  struct State {
    vellumo::common::async::Notify wake;
    std::atomic<std::uint64_t> pending{0};
    std::mutex mutex;
    std::optional<error_set::StorageError> first_error;
  };
  std::shared_ptr<State> state_;
  StoredFragmentHook hook_;
};

inline constexpr std::string_view TAKEN_COPY_DAMAGED_TEXT =
    "the stored copy of {} that this write took as stored does not read back: store the content again";

// The pieces of one write that took their stored copy on its index entry's word (nothing noted,
// nothing on record when they asked). Damage met after they asked, while the write is in flight,
// may lie on them: `confirm_pieces_taken_as_stored` reads each back before the write answers.
class PiecesTakenAsStored {
 public:
  void add(const base::Address& address);
  std::vector<base::Address> take();

 private:
  std::mutex mutex_;
  std::vector<base::Address> addresses_;
};

struct StoreFragmentArguments {
  io::SharedBytes buffer;
  base::AddressContext partition;
  base::Address address;
  base::Fragment fragment;
  std::shared_ptr<WriteTracker> tracker;
  WriteCounts counts;
  vellumo::common::async::SemaphorePermit permit;
  std::shared_ptr<ImmutableStore> store;
  std::shared_ptr<RemoteConnection> remote;
  bool keep_local_payload = false;
  std::optional<base::Hash> resolution_key;
  DamageSeen damage_seen;  // none: this piece alone asks the store's record
  std::shared_ptr<PiecesTakenAsStored> taken_as_stored;  // none: not kept
};

struct StoredFragmentResult {
  base::Address address;
  std::uint64_t size_content = 0;
  bool stored_local = false;
  bool stored_remote = false;
  bool already_known = false;
  bool uploaded = false;
};

boost::asio::awaitable<FragmentStatus> query_fragment_status(std::shared_ptr<ImmutableStore> store,
                                                             base::AddressContext partition, base::Address address);

boost::asio::awaitable<std::expected<StoredFragmentResult, error_set::StorageError>> store_fragment(
    StoreFragmentArguments arguments, const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The end of a write: once its note is set (damage was met, or mended, while it was in flight),
// every piece it took as stored is read back from the store (locally, checked). A copy that fails
// its check (the read puts it on the record, so that the content stored again writes it) or is gone fails
// the write with TAKEN_COPY_DAMAGED_TEXT: its bytes are no longer at hand to write it again. With
// the note unset nothing is read.
boost::asio::awaitable<std::expected<void, error_set::StorageError>> confirm_pieces_taken_as_stored(
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, const DamageSeen& seen,
    PiecesTakenAsStored& pieces);

}  // namespace kestrine::storage
