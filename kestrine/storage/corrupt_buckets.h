// A bucket file either store cannot parse, when no remote holds every entry,
// stays where it is, untouched: the bucket refuses every load with a text
// naming the file, and so does every later process, until a whole copy is put
// back in its place. The same holds for a bucket file missing from a group whose
// marker records every bucket's file.
//
// Puts into such a bucket of the immutable store go on all the same: each stores its
// payload again (nothing tells whether the refused file held it) and its entry goes to
// the bucket's beside file "beside_<YY>" in the group folder (`beside_path`), a bucket
// file of the same format, written by the group's commit through "beside_<YY>.tmp"
// after the group's payloads are synced, then renamed and its folder synced. A look-up
// finds what the beside file holds; an address it does not hold is the refusal naming
// the damaged file, as before, and so is every check of the whole store. The group
// keeps its level while a bucket of it refuses. Once the file parses again (a whole
// copy put back), the beside entries are merged into it (a beside entry over an entry
// of the same address), the merged bucket is written in its place, synced, and only
// then is the beside file removed: a crash in between leaves both, and the merge
// repeated gives the same bucket. A beside file that does not parse itself is left
// where it is, untouched, and the puts into its bucket go on into the second beside
// file "beside2_<YY>" (`second_beside_path`), written and merged the same way; a
// look-up that neither holds is refused naming the damaged beside file too. With both
// beside files unreadable the puts into the bucket are refused, naming them.
//
// Earlier versions renamed such a file
// "<name>.corrupt.<unix s>"; the first use of its group in a later open of the
// store refuses while such a file remains and no file is back under its name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/store_lock_watch.h"
#include "kestrine/storage/index_errors.h"

namespace kestrine::storage {

inline constexpr std::string_view CORRUPT_ASIDE_MARK = ".corrupt.";

// The first file of the group folder that was moved aside, if any.
boost::asio::awaitable<std::optional<fs::path>> find_corrupt_aside(fs::path group_dir);

// The text a store's open refuses with while `aside` remains.
std::string corrupt_aside_refusal(std::string_view store, const fs::path& aside);

// The level of every group of a store's index folder `dir`: the groups that need nothing done
// (no pending change, temporary or bucket aside) are read in one job on the I/O pool, the others
// get one task each: an interrupted
// level change is finished, our temporaries that remain are removed, the level read (a marker
// with any other level than 1, 32, 64, 128, 256 is an error), and the open is refused while a
// bucket file moved aside as corrupt remains (`store` names the store in that refusal). A missing
// group folder keeps the default state.
boost::asio::awaitable<StoreResult<std::vector<LevelMarkerState>>> open_group_levels(fs::path dir,
                                                                                      std::string_view store);

// The level of one group of a store opened without reading its groups, read on the group's first
// use: the same step the open above runs for each group, its refusals included, under the group's
// `open_lock` so that concurrent first uses share the one read. A failed read leaves the group
// unopened, and the next use tries again. `empty_level` is the level of a group with neither
// marker nor bucket files. A group that needs the full step (which may finish a level change, write
// the level marker and remove temporaries: writes) is first admitted by `admit_write`, when given:
// its refusal (the store lost its lock file, and another store may be writing that group) is the
// result, the group unopened; else its token is held until the step's last write has ended.
boost::asio::awaitable<StoreResult<void>> open_group_level(
    GroupLevels& levels, fs::path dir, std::uint32_t group, std::string_view store, std::uint32_t empty_level,
    std::function<std::expected<StoreLockWatch::WriteToken, StoreError>()> admit_write = {});

// The level a group of `state` has (`empty_level` for an empty one), and the group's bookkeeping
// set from it; the group counts as opened from then on. The caller holds the group's `open_lock`.
std::uint32_t level_of_state(const LevelMarkerState& state, std::uint32_t empty_level);
void apply_group_level(GroupLevels& levels, const LevelMarkerState& state, std::uint32_t empty_level);
// The same without marking the group opened (an open that reads every group's level first).
void set_group_level(GroupLevels& levels, const LevelMarkerState& state, std::uint32_t empty_level);

// The level of a group folder in the common case, read with plain system calls on the calling
// thread: none when the group needs the full step of `open_group_level` (a pending change, one of
// our temporaries, a bucket moved aside, a marker that does not parse, any failure).
std::optional<LevelMarkerState> quick_group_level_of(const fs::path& group_dir);
// The same, for the group folder `group_name` inside the open folder `index_fd` (a job reading many
// groups opens the store's index folder once).
std::optional<LevelMarkerState> quick_group_level_at(int index_fd, const std::string& group_name);

// Reads the levels of the groups not read yet that need nothing done, 32 groups to a job on the
// I/O pool and the jobs side by side, so that a caller about to use every group does not pay a
// hand-off per group, nor one per job; the others are left to their first use
// (`open_group_level`), which also gives their refusals.
boost::asio::awaitable<void> prefetch_group_levels(fs::path dir, std::function<GroupLevels&(std::uint32_t)> group_of,
                                                   std::uint32_t empty_level);

// Whether any group folder of the store folder `dir` holds a "level" marker (a plain file, links
// followed), looked up in one job on the I/O pool, stopping at the first found: a store with one
// has the current layout, and its groups' levels can wait for their first use.
boost::asio::awaitable<bool> any_group_marker(fs::path dir);

// What a store's open reads of its folder once it holds the folder's lock, in
// one job on the I/O pool instead of a hand-off per look-up: whether "index"
// is a folder (a link is not followed), whether a group in it has a marker
// (as `any_group_marker`, asked only when the index exists), the file
// `file_name` read whole, never through a link (a link in its place is told by
// `file_link`, and the read answers ELOOP), and whether `folder_name` is a
// folder (a link is not followed; not asked when empty).
struct StoreFolderSurvey {
  bool index_exists = false;
  bool any_marker = false;
  io::IoResult<io::SharedBytes> file = std::unexpected(io::IoError::from_errno(ENOENT));
  // Where the file's name is a link: the text it holds (what it names, never read).
  std::optional<std::string> file_link;
  bool folder_exists = false;
};
// What a link in a store file's place is told as, naming what it holds.
std::string link_damage(std::string_view target);

boost::asio::awaitable<StoreFolderSurvey> survey_store_folder(fs::path dir, std::string file_name,
                                                              std::string folder_name);

}  // namespace kestrine::storage
