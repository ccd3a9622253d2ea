/*
 * Looks the identifier up in the key-value store and, when no usable one is there, generates one
 * and returns it only once the store has saved it.
 */
#include "src/core/logging/install_id.h"

#include "common/text/uuid.h"
#include "platform/webview/key_value_store.h"

namespace vellumo::core::logging {

std::expected<std::string, std::string> get_or_create_install_id(const platform::webview::Application& app,
                                                                 const std::filesystem::path& data_folder) {
  auto store = platform::webview::open_store(app, data_folder / kStoreFileName);
  if (!store) return std::unexpected(store.error());
  // Needed again after the check below: a failed save puts this value back, whatever its type.
  auto previous = (*store)->get(kInstallIdKey);
  // A missing key, a value that is not a string and an empty string all lead to a new identifier
  // that replaces them.
  if (previous && previous->is_string()) {
    auto text = previous->get<std::string>();
    if (!text.empty()) return text;
  }
  std::string id = common::text::random_uuid_v4();
  (*store)->set(kInstallIdKey, id);
  if (auto saved = (*store)->save(); !saved) {
    // Not kept in memory either: the next call tries again rather than answer an unsaved one.
    if (previous) (*store)->set(kInstallIdKey, *previous);
    else (*store)->remove(kInstallIdKey);
    return std::unexpected(saved.error());
  }
  return id;
}

}  // namespace vellumo::core::logging
