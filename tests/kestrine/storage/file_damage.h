// The kinds of damage the damage tables give one file of a project or a store: the ones a full
// disk, a crash, a flipped bit or a user's hand leave behind, and the valid files that are not the
// file's own: an older whole copy of it (what a backup tool, a sync client or a partial restore
// puts back), a sibling's copy (a file of the same kind from another group, bucket or checkpoint),
// and a link in its place (to nothing, to itself, to a whole copy outside the repository). Each
// table lists them from here, so that a kind added here reaches every table; a kind that cannot
// apply to a file or a table is said so (`not_applicable`), never skipped in silence.
//
// Beside them, the objects in a file's place that no read takes for a file (`kNotAFileDamages`): a
// FIFO (a plain read of it waits for a writer), a socket, and a file one has no right to read.
// The tables take them with the kinds above: the library's damage matrix (the small files an
// open reads), the checkpoint engine's tables of its own files (the project's file, the record
// of damaged checkpoints, the record of the newest checkpoint), its tables of the store's version
// files and of a bucket's beside file, and its damage campaign (every file of a project's
// folder). Their models read each as no file, never waited on, that a write by rename replaces,
// where a folder cannot be written over.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage::testing {

enum class FileDamage {
  deleted,
  emptied,
  cut,
  flipped,
  folder,
  older,
  sibling,
  link_missing,
  link_loop,
  link_outside,
  fifo,
  socket,
  unreadable
};
inline constexpr FileDamage kFileDamages[] = {
    FileDamage::deleted, FileDamage::emptied, FileDamage::cut,          FileDamage::flipped,   FileDamage::folder,
    FileDamage::older,   FileDamage::sibling, FileDamage::link_missing, FileDamage::link_loop, FileDamage::link_outside};
inline constexpr FileDamage kNotAFileDamages[] = {FileDamage::fifo, FileDamage::socket, FileDamage::unreadable};

// "deleted", "emptied", "cut" (to half), "flipped" (one byte in the middle), "folder" (a folder in
// the file's place), "older" (the file as an earlier snapshot held it), "sibling" (the bytes of
// another file of its kind), "link-missing" (a link to a name that does not exist), "link-loop" (a
// link to itself), "link-outside" (a link to a whole copy of the file outside the repository),
// "fifo" (a FIFO in its place), "socket" (a socket in its place), "unreadable" (the file with
// every permission taken away).
inline const char* damage_name(FileDamage damage) {
  switch (damage) {
    case FileDamage::deleted: return "deleted";
    case FileDamage::emptied: return "emptied";
    case FileDamage::cut: return "cut";
    case FileDamage::flipped: return "flipped";
    case FileDamage::folder: return "folder";
    case FileDamage::older: return "older";
    case FileDamage::sibling: return "sibling";
    case FileDamage::link_missing: return "link-missing";
    case FileDamage::link_loop: return "link-loop";
    case FileDamage::link_outside: return "link-outside";
    case FileDamage::fifo: return "fifo";
    case FileDamage::socket: return "socket";
    case FileDamage::unreadable: return "unreadable";
  }
  return "?";
}

inline bool is_link_damage(FileDamage damage) {
  return damage == FileDamage::link_missing || damage == FileDamage::link_loop || damage == FileDamage::link_outside;
}

// The kinds that leave something in the file's place that is no file a read can take: a folder, a
// link, a FIFO, a socket, a file one has no right to read.
inline bool is_not_a_file_damage(FileDamage damage) {
  return damage == FileDamage::folder || is_link_damage(damage) || damage == FileDamage::fifo ||
         damage == FileDamage::socket || damage == FileDamage::unreadable;
}

// Whether a file with every permission taken away refuses this process's reads (not where it
// runs with the right to read every file, as root does): asked once, of a file of its own.
inline bool permissions_refuse_reads() {
  static const bool refused = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrine-perms-XXXXXX").string();
    const int made = ::mkstemp(pattern.data());
    if (made < 0) return false;
    ::close(made);
    ::chmod(pattern.c_str(), 0);
    const int opened = ::open(pattern.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened >= 0) ::close(opened);
    ::unlink(pattern.c_str());
    return opened < 0;
  }();
  return refused;
}

// A socket bound at `path` (whatever its length: bound through the folder's descriptor), left
// there once its descriptor is closed.
inline void make_socket_file(const std::filesystem::path& path) {
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                path.filename().c_str());
  const bool bound = folder >= 0 && listener >= 0 && std::strlen(address.sun_path) + 1 < sizeof address.sun_path &&
                     ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (listener >= 0) ::close(listener);
  if (folder >= 0) ::close(folder);
  if (!bound) {
    throw std::filesystem::filesystem_error("cannot make a socket", path, std::error_code(errno, std::generic_category()));
  }
}

// What a file is, whatever its name of the day: its path below the folder with every component,
// and every part of one after '_' or before '.', made of lower-case hex digits replaced by '#'
// ("immutable/index/3c/index_05" and "immutable/index/a7/index_00" are both
// "immutable/index/#/index_#"; "thumbs/<id>.png" is "thumbs/#.png").
inline std::string file_role(const std::filesystem::path& relative) {
  static const std::regex hex_part("(^|[/_.-])[0-9a-f]+(?=$|[/_.-])");
  return std::regex_replace(relative.generic_string(), hex_part, "$1#");
}

// Where the kinds that take a valid file from elsewhere find it, for one file.
struct DamageSources {
  // The file as the newest earlier snapshot that holds other bytes for it held it, and which
  // snapshot that was (`older_from`); none where no earlier snapshot holds other bytes there
  // (`older_same` then tells that some snapshot held the same bytes).
  std::optional<std::string> older;
  std::string older_from;
  bool older_same = false;
  // The bytes of another file of the same role that holds other bytes (the largest of those in
  // the file's own first folder, else of the others), and its path below the folder; none where
  // there is none.
  std::optional<std::string> sibling;
  std::filesystem::path sibling_from;
  // A folder outside the repository, where `link_outside` puts the whole copy its link names.
  std::filesystem::path outside;
};

// The sources of `relative` below `folder`: the earlier snapshots are folders of the same layout,
// `snapshots` newest first, each named by `snapshot_names` (same order).
inline DamageSources damage_sources(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                    const std::vector<std::filesystem::path>& snapshots,
                                    const std::vector<std::string>& snapshot_names,
                                    const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  DamageSources sources;
  sources.outside = outside;
  std::error_code error;
  const fs::path file = folder / relative;
  const bool is_file = fs::is_regular_file(fs::symlink_status(file, error));
  const std::string bytes = is_file ? read_bytes(file) : std::string();
  for (std::size_t k = 0; k < snapshots.size(); ++k) {
    const fs::path earlier = snapshots[k] / relative;
    if (!fs::is_regular_file(fs::symlink_status(earlier, error))) continue;
    std::string held = read_bytes(earlier);
    if (is_file && held == bytes) {
      sources.older_same = true;
      continue;
    }
    sources.older = std::move(held);
    sources.older_from = k < snapshot_names.size() ? snapshot_names[k] : earlier.string();
    break;
  }
  const std::string role = file_role(relative);
  std::vector<fs::path> candidates;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), kind))) continue;
    const fs::path other = it->path().lexically_relative(folder);
    if (other != relative && file_role(other) == role) candidates.push_back(other);
  }
  // Those that share the file's first folder (its own project or store) come first.
  auto top = [](const fs::path& path) { return path.begin() == path.end() ? fs::path() : *path.begin(); };
  std::sort(candidates.begin(), candidates.end(), [&](const fs::path& a, const fs::path& b) {
    const bool a_near = top(a) == top(relative), b_near = top(b) == top(relative);
    return a_near != b_near ? a_near : a < b;
  });
  // The one that holds the most (a sibling with nothing in it is no more than an older copy):
  // the largest of the nearest ones that hold other bytes.
  for (const fs::path& other : candidates) {
    if (sources.sibling && top(other) != top(sources.sibling_from)) break;
    std::string held = read_bytes(folder / other);
    if ((is_file && held == bytes) || (sources.sibling && held.size() <= sources.sibling->size())) continue;
    sources.sibling = std::move(held);
    sources.sibling_from = other;
  }
  return sources;
}

// Why `damage` cannot be done to a file that holds `original` (the sources as found for it); none
// where it can. Every table prints the reason in the damage's cell.
inline std::optional<std::string> not_applicable(const std::string& original, FileDamage damage,
                                                 const DamageSources& sources = {}) {
  switch (damage) {
    case FileDamage::emptied:
    case FileDamage::flipped:
      if (original.empty()) return "the file is empty";
      break;
    case FileDamage::cut:
      if (original.size() < 2) return "nothing to cut";
      break;
    case FileDamage::older:
      if (!sources.older) {
        return sources.older_same ? "every earlier snapshot holds the same bytes"
                                  : "no earlier snapshot holds the file (its absence is the deleted row)";
      }
      break;
    case FileDamage::sibling:
      if (!sources.sibling) return "no other file of its kind holds other bytes";
      break;
    case FileDamage::link_outside:
      if (sources.outside.empty()) return "no folder outside the repository to copy to";
      break;
    case FileDamage::unreadable:
      if (!permissions_refuse_reads()) return "this process reads every file whatever its permissions (as root)";
      break;
    default: break;
  }
  return std::nullopt;
}

// Damages `file`, which holds `original`, as `damage` says, and gives what it holds then: its
// bytes (none where no file is left), or for a link the link's target (for `link_outside` the
// whole copy it names, which nothing may write through the link).
inline std::string damage_file(const std::filesystem::path& file, const std::string& original, FileDamage damage,
                               const DamageSources& sources = {}) {
  namespace fs = std::filesystem;
  std::string damaged;
  auto link_to = [&](const fs::path& target) {
    fs::remove_all(file);
    fs::create_symlink(target, file);
    damaged = target.string();
  };
  switch (damage) {
    case FileDamage::deleted: fs::remove(file); break;
    case FileDamage::emptied: write_bytes(file, damaged); break;
    case FileDamage::cut:
      damaged = original.substr(0, original.size() / 2);
      write_bytes(file, damaged);
      break;
    case FileDamage::flipped:
      damaged = original;
      if (!damaged.empty()) damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
      write_bytes(file, damaged);
      break;
    case FileDamage::folder:
      fs::remove(file);
      fs::create_directory(file);
      break;
    case FileDamage::older:
      damaged = sources.older.value_or(std::string());
      write_bytes(file, damaged);
      break;
    case FileDamage::sibling:
      damaged = sources.sibling.value_or(std::string());
      write_bytes(file, damaged);
      break;
    case FileDamage::link_missing: link_to(file.filename().string() + ".gone"); break;
    case FileDamage::link_loop: link_to(file.filename()); break;
    case FileDamage::link_outside: {
      // The copy is named by the file's own path, so that every file of a folder has its own.
      fs::path copy = sources.outside / file.relative_path();
      write_bytes(copy, original);
      link_to(copy);
      break;
    }
    case FileDamage::fifo:
      fs::remove_all(file);
      if (::mkfifo(file.c_str(), 0644) != 0) {
        throw fs::filesystem_error("cannot make a FIFO", file, std::error_code(errno, std::generic_category()));
      }
      break;
    case FileDamage::socket:
      fs::remove_all(file);
      make_socket_file(file);
      break;
    case FileDamage::unreadable:
      damaged = original;
      fs::permissions(file, fs::perms::none);
      break;
  }
  return damaged;
}

// Whether `file` still stands as `damage_file` left it, holding `damaged`.
inline bool still_damaged(const std::filesystem::path& file, FileDamage damage, const std::string& damaged) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (is_link_damage(damage)) return fs::is_symlink(status) && fs::read_symlink(file, error).string() == damaged;
  switch (damage) {
    case FileDamage::deleted: return !fs::exists(status);
    case FileDamage::folder: return fs::is_directory(status) && fs::is_empty(file, error);
    case FileDamage::fifo: return fs::is_fifo(status);
    case FileDamage::socket: return fs::is_socket(status);
    case FileDamage::unreadable:
      return fs::is_regular_file(status) && status.permissions() == fs::perms::none &&
             fs::file_size(file, error) == damaged.size();
    default: return fs::is_regular_file(status) && read_bytes(file) == damaged;
  }
}

// For `link_outside`: whether the copy outside still holds the file's bytes, nothing having
// written through the link (true for every other kind).
inline bool outside_copy_intact(FileDamage damage, const std::string& damaged, const std::string& original) {
  namespace fs = std::filesystem;
  if (damage != FileDamage::link_outside) return true;
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(damaged, error)) && read_bytes(damaged) == original;
}

}  // namespace kestrine::storage::testing
