/*
 * Proves that the agent extension on disk matches, byte for byte, the contents of an archive with
 * a known digest, and replaces it when it does not. The archive is read into memory, hashed, and
 * turned into a manifest from those same bytes; the later calls work from that kept state, so
 * locate_agent_archive must succeed before either verify call. A differing tree is moved aside,
 * then the archive is unpacked into a staging folder, proven there, renamed into place and proven
 * again. The marker file only claims a version and does not stand in for the proof.
 */
#include "src/core/extensions/integrity.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/digest/sha256.h"
#include "common/text/hex.h"
#include "common/text/utf8.h"
#include "common/text/uuid.h"
#include "kestrine/paths/repo_path.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/error_reports/diagnostic_reports.h"

namespace vellumo::core::extensions::integrity {

namespace fs = std::filesystem;

namespace {

// Size of the stack buffers used for reading. Files are hashed and unpacked in pieces of this
// length, so a large extension file need not fit in memory.
constexpr std::size_t kChunk = 8192;
// The stages the set-up's records carry (the set-up's own numbering).
constexpr int kRecordLocate = 5;
constexpr int kRecordVerify = 7;
constexpr int kRecordReverify = 9;

// The counts stay zero for failures found before a manifest exists. trust_stage is meaningful for
// locate_agent_archive's failures; report_integrity_event drops it for other stages.
IntegrityError error_of(Reason reason, std::optional<std::string_view> trust_stage = std::nullopt,
                        std::uint64_t expected = 0, std::uint64_t observed = 0) {
  IntegrityError error;
  error.reason = reason;
  error.trust_stage = trust_stage;
  error.expected_entries = expected;
  error.observed_entries = observed;
  return error;
}

bool is_sha256_hex(std::string_view text) { return common::text::is_lower_hex(text, 64); }

using common::digest::Sha256;

// Owns one descriptor and closes it on scope exit, which lets the many early returns below leave
// without closing by hand. Copying is deleted because two owners would close the same number
// twice, and by then it could belong to another file.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens a regular file as itself (a link is refused), with exactly one link.
std::expected<int, Reason> open_regular_file_no_follow(const fs::path& path, Reason system_failure) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the type check
  // below then refuses it. O_NOFOLLOW covers the last path component alone, so callers check the
  // folders above it themselves.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // With O_NOFOLLOW a symbolic link makes open fail with ELOOP, which is a finding about the entry
  // and not a system failure.
  if (fd < 0) return std::unexpected(errno == ELOOP ? Reason::unsafe_entry : system_failure);
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    ::close(fd);
    return std::unexpected(system_failure);
  }
  // The facts come from the open descriptor, so they describe the file that will be read even if
  // the path is swapped meanwhile. A second hard link is refused because the content could then be
  // changed through another name outside the tree.
  if (!S_ISREG(facts.st_mode) || facts.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(Reason::unsafe_entry);
  }
  // The caller owns the descriptor from here and has to close it.
  return fd;
}

// A UUID without its dashes, 32 characters long, used to give temporary, staging and quarantine
// names their own suffix.
std::string random_hex_id() {
  std::string id = common::text::random_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Both places that fill PathSets::folded build their keys through this function, so the keys stay
// comparable.
std::string lower(std::string_view text) { return kestrine::paths::lowercase(text); }

// The two sets of the uniqueness checks: exact paths, and lower-cased forms to their path.
struct PathSets {
  std::set<std::string, std::less<>> exact;
  std::map<std::string, std::string, std::less<>> folded;

  // The exact set is tried first, so a repeated spelling gives duplicate_path and a differing one
  // gives case_collision: "Lib" after "lib" collides. An equal spelling already in folded is
  // accepted, because walk_archive puts implied parent folders there without adding them to exact.
  // That lets "lib/a.js" be followed by an explicit "lib" entry.
  std::expected<void, Reason> check_unique(const std::string& path) {
    if (!exact.insert(path).second) return std::unexpected(Reason::duplicate_path);
    const auto [it, inserted] = folded.emplace(lower(path), path);
    if (!inserted && it->second != path) return std::unexpected(Reason::case_collision);
    return {};
  }
};

}  // namespace

// These names go into logs, records and reported events. The switch has no default, so a compiler
// can warn when an enumerator is added without a name; the return after it covers values outside
// the enumeration.
std::string_view reason_name(Reason reason) {
  switch (reason) {
    case Reason::missing_bundle: return "missing_bundle";
    case Reason::bundle_digest_mismatch: return "bundle_digest_mismatch";
    case Reason::archive_read: return "archive_read";
    case Reason::unsafe_entry: return "unsafe_entry";
    case Reason::duplicate_path: return "duplicate_path";
    case Reason::case_collision: return "case_collision";
    case Reason::invalid_package_manifest: return "invalid_package_manifest";
    case Reason::wrong_package: return "wrong_package";
    case Reason::missing_file: return "missing_file";
    case Reason::missing_directory: return "missing_directory";
    case Reason::modified_file: return "modified_file";
    case Reason::unexpected_file: return "unexpected_file";
    case Reason::unexpected_directory: return "unexpected_directory";
    case Reason::type_changed: return "type_changed";
    case Reason::io: return "io";
  }
  return "io";
}

std::string_view marker_state_name(MarkerState state) {
  switch (state) {
    case MarkerState::current: return "current";
    case MarkerState::valid_but_previous: return "valid_but_previous";
    case MarkerState::missing_or_invalid: return "missing_or_invalid";
    case MarkerState::not_checked: return "not_checked";
  }
  return "not_checked";
}

std::string PromotionOutcome::text() const {
  // attempts counts the first try as well, so 3 attempts print retry_count=2. The guard keeps an
  // outcome with 0 attempts from going below zero.
  return fmt::format("io_error_kind={} os_error_code={} attempt_count={} retry_count={}", kind,
                     os_error ? fmt::format("Some({})", *os_error) : std::string("None"), attempts,
                     attempts > 0 ? attempts - 1 : 0);
}

// Splits on '/', drops empty and "." names, and joins the rest again, so that different spellings
// of one path compare equal. With strip_package, "package/./lib//a.js" becomes "lib/a.js" and a
// bare "package/" becomes the empty string, which stands for the root. Any ".." is refused, not
// resolved, so a result cannot climb out of the folder it is joined to.
std::expected<std::string, Reason> normalize_entry_path(std::string_view path, bool strip_package) {
  if (path.starts_with('/') || path.starts_with('\\')) return std::unexpected(Reason::unsafe_entry);
  // Refuses drive-style prefixes such as "C:", and with them any path whose second character is a
  // colon.
  if (path.size() >= 2 && path[1] == ':') return std::unexpected(Reason::unsafe_entry);
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The comparison is <= so that an empty path and a trailing slash still get a last, empty name,
  // which is then dropped. For "a/" the second round starts at 2, equal to the size, where substr
  // is still valid.
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const std::string_view name = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name == "..") return std::unexpected(Reason::unsafe_entry);
    if (!name.empty() && name != ".") {
      // The NUL test matters for the package.json main field, since a JSON string can hold a NUL.
      // Later c_str() calls would cut the path there and open something else.
      if (!common::text::is_valid_utf8(name) || name.find('\\') != std::string_view::npos ||
          name.find('\0') != std::string_view::npos) {
        return std::unexpected(Reason::unsafe_entry);
      }
      names.push_back(name);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // One leading "package" is removed and no more: "package/package/x" becomes "package/x".
  if (strip_package && !names.empty() && names.front() == "package") names.erase(names.begin());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(names[i]);
  }
  return out;
}

// --- The manifest ----------------------------------------------------------------------------

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Enables gzip and tar alone, so libarchive tries no other archive format. The reader works
// directly on the caller's bytes, which must outlive it. An empty pointer reports that opening
// failed.
ArchivePtr open_memory_archive(std::string_view bytes) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) reader.reset();
  return reader;
}

// One validated entry of the archive, in archive order.
struct CheckedEntry {
  std::string path;  // relative, may be empty for the root
  bool directory = false;
};

// Walks the archive's entries with every check; `on_file` receives the content of each regular file.
template <class OnFile>
std::expected<void, Reason> walk_archive(std::string_view bytes, PathSets& sets, OnFile&& on_file,
                                         std::map<std::string, ManifestEntry>* entries) {
  ArchivePtr reader = open_memory_archive(bytes);
  if (!reader) return std::unexpected(Reason::archive_read);
  bool root_seen = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings count as failures too: any status besides ARCHIVE_OK and the end of the archive
    // stops the walk.
    if (status != ARCHIVE_OK) return std::unexpected(Reason::archive_read);
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::unexpected(Reason::unsafe_entry);
    auto path = normalize_entry_path(raw, true);
    if (!path) return std::unexpected(path.error());
    const auto type = archive_entry_filetype(entry);
    // A tar hard link can present itself as a regular file, so the type alone does not reveal it.
    // Links of both kinds end up as neither folder nor file and are refused below.
    const bool hardlink = archive_entry_hardlink(entry) != nullptr;
    const bool directory = type == AE_IFDIR && !hardlink;
    const bool file = type == AE_IFREG && !hardlink;
    // The empty path is the package root. It may appear once, as a folder, and is left out of the
    // manifest, so it adds nothing to the entry counts.
    if (path->empty()) {
      if (!directory) return std::unexpected(Reason::unsafe_entry);
      if (root_seen) return std::unexpected(Reason::duplicate_path);
      root_seen = true;
      continue;
    }
    // The marker name at the root is reserved for write_extension_marker. verify_tree_exact leaves
    // it out of what it has seen, so a manifest that listed it would report a missing file on each
    // run.
    if (*path == kMarkerName) return std::unexpected(Reason::unsafe_entry);
    if (!directory && !file) return std::unexpected(Reason::unsafe_entry);
    if (auto unique = sets.check_unique(*path); !unique) return std::unexpected(unique.error());
    // The folders a path implies are entries too.
    for (std::size_t slash = path->find('/'); slash != std::string::npos; slash = path->find('/', slash + 1)) {
      const std::string ancestor = path->substr(0, slash);
      const auto [it, inserted] = sets.folded.emplace(lower(ancestor), ancestor);
      if (!inserted && it->second != ancestor) return std::unexpected(Reason::case_collision);
      if (entries != nullptr) {
        const auto found = entries->find(ancestor);
        // Catches a file used as a folder, such as "a" followed by "a/b". The opposite order,
        // "a/b" and then a file "a", is caught by the contains check at the end of the loop.
        if (found != entries->end() && !found->second.directory) return std::unexpected(Reason::unsafe_entry);
        if (found == entries->end()) entries->emplace(ancestor, ManifestEntry{true, 0, {}});
      }
    }
    if (directory) {
      if (entries != nullptr) {
        const auto found = entries->find(*path);
        if (found != entries->end() && !found->second.directory) return std::unexpected(Reason::unsafe_entry);
        // Does nothing when an earlier file already implied this folder.
        entries->emplace(*path, ManifestEntry{true, 0, {}});
      }
      if (auto done = on_file(CheckedEntry{*path, true}, reader.get()); !done) return done;
      continue;
    }
    if (entries != nullptr && entries->contains(*path)) return std::unexpected(Reason::unsafe_entry);
    if (auto done = on_file(CheckedEntry{*path, false}, reader.get()); !done) return done;
  }
  return {};
}

}  // namespace

// Hashes each file while walking the archive and keeps a copy of the package.json text, then
// checks the package's name and entry file. Errors found during the walk carry no counts; later
// ones carry the number of entries found. It does not check the archive's own digest, which the
// caller has to do first.
std::expected<PackageManifest, IntegrityError> build_package_manifest(std::string_view bytes) {
  constexpr std::string_view kStage = "archive_contents";
  PackageManifest manifest;
  PathSets sets;
  std::optional<std::string> package_json;
  auto walked = walk_archive(
      bytes, sets,
      [&](const CheckedEntry& entry, struct archive* reader) -> std::expected<void, Reason> {
        if (entry.directory) return {};
        Sha256 hash;
        std::uint64_t size = 0;
        const bool keep = entry.path == "package.json";
        std::string kept;
        std::array<char, kChunk> buffer{};
        for (;;) {
          const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
          if (n < 0) return std::unexpected(Reason::archive_read);
          if (n == 0) break;
          hash.update(buffer.data(), static_cast<std::size_t>(n));
          size += static_cast<std::uint64_t>(n);
          if (keep) {
            // The limit is tested before appending, so the kept copy cannot grow past
            // kMaxPackageJsonBytes whatever size the header states.
            if (kept.size() + static_cast<std::size_t>(n) > kMaxPackageJsonBytes) {
              return std::unexpected(Reason::invalid_package_manifest);
            }
            kept.append(buffer.data(), static_cast<std::size_t>(n));
          }
        }
        // Set after the whole file has been read. An unset value after the walk therefore means
        // that no root package.json exists; one in a subfolder has a longer path and does not
        // count.
        if (keep) package_json = std::move(kept);
        manifest.entries.emplace(entry.path, ManifestEntry{false, size, hash.hex()});
        return {};
      },
      &manifest.entries);
  if (!walked) return std::unexpected(error_of(walked.error(), kStage));
  const std::uint64_t count = manifest.entries.size();
  if (!package_json) return std::unexpected(error_of(Reason::invalid_package_manifest, kStage, count));
  // The false argument turns off exceptions, so malformed JSON comes back as a discarded value and
  // is handled as an ordinary error.
  const auto description = nlohmann::json::parse(*package_json, nullptr, false);
  if (description.is_discarded() || !description.is_object()) {
    return std::unexpected(error_of(Reason::invalid_package_manifest, kStage, count));
  }
  // A missing field and one that is not a string both read as empty. That is enough for the
  // descriptive fields, but main needs its own test below to tell "absent" from "empty".
  const auto text = [&description](const char* key) {
    const auto found = description.find(key);
    return found != description.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text("name") != kAgentPackageName) return std::unexpected(error_of(Reason::wrong_package, kStage, count));
  std::string main = text("main");
  const auto main_field = description.find("main");
  // The default applies when main is absent or not a string. A main that is present but empty
  // stays empty and is refused below as invalid_package_manifest.
  if (main_field == description.end() || !main_field->is_string()) main = std::string(kDefaultEntryFile);
  // main is relative to the package folder, so a leading "package" is a real folder name here and
  // is not stripped. "./dist/index.js" becomes "dist/index.js" and then matches the manifest's
  // keys.
  auto normal = normalize_entry_path(main, false);
  if (!normal) return std::unexpected(error_of(normal.error(), kStage, count));
  const auto found = manifest.entries.find(*normal);
  if (normal->empty() || found == manifest.entries.end() || found->second.directory) {
    return std::unexpected(error_of(Reason::invalid_package_manifest, kStage, count));
  }
  manifest.main = *normal;
  manifest.description = text("description");
  manifest.version = text("version");
  manifest.product_name = text("productName");
  return manifest;
}

// --- The tree proof --------------------------------------------------------------------------

std::expected<TreeCounts, IntegrityError> verify_tree_exact(const fs::path& root, const PackageManifest& manifest) {
  const std::uint64_t expected = manifest.entries.size();
  const auto fail = [expected](Reason reason, std::uint64_t observed = 0) {
    return std::unexpected(error_of(reason, std::nullopt, expected, observed));
  };
  struct stat facts {};
  // lstat does not follow links, so a root that is a link to a folder fails the directory test
  // below.
  if (::lstat(root.c_str(), &facts) != 0) return fail(errno == ENOENT ? Reason::missing_file : Reason::io);
  if (!S_ISDIR(facts.st_mode)) return fail(Reason::unsafe_entry);
  // other means a regular file that the manifest does not list, or lists as a folder. The
  // comparison at the end decides which of the two it was.
  enum class Seen { directory, verified, modified, other };
  std::map<std::string, Seen> seen;
  PathSets sets;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string relative_folder = std::move(stack.back());
    stack.pop_back();
    const fs::path folder = relative_folder.empty() ? root : root / relative_folder;
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return fail(errno == ELOOP || errno == ENOTDIR ? Reason::unsafe_entry : Reason::io);
    DIR* listing = ::fdopendir(dir_fd);
    // fdopendir takes over dir_fd when it succeeds, and closedir then closes it. On failure the
    // descriptor is still ours and has to be closed here.
    if (listing == nullptr) {
      ::close(dir_fd);
      return fail(Reason::io);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(listing, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on error; errno tells them apart only if it was
      // cleared beforehand.
      errno = 0;
      const dirent* item = ::readdir(listing);
      if (item == nullptr) {
        if (errno != 0) return fail(Reason::io);
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string joined = relative_folder.empty() ? std::string(name) : relative_folder + "/" + std::string(name);
      // Names on disk pass through the same rules as archive paths, so the keys in seen match
      // those of the manifest. A name with a backslash or invalid UTF-8 fails the whole check.
      auto relative = normalize_entry_path(joined, false);
      if (!relative || relative->empty()) return fail(Reason::unsafe_entry);
      if (auto unique = sets.check_unique(*relative); !unique) return fail(unique.error());
      struct stat entry {};
      // Looks the name up relative to the open folder, so the answer concerns the folder being
      // listed even if its path has been renamed since.
      if (::fstatat(dir_fd, item->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return fail(Reason::io);
      if (S_ISLNK(entry.st_mode)) return fail(Reason::unsafe_entry);
      if (*relative == kMarkerName) {
        if (!S_ISREG(entry.st_mode)) return fail(Reason::unsafe_entry);
        // Opening the marker applies the single-link rule to it as well. Its content is left to
        // read_extension_marker.
        auto marker = open_regular_file_no_follow(root / kMarkerName, Reason::io);
        if (!marker) return fail(marker.error());
        ::close(*marker);
        continue;
      }
      if (S_ISDIR(entry.st_mode)) {
        seen[*relative] = Seen::directory;
        // Folders missing from the manifest are walked too, so a link or special file inside one
        // is still refused as unsafe_entry.
        stack.push_back(*relative);
        continue;
      }
      if (!S_ISREG(entry.st_mode)) return fail(Reason::unsafe_entry);
      auto opened = open_regular_file_no_follow(folder / std::string(name), Reason::io);
      if (!opened) return fail(opened.error());
      const Fd file(*opened);
      const auto listed = manifest.entries.find(*relative);
      if (listed == manifest.entries.end() || listed->second.directory) {
        seen[*relative] = Seen::other;
        continue;
      }
      struct stat open_facts {};
      if (::fstat(file.fd, &open_facts) != 0) return fail(Reason::io);
      // A size difference already proves a modification, so the file need not be read.
      if (static_cast<std::uint64_t>(open_facts.st_size) != listed->second.size) {
        seen[*relative] = Seen::modified;
        continue;
      }
      Sha256 hash;
      std::uint64_t total = 0;
      // Reads up to one byte past the listed size, to notice a file that grows after the size
      // check. For 10000 bytes the requests are 8192, then 1809, which yields 1808, then 1, which
      // should meet the end. If that last byte arrives, total is 10001 and the file counts as
      // modified.
      const std::uint64_t limit = listed->second.size + 1;
      std::array<char, kChunk> buffer{};
      while (total < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        const ssize_t n = ::read(file.fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Reason::io);
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
      }
      seen[*relative] =
          total == listed->second.size && hash.hex() == listed->second.sha256 ? Seen::verified : Seen::modified;
    }
  }
  const std::uint64_t observed = seen.size();
  // Reports the first difference in path order. Missing or changed entries come before unexpected
  // ones, so a tree with both faults gives the reason from this loop.
  for (const auto& [path, entry] : manifest.entries) {
    const auto found = seen.find(path);
    if (found == seen.end()) return fail(entry.directory ? Reason::missing_directory : Reason::missing_file, observed);
    if (entry.directory && found->second != Seen::directory) return fail(Reason::type_changed, observed);
    if (!entry.directory && found->second == Seen::directory) return fail(Reason::type_changed, observed);
    if (!entry.directory && found->second != Seen::verified) return fail(Reason::modified_file, observed);
  }
  for (const auto& [path, kind] : seen) {
    if (!manifest.entries.contains(path)) {
      return fail(kind == Seen::directory ? Reason::unexpected_directory : Reason::unexpected_file, observed);
    }
  }
  return TreeCounts{static_cast<std::size_t>(expected), static_cast<std::size_t>(observed)};
}

// --- The marker ------------------------------------------------------------------------------

MarkerState read_extension_marker(const fs::path& folder, std::string_view fingerprint) {
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) return MarkerState::missing_or_invalid;
  auto opened = open_regular_file_no_follow(folder / kMarkerName, Reason::io);
  if (!opened) return MarkerState::missing_or_invalid;
  const Fd file(*opened);
  // A fingerprint is 71 bytes, "sha256:" plus 64 digits. The 80-byte buffer leaves room to see
  // excess text, so a marker with a trailing newline reads as 72 bytes and does not equal the
  // fingerprint.
  std::string text(80, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!common::text::is_valid_utf8(text)) return MarkerState::missing_or_invalid;
  if (text == fingerprint) return MarkerState::current;
  if (text.starts_with("sha256:") && is_sha256_hex(std::string_view(text).substr(7))) {
    return MarkerState::valid_but_previous;
  }
  return MarkerState::missing_or_invalid;
}

// Writes a temporary file, syncs it and then moves it over the marker, so a failure before the
// move leaves the old marker untouched. The folder itself must already exist.
bool write_extension_marker(const fs::path& folder, std::string_view fingerprint) {
  if (!folder.has_parent_path()) return false;
  // The temporary lies beside the folder, not inside it. One left behind by an interrupted run
  // would otherwise make verify_tree_exact report unexpected_file.
  const fs::path temporary = folder.parent_path() / (std::string(kMarkerName) + "." + random_hex_id() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, fingerprint.data(), fingerprint.size()) == static_cast<ssize_t>(fingerprint.size());
  // The call stands to the left of && so that it runs even after a failed write; the same order
  // below makes sure the descriptor is closed. A short write counts as a failure.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = fs_atomic::replace_with_retry(temporary, folder / kMarkerName).has_value();
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// --- Promotion -------------------------------------------------------------------------------

namespace {

// Groups errno values under the names used in logs and events. promote_directory compares against
// "already_exists" and "not_found", so renaming either one here changes what it reports.
std::string promotion_kind(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return "access_denied";
    case EBUSY:
    case ETXTBSY: return "sharing_violation";
    case ENOENT: return "not_found";
    case EEXIST:
    case ENOTEMPTY: return "already_exists";
    case EINVAL: return "invalid_input";
    default: return "other";
  }
}

}  // namespace

// Moves a folder with one rename, so the destination appears complete or not at all. Busy and
// permission errors are retried after 25, 50 and 100 ms, which makes at most four attempts and 175
// ms of requested waiting. Other errors end the loop at once. After a late success, kind and
// os_error still describe the last failed attempt, which report_integrity_event passes on.
PromotionOutcome promote_directory(const fs::path& from, const fs::path& to, const common::Clock& clock) {
  constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(25), std::chrono::milliseconds(50),
                                                  std::chrono::milliseconds(100)};
  PromotionOutcome outcome;
  // c_str() would end at an embedded NUL and the rename would act on a shorter, different path. It
  // is reported as one attempt although no rename is made.
  if (from.native().find('\0') != std::string::npos || to.native().find('\0') != std::string::npos) {
    outcome.status = PromotionOutcome::Status::failure;
    outcome.attempts = 1;
    outcome.kind = "invalid_input";
    return outcome;
  }
  for (std::uint16_t attempt = 0; attempt < 4; ++attempt) {
    outcome.attempts = static_cast<std::uint16_t>(attempt + 1);
    // RENAME_NOREPLACE: a destination that appears while we wait ends the loop, never replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      outcome.status = PromotionOutcome::Status::success;
      return outcome;
    }
    // errno is saved at once, before later calls can change it.
    const int error = errno;
    outcome.os_error = error;
    outcome.kind = promotion_kind(error);
    const bool passing = error == EBUSY || error == ETXTBSY || error == EACCES || error == EPERM;
    // Leaving on the fourth failure also keeps kWaits, which has three elements, from being read
    // at index 3.
    if (!passing || attempt == 3) break;
    clock.sleep_for(kWaits[attempt]);
  }
  outcome.status = PromotionOutcome::Status::failure;
  // For these two kinds the name tells the whole story, so the error number is dropped and text()
  // prints None.
  if (outcome.kind == "already_exists" || outcome.kind == "not_found") outcome.os_error.reset();
  return outcome;
}

// --- The services ----------------------------------------------------------------------------

namespace {

// The text views refer to string literals at the calls below, and report_integrity_event copies
// them into the event.
struct EventFacts {
  std::string_view stage;
  std::string_view action;
  bool proof;  // the copy was proven against the exact manifest
  MarkerState marker;
  std::string_view outcome;
};

// A rename that failed, or succeeded only after failed attempts, carries the last failure.
bool promotion_carries_error(const PromotionOutcome& outcome) {
  return outcome.status == PromotionOutcome::Status::failure ||
         (outcome.status == PromotionOutcome::Status::success && outcome.attempts > 1);
}

// Turns the facts and the error into the reported event. The trust stage is passed on for
// verify_trust_root alone; other stages get "not_applicable".
void report_integrity_event(const EventFacts& facts, const IntegrityError& error) {
  logging::error_reports::ExtensionIntegrityEvent event{
      .failure = std::string(facts.stage),
      .reason = std::string(reason_name(error.reason)),
      .repair_outcome = std::string(facts.outcome),
      .action = std::string(facts.action),
      .proof = facts.proof,
      .marker_state = std::string(marker_state_name(facts.marker)),
      .trust_root_stage = std::string(facts.stage == "verify_trust_root" && error.trust_stage
                                          ? *error.trust_stage
                                          : std::string_view("not_applicable")),
      .expected_entry_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(error.expected_entries, 65535)),
      .observed_entry_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(error.observed_entries, 65535)),
      .promotion = std::nullopt,
  };
  if (promotion_carries_error(error.promotion)) {
    event.promotion = logging::error_reports::IntegrityPromotion{
        .error_kind = error.promotion.kind,
        .attempt_count = error.promotion.attempts,
        .os_error_code = error.promotion.os_error,
    };
  }
  logging::error_reports::report_extension_integrity(event);
}

// The text returned to the caller holds the reason and the counts but no paths.
IntegrityRecord record_of(int stage, const IntegrityError& error) {
  return IntegrityRecord{stage, fmt::format("Vudod extension withheld: integrity_reason={} expected_entries={} "
                                            "observed_entries={}",
                                            reason_name(error.reason), error.expected_entries, error.observed_entries)};
}

// The scope folder exists as a real folder (created one level when missing).
std::expected<void, Reason> ensure_scope_folder(const fs::path& scope) {
  struct stat facts {};
  if (::lstat(scope.c_str(), &facts) != 0) {
    if (errno != ENOENT) return std::unexpected(Reason::io);
    // EEXIST is accepted because another process may create the folder between the two calls. The
    // second lstat then decides whether what exists is a real folder, so a link or file that
    // appeared there is still refused. A missing parent fails as io, since one level alone is
    // created.
    if (::mkdir(scope.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(Reason::io);
    if (::lstat(scope.c_str(), &facts) != 0) return std::unexpected(Reason::io);
  }
  if (!S_ISDIR(facts.st_mode)) return std::unexpected(Reason::unsafe_entry);
  return {};
}

std::expected<TreeCounts, IntegrityError> verify_installed_extension(const fs::path& extensions,
                                                                     const fs::path& destination,
                                                                     const PackageManifest& manifest) {
  const std::uint64_t expected = manifest.entries.size();
  // The destination must be exactly the agent's own folder below extensions, so a caller cannot
  // have some other folder proven in its place.
  if (destination != extensions / "@vellumo" / "vudod-agent") {
    return std::unexpected(error_of(Reason::unsafe_entry, std::nullopt, expected));
  }
  // verify_tree_exact looks at its root without following a link there, but says nothing of the
  // folders above. Checking extensions and the scope folder here ensures that neither of them is a
  // link.
  for (const fs::path& folder : {extensions, extensions / "@vellumo", destination}) {
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0) {
      return std::unexpected(error_of(errno == ENOENT ? Reason::missing_file : Reason::io, std::nullopt, expected));
    }
    if (!S_ISDIR(facts.st_mode)) return std::unexpected(error_of(Reason::unsafe_entry, std::nullopt, expected));
  }
  return verify_tree_exact(destination, manifest);
}

// Unpacks the proven bytes into a fresh staging folder: only folders and regular files, created
// new (never through a link: nothing here is ever a link).
std::expected<void, Reason> unpack_into(std::string_view bytes, const fs::path& staging) {
  PathSets sets;
  return walk_archive(
      bytes, sets,
      [&staging](const CheckedEntry& entry, struct archive* reader) -> std::expected<void, Reason> {
        const fs::path target = staging / entry.path;
        std::error_code error;
        if (entry.directory) {
          fs::create_directories(target, error);
          return error ? std::unexpected(Reason::io) : std::expected<void, Reason>{};
        }
        // The archive may list a file without listing its folder, so the parents are created as
        // needed.
        fs::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(Reason::io);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(Reason::io);
        const Fd file(fd);
        std::array<char, kChunk> buffer{};
        for (;;) {
          const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
          if (n < 0) return std::unexpected(Reason::archive_read);
          if (n == 0) break;
          if (::write(file.fd, buffer.data(), static_cast<std::size_t>(n)) != n) return std::unexpected(Reason::io);
        }
        // Each file is synced before the tree is renamed into place, so the published name does
        // not refer to data that was still waiting to be written.
        if (::fsync(file.fd) != 0) return std::unexpected(Reason::io);
        return {};
      },
      nullptr);
}

}  // namespace

// verify_agent_extension dereferences the clock for its retry waits, so the pointer must be valid
// whenever that method runs.
ArchiveIntegrityServices::ArchiveIntegrityServices(std::string expected_digest, const common::Clock* clock)
    : expected_digest_(std::move(expected_digest)), clock_(clock) {}

// Goes from the expected digest to the folder chain, the file, its hash and then its contents, and
// each failure names the step it happened in. The bytes are hashed before libarchive parses them.
// State is stored after the last check, so a failed call leaves an earlier proven archive in
// place.
std::expected<AgentArchive, IntegrityRecord> ArchiveIntegrityServices::locate_agent_archive(
    const fs::path& pre_install) {
  const auto fail = [](IntegrityError error) {
    report_integrity_event({"verify_trust_root", "withhold", false, MarkerState::not_checked, "not_attempted"}, error);
    return std::unexpected(record_of(kRecordLocate, error));
  };
  // A digest that is not in the right form could match no file, so this ends as missing_bundle
  // before the disk is touched.
  if (!is_sha256_hex(expected_digest_)) return fail(error_of(Reason::missing_bundle, "compiled_anchor"));
  if (!pre_install.is_absolute()) return fail(error_of(Reason::unsafe_entry, "archive_root"));
  // Climbs to the root and requires a real folder at each step. For /opt/app/data it checks that
  // path, then /opt/app, /opt and /, whose parent is itself, which ends the loop. A relative path
  // would not reach the root this way, hence the check above.
  for (fs::path folder = pre_install;; folder = folder.parent_path()) {
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0) {
      return fail(error_of(errno == ENOENT ? Reason::missing_bundle : Reason::io, "archive_root"));
    }
    if (!S_ISDIR(facts.st_mode)) return fail(error_of(Reason::unsafe_entry, "archive_root"));
    if (folder == folder.parent_path()) break;
  }
  const fs::path archive = pre_install / kAgentArchiveName;
  struct stat facts {};
  if (::lstat(archive.c_str(), &facts) != 0) {
    return fail(error_of(errno == ENOENT ? Reason::missing_bundle : Reason::io, "archive_file"));
  }
  if (!S_ISREG(facts.st_mode)) return fail(error_of(Reason::unsafe_entry, "archive_file"));
  auto opened = open_regular_file_no_follow(archive, Reason::archive_read);
  if (!opened) return fail(error_of(opened.error(), "archive_authentication"));
  const Fd file(*opened);
  Sha256 hash;
  // The bytes are kept so that the manifest and any later unpacking use exactly what was hashed; a
  // later change to the archive on disk has no effect on them.
  std::string bytes;
  std::array<char, kChunk> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_of(Reason::archive_read, "archive_authentication"));
    if (n == 0) break;
    // Tested before appending, so the buffer stays within kMaxArchiveBytes even if the file grows
    // while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxArchiveBytes) {
      return fail(error_of(Reason::archive_read, "archive_authentication"));
    }
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const std::string digest = hash.hex();
  if (digest != expected_digest_) return fail(error_of(Reason::bundle_digest_mismatch, "archive_authentication"));
  auto manifest = build_package_manifest(bytes);
  if (!manifest) return fail(manifest.error());
  // The three fields describe one archive and change together under the lock, so a reader cannot
  // pair one archive's bytes with another's manifest.
  const std::lock_guard lock(mutex_);
  bytes_ = std::move(bytes);
  fingerprint_ = "sha256:" + digest;
  manifest_ = std::move(*manifest);
  return AgentArchive{archive, digest};
}

std::expected<AgentVerification, IntegrityRecord> ArchiveIntegrityServices::verify_agent_extension(
    const AgentArchive& archive, const fs::path& extensions) {
  std::string bytes;
  std::string fingerprint;
  PackageManifest manifest;
  {
    const std::lock_guard lock(mutex_);
    // The caller's archive must be the one now held. A digest from an earlier locate call that has
    // since been replaced is refused.
    if (!manifest_ || fingerprint_ != "sha256:" + archive.sha256) {
      return std::unexpected(IntegrityRecord{kRecordVerify, "the agent archive was not proven in this run"});
    }
    // Copies are taken so that the slow disk work runs without the lock and is unaffected by a
    // locate call in the meantime.
    bytes = bytes_;
    fingerprint = fingerprint_;
    manifest = *manifest_;
  }
  const auto verification = [&manifest] {
    return AgentVerification{manifest.main, manifest.description, manifest.version, manifest.product_name};
  };
  const fs::path scope = extensions / "@vellumo";
  const fs::path destination = scope / "vudod-agent";
  const std::uint64_t expected = manifest.entries.size();
  if (auto ensured = ensure_scope_folder(scope); !ensured) {
    const IntegrityError error = error_of(ensured.error(), std::nullopt, expected);
    report_integrity_event({"verify_installed", "withhold", false, MarkerState::missing_or_invalid, "failed"}, error);
    return std::unexpected(record_of(kRecordVerify, error));
  }
  // Read before anything is changed, so later events report the state found at the start even
  // after a new marker has been written.
  const MarkerState marker = read_extension_marker(destination, fingerprint);
  spdlog::info("Vudod extension marker/cache claim: marker_state={}; byte identity unproven", marker_state_name(marker));
  const auto failed = [&](std::string_view stage, IntegrityError error) {
    report_integrity_event({stage, "withhold", false, marker, "failed"}, error);
    return std::unexpected(record_of(kRecordVerify, error));
  };
  struct stat facts {};
  std::optional<IntegrityError> repaired;
  if (::lstat(destination.c_str(), &facts) == 0) {
    auto proven = verify_installed_extension(extensions, destination, manifest);
    if (proven) {
      // The files are already proven here, so a marker that cannot be rewritten is reported as
      // degraded and the extension is still returned.
      if (marker != MarkerState::current && !write_extension_marker(destination, fingerprint)) {
        spdlog::warn(
            "Vudod extension marker repair failed after exact verification; marker_state={} expected_entries={} "
            "observed_entries={}; verified bytes remain eligible for publication",
            marker_state_name(marker), proven->expected_entries, proven->observed_entries);
        report_integrity_event({"marker_publication", "continue_verified", true, marker, "degraded"},
                               error_of(Reason::io, std::nullopt, proven->expected_entries, proven->observed_entries));
      }
      spdlog::info("Vudod extension verified; proof=exact_manifest expected_entries={} observed_entries={}",
                   proven->expected_entries, proven->observed_entries);
      return verification();
    }
    const IntegrityError& error = proven.error();
    // A well-formed marker of another version points to an ordinary update, so it is logged as
    // info. The same mismatch under a current or invalid marker is logged as an anomaly. The
    // repair is the same in both cases.
    if (marker == MarkerState::valid_but_previous) {
      spdlog::info(
          "Vudod extension version refresh required; marker_state=valid_but_previous reason={} expected_entries={} "
          "observed_entries={}",
          reason_name(error.reason), error.expected_entries, error.observed_entries);
    } else {
      spdlog::warn(
          "Vudod extension integrity anomaly; marker_state={} reason={} expected_entries={} observed_entries={}; "
          "action=quarantine_and_repair",
          marker_state_name(marker), reason_name(error.reason), error.expected_entries, error.observed_entries);
    }
    report_integrity_event({"verify_installed", "quarantine_and_repair", false, marker, "pending"}, error);
    // Copied because proven ends with this block, while the closing event needs the original
    // reason once the repair has succeeded.
    repaired = error;
    // Quarantine and staging lie in the scope folder next to the destination, so the moves are
    // plain renames between neighbours. The rejected files are kept, not deleted.
    const fs::path quarantine = scope / (".vudod-agent.quarantine." + random_hex_id());
    const PromotionOutcome moved = promote_directory(destination, quarantine, *clock_);
    if (moved.status != PromotionOutcome::Status::success) {
      spdlog::warn("Vudod extension quarantine failed; {}; action=withhold", moved.text());
      // If the old folder cannot be moved away the method stops here, because promote_directory
      // does not replace an existing destination.
      IntegrityError quarantine_error = error_of(Reason::io, std::nullopt, expected);
      quarantine_error.promotion = moved;
      return failed("quarantine", quarantine_error);
    }
    if (moved.attempts > 1) spdlog::info("Vudod extension quarantine recovered; {}", moved.text());
  } else if (errno != ENOENT) {
    return failed("verify_installed", error_of(Reason::io, std::nullopt, expected));
  }
  const fs::path staging = scope / (".vudod-agent.staging." + random_hex_id());
  if (::mkdir(staging.c_str(), 0755) != 0) return failed("unpack", error_of(Reason::io, std::nullopt, expected));
  if (auto unpacked = unpack_into(bytes, staging); !unpacked) {
    return failed("unpack", error_of(unpacked.error(), std::nullopt, expected));
  }
  // Written before the rename so that the tree and its marker appear together. Unlike the repair
  // of an already proven copy, a failure here withholds the extension.
  if (!write_extension_marker(staging, fingerprint)) {
    return failed("marker_publication", error_of(Reason::io, std::nullopt, expected));
  }
  if (auto staged = verify_tree_exact(staging, manifest); !staged) return failed("staging_validation", staged.error());
  const PromotionOutcome promoted = promote_directory(staging, destination, *clock_);
  if (promoted.status != PromotionOutcome::Status::success) {
    spdlog::warn("Vudod extension promotion failed; {} staging={} destination={}; action=withhold", promoted.text(),
                 staging.string(), destination.string());
    IntegrityError promote_error = error_of(Reason::io, std::nullopt, expected);
    promote_error.promotion = promoted;
    return failed("promote", promote_error);
  }
  // Proves the tree again under its final path, since it could have changed after the staging
  // check, and also checks the folders above it.
  auto final_proof = verify_installed_extension(extensions, destination, manifest);
  if (!final_proof) return failed("post_publish_validation", final_proof.error());
  spdlog::info("Vudod extension installed and verified; proof=exact_manifest expected_entries={} observed_entries={}",
               final_proof->expected_entries, final_proof->observed_entries);
  if (promoted.attempts > 1) {
    spdlog::info("Vudod extension promotion recovered; {} staging={} destination={}; proof=exact_manifest",
                 promoted.text(), staging.string(), destination.string());
    // The result is good, but the event carries Reason::io for the earlier failed attempts, with
    // the promotion details attached.
    IntegrityError note = error_of(Reason::io, std::nullopt, final_proof->expected_entries,
                                   final_proof->observed_entries);
    note.promotion = promoted;
    report_integrity_event({"promote", "continue_verified", true, marker, "succeeded"}, note);
  }
  // Closes the "pending" event sent before the quarantine: same reason, now with the counts of the
  // proven tree and the outcome "succeeded".
  if (repaired) {
    IntegrityError note = *repaired;
    note.expected_entries = final_proof->expected_entries;
    note.observed_entries = final_proof->observed_entries;
    report_integrity_event({"verify_installed", "quarantine_and_repair", true, marker, "succeeded"}, note);
  }
  return verification();
}

// Repeats the exact check without repairing or writing anything to the extension's folder, using
// the manifest from the last successful locate call. agent_folder has to be the fixed agent folder
// below extensions, or the check ends as unsafe_entry. The marker's content is not read, hence
// not_checked in the event.
std::expected<TreeCounts, IntegrityRecord> ArchiveIntegrityServices::reverify_agent_extension_tree(
    const fs::path& extensions, const fs::path& agent_folder, const AgentVerification&) {
  std::optional<PackageManifest> manifest;
  {
    const std::lock_guard lock(mutex_);
    manifest = manifest_;
  }
  if (!manifest) return std::unexpected(IntegrityRecord{kRecordReverify, "the agent archive was not proven in this run"});
  auto proven = verify_installed_extension(extensions, agent_folder, *manifest);
  if (!proven) {
    report_integrity_event({"post_publish_validation", "withhold", false, MarkerState::not_checked, "failed"},
                           proven.error());
    return std::unexpected(record_of(kRecordReverify, proven.error()));
  }
  return *proven;
}

void ArchiveIntegrityServices::record_extension_integrity_diagnostic(const IntegrityRecord& record) {
  spdlog::warn("[extension-integrity] diagnostic_schema={} stage={} {}", kDiagnosticSchema, record.stage,
               record.message);
}

// One instance for the whole process, created on first use, with initialisation that C++ makes
// thread-safe. Sharing it matters because the verify calls need the archive state that
// locate_agent_archive stored in the same object.
IntegrityServices& builtin_integrity_services() {
  static ArchiveIntegrityServices services;
  return services;
}

}  // namespace vellumo::core::extensions::integrity
