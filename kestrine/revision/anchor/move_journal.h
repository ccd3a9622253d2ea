// Moving a working copy onto another revision in one durable step, and rolling
// an interrupted move forward.
//
// A sync writes the current anchor, its branch, the staged anchor and (for a
// remote target) the branch head and its last sync point: records in
// different buckets of the mutable store, which writes its buckets one by one,
// so after a crash any mix of them can be on disk. The working files already
// are the target's when the records are written (the realize comes first), so
// a move that was begun must end at its target: before any record is written
// a journal naming every value it writes next to the value it replaces is
// stored and the stores synced; then the records are written and the stores
// synced again before the move answers. Whoever finds the journal (the next
// open with write access) writes the records that had not reached the disk,
// unless one of them has since moved to a value the journal does not name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::anchor {

inline constexpr std::string_view MOVE_JOURNAL_KEY = "move-journal";
inline constexpr std::size_t MOVE_JOURNAL_SIZE = 288;

struct MoveJournal {
  base::AddressContext branch_before;  // the current anchor's branch record
  base::AddressContext branch_after;
  base::Hash current_before;  // the current anchor
  base::Hash current_after;
  base::Hash staged_before;  // the staged anchor (zero: nothing staged)
  base::Hash staged_after;
  bool move_head = false;  // the branch head and its last sync point follow
  base::AddressContext head_branch;
  base::Hash head_before;
  base::Hash head_after;
  friend bool operator==(const MoveJournal&, const MoveJournal&) = default;
};

// The working copy's journal key (one per instance, as its anchors).
keys::StoreKey move_journal_key(const base::InstanceId& instance);
// The 288-byte record: "KMJR", version 1, the two branches, the four anchor
// hashes, the head's branch and its two hashes, a flags word (1: move the
// head) and zero padding.
std::array<std::uint8_t, MOVE_JOURNAL_SIZE> encode_move_journal(const MoveJournal& journal);
// None for a record of another size, magic, version or unknown flags.
std::optional<MoveJournal> parse_move_journal(std::span<const std::uint8_t> record);

// Makes the journal's records the working copy's as one durable step: the
// journal is stored and the stores synced, the anchors written, the head
// moved by compare-and-swap from `head_before` (a head found at `head_after`
// already is kept; another one fails with "Failed to store revision as current
// branch latest" once the anchors are written, as the head is another
// writer's), the stores synced and the journal cleared.
boost::asio::awaitable<repository::RepositoryResult<void>> make_move_current(
    const repository::RepositoryContext& context, const MoveJournal& journal);

// Finishes a move a crash interrupted: when every anchor record holds the
// journal's value before or after, the records are set to the values after
// (the head only from its value before); when one holds a value the journal
// does not name, the working copy has moved on and nothing is written. Either
// way the stores are synced and the journal cleared. True when it rolled a
// move forward. Without write access nothing is read or written.
boost::asio::awaitable<repository::RepositoryResult<bool>> recover_interrupted_move(
    const repository::RepositoryContext& context);

}  // namespace kestrine::revision::anchor
