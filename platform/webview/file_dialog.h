// The desktop's own open and save dialogs (GtkFileChooserNative, through the desktop portal
// where there is one). A dialog is shown on the GTK main loop, not modal, while the thread that
// asked for it only waits for the answer: the windows and other calls go on meanwhile, and
// several dialogs may be open at once. Dialogs still open when the loop ends are answered as
// cancelled.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace vellumo::platform::webview {

enum class FileDialogKind { open_file, open_files, open_folder, save_file };

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; an empty list is passed on as it is
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::open_file;
  std::optional<std::string> folder;     // where the dialog opens
  std::optional<std::string> file_name;  // the suggested name (save dialogs)
  std::vector<FileDialogFilter> filters;
};

/// The chosen paths in the dialog's order, or none when the user cancelled (or the dialog
/// failed, which counts as a cancel).
using FileDialogAnswer = std::optional<std::vector<std::string>>;

/// Shows the dialog on the main loop and blocks the calling thread until it is answered.
/// Must not be called on the main thread (it would wait on itself): there it answers none.
FileDialogAnswer show_file_dialog(Application& app, const FileDialogRequest& request);

/// The dialogs on screen now. Any thread.
std::size_t open_file_dialog_count();

/// Closes every open dialog and answers it as cancelled, and answers as cancelled those not
/// shown yet. Main thread; the loop's end calls it too.
void cancel_open_file_dialogs();

}  // namespace vellumo::platform::webview
