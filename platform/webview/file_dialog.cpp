#include "platform/webview/file_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/webview/shell_gtk.h"

namespace vellumo::platform::webview {

namespace {

// One dialog from the request to its answer. `native` is set and released on the main thread,
// under g_mutex (the count reads it from any thread).
struct PendingDialog {
  FileDialogRequest request;
  std::promise<FileDialogAnswer> answer;
  bool answered = false;  // under g_mutex
  GtkFileChooserNative* native = nullptr;
};

std::mutex g_mutex;
std::list<std::shared_ptr<PendingDialog>> g_pending;  // asked for and not answered yet

void finish(const std::shared_ptr<PendingDialog>& dialog, FileDialogAnswer answer) {
  {
    std::lock_guard lock(g_mutex);
    if (dialog->answered) return;
    dialog->answered = true;
    g_pending.remove(dialog);
  }
  dialog->answer.set_value(std::move(answer));
}

// Takes the chooser off the screen and releases it (main thread).
void release_native(PendingDialog& dialog) {
  GtkFileChooserNative* native = nullptr;
  {
    std::lock_guard lock(g_mutex);
    native = std::exchange(dialog.native, nullptr);
  }
  if (native == nullptr) return;
  g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &dialog);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    auto* name = static_cast<gchar*>(item->data);
    paths.emplace_back(name);
    g_free(name);
  }
  g_slist_free(files);
  return paths;
}

std::shared_ptr<PendingDialog> find_pending(PendingDialog* raw) {
  std::lock_guard lock(g_mutex);
  for (const auto& dialog : g_pending) {
    if (dialog.get() == raw) return dialog;
  }
  return nullptr;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto dialog = find_pending(static_cast<PendingDialog*>(data));
  if (!dialog) return;
  FileDialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = chosen_paths(GTK_FILE_CHOOSER(native));
    if (!paths.empty()) answer = std::move(paths);
  }
  release_native(*dialog);
  finish(dialog, std::move(answer));
}

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::open_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::save_file: return GTK_FILE_CHOOSER_ACTION_SAVE;
    default: return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

// Builds and shows the chooser (main thread).
void present(const std::shared_ptr<PendingDialog>& dialog) {
  {
    std::lock_guard lock(g_mutex);
    if (dialog->answered) return;
  }
  const FileDialogRequest& request = dialog->request;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, nullptr, action_of(request.kind), nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::open_files);
  if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
  if (request.file_name && request.kind == FileDialogKind::save_file) {
    gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
  }
  for (const FileDialogFilter& filter : request.filters) {
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(file_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, file_filter);  // takes the floating reference
  }
  {
    std::lock_guard lock(g_mutex);
    dialog->native = native;
  }
  g_signal_connect(native, "response", G_CALLBACK(on_response), dialog.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

FileDialogAnswer show_file_dialog(Application&, const FileDialogRequest& request) {
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  auto dialog = std::make_shared<PendingDialog>();
  dialog->request = request;
  std::future<FileDialogAnswer> answer = dialog->answer.get_future();
  {
    std::lock_guard lock(g_mutex);
    g_pending.push_back(dialog);
  }
  Application::Impl::post_to_main([dialog] { present(dialog); });
  return answer.get();
}

std::size_t open_file_dialog_count() {
  std::lock_guard lock(g_mutex);
  std::size_t shown = 0;
  for (const auto& dialog : g_pending) shown += dialog->native != nullptr ? 1 : 0;
  return shown;
}

void cancel_open_file_dialogs() {
  std::list<std::shared_ptr<PendingDialog>> pending;
  {
    std::lock_guard lock(g_mutex);
    pending = g_pending;
  }
  for (const auto& dialog : pending) {
    release_native(*dialog);
    finish(dialog, std::nullopt);
  }
}

}  // namespace vellumo::platform::webview
