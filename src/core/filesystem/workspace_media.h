// Chat workspace media: bytes stored as a new file in a chat's workspace folder (never
// overwriting one), and a workspace file copied to where the user chose. The image-attachment
// operations run over the chat threads' attachment store, handed in as an interface.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/filesystem/path_argument.h"

namespace vellumo::core::filesystem {

inline constexpr std::string_view kWorkspacesFolderName = "sdk-workspaces";
inline constexpr int kMaxWorkspaceNameCandidates = 1000;

/// A chat id or file name usable as one path component: it passes `common::safe_path`'s check,
/// and it does not begin with "." and holds no ":".
bool is_safe_media_name(std::string_view name) noexcept;

/// Every "%" followed by two hexadecimal digits becomes the byte they give; anything else is kept.
std::string percent_decode(std::string_view text);

/// A header value, read only when it consists of visible ASCII characters and tabs.
std::optional<std::string> visible_header(const std::map<std::string, std::string>& headers, const std::string& name);

/// Stores `body` under the decoded file name in the chat's workspace folder, numbering the name
/// ("photo.png", "photo-2.png", ...) when it is taken; answers the name used.
std::expected<std::string, std::string> store_workspace_media(const std::filesystem::path& data_folder,
                                                              std::string_view chat_id, std::string_view file_name,
                                                              std::string_view body);

/// The command: a raw body with the headers "x-chat-id" and "x-file-name" (percent-encoded).
std::expected<std::string, std::string> write_workspace_media(const DataFolderSource& data_folder,
                                                              const std::optional<std::string>& raw_body,
                                                              const std::map<std::string, std::string>& headers);

/// The error kinds of `copy_from_workspace`: "invalid_name", "source_missing",
/// "outside_workspace", "invalid_destination", "same_file", "copy_failed".
std::expected<void, std::string> copy_from_workspace(const std::filesystem::path& data_folder, std::string_view chat_id,
                                                     std::string_view file_name, std::string_view destination);

/// The command: "copy_workspace_media error: {kind}" on failure.
std::expected<void, std::string> copy_workspace_media(const DataFolderSource& data_folder, const std::string& chat_id,
                                                      const std::string& file_name, const std::string& destination);

/// The chat threads' attachment store, as the attachment commands use it.
struct AttachmentStore {
  // Stores image bytes under the extension; the stored file's path, or the store's own message
  // (beginning "save_image_attachment error: ").
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& data_folder,
                                                                  std::string_view extension, std::string bytes)>
      store_image_attachment;
  // The canonical path of a stored attachment, or the error kind ("not_an_attachment", "unavailable").
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& data_folder,
                                                                  std::string_view path)>
      resolve_attachment_path;
};

/// The commands over the store: a raw body with the header "x-image-extension"; a path.
std::expected<std::string, std::string> save_image_attachment(const AttachmentStore& store,
                                                              const DataFolderSource& data_folder,
                                                              const std::optional<std::string>& raw_body,
                                                              const std::map<std::string, std::string>& headers);
std::expected<std::string, std::string> resolve_image_attachment(const AttachmentStore& store,
                                                                 const DataFolderSource& data_folder,
                                                                 const std::string& path);

}  // namespace vellumo::core::filesystem
