// The user's Blender path: the locator's override, kept in the secret store under
// "blender_path". An empty value is never written and counts as absent.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "src/secret_store/secret_store.h"

namespace vellumo::core::blender::locator {

inline constexpr char kBlenderPathKey[] = "blender_path";

// The stored text, or none; store errors, empty or non-UTF-8 values are failures.
std::expected<std::optional<std::string>, std::string> get_blender_path(const secret_store::SecretStoreState& state);

// Empty text clears the path; otherwise the text (or, for an ".app" folder, its
// "Contents/MacOS/Blender") must name a regular file, which is stored. After a change
// `start_setup` runs (the caller starts a Blender setup run there).
std::expected<void, std::string> set_blender_path(const secret_store::SecretStoreState& state, const std::string& path,
                                                  const std::function<void()>& start_setup);

// The stored path when there is a usable one; every failure gives none.
std::optional<std::string> read_stored_blender_path(const secret_store::SecretStoreState& state);

}  // namespace vellumo::core::blender::locator
