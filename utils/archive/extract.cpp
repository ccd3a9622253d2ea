/*
 * Unpacks gzip-compressed tar archives and zip archives from an open descriptor into an existing
 * folder, and reads a single tar member into memory. Both extractors follow one path: the folder
 * is made canonical, the entry name is split and checked, the components are joined to the folder,
 * and the absolute result goes to a libarchive disk writer. Tar entries are read by libarchive and
 * reused with their path and attributes rewritten, while zip entries come from ZipReader and are
 * described to the writer afresh. The first error ends a run, and entries written before it stay
 * on disk.
 */
#include "utils/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "utils/archive/zip_reader.h"

namespace vellumo::utils::archive {

namespace {

namespace fs = std::filesystem;
namespace safe_path = common::safe_path;

constexpr std::size_t kReadBlockSize = 64 * 1024;
// These two modes replace whatever the archive stores, so execute and set-user-ID bits are not
// carried over.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// libarchive's disk writer: never through a link, never a "..", links at a destination replaced.
constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

using ArchiveReader = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using ArchiveWriter = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using Entry = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

std::string archive_error(struct archive* a, std::string_view fallback) {
  // libarchive returns null when no message was recorded, and a std::string must not be built from
  // null.
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "c:x" counts as a drive, while "bc:d" does not because its colon is the third character.
bool starts_with_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The canonical form of an existing, real folder.
std::expected<fs::path, std::string> canonical_folder(const fs::path& folder) {
  if (safe_path::has_nul_byte(folder.native())) return std::unexpected(std::string("folder path holds a NUL byte"));
  // Later checks compare paths with this root, and the writer refuses links on the way to a
  // target, so links above the folder must be resolved first.
  const fs::path canonical = safe_path::canonicalize_existing(folder);
  struct stat st{};
  if (::lstat(canonical.c_str(), &st) != 0) return std::unexpected(common::last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", canonical.string()));
  return canonical;
}

// The components must have been checked before: appending an absolute path with /= would discard
// the root.
fs::path join_components(const fs::path& root, const std::vector<std::string>& components) {
  fs::path result = root;
  for (const auto& component : components) result /= component;
  return result;
}

// Freeing the writer also closes it, and that is when libarchive applies the folder attributes it
// has put off.
ArchiveWriter open_disk_writer(int flags) {
  ArchiveWriter writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), flags);
  return writer;
}

std::expected<void, std::string> finish_entry(struct archive* writer) {
  // Codes below ARCHIVE_WARN are failures; a warning alone does not stop the extraction.
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return std::unexpected(archive_error(writer, "write failed"));
  return {};
}

}  // namespace

// Splits at both slash styles and resolves "." and ".." as text: "a/./b/../c" adds "a", adds and
// removes "b", then adds "c". The result therefore holds no "..", no empty part and no separator.
// It may be empty, as for "./", and the caller decides what that means.
std::expected<std::vector<std::string>, std::string> checked_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string("name holds a NUL byte"));
  if (!name.empty() && is_separator(name.front())) return std::unexpected(std::string("absolute name"));
  if (starts_with_drive(name)) return std::unexpected(std::string("name starts with a drive"));
  std::vector<std::string> components;
  std::size_t at = 0;
  // Using <= lets a trailing slash produce one last empty part, which is skipped: for "a/" the
  // start reaches 2, equal to the size, and moves to 3 afterwards. An empty name makes one such
  // pass too.
  while (at <= name.size()) {
    std::size_t end = at;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // Later parts are tested as well, because removing the first component of "package/C:\x" would
    // bring the drive to the front.
    if (starts_with_drive(part)) return std::unexpected(std::string("name holds a drive"));
    if (part == "..") {
      if (components.empty()) return std::unexpected(std::string("name climbs above the top"));
      components.pop_back();
      continue;
    }
    components.emplace_back(part);
  }
  return components;
}

// Checks a symlink target in two passes: first the text alone, by counting how far it climbs, then
// the location it resolves to with the links already on disk. For a link at a/b/l the depth starts
// at 2, so "../../x" uses it up and passes, and one more ".." is refused.
std::expected<void, std::string> check_link_target(const fs::path& root, const std::vector<std::string>& link_components,
                                                   std::string_view target) {
  if (target.empty()) return std::unexpected(std::string("empty link target"));
  if (target.find('\0') != std::string_view::npos) return std::unexpected(std::string("link target holds a NUL byte"));
  if (target.front() == '/') return std::unexpected(fmt::format("absolute link target {}", target));
  // The link's own folder is as deep as its components minus the link's name.
  std::size_t depth = link_components.empty() ? 0 : link_components.size() - 1;
  // Set once a real name has been seen. A ".." after a name depends on whether that name is, or
  // later becomes, a link, so its effect cannot be judged from the text.
  bool named = false;
  std::size_t at = 0;
  while (at <= target.size()) {
    // Only "/" separates here, because the target is stored unchanged and the system treats a
    // backslash in it as an ordinary character.
    std::size_t end = target.find('/', at);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (named) return std::unexpected(fmt::format("link target {} climbs after a name", target));
      if (depth == 0) return std::unexpected(fmt::format("link target {} leads out of the folder", target));
      --depth;
      continue;
    }
    named = true;
  }
  fs::path link_folder = root;
  // Writing i + 1 < size leaves out the link's own name and avoids the wrap that size - 1 would
  // cause on an empty list.
  for (std::size_t i = 0; i + 1 < link_components.size(); ++i) link_folder /= link_components[i];
  // This catches a target such as "linked/secret.txt", which looks harmless as text but passes
  // through an existing link that leaves the root.
  const fs::path resolved = safe_path::canonicalize_existing(link_folder / fs::path(std::string(target)));
  if (!safe_path::is_same_or_inside(resolved, root)) {
    return std::unexpected(fmt::format("link target {} leads out of the folder", target));
  }
  return {};
}

// Reading starts at the descriptor's current offset, and the descriptor stays open for the caller
// to close.
std::expected<void, std::string> extract_tar_gz(int archive_fd, const fs::path& folder,
                                                const TarExtractOptions& options) {
  auto root = canonical_folder(folder);
  if (!root) return std::unexpected(root.error());

  ArchiveReader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd, kReadBlockSize) != ARCHIVE_OK) {
    return std::unexpected(archive_error(reader.get(), "cannot open the archive"));
  }
  ArchiveWriter writer = open_disk_writer(kSecureFlags | ARCHIVE_EXTRACT_TIME);

  // Gives one of three results: an error for a refused name, an empty optional for an entry to
  // skip, or the components to use. Hard link targets go through it as well, so stripping shifts
  // an entry and the links to it alike.
  auto checked_name = [&](const char* raw) -> std::expected<std::optional<std::vector<std::string>>, std::string> {
    if (!raw) return std::unexpected(std::string("archive entry has no usable name"));
    auto components = checked_entry_components(raw);
    if (!components) return std::unexpected(fmt::format("Refusing archive entry {}: {}", raw, components.error()));
    if (options.strip_first_component) {
      if (components->size() <= 1) return std::optional<std::vector<std::string>>();
      components->erase(components->begin());
    }
    if (components->empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(*components));
  };

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader.get(), &entry);
    if (header == ARCHIVE_EOF) return {};
    if (header < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get(), "cannot read the archive"));

    const char* raw_name = archive_entry_pathname(entry);
    auto components = checked_name(raw_name);
    if (!components) return std::unexpected(components.error());
    // The data of a skipped entry needs no handling, since reading the next header moves past it.
    if (!*components) continue;
    const fs::path target = join_components(*root, **components);

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // A hard link names another entry from the top of the archive, so its target is checked and
    // joined like an entry name.
    if (hardlink) {
      auto link_components = checked_name(hardlink);
      if (!link_components) return std::unexpected(link_components.error());
      if (!*link_components) return std::unexpected(fmt::format("Refusing archive entry {}: empty link", raw_name));
      const fs::path link_target = join_components(*root, **link_components);
      if (!safe_path::is_same_or_inside(link_target, *root)) {
        return std::unexpected(fmt::format("Refusing archive entry {}: link leads out of the folder", raw_name));
      }
      // The absolute path is needed because a relative target would be looked up from the working
      // directory of the process.
      archive_entry_set_hardlink(entry, link_target.c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      // The symlink text is only checked, never rewritten, so the link stays relative. A missing
      // target is passed as empty text and refused.
      if (auto checked = check_link_target(*root, **components, link ? link : ""); !checked) {
        return std::unexpected(fmt::format("Refusing archive entry {}: {}", raw_name, checked.error()));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      continue;  // devices, FIFOs and sockets are not unpacked
    }
    // raw_name points into the entry, so it must not be used once the path has been replaced.
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? kFolderMode : kFileMode);
    // Extended attributes, access lists and file flags from the archive are dropped before the
    // writer sees the entry.
    archive_entry_xattr_clear(entry);
    archive_entry_acl_clear(entry);
    archive_entry_set_fflags(entry, 0, 0);

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(writer.get(), "cannot create the entry"));
    }
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        // Blocks carry their own offset, so the gaps of a sparse file are kept when each block is
        // written at the same place.
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get(), "cannot read the archive"));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(archive_error(writer.get(), "write failed"));
        }
      }
    }
    if (auto finished = finish_entry(writer.get()); !finished) return finished;
  }
}

// Returns the first entry in archive order whose name equals one of the given names; the order of
// the list does not matter. Names are compared exactly as stored, so "./a" does not match "a". An
// empty optional means that no entry matched.
std::expected<std::optional<std::string>, std::string> read_tar_gz_member(int archive_fd,
                                                                         const std::vector<std::string_view>& names,
                                                                         std::size_t max_bytes) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd, kReadBlockSize) != ARCHIVE_OK) {
    return std::unexpected(archive_error(reader.get(), "cannot open the archive"));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader.get(), &entry);
    if (header == ARCHIVE_EOF) return std::optional<std::string>();
    if (header < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get(), "cannot read the archive"));
    const char* name = archive_entry_pathname(entry);
    if (!name || std::find(names.begin(), names.end(), std::string_view(name)) == names.end()) continue;
    std::string text;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) return std::optional<std::string>(std::move(text));
      if (read < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get(), "cannot read the archive"));
      // The limit is tested before the text grows, which also bounds the memory used. With a limit
      // of 10, eight bytes at offset 0 fit, but four more at offset 8 would end at 12 and are
      // refused. The sign test comes first because the cast would turn a negative offset into a
      // huge one.
      if (offset < 0 || static_cast<std::uint64_t>(offset) + size > max_bytes) {
        return std::unexpected(fmt::format("archive entry {} is larger than {} bytes", name, max_bytes));
      }
      // Growing by resize fills a gap between blocks with zero bytes, as a hole in a sparse file
      // reads.
      if (text.size() < static_cast<std::size_t>(offset) + size) text.resize(static_cast<std::size_t>(offset) + size);
      std::copy_n(static_cast<const char*>(block), size, text.begin() + offset);
    }
  }
}

std::expected<void, std::string> extract_zip(int archive_fd, const fs::path& folder) {
  auto root = canonical_folder(folder);
  if (!root) return std::unexpected(root.error());
  struct stat st{};
  if (::fstat(archive_fd, &st) != 0) return std::unexpected(common::last_os_error_text());
  const FileSource source(archive_fd, static_cast<std::uint64_t>(st.st_size));
  auto reader = ZipReader::open(source);
  if (!reader) return std::unexpected(reader.error());
  ArchiveWriter writer = open_disk_writer(kSecureFlags);

  for (;;) {
    auto next = reader->next_entry();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    // This reference points into next and is valid only until the end of the current round.
    const ZipEntry& zip_entry = **next;
    auto components = checked_entry_components(zip_entry.name);
    if (!components) return std::unexpected(std::string(kInvalidZipEntryPathText));
    // Only a trailing "/" makes a folder; everything else is written as a regular file, links
    // included.
    const bool is_folder = !zip_entry.name.empty() && zip_entry.name.back() == '/';
    if (components->empty()) {
      // A folder entry such as "./" stands for the root, which already exists. A file name that
      // resolves to nothing, such as "a/..", has no place to go and is refused.
      if (is_folder) continue;
      return std::unexpected(std::string(kInvalidZipEntryPathText));
    }
    const fs::path target = join_components(*root, *components);

    Entry entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), target.c_str());
    archive_entry_set_filetype(entry.get(), is_folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), is_folder ? kFolderMode : kFileMode);
    // The size has to be set before the header is written, because the disk writer does not store
    // data beyond the declared size.
    if (!is_folder) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(zip_entry.uncompressed_size));
    if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(writer.get(), "cannot create the entry"));
    }
    if (!is_folder) {
      auto copied = reader->read_entry_data(zip_entry, [&](std::span<const std::byte> bytes) -> std::expected<void, std::string> {
        const la_ssize_t written = archive_write_data(writer.get(), bytes.data(), bytes.size());
        // A short count is a failure too: it appears when an entry yields more bytes than the size
        // it declared.
        if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
          return std::unexpected(archive_error(writer.get(), "write failed"));
        }
        return {};
      });
      // A failure while reading ends the run before the entry is finished, so part of its file may
      // remain on disk.
      if (!copied) return copied;
    }
    if (auto finished = finish_entry(writer.get()); !finished) return finished;
  }
}

}  // namespace vellumo::utils::archive
