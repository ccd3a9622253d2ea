#include "kestrine/storage/corrupt_buckets.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "common/async/task_set.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/io/driver/dir.h"

namespace kestrine::storage {

io::IoTask<fs::path> move_corrupt_file_aside(fs::path path, std::int64_t unix_seconds) {
  fs::path base = path;
  base += std::string(CORRUPT_ASIDE_MARK) + std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  std::optional<fs::path> free_name;
  for (int n = 0; n < 1000 && !free_name; ++n) {
    fs::path candidate = base;
    if (n > 0) candidate += "." + std::to_string(n);
    auto op = io::symlink_metadata(candidate);
    auto meta = co_await std::move(op);
    if (!meta && meta.error().kind() == io::IoErrorKind::NotFound) free_name = candidate;
    else if (!meta) co_return std::unexpected(meta.error());
  }
  if (!free_name) co_return std::unexpected(io::IoError::from_errno(EEXIST));
  auto rename_op = io::rename(path, *free_name);
  auto renamed = co_await std::move(rename_op);
  if (!renamed) co_return std::unexpected(renamed.error());
  auto sync_op = io::sync_folder_of(*free_name);
  auto synced = co_await std::move(sync_op);
  if (!synced) co_return std::unexpected(synced.error());
  co_return *free_name;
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

constexpr std::size_t MARKER_READ_LIMIT = 4096;
constexpr std::size_t GROUP_LISTING_LIMIT = 1000000;

// A group that needs nothing but its names and its level marker, read here on
// a blocking thread; none when it needs the full step (a pending level change,
// temporaries, a bucket moved aside, a marker that is not a plain file or does
// not read, a listing that failed other than by absence). The states given
// are those the full step gives for the same folder.
std::optional<LevelMarkerState> plain_group_level(const fs::path& group_dir) {
  auto listed = io::list_folder_blocking(group_dir, GROUP_LISTING_LIMIT);
  if (!listed) {
    if (listed.error().kind() == io::IoErrorKind::NotFound) return LevelMarkerState{};
    return std::nullopt;
  }
  bool marker = false;
  bool bucket = false;
  for (const io::FolderEntry& entry : *listed) {
    if (entry.name == "level.pending" || is_group_temporary_name(entry.name) ||
        entry.name.find(CORRUPT_ASIDE_MARK) != std::string::npos) {
      return std::nullopt;
    }
    if (entry.name == "level") {
      if (entry.kind != io::FolderEntry::Kind::File) return std::nullopt;
      marker = true;
    } else if (entry.kind != io::FolderEntry::Kind::Link && is_bucket_file_name(entry.name)) {
      bucket = true;
    }
  }
  if (!marker) {
    if (bucket) return LevelMarkerState{LevelMarkerState::Kind::Unmarked, MAX_FAN_OUT_LEVEL};
    return LevelMarkerState{};
  }
  const int fd = ::open((group_dir / "level").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<std::uint8_t, MARKER_READ_LIMIT> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) filled = bytes.size();  // a failed read: the full step reports it
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled == bytes.size()) return std::nullopt;  // failed, or larger than any marker
  auto level = parse_level_header(std::span<const std::uint8_t>(bytes.data(), filled));
  if (!level) return std::nullopt;
  return LevelMarkerState{LevelMarkerState::Kind::Marked, *level};
}

}  // namespace

boost::asio::awaitable<StoreResult<std::vector<LevelMarkerState>>> open_group_levels(fs::path dir,
                                                                                      std::string_view store) {
  struct Outcome {
    LevelMarkerState state;
    std::optional<StoreError> error;
  };
  auto outcomes = std::make_shared<std::vector<Outcome>>(GROUP_COUNT);
  auto group_step = [](fs::path group_dir, std::shared_ptr<std::vector<Outcome>> all, std::uint32_t g,
                       std::string store) -> boost::asio::awaitable<void> {
    Outcome& out = (*all)[g];
    // One listing of the group's names answers whether it is a folder, whether
    // a level change is pending and whether a bucket was moved aside, in one
    // job instead of a look-up and a read for each.
    auto names_op = io::read_dir_names(group_dir);
    auto names = co_await std::move(names_op);
    if (!names) {
      if (names.error().kind() == io::IoErrorKind::NotFound) co_return;
      auto meta_op = io::symlink_metadata(group_dir);
      auto meta = co_await std::move(meta_op);
      if (!meta || !meta->is_dir()) co_return;
    }
    auto listed = [&](std::string_view name) {
      return !names || std::find(names->begin(), names->end(), name) != names->end();
    };
    if (listed("level.pending")) {
      auto pending_op = complete_pending_level(group_dir);
      auto pending = co_await std::move(pending_op);
      if (!pending) {
        out.error = index_io_error(pending.error(), "Failed to recover pending level transition for group");
        co_return;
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
    auto level_op = read_group_level(group_dir);
    auto level = co_await std::move(level_op);
    if (!level) {
      out.error = index_io_error(level.error(), "Failed to read level marker for group");
      co_return;
    }
    out.state = *level;
    if (!names) {
      auto aside_op = find_corrupt_aside(group_dir);
      if (auto aside = co_await std::move(aside_op)) out.error = index_error(corrupt_aside_refusal(store, *aside));
      co_return;
    }
    for (const std::string& name : *names) {
      if (name.find(CORRUPT_ASIDE_MARK) != std::string::npos) {
        out.error = index_error(corrupt_aside_refusal(store, group_dir / name));
        co_return;
      }
    }
  };
  // Most groups need their names and marker only: one blocking job reads them
  // all, in place of a task and several file-system hand-offs per group.
  auto read_plain_groups = [dir]() {
    std::vector<std::optional<LevelMarkerState>> plain(GROUP_COUNT);
    for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) plain[g] = plain_group_level(group_folder(dir, g));
    return plain;
  };
  // The handle is named: the job refers to it until it is awaited.
  const base::RuntimeHandle runtime = base::current_runtime_handle();
  auto plain_job = runtime.spawn_blocking(std::move(read_plain_groups));
  std::vector<std::optional<LevelMarkerState>> plain = co_await std::move(plain_job);
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    if (plain[g]) {
      (*outcomes)[g].state = *plain[g];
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
