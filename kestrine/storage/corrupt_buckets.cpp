#include "kestrine/storage/corrupt_buckets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <span>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "common/async/task_set.h"
#include "common/text/utf8.h"
#include "kestrine/base/log.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/rebuilt_files.h"

namespace kestrine::storage {

io::IoTask<LevelMarkerState> read_group_level(fs::path group_dir, std::string store) {
  auto look = [group_dir] { return read_group_folder_files(group_dir); };
  auto looking = io::run_blocking<GroupFolderFiles>(std::move(look));
  const GroupFolderFiles files = co_await std::move(looking);
  const GroupLevelRuling ruling = rule_group_level(group_dir, files);
  if (ruling.kind == GroupLevelRuling::Kind::Read) co_return ruling.state;
  if (ruling.kind == GroupLevelRuling::Kind::Refuse) {
    co_return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, ruling.text));
  }
  const fs::path marker = group_dir / "level";
  const std::uint32_t level = ruling.state.level;
  if (files.marker == GroupFolderFiles::Marker::NotFile) {
    // A link or a FIFO is replaced by the rename below; a folder goes first, when it holds nothing.
    auto meta_op = io::symlink_metadata(marker);
    auto meta = co_await std::move(meta_op);
    if (meta && meta->is_dir()) {
      auto remove_op = io::remove_dir(marker);
      auto removed = co_await std::move(remove_op);
      if (!removed) {
        co_return std::unexpected(io::IoError::custom(
            io::IoErrorKind::InvalidData,
            fmt::format("level marker {} is a folder, which cannot be removed to write the marker of level {} "
                        "again: {}",
                        marker.string(), level, removed.error().to_string())));
      }
    }
  }
  auto write_op = write_level_marker(group_dir, level, true, ruling.state.every_bucket);
  auto written = co_await std::move(write_op);
  if (!written) {
    co_return std::unexpected(io::IoError::custom(
        written.error().kind(), fmt::format("Failed to rebuild level marker {} as level {}: {}", marker.string(),
                                            level, written.error().to_string())));
  }
  report_file_rebuilt(marker, "level marker", ruling.damage, FAN_OUT_LOG_TARGET,
                      fmt::format("Rebuilt the {} store's level marker {} as level {}: it was {}, and the group's {} "
                                  "bucket files, one for each bucket of that level, were all written under a marker "
                                  "of that level",
                                  store, marker.string(), level, ruling.damage, level));
  co_return ruling.state;
}

boost::asio::awaitable<std::optional<fs::path>> find_corrupt_aside(fs::path group_dir) {
  // Only names are matched: no entry is looked up.
  auto names_op = io::read_dir_names(group_dir);
  auto names = co_await std::move(names_op);
  if (!names) co_return std::nullopt;
  for (const std::string& name : *names) {
    if (name.find(CORRUPT_ASIDE_MARK) != std::string::npos) co_return group_dir / name;
  }
  co_return std::nullopt;
}

std::string corrupt_aside_refusal(std::string_view store, const fs::path& aside) {
  return fmt::format("{} store holds a corrupt bucket file moved aside: {}; restore or remove it to open the store",
                     store, aside.string());
}

namespace {

// The largest level marker the quick look reads; anything longer is left to
// the full step, which reports it.
constexpr std::size_t QUICK_LEVEL_READ_LIMIT = LEVEL_MARKER_READ_LIMIT;

// The level of a group folder in the common case, read with plain system
// calls: a missing folder, or one holding only the marker, bucket files and
// names of no concern. None when the group needs the full step: a pending
// level change, one of our temporaries, a bucket moved aside, an entry whose
// type the listing does not tell, a marker that is not a plain file, does not
// parse or does not fit the group's bucket files (`marker_fits_bucket_names`),
// bucket files written under a marker that is gone, or any failure.
std::optional<LevelMarkerState> quick_group_level(int index_fd, const std::string& group_name) {
  const int folder_fd = ::openat(index_fd, group_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    if (errno == ENOENT) return LevelMarkerState{};
    return std::nullopt;
  }
  // The names straight from the system's listing: no stream to set up per folder.
  bool has_level = false;
  std::vector<std::string> bucket_names;  // the plain files a scan counts as bucket files
  std::bitset<256> present;  // the plain files "index_<YY>"
  bool needs_full_step = false;
  const auto stopped = io::read_raw_listing(folder_fd, [&](const io::RawFolderEntry& entry) -> std::optional<io::IoError> {
    const std::string_view name(entry.name);
    if (name == "level.pending" || is_group_temporary_name(name) ||
        name.find(CORRUPT_ASIDE_MARK) != std::string_view::npos) {
      needs_full_step = true;
    } else if (name == "level") {
      if (entry.type != DT_REG) needs_full_step = true;
      has_level = true;
    } else if (is_bucket_file_name(name)) {
      if (entry.type == DT_REG) {
        bucket_names.emplace_back(name);
        if (const auto number = bucket_file_number(name)) present[*number] = true;
      } else if (entry.type != DT_LNK) {
        needs_full_step = true;  // a folder, or a type the listing did not give
      }
    }
    if (needs_full_step) return io::IoError::custom(io::IoErrorKind::Other, "the group needs the full step");
    return std::nullopt;
  });
  const bool listed = !stopped.has_value() || needs_full_step;
  if (needs_full_step || !listed || !has_level) {
    ::close(folder_fd);
    if (needs_full_step || !listed) return std::nullopt;
    // A bucket file written under a marker that is gone, any of them: the full step rebuilds the
    // marker or refuses the group. Only files none of which carries a stamp are a group of the
    // older layout.
    for (const std::string& name : bucket_names) {
      if (read_bucket_level_stamp(index_fd, fs::path(group_name) / name) != 0) return std::nullopt;
    }
    if (!bucket_names.empty()) return LevelMarkerState{LevelMarkerState::Kind::Unmarked, MAX_FAN_OUT_LEVEL};
    return LevelMarkerState{};
  }
  const int fd = ::openat(folder_fd, "level", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ::close(folder_fd);
    return std::nullopt;
  }
  std::array<std::uint8_t, QUICK_LEVEL_READ_LIMIT + 1> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    // A plain file gives less than was asked only at its end.
    if (have < bytes.size()) break;
  }
  ::close(fd);
  if (have > QUICK_LEVEL_READ_LIMIT) {
    ::close(folder_fd);
    return std::nullopt;
  }
  auto marker = parse_level_marker(std::span<const std::uint8_t>(bytes.data(), have));
  // A marker that a flipped byte turned into another level is told by the files' names, or by a stamp.
  auto lowest_stamp = [&] {
    std::uint32_t lowest = 0;
    while (!present[lowest]) ++lowest;
    return read_bucket_level_stamp(folder_fd, bucket_path(fs::path(), lowest));
  };
  const bool fits = marker && marker_fits_bucket_names(*marker, present, lowest_stamp);
  ::close(folder_fd);
  if (!fits) return std::nullopt;
  return LevelMarkerState{LevelMarkerState::Kind::Marked, marker->level, marker->every_bucket};
}

// Groups one job of the quick look reads.
constexpr std::uint32_t QUICK_LEVEL_GROUPS_PER_JOB = 32;

// The quick look at the groups from `first` on, in one job on the I/O pool.
boost::asio::awaitable<void> quick_group_levels(fs::path dir,
                                                std::shared_ptr<std::vector<std::optional<LevelMarkerState>>> found,
                                                std::uint32_t first) {
  auto look = [dir = std::move(dir), found, first] {
    const fs::path index = group_folder(dir, 0).parent_path();
    const int index_fd = ::open(index.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (index_fd < 0) return false;
    const std::uint32_t end = std::min<std::uint32_t>(first + QUICK_LEVEL_GROUPS_PER_JOB, GROUP_COUNT);
    for (std::uint32_t g = first; g < end; ++g) {
      (*found)[g] = quick_group_level(index_fd, group_folder(dir, g).filename().string());
    }
    ::close(index_fd);
    return true;
  };
  auto looking = io::run_blocking<bool>(std::move(look));
  (void)co_await std::move(looking);
}

// The full step of one group: an interrupted level change is finished, our temporaries that
// remain are removed, the level read, and the group refused while a bucket file moved aside as
// corrupt remains.
boost::asio::awaitable<StoreResult<LevelMarkerState>> full_group_level(fs::path group_dir, std::string store) {
  // One listing of the group's names answers whether it is a folder, whether
  // a level change is pending and whether a bucket was moved aside, in one
  // job instead of a look-up and a read for each.
  auto names_op = io::read_dir_names(group_dir);
  auto names = co_await std::move(names_op);
  if (!names) {
    if (io::is_absent(names.error())) co_return LevelMarkerState{};
    auto meta_op = io::symlink_metadata(group_dir);
    auto meta = co_await std::move(meta_op);
    if (!meta || !meta->is_dir()) co_return LevelMarkerState{};
  }
  auto listed = [&](std::string_view name) {
    return !names || std::find(names->begin(), names->end(), name) != names->end();
  };
  if (listed("level.pending")) {
    auto pending_op = complete_pending_level(group_dir);
    auto pending = co_await std::move(pending_op);
    if (!pending) {
      co_return std::unexpected(index_io_error(pending.error(), "Failed to recover pending level transition for group"));
    }
  }
  // What an unfinished write left under one of our temporary names goes;
  // a pending change was finished above and took the files it named.
  if (!names || std::any_of(names->begin(), names->end(),
                            [](const std::string& name) { return is_group_temporary_name(name); })) {
    auto clean_op = remove_group_temporaries(group_dir);
    auto cleaned = co_await std::move(clean_op);
    if (!cleaned) {
      base::kestrine_log(base::LogLevel::Warn, FAN_OUT_LOG_TARGET, "Failed to remove temporary files of {}: {}",
                         group_dir.string(), cleaned.error().to_string());
    }
  }
  auto level_op = read_group_level(group_dir, store);
  auto level = co_await std::move(level_op);
  if (!level) {
    // The file's path in the text itself, so that every answer built from it names the file.
    co_return std::unexpected(index_error(fmt::format("Failed to read level marker {} for group: {}",
                                                      (group_dir / "level").string(), level.error().to_string())));
  }
  if (!names) {
    auto aside_op = find_corrupt_aside(group_dir);
    if (auto aside = co_await std::move(aside_op)) co_return std::unexpected(index_error(corrupt_aside_refusal(store, *aside)));
    co_return *level;
  }
  // A bucket moved aside (as earlier versions did) whose file is back in
  // its place no longer refuses: the file there is read, and refused on its
  // own if it is still corrupt.
  for (const std::string& name : *names) {
    const std::size_t mark = name.find(CORRUPT_ASIDE_MARK);
    if (mark == std::string::npos) continue;
    if (listed(std::string_view(name).substr(0, mark))) continue;
    co_return std::unexpected(index_error(corrupt_aside_refusal(store, group_dir / name)));
  }
  co_return *level;
}

}  // namespace

boost::asio::awaitable<StoreResult<std::vector<LevelMarkerState>>> open_group_levels(fs::path dir,
                                                                                      std::string_view store) {
  // The groups in a few jobs on the I/O pool first: an open of a store whose
  // groups need nothing done costs a hand-off per run of groups, not several
  // per group. A group a job did not answer gets the full step.
  auto quick = std::make_shared<std::vector<std::optional<LevelMarkerState>>>(GROUP_COUNT);
  {
    vellumo::common::async::TaskSet looks(co_await boost::asio::this_coro::executor);
    for (std::uint32_t first = 0; first < GROUP_COUNT; first += QUICK_LEVEL_GROUPS_PER_JOB) {
      looks.spawn(quick_group_levels(dir, quick, first));
    }
    co_await looks.join();
  }
  struct Outcome {
    LevelMarkerState state;
    std::optional<StoreError> error;
  };
  auto outcomes = std::make_shared<std::vector<Outcome>>(GROUP_COUNT);
  auto group_step = [](fs::path group_dir, std::shared_ptr<std::vector<Outcome>> all, std::uint32_t g,
                       std::string store) -> boost::asio::awaitable<void> {
    auto step = full_group_level(std::move(group_dir), std::move(store));
    auto level = co_await std::move(step);
    if (level) {
      (*all)[g].state = *level;
    } else {
      (*all)[g].error = std::move(level.error());
    }
  };
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    if ((*quick)[g]) {
      (*outcomes)[g].state = *(*quick)[g];
      continue;
    }
    tasks.spawn(group_step(group_folder(dir, g), outcomes, g, std::string(store)));
  }
  co_await tasks.join();
  if (tasks.first_error()) co_return std::unexpected(index_error("level marker task failed"));
  std::vector<LevelMarkerState> levels;
  levels.reserve(GROUP_COUNT);
  for (auto& outcome : *outcomes) {
    if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
    levels.push_back(outcome.state);
  }
  co_return levels;
}

}  // namespace kestrine::storage

namespace kestrine::storage {

boost::asio::awaitable<StoreResult<void>> open_group_level(GroupLevels& levels, fs::path dir, std::uint32_t group,
                                                           std::string_view store, std::uint32_t empty_level,
                                                           std::function<std::expected<StoreLockWatch::WriteToken, StoreError>()> admit_write) {
  if (levels.is_opened()) co_return StoreResult<void>{};
  auto guard = co_await levels.open_lock.lock();
  if (levels.is_opened()) co_return StoreResult<void>{};
  const fs::path group_dir = group_folder(dir, group);
  // The common case in one job on the I/O pool; a group that needs more gets the full step.
  auto look = [path = group_dir.string()] { return quick_group_level(AT_FDCWD, path); };
  auto looking = io::run_blocking<std::optional<LevelMarkerState>>(std::move(look));
  auto quick = co_await std::move(looking);
  LevelMarkerState state;
  if (quick) {
    state = *quick;
  } else {
    StoreLockWatch::WriteToken write_under_way;
    if (admit_write) {
      auto admitted = admit_write();
      if (!admitted) co_return std::unexpected(std::move(admitted.error()));
      write_under_way = std::move(*admitted);
    }
    auto step = full_group_level(group_dir, std::string(store));
    auto full = co_await std::move(step);
    if (!full) co_return std::unexpected(std::move(full.error()));
    state = *full;
  }
  apply_group_level(levels, state, empty_level);
  co_return StoreResult<void>{};
}

std::uint32_t level_of_state(const LevelMarkerState& state, std::uint32_t empty_level) {
  switch (state.kind) {
    case LevelMarkerState::Kind::Marked:
      return state.level;
    case LevelMarkerState::Kind::Unmarked:
      return MAX_FAN_OUT_LEVEL;
    case LevelMarkerState::Kind::Empty:
      break;
  }
  return empty_level;
}

void set_group_level(GroupLevels& levels, const LevelMarkerState& state, std::uint32_t empty_level) {
  levels.level.store(level_of_state(state, empty_level));
  levels.disk_level.store(state.kind == LevelMarkerState::Kind::Marked ? state.level : 0);
  levels.every_bucket.store(state.kind == LevelMarkerState::Kind::Marked && state.every_bucket);
  levels.older_layout.store(state.kind == LevelMarkerState::Kind::Unmarked);
}

void apply_group_level(GroupLevels& levels, const LevelMarkerState& state, std::uint32_t empty_level) {
  set_group_level(levels, state, empty_level);
  levels.opened.store(true, std::memory_order_release);
}

std::optional<LevelMarkerState> quick_group_level_of(const fs::path& group_dir) {
  return quick_group_level(AT_FDCWD, group_dir.string());
}

std::optional<LevelMarkerState> quick_group_level_at(int index_fd, const std::string& group_name) {
  return quick_group_level(index_fd, group_name);
}

boost::asio::awaitable<void> prefetch_group_levels(fs::path dir, std::function<GroupLevels&(std::uint32_t)> group_of,
                                                   std::uint32_t empty_level) {
  // The runs of groups with a group to read go to the I/O pool side by side:
  // the caller waits for about one job and its hand-off, not for one after
  // the other (eight of them for a store opened cold).
  auto found = std::make_shared<std::vector<std::optional<LevelMarkerState>>>(GROUP_COUNT);
  {
    vellumo::common::async::TaskSet looks(co_await boost::asio::this_coro::executor);
    for (std::uint32_t first = 0; first < GROUP_COUNT; first += QUICK_LEVEL_GROUPS_PER_JOB) {
      const std::uint32_t end = std::min<std::uint32_t>(first + QUICK_LEVEL_GROUPS_PER_JOB, GROUP_COUNT);
      bool any = false;
      for (std::uint32_t g = first; g < end && !any; ++g) any = !group_of(g).is_opened();
      if (any) looks.spawn(quick_group_levels(dir, found, first));
    }
    co_await looks.join();
  }
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    if (!(*found)[g]) continue;
    GroupLevels& levels = group_of(g);
    if (levels.is_opened()) continue;
    auto guard = co_await levels.open_lock.lock();
    if (!levels.is_opened()) apply_group_level(levels, *(*found)[g], empty_level);
  }
}

namespace {

// Whether a group folder of the index folder `index` holds a "level" marker; on a pool thread.
bool find_group_marker(const fs::path& index) {
  const int index_fd = ::open(index.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (index_fd < 0) return false;
  bool found = false;
  for (std::uint32_t g = 0; g < GROUP_COUNT && !found; ++g) {
    const std::string marker = fmt::format("{:02x}/level", g);
    struct stat info {};
    found = ::fstatat(index_fd, marker.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
  }
  ::close(index_fd);
  return found;
}

// What the link at `path` holds (at most 4 KiB of it), or none where `path` is no link; on a pool
// thread.
std::optional<std::string> link_text(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return target;
}

// Whether `path` itself is a folder (a link is not followed); on a pool thread.
bool is_plain_folder(const fs::path& path) {
  auto meta = io::psync::symlink_metadata(path);
  return meta.has_value() && meta->is_dir();
}

}  // namespace

boost::asio::awaitable<bool> any_group_marker(fs::path dir) {
  auto probe = [index = group_folder(dir, 0).parent_path()] { return find_group_marker(index); };
  auto probing = io::run_blocking<bool>(std::move(probe));
  co_return co_await std::move(probing);
}

std::string link_damage(std::string_view target) {
  return fmt::format("a symbolic link (to \"{}\"), which the store never reads through",
                     vellumo::common::text::to_valid_utf8(target));
}

boost::asio::awaitable<StoreFolderSurvey> survey_store_folder(fs::path dir, std::string file_name,
                                                              std::string folder_name) {
  const fs::path file = dir / file_name;
  const fs::path folder = folder_name.empty() ? fs::path() : dir / folder_name;
  if (file.native().find('\0') != std::string::npos || folder.native().find('\0') != std::string::npos) {
    // Refused before any system call, as every path the driver is given.
    StoreFolderSurvey refused;
    refused.file = std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText));
    co_return refused;
  }
  auto survey = [dir = std::move(dir), file, folder] {
    StoreFolderSurvey found;
    const fs::path index = dir / "index";
    found.index_exists = is_plain_folder(index);
    if (found.index_exists) found.any_marker = find_group_marker(index);
    found.file_link = link_text(file);
    if (found.file_link) {
      found.file = std::unexpected(io::IoError::from_errno(ELOOP));
    } else {
      found.file = io::psync::read_file_no_follow(file);
      // A link put in the file's place since the look above.
      if (!found.file && found.file.error().raw_os_error() == ELOOP) found.file_link = link_text(file).value_or("");
    }
    if (!folder.empty()) found.folder_exists = is_plain_folder(folder);
    return found;
  };
  auto surveying = io::run_blocking<StoreFolderSurvey>(std::move(survey));
  co_return co_await std::move(surveying);
}

}  // namespace kestrine::storage
