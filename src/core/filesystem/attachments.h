// The image attachment store: files named "<uuid>.<png|jpg|gif|webp>" directly inside the data
// folder's "attachments" folder. Every path that comes from outside is checked against the
// canonical attachment folder before it is used; failures are the fixed codes below.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::core::filesystem {

inline constexpr std::string_view kAttachmentsFolderName = "attachments";

// Error codes of the store and check operations.
inline constexpr std::string_view kUnsupportedExtension = "unsupported_extension";
inline constexpr std::string_view kEmptyImage = "empty_image";
inline constexpr std::string_view kAttachmentsNotADirectory = "attachments_not_a_directory";
inline constexpr std::string_view kAttachmentsMoved = "attachments_moved";
inline constexpr std::string_view kNotAnAttachment = "not_an_attachment";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kIncompleteScan = "incomplete_scan";

inline constexpr std::string_view kSaveImageAttachmentError = "save_image_attachment error: ";
inline constexpr std::string_view kDeleteImageAttachmentError = "delete_image_attachment error: ";

// "io_" followed by the error's kind name, e.g. "io_PermissionDenied".
std::string io_error_code(const std::error_code& error);

// The canonical attachment folder; none when it is missing, not a plain folder (a link is not
// one) or cannot be canonicalised.
std::optional<std::filesystem::path> attachments_dir(const std::filesystem::path& data_folder);

// The naming rule, applied to the path's last component.
bool is_attachment_file_name(const std::filesystem::path& path);

// Stores the bytes as a new attachment; the new file's path, or
// "save_image_attachment error: <code>".
std::expected<std::filesystem::path, std::string> store_image_attachment(const std::filesystem::path& data_folder,
                                                                         std::string_view extension,
                                                                         std::string_view bytes);

// Checks a path from outside: the canonical path of an attachment file, or a code.
std::expected<std::filesystem::path, std::string> resolve_attachment_path(const std::filesystem::path& data_folder,
                                                                          std::string_view path);

// Removes `path` only when it is a regular file (not a link) whose canonical parent is `folder`.
bool remove_attachment_if_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Resolves and removes one attachment: whether it was removed, or a code.
std::expected<bool, std::string> delete_attachment_file(const std::filesystem::path& data_folder, std::string_view path);

// The `content[].image_url.path` strings of the messages, in message order.
std::vector<std::string> collect_attachment_references(const std::vector<nlohmann::json>& messages);

// The canonical paths of the references that resolve to attachments.
std::set<std::filesystem::path> referenced_attachment_set(const std::filesystem::path& data_folder,
                                                          const std::vector<std::string>& references);

// Removes the attachments of `references` that are not in `still_referenced`; the number removed.
std::size_t delete_unreferenced_attachments(const std::filesystem::path& data_folder,
                                            const std::vector<std::string>& references,
                                            const std::set<std::filesystem::path>& still_referenced);

}  // namespace vellumo::core::filesystem
