// The upgrade of a mutable store written in the initial format (items whose
// keys carry no type) to typed items. An initial-format store keeps its items
// in the files of the fan-out index at 256 buckets per group: group i
// (the key's first byte) is the upgrade's bucket i and its bucket file j (the
// key's second byte) is slot j, each file in the bucket format with the
// version word 1.
//
// The upgrade loads all 256 buckets (one task each), types their items (one
// task each, the item typer deciding every item's type), then writes back:
// every typed slot to "index_<YY>.typed" (synced), the marker "typed.pending",
// the "version" file holding 2 (synced), and only then the renames of the
// ".typed" files over the bucket files. A crash at any point leaves a store
// that the next open settles: at version 2 with the marker it completes the
// renames, at version 1 it drops the ".typed" files and the upgrade runs again
// from the untouched initial files.
#pragma once

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/store/store_buckets.h"
#include "kestrine/base/types.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::storage {

class RemoteConnection;

inline constexpr std::string_view MUTABLE_UPGRADE_LOG_TARGET = "kestrine_revision::store::mutable";
inline constexpr std::string_view TYPED_BUCKET_ENDING = ".typed";
inline constexpr std::string_view TYPED_PENDING_FILE = "typed.pending";
inline constexpr std::uint32_t INITIAL_BUCKET_COUNT = 256;
inline constexpr std::uint32_t INITIAL_SLOT_COUNT = 256;
inline constexpr const char* UPGRADE_TASK_FAILED = "Failed to migrate initial version to typed version";

// One slot of an initial-format bucket: the format version of its file (1
// for the initial format; a missing file counts as 1 and holds nothing), the
// items in stored order and their numbers sorted by key, then context.
struct InitialSlot {
  std::uint32_t version = 1;
  std::vector<base::MutableEntry> items;
  std::vector<std::uint32_t> positions;
};
struct InitialBucket {
  std::vector<InitialSlot> slots = std::vector<InitialSlot>(INITIAL_SLOT_COUNT);
  // The slots the typing filled, written back by the upgrade.
  std::bitset<INITIAL_SLOT_COUNT> changed;
};
// Exactly 256 buckets.
using InitialBuckets = std::vector<InitialBucket>;

// Loads bucket `bucket` (0 to 255) of the store folder `directory` (the
// store's own "mutable" folder) in the initial format into `into`. A corrupt
// slot file is reset (logged and removed; the slot stays empty); a file of a
// newer format fails with the incompatible-version error.
boost::asio::awaitable<StoreResult<void>> load_initial_bucket(InitialBucket& into, fs::path directory,
                                                              std::uint32_t bucket);

// The value of the item (context, key) of the loaded buckets; none when it is
// absent or holds zero.
std::optional<MutableValue> lookup_initial_item(const InitialBuckets& loaded, const base::AddressContext& context,
                                                const base::Hash& key);

// Decides the key type (0 to 5) of one loaded item; fails only when the
// question that decides it could not be answered (a remote that could not
// say whether it holds an address): the upgrade then fails and is retried at
// the next open, rather than typing the item on a guess for good.
using MutableItemTyper = std::function<boost::asio::awaitable<StoreResult<std::uint8_t>>(
    const base::MutableEntry& item, const InitialBuckets& loaded)>;

// Types every slot of loaded bucket `bucket` whose version is 1 into `typed`:
// the items in stored order with their third key byte replaced by the type,
// the index rebuilt (key, then context; stable), the slot marked changed.
// The typer's first failure ends it.
boost::asio::awaitable<StoreResult<void>> type_mutable_store_bucket(const InitialBuckets& loaded, std::uint32_t bucket,
                                                       InitialBucket& typed, const MutableItemTyper& typer);

// The whole upgrade of a store that reports `needs_upgrade` (nothing for one
// that does not). `connection` is the remote the typer asks; without one the
// upgrade fails with "Mutable store upgrade requires a remote connection". The
// store is to be reopened afterwards (its groups still describe the old
// layout).
boost::asio::awaitable<StoreResult<void>> upgrade_mutable_store(MutableStore& store,
                                                                std::shared_ptr<RemoteConnection> connection,
                                                                MutableItemTyper typer);

// Run by the store's open on a folder with an index and a version below 3:
// with `typed` (version 2) and the marker present, every ".typed" file is
// renamed over its bucket file and the marker removed; without `typed`
// (initial format) every ".typed" file and the marker are removed.
boost::asio::awaitable<StoreResult<void>> settle_typed_buckets(fs::path directory, bool typed);

// Tests: called after each step of the write-back ("typed <i>/<j>" after each
// slot file, "marker", "version", "renamed", "done").
using UpgradeStepHook = std::function<void(std::string_view step)>;
void set_upgrade_step_hook(UpgradeStepHook hook);

}  // namespace kestrine::storage
