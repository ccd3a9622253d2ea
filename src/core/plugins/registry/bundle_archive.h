// Unpacking a plugin bundle, a zip archive held in memory: at most 16 entries, each a regular
// file at the top level under a plain name seen once, each file created new without following a
// link, at most 32 MiB per file and 64 MiB in all whatever the headers claim.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "src/core/plugins/registry/registry_errors.h"

namespace vellumo::core::plugins {

// Unpacks `bytes` into `folder` (which exists); the first refusal ends the run, files written
// before it stay for the caller to remove with the folder.
std::expected<void, RegistryError> extract_bundle_archive(std::string_view bytes, const std::filesystem::path& folder);

// The SHA-256 of `bytes` as lower-case hexadecimal must equal `expected_sha256` exactly.
std::expected<void, RegistryError> verify_bundle_digest(std::string_view bytes, std::string_view expected_sha256);

// The digest check, then a new private folder under $TMPDIR (mkdtemp, ".tmpXXXXXX") with the
// bundle unpacked into it. On an error the folder is removed again.
std::expected<std::filesystem::path, RegistryError> prepare_plugin_bundle(std::string_view bytes,
                                                                          std::string_view expected_sha256);

}  // namespace vellumo::core::plugins
