// What the bytes of a packfile that no entry points at can be.
//
// A packfile holds payloads back to back with nothing around them, so bytes no
// entry lists carry no mark of where they came from: an obliterated payload
// (zeroed), a copy that compaction or a repeated put left behind, a put that a
// crash cut short, or payloads whose entries were lost, as when a bucket file
// is replaced by an older copy of itself. Only the last must never be given
// up, and nothing in the bytes tells it from a put whose entry never reached
// its file: what cannot be accounted for is kept.
//
// The range is read from its start as pieces laid back to back: runs of
// zeros; copies of content an entry lists (its hash and size); zstd frames
// whose content hash falls into the packfile's group. Where none fits, the
// rest is a cut-short put's only when no prefix of it reads as raw content of
// the group (its hash falling into the group: one byte of the hash is all that
// can be checked, so this keeps bytes far more often than it needs to) and it
// is shorter than the largest payload a put writes; otherwise it is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kestrine/base/types.h"

namespace kestrine::storage {

// The bytes of one unlisted range read as payloads at most; a longer one is only looked at
// for zeros (read in parts of this size).
inline constexpr std::uint64_t UNLISTED_READ_LIMIT = 64ull << 20;
// The prefix hashes the rest of one range may cost (a run of zeros before it is a start per
// byte); a range whose reading would cost more is kept.
inline constexpr std::uint64_t UNLISTED_WORK_LIMIT = 16ull << 20;

enum class UnlistedKind {
  released,     // zeros and copies whose content an entry lists elsewhere: nothing is lost with them
  cut_short,    // no whole payloads, and shorter than one: what a cut-short put leaves
  lost,         // reads as a whole payload of the group (a zstd frame, or raw content) no entry lists
  unaccounted,  // neither: too long or too costly to read, or longer than one payload
};
std::string_view unlisted_kind_name(UnlistedKind kind);
// Whether bytes of this kind may be given up.
inline bool unlisted_may_go(UnlistedKind kind) { return kind == UnlistedKind::released || kind == UnlistedKind::cut_short; }

struct UnlistedReading {
  UnlistedKind kind = UnlistedKind::unaccounted;
  std::optional<base::Hash> lost;  // lost: the content hash of one payload no entry lists
  std::uint64_t work = 0;          // prefix hashes the reading of the rest computed
};

// `bytes`: one whole range no entry points at, from a packfile of `group`; `listed`: whether
// an entry of the group lists content of that hash (at any place); `listed_sizes`: the stored
// sizes of the group's entries, ascending, each once.
UnlistedReading read_unlisted_bytes(std::span<const std::uint8_t> bytes, std::uint8_t group,
                                    const std::function<bool(const base::Hash&)>& listed,
                                    std::span<const std::uint32_t> listed_sizes,
                                    std::uint64_t work_limit = UNLISTED_WORK_LIMIT);

}  // namespace kestrine::storage
