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
// rest is held lost when it reads as one payload of the group (raw content
// whose hash falls into it, or a zstd frame), or, when short, as payloads of
// the group laid back to back: one byte of the hash is all there is to check,
// the best the bytes tell. A rest of which only a prefix reads so (most bytes
// of some length do) proves nothing either way and is kept without a word of
// loss; a rest of which nothing reads so is a cut-short put's when it is
// shorter than the largest payload a put writes.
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
// The rest of a range that is read as payloads laid back to back at most; a longer one is
// read as one payload, and looked at for a prefix that reads as one.
inline constexpr std::size_t UNLISTED_TILING_LIMIT = 2048;
// The prefix hashes the rest of one range may cost; a range whose reading would cost more is kept.
inline constexpr std::uint64_t UNLISTED_WORK_LIMIT = 8ull << 20;

enum class UnlistedKind {
  released,     // zeros and copies whose content an entry lists elsewhere: nothing is lost with them
  cut_short,    // no whole payloads, and shorter than one: what a cut-short put leaves
  lost,         // reads to its end as payloads of the group, one of them of content no entry lists
  unaccounted,  // may hold payloads (a prefix reads as one), or too long or too costly to read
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
