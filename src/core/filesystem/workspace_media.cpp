/*
 * Stores request bytes as new files in per-chat folders, copies such files out to a chosen path,
 * and forwards image attachments to a store passed in by the caller. The command functions check
 * the request and find the data folder, then hand over to the function or store callback that does
 * the work. Error texts carry the command's name, which the commands add around the bare kinds of
 * `copy_from_workspace`. No state is kept between calls, so concurrent stores are kept apart only
 * by how the file is created.
 */
#include "src/core/filesystem/workspace_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"

namespace vellumo::core::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChatIdHeader = "x-chat-id";
constexpr std::string_view kFileNameHeader = "x-file-name";
constexpr std::string_view kImageExtensionHeader = "x-image-extension";

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another character, which
// `percent_decode` uses as its digit test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string media_error(std::string_view reason) { return fmt::format("write_workspace_media error: {}", reason); }

// Writes all of `bytes` to `fd`; the errno of a failed write, or 0.
int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  // One write may take only part of the bytes, so the loop goes on from what was accepted. An
  // empty body skips it and leaves an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal arrived before anything was written; the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// The first candidate is the plain name and numbering starts at 2: "photo" and ".png" give
// "photo.png" for n = 1 and "photo-2.png" for n = 2.
std::string candidate_name(std::string_view stem, std::string_view extension, int n) {
  if (n == 1) return fmt::format("{}{}", stem, extension);
  return fmt::format("{}-{}{}", stem, n, extension);
}

}  // namespace

bool is_safe_media_name(std::string_view name) noexcept {
  return common::safe_path::is_safe_name(name) && !name.starts_with('.') && name.find(':') == std::string_view::npos;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound is tested before the digits are read, so a "%" with fewer than two characters
    // after it is kept. "%41" has size 3, so 0 + 2 < 3 holds and 4 * 16 + 1 = 65 gives "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits, so output is never decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The lookup is case-sensitive, so the map must hold its names in lower case to match the
// constants above. An absent header and one with a refused character both give nullopt, and the
// callers report both as missing; an empty value is accepted.
std::optional<std::string> visible_header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  for (unsigned char c : found->second) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return found->second;
}

std::expected<std::string, std::string> store_workspace_media(const fs::path& data_folder, std::string_view chat_id,
                                                              std::string_view file_name, std::string_view body) {
  if (!is_safe_media_name(chat_id) || !is_safe_media_name(file_name)) {
    return std::unexpected(media_error("invalid chat id or file name"));
  }
  const fs::path folder = data_folder / kWorkspacesFolderName / std::string(chat_id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(media_error(common::os_error_text(error)));
  // Splits at the last dot so that the number goes before the extension: "a.tar.gz" is followed by
  // "a.tar-2.gz", and "notes" by "notes-2". The stem is never empty, because a name starting with
  // "." was refused above.
  const auto dot = file_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot);
  for (int n = 1; n <= kMaxWorkspaceNameCandidates; ++n) {
    const std::string name = candidate_name(stem, extension, n);
    const fs::path path = folder / name;
    // Created exclusively: two stores of the same name each get their own file, and a link
    // standing at the name is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next candidate; any other failure, such as a full disk
      // or a denied folder, would recur and ends the store.
      if (errno == EEXIST) continue;
      return std::unexpected(media_error(common::last_os_error_text()));
    }
    int failed = write_all(fd, body);
    // A delayed write error can first show up at close, so it counts as a failure, but it does not
    // replace an earlier write error. An interrupted close is not treated as lost data.
    if (::close(fd) != 0 && failed == 0 && errno != EINTR) failed = errno;
    if (failed != 0) {
      // The name was ours alone (created exclusively): a failed store leaves nothing behind.
      ::unlink(path.c_str());
      return std::unexpected(media_error(common::os_error_text(failed)));
    }
    return name;
  }
  return std::unexpected(media_error("no free file name"));
}

std::expected<std::string, std::string> write_workspace_media(const DataFolderSource& data_folder,
                                                              const std::optional<std::string>& raw_body,
                                                              const std::map<std::string, std::string>& headers) {
  if (!raw_body) return std::unexpected(media_error("expected a raw body"));
  auto chat_id = visible_header(headers, std::string(kChatIdHeader));
  if (!chat_id) return std::unexpected(media_error(fmt::format("missing {}", kChatIdHeader)));
  auto encoded_name = visible_header(headers, std::string(kFileNameHeader));
  if (!encoded_name) return std::unexpected(media_error(fmt::format("missing {}", kFileNameHeader)));
  const std::string file_name = percent_decode(*encoded_name);
  // Decoding can yield any byte, so the encoding is checked on the result, not on the header. The
  // name check in `store_workspace_media` likewise sees the decoded text: "%3A" arrives there as
  // ":" and is refused.
  if (!common::text::is_valid_utf8(file_name)) return std::unexpected(media_error("invalid utf-8 sequence"));
  auto folder = data_folder();
  if (!folder) return std::unexpected(media_error(folder.error()));
  return store_workspace_media(*folder, *chat_id, file_name, *raw_body);
}

std::expected<void, std::string> copy_from_workspace(const fs::path& data_folder, std::string_view chat_id,
                                                     std::string_view file_name, std::string_view destination) {
  if (!is_safe_media_name(chat_id) || !is_safe_media_name(file_name)) return std::unexpected(std::string("invalid_name"));
  std::error_code error;
  // Both paths are canonicalised before they are compared, so a link in the workspace that leads
  // elsewhere shows its real location and fails the containment check. `canonical` also fails for
  // a missing path, which is how an absent chat folder or file becomes "source_missing".
  const fs::path workspace = fs::canonical(data_folder / kWorkspacesFolderName / std::string(chat_id), error);
  if (error) return std::unexpected(std::string("source_missing"));
  const fs::path source = fs::canonical(workspace / std::string(file_name), error);
  if (error) return std::unexpected(std::string("source_missing"));
  if (!common::safe_path::is_same_or_inside(source, workspace)) return std::unexpected(std::string("outside_workspace"));
  if (!fs::is_regular_file(source, error)) return std::unexpected(std::string("source_missing"));
  // The system calls end a path at its first NUL, so the file written could differ from the path
  // checked here.
  if (common::safe_path::has_nul_byte(destination)) return std::unexpected(std::string("invalid_destination"));
  const fs::path target{std::string(destination)};
  // The destination must name a file in a folder that already exists; no folder is created, and a
  // folder as target is refused rather than filled.
  if (!target.is_absolute() || !fs::is_directory(target.parent_path(), error) || fs::is_directory(target, error)) {
    return std::unexpected(std::string("invalid_destination"));
  }
  // Failure here is normal: a destination that does not exist yet cannot be the source. When it
  // does exist, comparing canonical paths also catches a link that leads back to the source.
  const fs::path existing = fs::canonical(target, error);
  if (!error && existing == source) return std::unexpected(std::string("same_file"));
  // Unlike `store_workspace_media`, this replaces an existing file at the destination.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(std::string("copy_failed"));
  return {};
}

std::expected<void, std::string> copy_workspace_media(const DataFolderSource& data_folder, const std::string& chat_id,
                                                      const std::string& file_name, const std::string& destination) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(fmt::format("copy_workspace_media error: {}", folder.error()));
  auto copied = copy_from_workspace(*folder, chat_id, file_name, destination);
  if (!copied) return std::unexpected(fmt::format("copy_workspace_media error: {}", copied.error()));
  return {};
}

std::expected<std::string, std::string> save_image_attachment(const AttachmentStore& store,
                                                              const DataFolderSource& data_folder,
                                                              const std::optional<std::string>& raw_body,
                                                              const std::map<std::string, std::string>& headers) {
  if (!raw_body) return std::unexpected(std::string("save_image_attachment error: expected a raw body"));
  auto extension = visible_header(headers, std::string(kImageExtensionHeader));
  if (!extension) return std::unexpected(std::string("save_image_attachment error: missing x-image-extension"));
  auto folder = data_folder();
  if (!folder) return std::unexpected(fmt::format("save_image_attachment error: {}", folder.error()));
  // Calling an empty `std::function` would throw, so an unset callback is answered as an error.
  if (!store.store_image_attachment) return std::unexpected(std::string("save_image_attachment error: write_task_failed"));
  auto stored = store.store_image_attachment(*folder, *extension, *raw_body);
  // Passed on unchanged, because the store's message already begins with the command's prefix;
  // `resolve_image_attachment` gets a bare kind and adds the prefix itself.
  if (!stored) return std::unexpected(stored.error());
  return common::text::to_valid_utf8(stored->native());
}

std::expected<std::string, std::string> resolve_image_attachment(const AttachmentStore& store,
                                                                 const DataFolderSource& data_folder,
                                                                 const std::string& path) {
  auto folder = data_folder();
  // A data folder that cannot be found and an unset callback give the same "unavailable"; the
  // folder's own error text is dropped.
  if (!folder || !store.resolve_attachment_path) {
    return std::unexpected(std::string("resolve_image_attachment error: unavailable"));
  }
  auto resolved = store.resolve_attachment_path(*folder, path);
  if (!resolved) return std::unexpected(fmt::format("resolve_image_attachment error: {}", resolved.error()));
  return common::text::to_valid_utf8(resolved->native());
}

}  // namespace vellumo::core::filesystem
