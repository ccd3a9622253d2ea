// Media output folders: the chat workspaces root, output folders confined strictly below it, and
// files saved into such a folder without ever leaving it. Every folder is reached by a chain of
// `openat` calls from the root, one component at a time, none of which follows a link; a saved
// file is written under a temporary name created new, flushed, then renamed into place without
// replacing anything, and the renamed entry is checked to be a plain file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd/unique_fd.h"

namespace vellumo::core::server::media {

namespace fs = std::filesystem;

// The longest output folder text a request may name.
inline constexpr std::size_t kMaxOutputDirBytes = 4096;

// The workspaces root: the parent of the data folder's "threads" folder joined with the
// workspaces folder name; none when there is no threads folder or it has no parent.
std::optional<fs::path> workspaces_root(const std::optional<fs::path>& threads_folder);

// An output folder once confined: the paths as requested and their canonical forms.
struct RootedPath {
  fs::path requested_root;
  fs::path requested_target;
  fs::path canonical_root;
  fs::path canonical_target;
};

// Opens `target` from `root`: the root itself (not through a link), then every component of
// the canonical remainder relative to the previous folder handle, none of them a link. The
// handle of the target folder, or the failing step's errno.
std::expected<common::UniqueFd, int> open_dir_beneath(const RootedPath& path);

// Confines `target` to `root`: both must be absolute, free of ".." components and NUL bytes,
// existing folders that are not links, and the canonical target must lie strictly below the
// canonical root (the root itself is refused). None on any failure.
std::optional<RootedPath> open_path_within_root(const fs::path& root, std::string_view target);

// Checks a confined folder again (both still folders, not links, canonical forms unchanged,
// still strictly inside) and opens it again: its handle, or none.
std::optional<common::UniqueFd> recheck_output_dir(const RootedPath& path);

// A file being written in an output folder under a temporary name. Dropped uncommitted, it
// removes its temporary file.
class StagedFile {
 public:
  StagedFile(common::UniqueFd folder, std::string temp_name, std::string final_name)
      : folder_(std::move(folder)), temp_name_(std::move(temp_name)), final_name_(std::move(final_name)) {}
  StagedFile(StagedFile&& other) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& temp_name() const { return temp_name_; }
  const std::string& final_name() const { return final_name_; }
  int folder() const { return folder_.get(); }

 private:
  friend std::optional<std::string> commit_staged_file(StagedFile staged, const RootedPath& path);
  common::UniqueFd folder_;
  std::string temp_name_;
  std::string final_name_;
  bool committed_ = false;
};

struct StagedOpen {
  StagedFile staged;
  common::UniqueFd file;  // open for writing
};

// Creates ".generated-<uuid>.tmp" (create-new, not through a link) in the rechecked folder; the
// final name will be "generated-<another uuid>.<extension>".
std::optional<StagedOpen> create_staged_file(const RootedPath& path, std::string_view extension);

// Moves the staged file to its final name in a freshly rechecked folder without replacing any
// entry, then checks that the final entry is a plain file (removing it when not) and syncs the
// folder. The final name, or none.
std::optional<std::string> commit_staged_file(StagedFile staged, const RootedPath& path);

enum class FileFailure { refused, too_large };

// The whole content of `name`, a plain file (not a link) directly inside the rechecked folder,
// named by 1 to 255 bytes without "/" or "\\"; `too_large` when its size, or what could be read,
// exceeds `limit` (reading stops one byte past it).
std::expected<std::string, FileFailure> read_workspace_file(const RootedPath& folder, std::string_view name,
                                                            std::uint64_t limit);

// The full path of `name` in the rechecked folder when it is a plain file there (links not
// followed), as text with ill-formed sequences replaced.
std::optional<std::string> verify_saved_file(const RootedPath& path, std::string_view name);

}  // namespace vellumo::core::server::media
