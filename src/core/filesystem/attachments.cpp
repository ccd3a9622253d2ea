/*
 * Keeps image files directly inside one folder and lets callers store, check and delete them by
 * path. Nothing is cached: the folder is examined again on each call. Paths from outside go
 * through resolve_attachment_path, whose canonical result is what the deletion and reference
 * functions compare. Clean-up runs in three steps: gather the path strings from messages, resolve
 * them to a set, then delete those that are missing from the set still in use.
 */
#include "src/core/filesystem/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/text/uuid.h"

namespace vellumo::core::filesystem {
namespace {

namespace fs = std::filesystem;

// Compared without the dot and after lower-casing, so "PNG" passes while "jpeg" is refused.
constexpr std::array<std::string_view, 4> kExtensions = {"png", "jpg", "gif", "webp"};

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = common::text::ascii_lower(c);
  return lowered;
}

bool is_supported_extension(std::string_view lowered) {
  for (auto extension : kExtensions)
    if (extension == lowered) return true;
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits, any case.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups 8-4-4-4-12 put hyphens at 8, 8+1+4=13, 18 and 23; the last 12 digits then end at
    // 36, the length checked above.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  // canonical follows links and needs the path to exist, so a missing file gives none just like
  // any other failure.
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

std::string save_error(std::string_view code) { return std::string(kSaveImageAttachmentError) + std::string(code); }

}  // namespace

std::string io_error_code(const std::error_code& error) {
  return "io_" + std::string(common::os_error_kind_name(common::os_error_kind(error)));
}

std::optional<fs::path> attachments_dir(const fs::path& data_folder) {
  const fs::path folder = data_folder / kAttachmentsFolderName;
  struct stat info {};
  // lstat describes the link itself; stat would follow it and let a linked folder pass as a real
  // one.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return canonical_or_none(folder);
}

bool is_attachment_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // The split is at the last dot, so "<uuid>.tar.png" has the stem "<uuid>.tar" and fails the
  // 36-character test.
  const std::string_view stem(name.data(), dot);
  if (!common::text::is_valid_utf8(stem) || !is_uuid_text(stem)) return false;
  return is_supported_extension(lower_ascii(std::string_view(name).substr(dot + 1)));
}

std::expected<fs::path, std::string> store_image_attachment(const fs::path& data_folder, std::string_view extension,
                                                            std::string_view bytes) {
  const std::string lowered = lower_ascii(extension);
  if (!is_supported_extension(lowered)) return std::unexpected(save_error(kUnsupportedExtension));
  if (bytes.empty()) return std::unexpected(save_error(kEmptyImage));

  const fs::path folder = data_folder / kAttachmentsFolderName;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    const auto error = common::last_os_error();
    // Only a missing folder leads to creating one. Any other lstat failure, such as a denied
    // permission, is reported because it leaves the folder's state unknown.
    if (!common::is_not_found(error)) return std::unexpected(save_error(io_error_code(error)));
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) return std::unexpected(save_error(io_error_code(created)));
  } else if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(save_error(kAttachmentsNotADirectory));
  }

  std::error_code canonical_error;
  // Must come after the creation above, since canonical fails on a path that does not exist. The
  // result is also the form needed for the parent comparison after the write.
  const fs::path canonical_data = fs::canonical(data_folder, canonical_error);
  if (canonical_error) return std::unexpected(save_error(io_error_code(canonical_error)));
  const fs::path target_folder = canonical_data / kAttachmentsFolderName;
  const fs::path path = target_folder / (common::text::random_uuid_v4() + "." + lowered);

  // O_EXCL makes an existing name an error instead of overwriting another attachment, and so the
  // unlink calls below remove a file that this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(save_error(io_error_code(common::last_os_error())));
  std::size_t written = 0;
  std::error_code write_error;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno and would repeat forever, so it is turned into an I/O
      // error.
      write_error = n < 0 ? common::last_os_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed until then. An earlier write error is kept, as
  // it is the first cause.
  if (::close(fd) != 0 && !write_error) write_error = common::last_os_error();
  if (write_error) {
    ::unlink(path.c_str());
    return std::unexpected(save_error(io_error_code(write_error)));
  }
  // Resolves the new file again: if the folder was exchanged for a link after the lstat, the real
  // parent differs from target_folder and the file is taken back.
  const auto stored = canonical_or_none(path);
  if (!stored || stored->parent_path() != target_folder) {
    ::unlink(path.c_str());
    return std::unexpected(save_error(kAttachmentsMoved));
  }
  return path;
}

std::expected<fs::path, std::string> resolve_attachment_path(const fs::path& data_folder, std::string_view path) {
  // A NUL would cut the name short at the system call, so the name checked would not be the name
  // used. Relative paths are refused because they would depend on the working directory.
  if (path.find('\0') != std::string_view::npos || path.empty() || path.front() != '/')
    return std::unexpected(std::string(kNotAnAttachment));
  const auto folder = attachments_dir(data_folder);
  if (!folder) return std::unexpected(std::string(kUnavailable));
  const auto canonical = canonical_or_none(fs::path(std::string(path)));
  if (!canonical) return std::unexpected(std::string(kUnavailable));
  // Both sides are canonical, so "attachments/../x.png" or a link to another place fails here.
  // Equality with the parent also rules out files in subfolders.
  if (canonical->parent_path() != *folder || !is_attachment_file_name(*canonical))
    return std::unexpected(std::string(kNotAnAttachment));
  struct stat info {};
  if (::lstat(canonical->c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))
    return std::unexpected(std::string(kNotAnAttachment));
  return *canonical;
}

bool remove_attachment_if_inside(const fs::path& folder, const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Only the parent is canonicalised; resolving the whole path would follow a link in the last
  // component, while unlink acts on the name itself.
  const auto parent = canonical_or_none(path.parent_path());
  const auto expected_folder = canonical_or_none(folder);
  if (!parent || !expected_folder || *parent != *expected_folder) return false;
  return ::unlink(path.c_str()) == 0;
}

std::expected<bool, std::string> delete_attachment_file(const fs::path& data_folder, std::string_view path) {
  auto canonical = resolve_attachment_path(data_folder, path);
  if (!canonical) return std::unexpected(canonical.error());
  if (!canonical->has_parent_path()) return std::unexpected(std::string(kNotAnAttachment));
  return remove_attachment_if_inside(canonical->parent_path(), *canonical);
}

std::vector<std::string> collect_attachment_references(const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> references;
  for (const auto& message : messages) {
    // Messages of another shape are skipped without an error: content may be plain text, and
    // elements may carry no image.
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& element : *content) {
      if (!element.is_object()) continue;
      const auto image = element.find("image_url");
      if (image == element.end() || !image->is_object()) continue;
      const auto path = image->find("path");
      if (path != image->end() && path->is_string()) references.push_back(path->get<std::string>());
    }
  }
  return references;
}

std::set<fs::path> referenced_attachment_set(const fs::path& data_folder, const std::vector<std::string>& references) {
  std::set<fs::path> set;
  // References that do not resolve are dropped, and different spellings of the same file collapse
  // into one entry.
  for (const auto& reference : references)
    if (auto canonical = resolve_attachment_path(data_folder, reference)) set.insert(std::move(*canonical));
  return set;
}

std::size_t delete_unreferenced_attachments(const fs::path& data_folder, const std::vector<std::string>& references,
                                            const std::set<fs::path>& still_referenced) {
  const auto folder = attachments_dir(data_folder);
  if (!folder) return 0;
  std::size_t removed = 0;
  // The lookup compares whole paths, so still_referenced must hold canonical ones, as
  // referenced_attachment_set returns. Any other spelling would miss and a file in use would be
  // deleted. A file referenced twice counts once.
  for (const auto& path : referenced_attachment_set(data_folder, references))
    if (!still_referenced.contains(path) && remove_attachment_if_inside(*folder, path)) ++removed;
  return removed;
}

}  // namespace vellumo::core::filesystem
