/*
 * Builds a file chooser request from the caller's options, shows it on a separate thread and turns
 * the answer into JSON. open_dialog and save_dialog differ only in the request they build; both
 * then pass through run_dialog and dialog_answer_json.
 */
#include "src/core/filesystem/dialogs.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/async/one_shot.h"
#include "common/text/utf8.h"

namespace vellumo::core::filesystem {

namespace fs = std::filesystem;
namespace webview = platform::webview;

namespace {

void add_filters(webview::FileDialogRequest& request, const std::optional<DialogOpenOptions>& options) {
  if (!options || !options->filters) return;
  for (const auto& filter : *options->filters) request.filters.push_back({filter.name, filter.extensions});
}

// Runs the dialog on a thread of its own and awaits its answer.
boost::asio::awaitable<nlohmann::json> run_dialog(webview::Application& app, webview::FileDialogRequest request) {
  auto [sender, receiver] = common::async::make_one_shot<webview::FileDialogAnswer>();
  // The thread gets its own copy of the request, because the kind is still read after the wait. It
  // is detached and holds app by reference, so app must outlive any open dialog.
  std::thread([&app, request, sender = std::move(sender)]() mutable {
    sender.send(webview::show_file_dialog(app, request));
  }).detach();
  auto answer = co_await receiver.wait();
  // A wait that ends without an answer looks the same to the caller as a cancelled dialog.
  if (!answer) co_return nlohmann::json(nullptr);
  co_return dialog_answer_json(request.kind, *answer);
}

}  // namespace

webview::FileDialogRequest open_dialog_request(const std::optional<DialogOpenOptions>& options) {
  webview::FileDialogRequest request;
  if (options) {
    // directory is tested first, so with both flags set the result is a folder picker and the
    // answer is one path, not an array.
    if (options->directory.value_or(false)) {
      request.kind = webview::FileDialogKind::open_folder;
    } else if (options->multiple.value_or(false)) {
      request.kind = webview::FileDialogKind::open_files;
    }
    request.folder = options->default_path;
  }
  add_filters(request, options);
  return request;
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_default_path(const std::string& path) {
  std::error_code error;
  const fs::path given(path);
  // The overload with an error code answers false for a missing path instead of throwing. With no
  // such folder, "/home/a/x.txt" gives "/home/a" and "x.txt", while a bare "x.txt" gives only a
  // name.
  if (fs::is_directory(given, error)) return {path, std::nullopt};
  std::optional<std::string> folder;
  std::optional<std::string> name;
  if (given.has_parent_path() && !given.parent_path().empty()) folder = given.parent_path().string();
  if (given.has_filename()) name = given.filename().string();
  return {folder, name};
}

webview::FileDialogRequest save_dialog_request(const std::optional<DialogOpenOptions>& options) {
  webview::FileDialogRequest request;
  request.kind = webview::FileDialogKind::save_file;
  if (options && options->default_path) {
    auto [folder, name] = split_default_path(*options->default_path);
    request.folder = std::move(folder);
    request.file_name = std::move(name);
  }
  add_filters(request, options);
  return request;
}

nlohmann::json dialog_answer_json(webview::FileDialogKind kind, const webview::FileDialogAnswer& answer) {
  if (!answer || answer->empty()) return nullptr;
  if (kind == webview::FileDialogKind::open_files) {
    nlohmann::json paths = nlohmann::json::array();
    // File names on Linux are arbitrary bytes, and the JSON library throws when it serialises a
    // string that is not valid UTF-8.
    for (const auto& path : *answer) paths.push_back(common::text::to_valid_utf8(path));
    return paths;
  }
  return common::text::to_valid_utf8(answer->front());
}

boost::asio::awaitable<nlohmann::json> open_dialog(webview::Application& app, std::optional<DialogOpenOptions> options) {
  // This is no coroutine itself: the request is built during the call and passed by value, so
  // nothing refers to options after the return.
  return run_dialog(app, open_dialog_request(options));
}

boost::asio::awaitable<nlohmann::json> save_dialog(webview::Application& app, std::optional<DialogOpenOptions> options) {
  return run_dialog(app, save_dialog_request(options));
}

}  // namespace vellumo::core::filesystem
