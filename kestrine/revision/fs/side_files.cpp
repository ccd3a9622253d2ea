// Side-file names of conflicts: the one rule, the choice of a free name and
// finding the merge's own side files again by its record of writes.

#include "kestrine/revision/fs/side_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <blake3.h>
#include <fmt/format.h>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/fragment_content.h"

namespace kestrine::revision::fs {

namespace {

// A whole character's end at or before `at` in `text`: never inside a
// multi-byte sequence.
std::size_t character_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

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

namespace {

// The digest a note of the record of side files carries in its second path.
constexpr std::string_view DIGEST_MARK = "blake3:";

std::string digest_text(const base::Hash& digest) {
  std::string out(DIGEST_MARK);
  for (std::uint8_t byte : digest.bytes) out += fmt::format("{:02x}", byte);
  return out;
}

std::optional<base::Hash> digest_of_text(std::string_view text) {
  if (!text.starts_with(DIGEST_MARK)) return std::nullopt;
  text.remove_prefix(DIGEST_MARK.size());
  base::Hash out;
  if (text.size() != out.bytes.size() * 2) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace

SideFileNotes side_file_notes_of(const LoadedWriteRecord& record) {
  SideFileNotes out;
  for (const RecordedWrite& write : record.writes) {
    // A file placed, or one made empty before its name (the side file's
    // first note): both name the file by its whole identity.
    if (write.step != WriteStep::Placed && write.step != WriteStep::Temporary) continue;
    out.push_back(SideFileNote{write.path, write.identity, digest_of_text(write.source)});
  }
  return out;
}

void NotedSideFiles::add(const SideFileNotes& notes) {
  for (const SideFileNote& note : notes) {
    auto& spelled = by_folded_[paths::lowercase(note.path)];
    const bool seen = std::any_of(spelled.begin(), spelled.end(), [&](const SideFileNote& noted) {
      return noted.path == note.path && noted.identity == note.identity && noted.digest == note.digest;
    });
    if (!seen) spelled.push_back(note);
  }
}

std::vector<SideFileNote> NotedSideFiles::of(std::string_view text) const {
  std::vector<SideFileNote> out;
  auto found = by_folded_.find(paths::lowercase(text));
  if (found == by_folded_.end()) return out;
  for (const SideFileNote& note : found->second) {
    if (note.path == text) out.push_back(note);
  }
  return out;
}

std::vector<std::string> NotedSideFiles::spellings(const paths::RepoPath& candidate) const {
  std::vector<std::string> out;
  auto found = by_folded_.find(std::string(candidate.folded_text()));
  if (found == by_folded_.end()) return out;
  for (const SideFileNote& note : found->second) {
    if (std::find(out.begin(), out.end(), note.path) == out.end()) out.push_back(note.path);
  }
  return out;
}

io::IoResult<base::Hash> side_file_digest(const std::filesystem::path& os, const io::FileInfo* looked_at) {
  auto at = io::PathAt::of(os);
  if (!at) return std::unexpected(std::move(at.error()));
  const int fd = ::openat(at->folder(), at->name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io::IoError::from_errno(errno));
  if (looked_at) {
    // Only the bytes of the very file looked at: another one put at the name since says nothing of it.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(identity_of(io::file_info_from_stat(st, true)) == identity_of(*looked_at))) {
      ::close(fd);
      return std::unexpected(io::IoError::custom(io::IoErrorKind::Interrupted, "the file changed while looked at"));
    }
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint8_t> chunk(std::size_t{1} << 20);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = io::psync::read_at_blocking(fd, chunk.data(), chunk.size(), offset);
    if (!n) {
      ::close(fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    blake3_hasher_update(&hasher, chunk.data(), *n);
    offset += *n;
  }
  ::close(fd);
  base::Hash out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

namespace {

// Whether the empty file `now` is a copy of the empty file `noted` (a file
// the notes name by its whole identity, never one to come) that kept what a
// copy can keep of it: its modification time, to the tick, and its bits. A
// copy made so (cp -a, a backup put back) holds the side file as the library
// wrote it; an empty file the user made has a time of its own. A copy that
// took a new time carries nothing of the noted file: it is the user's.
bool is_kept_copy_of_empty(const FileIdentity& now, const FileIdentity& noted) {
  return now.size == 0 && noted.size == 0 && noted.inode != 0 && noted.modified != 0 && noted.mode && now.mode &&
         now.modified == noted.modified && *now.mode == *noted.mode;
}

}  // namespace

bool is_noted_side_file(const std::filesystem::path& os, const io::FileInfo& standing,
                        std::span<const SideFileNote> notes) {
  if (!standing.is_file()) return false;
  const FileIdentity now = identity_of(standing);
  std::optional<base::Hash> content;
  bool read = false;
  for (const SideFileNote& note : notes) {
    if (now == note.identity || is_kept_copy_of_empty(now, note.identity)) return true;
  }
  for (const SideFileNote& note : notes) {
    // A copy of the working copy (its records copied with it) holds another
    // file at the noted name: it is the copy of the side file only when it
    // holds the very bytes noted; a file of that size with other bytes never
    // was. The device and inode say nothing here: the copy's file may have
    // been given the number the noted one had (freed with the copied-from
    // working copy), and a noted file whose time or bits changed while it
    // kept the very bytes noted holds nothing the library did not write.
    // An empty file is never one by its bytes: every side file is noted
    // empty first, and any empty file holds those bytes (a copy of an empty
    // one is known by its time and bits above, or not at all).
    if (!note.digest || now.size != note.identity.size || note.identity.size == 0) continue;
    if (!read) {
      read = true;
      auto digest = side_file_digest(os, &standing);
      if (digest) content = *digest;
    }
    if (content && *content == *note.digest) return true;
  }
  return false;
}

boost::asio::awaitable<bool> still_noted_side_file(const FilesystemProvider& provider, const paths::RepoPath& path,
                                                   std::vector<SideFileNote> notes) {
  if (notes.empty()) co_return false;
  auto os = provider.os_path(path);
  if (!os) co_return false;
  auto job = [os = std::move(*os), notes = std::move(notes)]() -> bool {
    auto standing = io::psync::symlink_metadata(os);
    return standing && is_noted_side_file(os, *standing, notes);
  };
  auto blocking = io::run_blocking<bool>(std::move(job));
  co_return co_await std::move(blocking);
}

namespace {

std::optional<std::filesystem::path> side_file_record_path(const repository::RepositoryContext& context) {
  auto dot = context.dot_kestrine_path();
  if (!dot) return std::nullopt;
  return *dot / std::string(SIDE_FILE_RECORD_NAME);
}

}  // namespace

boost::asio::awaitable<ReadSideFileNotes> read_side_file_notes(const repository::RepositoryContext& context,
                                                               SideFileMerge merge) {
  // The record of side files, then the merge's record of writes, which notes
  // each file before it is in place: a side file whose content a kill kept
  // from its last note is found there. Each only where it is `merge`'s: the
  // notes of another merge say nothing of the files standing now.
  ReadSideFileNotes out;
  if (!merge.named()) co_return out;
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return out;
  auto loading_sides = load_write_record(*dot / std::string(SIDE_FILE_RECORD_NAME));
  auto sides = co_await std::move(loading_sides);
  auto loading_writes = load_write_record(*dot / std::string(MERGE_WRITE_RECORD_NAME));
  auto writes = co_await std::move(loading_writes);
  const bool writes_named =
      writes && *writes && (*writes)->header == WriteRecordHeader{MERGE_WRITES, merge.from, merge.to};
  if (sides && *sides) {
    const WriteRecordHeader& header = (*sides)->header;
    if (header == WriteRecordHeader{SIDE_FILE_WRITES, merge.from, merge.to}) {
      out.recorded = true;
      out.notes.add(side_file_notes_of(**sides));
    } else if (header == WriteRecordHeader{SIDE_FILE_WRITES, base::Hash{}, base::Hash{}} && writes_named) {
      // A record of an earlier build, which named no merge and went on over
      // every merge: its notes are this merge's only for the side files the
      // merge's own record of writes notes it made (at the same path), and
      // those are carried into the record that names the merge.
      std::set<std::string> made;
      for (const RecordedWrite& write : (*writes)->writes) {
        if (write.step == WriteStep::Temporary) made.insert(write.path);
      }
      LoadedWriteRecord adopted;
      for (const RecordedWrite& write : (*sides)->writes) {
        if (made.count(write.path) != 0) adopted.writes.push_back(write);
      }
      out.notes.add(side_file_notes_of(adopted));
      out.carried = std::move(adopted.writes);
    }
  }
  if (writes_named) {
    out.recorded = true;
    out.notes.add(side_file_notes_of(**writes));
  }
  co_return out;
}

boost::asio::awaitable<bool> side_file_record_names(const repository::RepositoryContext& context,
                                                    std::optional<SideFileMerge> merge) {
  auto path = side_file_record_path(context);
  if (!path) co_return false;
  auto loading = load_write_record(*path);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded || (*loaded)->header.kind != SIDE_FILE_WRITES) co_return false;
  co_return !merge || (*loaded)->header == WriteRecordHeader{SIDE_FILE_WRITES, merge->from, merge->to};
}

boost::asio::awaitable<io::IoResult<void>> clear_side_file_record(const repository::RepositoryContext& context,
                                                                  SideFileMerge merge) {
  auto path = side_file_record_path(context);
  if (!path || !merge.named()) co_return io::IoResult<void>{};
  auto loading = load_write_record(*path);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded || (*loaded)->header != WriteRecordHeader{SIDE_FILE_WRITES, merge.from, merge.to}) {
    co_return io::IoResult<void>{};
  }
  auto clearing = clear_write_record(*path);
  co_return co_await std::move(clearing);
}

boost::asio::awaitable<FsResult<std::shared_ptr<SideFileNames>>> SideFileNames::open(
    const repository::RepositoryContext& context, SideFileMerge merge) {
  auto reading = read_side_file_notes(context, merge);
  ReadSideFileNotes read = co_await std::move(reading);
  auto names = std::make_shared<SideFileNames>();
  // No merge named (conflicts realized outside any merge's record): names
  // that note nothing, as nothing could find the notes again.
  if (!merge.named()) co_return names;
  names->noted_ = std::move(read.notes);
  auto path = side_file_record_path(context);
  if (!path) {
    co_return std::unexpected(filesystem_provider_error(
        io::IoError::custom(io::IoErrorKind::NotFound, "Failed to find the record of side files")));
  }
  // The record names the merge: gone on with by the same merge (a commit
  // finishing it), started anew by any other.
  const WriteRecordHeader header{SIDE_FILE_WRITES, merge.from, merge.to};
  const bool sync_notes = context.make_read_options().flush_file;
  auto beginning = WriteRecord::begin(*path, header, sync_notes, true, std::move(read.carried));
  auto begun = co_await std::move(beginning);
  if (!begun) {
    co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
        begun.error().kind(), fmt::format("Failed to go on with the record of side files: {}", begun.error().to_string()))));
  }
  names->record_ = std::move(*begun);
  co_return names;
}

SideFileContent empty_side_file_content() {
  SideFileContent out;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_finalize(&hasher, out.digest.bytes.data(), out.digest.bytes.size());
  return out;
}

boost::asio::awaitable<FsResult<SideFileContent>> stored_side_file_content(const repository::RepositoryContext& context,
                                                                           const node::Node& node) {
  // A window at a time: a large file is never whole in memory.
  constexpr std::uint64_t WINDOW = std::uint64_t{8} << 20;
  const immutable::StoreHandle store = context.revision_store();
  const immutable::ReadOptions options = context.make_read_options();
  SideFileContent out;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::uint64_t at = 0; at < node.size; at += WINDOW) {
    const storage::ContentWindow window = std::pair{at, std::min(node.size, at + WINDOW)};
    auto reading = immutable::read_immutable(store, window, options, node.address);
    auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(error_set::with_context<LibraryErrorKind>(
                                    immutable::ImmutableResult<void>(std::unexpected(std::move(read.error()))),
                                    "Failed to read a side file's content")
                                    .error());
    }
    blake3_hasher_update(&hasher, read->data(), read->size());
    out.size += read->size();
  }
  blake3_hasher_finalize(&hasher, out.digest.bytes.data(), out.digest.bytes.size());
  co_return out;
}

boost::asio::awaitable<FsResult<SideFileContent>> working_side_file_content(const FilesystemProvider& provider,
                                                                            const paths::RepoPath& path) {
  auto os = provider.os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto job = [os = std::move(*os)]() -> io::IoResult<SideFileContent> {
    auto standing = io::psync::symlink_metadata(os);
    if (!standing) return std::unexpected(standing.error());
    auto digest = side_file_digest(os);
    if (!digest) return std::unexpected(digest.error());
    return SideFileContent{standing->size, *digest};
  };
  auto blocking = io::run_blocking<io::IoResult<SideFileContent>>(std::move(job));
  auto content = co_await std::move(blocking);
  if (!content) co_return std::unexpected(filesystem_provider_error(content.error()));
  co_return *content;
}

boost::asio::awaitable<FsResult<void>> SideFileNames::make(const FilesystemProvider& provider,
                                                           const paths::RepoPath& side, const paths::RepoPath& beside,
                                                           const SideFileContent& coming) {
  // Names not opened on a working copy's record (a dry run's) note nothing.
  if (!record_) co_return FsResult<void>{};
  // The folder it goes in may be gone on this side (deleted here, its file edited on the other):
  // made, and noted as the operation's own, as the folders of a file it writes are.
  if (paths::parent_text(side.text())) {
    const paths::RepoPath folder = paths::path_parent(side);
    auto creating = provider.create_directories(folder);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
  }
  auto os = co_await provider.checked_os_path(side, true);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto near_looked = provider.os_path(beside);
  std::filesystem::path near_path;
  if (near_looked) near_path = std::move(*near_looked);
  std::vector<SideFileNote> standing_notes = noted_.of(side.text());
  std::shared_ptr<WriteRecord> side_record = record_;
  std::shared_ptr<WriteRecord> own_record = provider.write_record();
  auto job = [os = std::move(*os), near = std::move(near_path), text = std::string(side.text()),
              side_record = std::move(side_record), own_record = std::move(own_record),
              standing_notes = std::move(standing_notes), coming]() -> io::IoResult<void> {
    auto at = io::PathAt::of(os);
    if (!at) return std::unexpected(std::move(at.error()));
    io::psync::TemporaryNotes notes;
    notes.made = [&](const io::FileInfo& made) -> io::IoResult<void> {
      // The empty file as it is made, then the content it is to receive
      // (known by its size and bytes alone: no file has that identity yet).
      FileIdentity to_come;
      to_come.size = coming.size;
      const std::array<RecordedWrite, 2> side_notes = {
          RecordedWrite{WriteStep::Temporary, text, digest_text(empty_side_file_content().digest), identity_of(made)},
          RecordedWrite{WriteStep::Placed, text, digest_text(coming.digest), to_come}};
      if (auto told = side_record->note_all_blocking(side_notes); !told) return told;
      if (own_record && own_record != side_record) {
        // With its birth time where known: the take-back removes it by its
        // device and inode, which a file made after it is gone may be given.
        RecordedWrite own_note{WriteStep::Temporary, text, {}, identity_of(made)};
        if (made.birth_time) own_note.source = birth_time_text(*made.birth_time);
        return own_record->note_blocking(own_note);
      }
      return {};
    };
    notes.own = [&](const io::FileInfo& standing) { return is_noted_side_file(os, standing, standing_notes); };
    // The bits of the file it stands beside, as the user has them: a side
    // file of a private file is as private from its creation.
    const std::optional<mode_t> mode =
        near.empty() ? std::nullopt : io::psync::replacement_mode(near, std::nullopt);
    auto made = io::psync::make_temporary_file_at(at->folder(), at->name(), os, &notes, nullptr, mode);
    if (!made) return std::unexpected(std::move(made.error()));
    ::close(*made);
    return {};
  };
  auto making = io::run_blocking<io::IoResult<void>>(std::move(job));
  auto made = co_await std::move(making);
  if (!made) {
    co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
        made.error().kind(), fmt::format("Failed to make the side file {}: {}", side.text(), made.error().to_string()))));
  }
  co_return FsResult<void>{};
}

boost::asio::awaitable<FsResult<FileIdentity>> SideFileNames::written(const FilesystemProvider& provider,
                                                                      const paths::RepoPath& side) {
  auto os = provider.os_path(side);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto job = [os = std::move(*os), text = std::string(side.text()), record = record_]() -> io::IoResult<FileIdentity> {
    auto before = io::psync::symlink_metadata(os);
    // Names that note nothing (a dry run's) only look: no file there is
    // known by an identity no file has.
    if (!record) return before && before->is_file() ? identity_of(*before) : FileIdentity{};
    if (!before) return std::unexpected(before.error());
    if (!before->is_file()) {
      return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, "the side file is no file"));
    }
    auto digest = side_file_digest(os);
    if (!digest) return std::unexpected(digest.error());
    auto after = io::psync::symlink_metadata(os);
    if (!after) return std::unexpected(after.error());
    if (!(identity_of(*after) == identity_of(*before))) {
      return std::unexpected(io::IoError::custom(io::IoErrorKind::Interrupted, "the side file changed while read"));
    }
    const FileIdentity identity = identity_of(*before);
    auto told = record->note_blocking(RecordedWrite{WriteStep::Placed, text, digest_text(*digest), identity});
    if (!told) return std::unexpected(std::move(told.error()));
    return identity;
  };
  auto blocking = io::run_blocking<io::IoResult<FileIdentity>>(std::move(job));
  auto noted = co_await std::move(blocking);
  if (!noted) {
    co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
        noted.error().kind(), fmt::format("Failed to note the side file {}: {}", side.text(), noted.error().to_string()))));
  }
  co_return *noted;
}

boost::asio::awaitable<FsResult<bool>> remove_side_file_written(const FilesystemProvider& provider,
                                                                const paths::RepoPath& path, FileIdentity identity) {
  auto os = provider.os_path(path);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto job = [os = std::move(*os), identity]() {
    return io::psync::remove_file_if(os, [&identity](const struct stat& st) {
      return S_ISREG(st.st_mode) && identity_of(io::file_info_from_stat(st, true)) == identity;
    });
  };
  auto blocking = io::run_blocking<io::IoResult<bool>>(std::move(job));
  auto removed = co_await std::move(blocking);
  if (!removed) {
    co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
        removed.error().kind(),
        fmt::format("Failed to remove the side file {}: {}", path.text(), removed.error().to_string()))));
  }
  co_return *removed;
}

namespace {

// The first of the folders above `path`, from the top, at which something
// other than a folder stands (looked at without following a link), and what
// it is; none where each is a folder or missing.
boost::asio::awaitable<std::optional<std::pair<paths::RepoPath, std::string>>> non_folder_above(
    const FilesystemProvider& provider, const paths::RepoPath& path) {
  std::vector<std::string_view> folders;
  for (std::string_view parent = paths::parent_text_or_empty(path.text()); !parent.empty();
       parent = paths::parent_text_or_empty(parent)) {
    folders.push_back(parent);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    paths::RepoPath at = paths::path_from_str(*it);
    auto os = provider.os_path(at);
    if (!os) co_return std::nullopt;
    auto looking = io::symlink_metadata(*os);
    auto standing = co_await std::move(looking);
    if (!standing) co_return std::nullopt;
    if (standing->is_dir()) continue;
    co_return std::pair{std::move(at), std::string(standing->is_file() ? "A file" : "A link or special file")};
  }
  co_return std::nullopt;
}

}  // namespace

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
      if (standing.error().kind() == io::IoErrorKind::NotADirectory) {
        // Something that is no folder stands above the name: the refusal
        // names it, as what stands in the way of a merge is told.
        auto finding = non_folder_above(provider, candidate);
        auto above = co_await std::move(finding);
        if (above) {
          const std::string told = fmt::format("{} stands at {}, where the side file {} of {} goes", above->second,
                                               above->first.text(), candidate.text(), path.text());
          co_return std::unexpected(error_set::with_context<LibraryErrorKind>(
                                        FsResult<void>(std::unexpected(
                                            LibraryErrorKind::make(error_set::LocalModifications{}))),
                                        told)
                                        .error());
        }
      }
      if (standing.error().kind() != io::IoErrorKind::NotFound) {
        co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
            standing.error().kind(),
            fmt::format("Failed to look at {} for a side file of {}: {}", candidate.text(), path.text(),
                        standing.error().to_string()))));
      }
      free = true;
    } else {
      auto checking = still_noted_side_file(provider, candidate, noted_.of(candidate.text()));
      free = co_await std::move(checking);
    }
    if (free && take(candidate)) co_return candidate;
  }
  co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
      io::IoErrorKind::AlreadyExists,
      fmt::format("Something stands at every name a side file {} of {} can take", suffix, path.text()))));
}

boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> WrittenSideFiles::load(
    const repository::RepositoryContext& context, SideFileMerge merge) {
  auto reading = read_side_file_notes(context, merge);
  ReadSideFileNotes read = co_await std::move(reading);
  co_return std::make_shared<const WrittenSideFiles>(std::move(read.notes));
}

boost::asio::awaitable<std::shared_ptr<const WrittenSideFiles>> LazyWrittenSideFiles::get(
    const repository::RepositoryContext& context) {
  {
    std::lock_guard hold(lock_);
    if (loaded_) co_return loaded_;
  }
  auto loading = WrittenSideFiles::load(context, merge_);
  std::shared_ptr<const WrittenSideFiles> loaded = co_await std::move(loading);
  std::lock_guard hold(lock_);
  if (!loaded_) loaded_ = std::move(loaded);
  co_return loaded_;
}

boost::asio::awaitable<std::vector<paths::RepoPath>> WrittenSideFiles::of(const FilesystemProvider& provider,
                                                                          const paths::RepoPath& path) const {
  // No note (no record of the merge read): nothing at a name of the rule is known for the library's.
  std::vector<paths::RepoPath> out;
  if (notes_.empty()) co_return out;
  for (std::string_view suffix : SIDE_FILE_SUFFIXES) {
    for (unsigned turn = 0; turn < SIDE_FILE_TURNS; ++turn) {
      const paths::RepoPath candidate = side_file_path(path, suffix, turn);
      for (const std::string& text : notes_.spellings(candidate)) {
        paths::RepoPath at = paths::path_from_str(text);
        auto checking = still_noted_side_file(provider, at, notes_.of(text));
        const bool still = co_await std::move(checking);
        if (still) out.push_back(std::move(at));
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<FsResult<bool>> WrittenSideFiles::remove_noted(const FilesystemProvider& provider,
                                                                       const paths::RepoPath& side) const {
  std::vector<SideFileNote> notes = notes_.of(side.text());
  if (notes.empty()) co_return false;
  auto os = co_await provider.checked_os_path(side, false);
  if (!os) co_return std::unexpected(std::move(os.error()));
  auto job = [os = std::move(*os), text = std::string(side.text()), notes = std::move(notes),
              record = provider.write_record()]() -> io::IoResult<bool> {
    // The very file set aside is the one matched and removed: a file the
    // user put at the name meanwhile is set aside in its place, found no
    // side file of the notes, and put back as it is.
    const std::filesystem::path aside = io::psync::set_aside_name_of(os);
    std::optional<io::IoError> noting;
    auto removed = io::psync::remove_file_if(os, [&](const struct stat& st) {
      const io::FileInfo standing = io::file_info_from_stat(st, true);
      if (!S_ISREG(st.st_mode) || !is_noted_side_file(aside, standing, notes)) return false;
      if (!record) return true;
      auto told = record->note_blocking(RecordedWrite{WriteStep::Removed, text, {}, identity_of(standing)});
      if (told) return true;
      noting = told.error();
      return false;
    });
    if (noting) return std::unexpected(std::move(*noting));
    return removed;
  };
  auto blocking = io::run_blocking<io::IoResult<bool>>(std::move(job));
  auto removed = co_await std::move(blocking);
  if (!removed) {
    co_return std::unexpected(filesystem_provider_error(io::IoError::custom(
        removed.error().kind(),
        fmt::format("Failed to remove the side file {}: {}", side.text(), removed.error().to_string()))));
  }
  co_return *removed;
}

boost::asio::awaitable<void> WrittenSideFiles::remove_of(const FilesystemProvider& provider,
                                                         const paths::RepoPath& path) const {
  auto finding = of(provider, path);
  const std::vector<paths::RepoPath> found = co_await std::move(finding);
  for (const paths::RepoPath& side : found) {
    auto removing = remove_noted(provider, side);
    (void)co_await std::move(removing);
  }
}

}  // namespace kestrine::revision::fs
