// Side-file names of conflicts: the one rule, the choice of a free name and
// finding the merge's own side files again by its record of writes.

#include "kestrine/revision/fs/side_files.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::fs {

namespace {

// A whole character's end at or before `at` in `text`: never inside a
// multi-byte sequence.
std::size_t character_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

bool is_noted_file(const io::FileInfo& standing, const FileIdentity& identity) {
  if (!standing.is_file()) return false;
  const FileIdentity now = identity_of(standing);
  if (now == identity) return true;
  // A copy of the working copy (its records copied with it) holds another
  // file of the same size at the noted name; the noted file itself, written
  // since, is no longer the library's.
  const bool same_file = now.device == identity.device && now.inode == identity.inode;
  return !same_file && now.size == identity.size;
}

std::string side_file_name(std::string_view name, std::string_view suffix, unsigned turn) {
  const std::string mark = turn == 0 ? std::string() : fmt::format("~{}", turn + 1);
  std::string plain;
  plain.reserve(name.size() + mark.size() + suffix.size());
  plain.append(name).append(mark).append(suffix);
  if (plain.size() <= paths::kMaxPathComponentBytes) return plain;
  const auto hash = static_cast<std::uint32_t>(fsutil::folded_name_hash(name));
  const std::string tail = fmt::format("~{:08x}{}{}", hash, mark, suffix);
  const std::size_t keep =
      character_boundary(name, std::min(name.size(), paths::kMaxPathComponentBytes - tail.size()));
  return std::string(name.substr(0, keep)) + tail;
}

paths::RepoPath side_file_path(const paths::RepoPath& path, std::string_view suffix, unsigned turn) {
  return paths::path_join_frozen(paths::path_parent(path), side_file_name(paths::path_file_name(path), suffix, turn));
}

PlacedFiles placed_files_of(const LoadedWriteRecord& record) {
  PlacedFiles out;
  for (const RecordedWrite& write : record.writes) {
    if (write.step == WriteStep::Placed) {
      out[write.path] = write.identity;
    } else if (write.step == WriteStep::Removed || write.step == WriteStep::RemovedTree) {
      out.erase(write.path);
    }
  }
  return out;
}

boost::asio::awaitable<bool> still_placed_file(const FilesystemProvider& provider, const paths::RepoPath& path,
                                               const FileIdentity& identity) {
  auto os = provider.os_path(path);
  if (!os) co_return false;
  auto looking = io::symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  co_return standing && is_noted_file(*standing, identity);
}

namespace {

std::optional<std::filesystem::path> side_file_record_path(const repository::RepositoryContext& context) {
  auto dot = context.dot_kestrine_path();
  if (!dot) return std::nullopt;
  return *dot / std::string(SIDE_FILE_RECORD_NAME);
}

boost::asio::awaitable<std::optional<PlacedFiles>> read_side_file_record(const repository::RepositoryContext& context) {
  auto path = side_file_record_path(context);
  if (!path) co_return std::nullopt;
  auto loading = load_write_record(*path);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded || (*loaded)->header.kind != SIDE_FILE_WRITES) co_return std::nullopt;
  co_return placed_files_of(**loaded);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<SideFileNames>> SideFileNames::open(const repository::RepositoryContext& context,
                                                                           PlacedFiles own) {
  auto reading = read_side_file_record(context);
  std::optional<PlacedFiles> noted = co_await std::move(reading);
  if (noted) own.merge(*noted);
  auto names = std::make_shared<SideFileNames>(std::move(own));
  auto path = side_file_record_path(context);
  if (!path) co_return names;
  const WriteRecordHeader header{SIDE_FILE_WRITES, base::Hash{}, base::Hash{}};
  auto beginning = WriteRecord::begin(*path, header, false, true);
  auto begun = co_await std::move(beginning);
  if (begun) names->record_ = std::move(*begun);
  co_return names;
}

boost::asio::awaitable<void> SideFileNames::written(const FilesystemProvider& provider, const paths::RepoPath& side) {
  if (!record_) co_return;
  auto os = provider.os_path(side);
  if (!os) co_return;
  auto looking = io::symlink_metadata(*os);
  auto standing = co_await std::move(looking);
  if (!standing || !standing->is_file()) co_return;
  RecordedWrite note;
  note.step = WriteStep::Placed;
  note.path = std::string(side.text());
  note.identity = identity_of(*standing);
  auto noting = record_->note(std::move(note));
  (void)co_await std::move(noting);
}

bool SideFileNames::take(const paths::RepoPath& candidate) {
  std::lock_guard hold(lock_);
  return taken_.insert(std::string(candidate.folded_text())).second;
}

boost::asio::awaitable<FsResult<paths::RepoPath>> SideFileNames::choose(const FilesystemProvider& provider,
                                                                            const paths::RepoPath& path,
                                                                            std::string_view suffix) {
  for (unsigned turn = 0; turn < SIDE_FILE_TURNS; ++turn) {
    paths::RepoPath candidate = side_file_path(path, suffix, turn);
    auto os = provider.os_path(candidate);
    if (!os) co_return std::unexpected(std::move(os.error()));
    auto looking = io::symlink_metadata(*os);
    auto standing = co_await std::move(looking);
    bool free = false;
    if (!standing) {
      if (standing.error().kind() != io::IoErrorKind::NotFound) {
        co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
            standing.error().kind(),
            fmt::format("Failed to look at {} for a side file of {}: {}", candidate.text(), path.text(),
                        standing.error().to_string()))));
      }
      free = true;
    } else if (auto own = own_.find(std::string(candidate.text())); own != own_.end()) {
      free = is_noted_file(*standing, own->second);
    }
    if (free && take(candidate)) co_return candidate;
  }
  co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
      io::IoErrorKind::AlreadyExists,
      fmt::format("Something stands at every name a side file {} of {} can take", suffix, path.text()))));
}

WrittenSideFiles::WrittenSideFiles(const PlacedFiles& placed, bool recorded) : recorded_(recorded) {
  for (const auto& [text, identity] : placed) {
    placed_[paths::lowercase(text)].emplace_back(text, identity);
  }
}

WrittenSideFiles::WrittenSideFiles(const Notes& notes, bool recorded) : recorded_(recorded) {
  for (const auto& [text, identity] : notes) {
    auto& spellings = placed_[paths::lowercase(text)];
    const bool seen = std::any_of(spellings.begin(), spellings.end(), [&](const auto& noted) {
      return noted.first == text && noted.second == identity;
    });
    if (!seen) spellings.emplace_back(text, identity);
  }
}

boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> WrittenSideFiles::load(
    const repository::RepositoryContext& context) {
  // The record of side files, then the merge's record of writes, which notes
  // each file before it is in place: a side file a kill kept from its note
  // after the write is found there.
  Notes notes;
  bool recorded = false;
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return std::make_shared<const WrittenSideFiles>(notes, false);
  const std::array<std::pair<std::string_view, std::uint8_t>, 2> records = {
      std::pair{SIDE_FILE_RECORD_NAME, SIDE_FILE_WRITES}, std::pair{MERGE_WRITE_RECORD_NAME, MERGE_WRITES}};
  for (const auto& [name, kind] : records) {
    auto loading = load_write_record(*dot / std::string(name));
    auto loaded = co_await std::move(loading);
    if (!loaded || !*loaded || (*loaded)->header.kind != kind) continue;
    recorded = true;
    for (const RecordedWrite& write : (*loaded)->writes) {
      if (write.step == WriteStep::Placed) notes.emplace_back(write.path, write.identity);
    }
  }
  co_return std::make_shared<const WrittenSideFiles>(notes, recorded);
}

boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> LazyWrittenSideFiles::get(
    const repository::RepositoryContext& context) {
  {
    std::lock_guard hold(lock_);
    if (loaded_) co_return loaded_;
  }
  auto loading = WrittenSideFiles::load(context);
  std::shared_ptr<const WrittenSideFiles> loaded = co_await std::move(loading);
  std::lock_guard hold(lock_);
  if (!loaded_) loaded_ = std::move(loaded);
  co_return loaded_;
}

boost::asio::awaitable<std::vector<paths::RepoPath>> WrittenSideFiles::of(const FilesystemProvider& provider,
                                                                          const paths::RepoPath& path) const {
  std::vector<paths::RepoPath> out;
  if (!recorded_) {
    for (std::string_view suffix : SIDE_FILE_SUFFIXES) {
      paths::RepoPath at = side_file_path(path, suffix, 0);
      auto os = provider.os_path(at);
      if (!os) continue;
      auto looking = io::symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (standing && standing->is_file()) out.push_back(std::move(at));
    }
    co_return out;
  }
  for (std::string_view suffix : SIDE_FILE_SUFFIXES) {
    for (unsigned turn = 0; turn < SIDE_FILE_TURNS; ++turn) {
      const paths::RepoPath candidate = side_file_path(path, suffix, turn);
      auto noted = placed_.find(std::string(candidate.folded_text()));
      if (noted == placed_.end()) continue;
      for (const auto& [text, identity] : noted->second) {
        paths::RepoPath at = paths::path_from_str(text);
        const bool still = co_await still_placed_file(provider, at, identity);
        if (still) out.push_back(std::move(at));
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<void> WrittenSideFiles::remove_of(const FilesystemProvider& provider,
                                                         const paths::RepoPath& path) const {
  auto finding = of(provider, path);
  const std::vector<paths::RepoPath> found = co_await std::move(finding);
  for (const paths::RepoPath& side : found) (void)co_await provider.remove_path(side);
}

}  // namespace kestrine::revision::fs
