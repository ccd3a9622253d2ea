/*
 * Two passes over one in-memory zip turn it into plain files in a folder. The first only walks the
 * headers, so an archive with too many entries is refused before anything is written. The second
 * opens a fresh reader and checks each entry's type, name and stated size before creating its
 * file. prepare_plugin_bundle puts the digest check in front, so bytes that fail it never reach
 * the zip parser.
 */
#include "src/core/plugins/registry/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/safe_path/safe_path.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/plugins/install/plugin_signature.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The reader works directly on `bytes` without copying them, so they must stay alive as long as it
// does. A null result stands for a failed step, and unique_ptr runs no deleter on null.
ArchivePtr open_zip(std::string_view bytes) {
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  if (!reader) return ArchivePtr(nullptr, &archive_read_free);
  if (archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return ArchivePtr(nullptr, &archive_read_free);
  return reader;
}

// Counts the entries, stopping once there are more than the limit.
std::expected<std::size_t, RegistryError> count_entries(std::string_view bytes) {
  auto reader = open_zip(bytes);
  if (!reader) return std::unexpected(RegistryError::registry_archive_malformed);
  std::size_t count = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes get lower as they get worse: a warning still leaves a usable entry, while
    // anything below ARCHIVE_WARN ends the run.
    if (status < ARCHIVE_WARN) return std::unexpected(RegistryError::registry_archive_malformed);
    // With a limit of 16, the seventeenth header ends the loop at count 17, which the caller
    // recognises as too many.
    if (++count > kMaxBundleEntries) break;
    if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN) return std::unexpected(RegistryError::registry_archive_malformed);
  }
  return count;
}

// A name of plain components separated by "/" (a directory's one trailing "/" removed first).
std::expected<std::vector<std::string>, RegistryError> checked_name(std::string name, bool directory) {
  if (directory && name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/')
    return std::unexpected(RegistryError::registry_archive_unsafe_path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Each component is checked before the caller looks at their number, so a nested name with an
    // unsafe part is reported as unsafe rather than as nested.
    if (!common::safe_path::is_safe_name(part)) return std::unexpected(RegistryError::registry_archive_unsafe_path);
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// write may take only part of the data: if 10 bytes are offered and 4 go out, the next round
// offers the remaining 6. A call interrupted by a signal before writing anything is repeated.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, RegistryError> extract_bundle_archive(std::string_view bytes, const fs::path& folder) {
  using enum RegistryError;
  auto count = count_entries(bytes);
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxBundleEntries) return std::unexpected(registry_archive_unsupported_entry);

  auto reader = open_zip(bytes);
  if (!reader) return std::unexpected(registry_archive_malformed);
  std::set<std::string> seen;
  std::size_t total = 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN || entry == nullptr) return std::unexpected(registry_archive_malformed);

    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return std::unexpected(registry_archive_symlink);
    if (type != 0 && type != AE_IFREG && type != AE_IFDIR) return std::unexpected(registry_archive_unsupported_entry);

    const char* raw_name = archive_entry_pathname(entry);
    auto parts = checked_name(raw_name == nullptr ? std::string() : std::string(raw_name), type == AE_IFDIR);
    if (!parts) return std::unexpected(parts.error());
    // Directory entries are refused even at the top level, so extraction creates no subfolders.
    if (type == AE_IFDIR || parts->size() != 1) return std::unexpected(registry_archive_nested_path);
    const std::string& name = parts->front();
    if (!seen.insert(name).second) return std::unexpected(registry_archive_unsupported_entry);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(kMaxBundleEntryBytes))
      return std::unexpected(registry_archive_entry_too_large);

    const fs::path target = folder / name;
    // O_EXCL also catches two names that `seen` holds as different but a case-insensitive file
    // system treats as one.
    common::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(registry_archive_write_failed);

    const std::size_t budget = total >= kMaxUnpackedBytes ? 0 : kMaxUnpackedBytes - total;
    // One byte beyond the permitted size is requested, so an overrun shows without unpacking the
    // rest. With 40 MiB already written, budget is 24 MiB and reading stops at 24 MiB plus one
    // byte, which makes `copied` exceed `budget`. While budget is 32 MiB or more, the per-file
    // limit trips first.
    const std::size_t allowance = std::min(budget, kMaxBundleEntryBytes) + 1;
    std::size_t copied = 0;
    while (copied < allowance) {
      const std::size_t want = std::min(buffer.size(), allowance - copied);
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), want);
      if (n < 0) return std::unexpected(registry_archive_malformed);
      if (n == 0) break;
      if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return std::unexpected(registry_archive_malformed);
      copied += static_cast<std::size_t>(n);
    }
    if (copied > kMaxBundleEntryBytes) return std::unexpected(registry_archive_entry_too_large);
    if (copied > budget) return std::unexpected(registry_archive_too_large);
    // Closing by hand reveals a write error that only surfaces at close; release() comes first so
    // that UniqueFd does not close the descriptor again.
    if (::close(out.release()) != 0) return std::unexpected(registry_archive_malformed);
    total += copied;
  }
  return {};
}

std::expected<void, RegistryError> verify_bundle_digest(std::string_view bytes, std::string_view expected_sha256) {
  if (sha256_hex(bytes) != expected_sha256) return std::unexpected(RegistryError::registry_bundle_digest_mismatch);
  return {};
}

std::expected<fs::path, RegistryError> prepare_plugin_bundle(std::string_view bytes, std::string_view expected_sha256) {
  if (auto digest = verify_bundle_digest(bytes, expected_sha256); !digest) return std::unexpected(digest.error());
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && *tmp == '/' && !common::safe_path::has_nul_byte(tmp) ? fs::path(tmp) : fs::path("/tmp");
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the folder's
  // path can be taken from `templ` only afterwards.
  std::string templ = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(RegistryError::registry_archive_write_failed);
  const fs::path folder(templ);
  auto extracted = extract_bundle_archive(bytes, folder);
  if (!extracted) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return std::unexpected(extracted.error());
  }
  return folder;
}

}  // namespace vellumo::core::plugins
