// Plugin signatures: the publisher's Ed25519 key (a setting, all zeros when the build has none),
// the check of a plugin folder's "plugin.sig.json" and of a detached signature (the catalogue).
// A build without a usable key verifies nothing, so every check fails with
// publisher_key_unusable and nothing installs unsigned.
#pragma once

#include <array>
#include <map>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::plugins {

// The setting that holds the publisher key as 64 hexadecimal digits.
inline constexpr std::string_view kPublisherKeyVariable = "VELLUMO_PLUGIN_PUBLISHER_KEY";
// The key of a build without one.
inline constexpr std::string_view kPlaceholderPublisherKey =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The configured key text, read afresh: the setting when set and not empty, else the placeholder.
std::string publisher_key_text();

using PublisherKey = std::array<unsigned char, 32>;
// The key, when `key_text` is not the placeholder and decodes to a valid Ed25519 public key.
std::optional<PublisherKey> load_publisher_key(std::string_view key_text);

enum class PluginSignatureError {
  signature_missing,
  signature_malformed,
  signature_digest_mismatch,
  signature_invalid,
  publisher_key_unusable,
  signature_unsigned_file,
};
std::string_view signature_error_code(PluginSignatureError error);
std::string_view signature_error_message(PluginSignatureError error);

// 64 characters "0"-"9" / "a"-"f".
bool is_sha256_hex(std::string_view text) noexcept;
// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The text that "plugin.sig.json" signs: "<name>\n<digest>\n" per file, names in byte order.
std::string signed_file_list(const std::map<std::string, std::string>& files);

// Checks `folder`'s "plugin.sig.json" against `key_text`: the key first, then the document, the
// signature over the file list, the digests, and that nothing else lies in the folder.
std::expected<void, PluginSignatureError> verify_plugin_signature(const std::filesystem::path& folder,
                                                                  std::string_view key_text);

// Verifies a detached signature (128 hexadecimal digits) over `bytes`: success,
// signature_malformed, signature_invalid or publisher_key_unusable.
std::expected<void, PluginSignatureError> verify_detached_signature(std::string_view bytes,
                                                                    std::string_view signature_hex,
                                                                    std::string_view key_text);

}  // namespace vellumo::core::plugins
