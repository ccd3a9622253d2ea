// The command table: one row per command the front end may call, with its kind and its
// arguments in the order the dispatch obtains them. A later subsystem adds its commands by
// adding rows here (and the operation in its own component).
#include <array>
#include <map>
#include <memory>
#include <string>

#include "src/app/account_states.h"
#include "src/app/blender/diagnostics_commands.h"
#include "src/app/blender/status_commands.h"
#include "src/app/checkpoint_store_wiring.h"
#include "src/app/checkpoint_wiring.h"
#include "src/app/library_root.h"
#include "src/app/mcp_servers_state.h"
#include "src/app/setup.h"
#include "src/app/claude_code_env.h"
#include "src/app/system_commands.h"
#include "src/app/dispatch.h"
#include "src/app/external_agent_states.h"
#include "src/core/auth/agent_token.h"
#include "src/core/server/external_agent/setup_commands.h"
#include "platform/process/desktop_open.h"
#include "src/core/auth/session_commands.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/locator/blender_path_setting.h"
#include "src/core/blender/restart/blender_restart.h"
#include "src/core/logging/blender_launch/blender_launch.h"
#include "src/core/logging/connectivity_probe/connectivity_probe.h"
#include "src/core/logging/error_reports/report_commands.h"
#include "src/core/logging/install_id.h"
#include "src/core/auth/signin/config_check.h"
#include "src/core/server/model_relay/remote_provider_commands.h"
#include "src/core/server/model_relay/turn_stores.h"
#include "src/core/app/settings.h"
#include "src/core/filesystem/dialogs.h"
#include "src/core/filesystem/file_commands.h"
#include "src/core/filesystem/attachments.h"
#include "src/core/filesystem/workspace_media.h"
#include "src/core/server/media/video_job.h"
#include "src/core/downloads/tasks/download_task.h"
#include "src/core/auth/agent_token.h"
#include "src/core/plugins/commands/plugin_commands.h"
#include "src/core/extensions/extension_commands.h"
#include "src/core/threads/threads.h"
#include "src/core/updater/diagnostics.h"
#include "src/core/updater/update_commands.h"
#include "src/core/state/state.h"
#include "src/core/vudod_process/spawn.h"
#include "src/core/vudod_process/startup.h"
#include "src/app/turns/turn_traces.h"
#include "src/gen/app_context.h"
#include "utils/archive/decompress.h"
#include "common/async/runtime.h"

namespace vellumo::app {

namespace {

namespace settings = core::app;
namespace agents = core::server::external_agent;
using core::state::AppState;
using core::state::LocalServerBoundAt;
using core::state::LocalServerPort;
using secret_store::SecretStoreState;
namespace auth = core::auth;
namespace relay = core::server::model_relay;
namespace reports = core::logging::error_reports;
namespace vudod = core::vudod_process;
using vudod::VudodProcessRegistry;
namespace process_records = core::vudod_process::records;
using boost::asio::awaitable;
using core::records::Json;
namespace files = core::filesystem;
using FileArgs = std::vector<std::string>;

// The diagnostics file's folder (the data folder) and the application's version.
std::expected<core::updater::DiagnosticsContext, std::string> updater_diagnostics_context(Application& app) {
  // A missing data folder ends the lookup here with the folder's own error text, so neither
  // updater command that calls this helper writes a record without a place for it. The folder is
  // looked up on each call, so a folder changed while the application runs is picked up by the
  // next record.
  auto folder = settings::get_tovra_data_folder_path();
  if (!folder) return std::unexpected(folder.error());
  // The context owns copies of both values. The commands can use it for their whole run without
  // going back to the application object.
  core::updater::DiagnosticsContext context;
  context.data_folder = *folder;
  context.app_version = app.config().version;
  return context;
}

// The data folder, asked for afresh by every file command that needs it.
const files::DataFolderSource& data_folder() {
  // Made once, on the first call, and shared from then on; C++ makes the set-up of a function's
  // static variable thread-safe, which matters because the blocking pool calls this too. What is
  // kept is the source, not a folder. In data_folder()() the first pair of brackets fetches the
  // source and the second asks it for the folder, which may answer an error.
  static const files::DataFolderSource source = files::configured_data_folder();
  return source;
}

// The chat threads' attachment store behind the two attachment commands.
const files::AttachmentStore& attachment_store() {
  // One store for the whole process, holding two functions: one that stores an image's bytes under
  // a folder and one that turns a path text into an attachment path. Both are handed the folder on
  // each call, so the store itself is tied to no data folder. The save and resolve rows share it
  // by reference, which stays valid because the object is static.
  static const files::AttachmentStore store{
      [](const std::filesystem::path& folder, std::string_view extension, std::string bytes) {
        return files::store_image_attachment(folder, extension, bytes);
      },
      [](const std::filesystem::path& folder, std::string_view path) {
        return files::resolve_attachment_path(folder, path);
      }};
  return store;
}

using ThreadAnswer = std::expected<nlohmann::json, std::string>;

// Runs a thread command on the blocking pool with the data folder: the commands hold a thread's
// lock across their file work.
template <class Op>
boost::asio::awaitable<ThreadAnswer> run_thread_command(Op op) {
  // The operation moves into the job, so the job owns what the operation captured and needs
  // nothing from the caller's stack. The job is not mutable, so its captures are const when it
  // runs: an operation passed in here must be callable as const, and an operation lambda marked
  // mutable would not compile.
  auto job = [op = std::move(op)]() -> ThreadAnswer {
    // Asked for inside the job, so the lookup also happens on the pool and sees the folder as it
    // is when the job runs, not as it was when the command arrived.
    auto folder = data_folder()();
    if (!folder) return std::unexpected(folder.error());
    // The operation runs only once a folder is known. It gets the process's thread state by
    // reference and the folder as a plain path, so the operations need no error handling of their
    // own for the folder.
    return op(core::threads::thread_state(), *folder);
  };
  // The job must be moved in, since it may hold a whole message or thread document. The coroutine
  // then waits without blocking its executor, and the job's answer, value or error text, passes
  // through unchanged.
  auto blocking = common::async::run_blocking(std::move(job));
  co_return co_await std::move(blocking);
}


// The version carried by every "checkpoints:preview" event.
constexpr int kCheckpointsPreviewVersion = 1;

// ---- External-agent set-ups ----------------------------------------------------------------

std::optional<std::uint16_t> bound_local_port(Application& app) {
  // A lookup that can come back empty, unlike the rows that list LocalServerPort as an argument.
  // Without that state the answer is nullopt, not a port of 0, and external_setup_context gets to
  // decide what a missing port means for the set-up.
  auto* port = app.try_state<LocalServerPort>();
  if (port == nullptr) return std::nullopt;
  return port->port;
}

using SetupAnswer = std::expected<nlohmann::json, nlohmann::json>;

// Gives the set-up commands, the forget command and the mark-configured command one answer form.
// Success carries no data and becomes JSON null; a failure becomes the object that
// setup_failure_json builds. A command that used another form would make the front end handle its
// failures separately.
SetupAnswer setup_answer(const std::expected<void, agents::SetupFailure>& done) {
  if (!done) return std::unexpected(agents::setup_failure_json(done.error()));
  return nlohmann::json(nullptr);
}

// Shared by the Claude Code and Grok rows. The store comes as a shared pointer by value: it lives
// in the coroutine frame, so the *store reference handed on below stays valid while the set-up is
// suspended, even if the registry lets go of its own pointer. The application reference is read
// only before the first wait.
awaitable<SetupAnswer> setup_through_cli(Application& app, std::shared_ptr<agents::ConnectionsStore> store,
                                         agents::CliApp which) {
  // The id is chosen by a two-way test: claude_code gives "claudeCode" and every other value gives
  // "grok". A third CliApp value would therefore run under the Grok id unless it gets a case of
  // its own here.
  const std::string_view app_id = which == agents::CliApp::claude_code ? "claudeCode" : "grok";
  // The application data folder goes in as a value or an error and the port as a value or nullopt,
  // so the refusals for both are made in one place. A refusal answers at once, before any set-up
  // work has begun.
  auto context = agents::external_setup_context(app_id, settings::app_data_dir_or_error(), bound_local_port(app));
  if (!context) co_return std::unexpected(agents::setup_failure_json(context.error()));
  agents::ExternalSetupContext ready = std::move(*context);
  // Taken afresh for each set-up, so the set-up works with the process environment as it is at
  // this call.
  agents::SetupEnvironment environment = agents::SetupEnvironment::of_process();
  // The context and the environment move into the set-up because it outlives this statement; only
  // the store goes by reference, kept alive by this function's own shared pointer.
  auto external_agent_setup_cli_awaitable = agents::external_agent_setup_cli(which, std::move(ready), *store,
                                                                             std::move(environment));
  auto done = co_await std::move(external_agent_setup_cli_awaitable);
  co_return setup_answer(done);
}

// The counterpart of the set-ups. It needs no bound port and no set-up context, so an application
// can be forgotten while the local server is not up. The id and the store are held by value for
// the length of the wait.
awaitable<SetupAnswer> forget_external_app(std::string app_id, std::shared_ptr<agents::ConnectionsStore> store) {
  // A failed folder lookup is not tested here: it travels on as the error it is, and
  // external_agent_forget settles what can still be done.
  auto data_folder = settings::app_data_dir_or_error();
  agents::SetupEnvironment environment = agents::SetupEnvironment::of_process();
  auto external_agent_forget_awaitable = agents::external_agent_forget(std::move(app_id), *store,
                                                                       std::move(data_folder), std::move(environment));
  auto done = co_await std::move(external_agent_forget_awaitable);
  co_return setup_answer(done);
}

// Holds the rows. Each has a name, a callable and argument descriptors, and the descriptors must
// match the callable's parameters in number, order and type: for "mv", AppHandle feeds
// Application& and Value<FileArgs> feeds args. The text in a descriptor is its external name, so
// "outputDir" feeds output_dir; renaming the C++ parameter is harmless, while renaming the text
// changes what the front end must send. A sync or async row has a plain callable, a coroutine row
// one that returns an awaitable.
const auto& rows() {
  // Built on the first call and never changed or freed afterwards, which is what lets
  // command_table hand out a view of it. The array's element type is deduced from the rows, so
  // every builder must yield the same row type; one row of another type stops the whole table from
  // compiling.
  static const std::array table = {
      // File system.
      sync_command("join_path", [](Application&, const FileArgs& args) { return files::join_path(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("mkdir", [](Application&, const FileArgs& args) { return files::mkdir(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("exists_sync",
                   [](Application&, const FileArgs& args) { return files::exists_sync(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("readdir_sync",
                   [](Application&, const FileArgs& args) { return files::readdir_sync(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("read_file_sync",
                   [](Application&, const FileArgs& args) { return files::read_file_sync(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("rm", [](Application&, const FileArgs& args) { return files::rm(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("decompress",
                   [](Application&, const std::string& path, const std::string& output_dir) {
                     // The archive code is given a function for resolving paths in place of the
                     // folder itself, so paths it resolves go by the same data-folder scope as the
                     // file commands, and the archive utility needs no link to the settings.
                     return utils::archive::decompress(path, output_dir, [](std::string_view text) {
                       return files::resolve_scoped_path(data_folder(), text);
                     });
                   },
                   AppHandle{"app"}, Value<std::string>{"path"}, Value<std::string>{"outputDir"}),
      sync_command("mv", [](Application&, const FileArgs& args) { return files::mv(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("file_stat",
                   [](Application&, const std::string& path) { return files::file_stat(data_folder(), path); },
                   AppHandle{"appHandle"}, Value<std::string>{"args"}),
      sync_command("write_file_sync",
                   [](Application&, const FileArgs& args) { return files::write_file_sync(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command("write_blob", [](Application&, const FileArgs& args) { return files::write_blob(data_folder(), args); },
                   AppHandle{"appHandle"}, Value<FileArgs>{"args"}),
      sync_command(
          "write_yaml",
          [](Application&, const nlohmann::json& data, const std::string& save_path) {
            // The document is taken as arbitrary JSON, so its shape is not checked at this point.
            // Document first, path second: the external names are "data" and "savePath".
            return files::write_yaml(data_folder(), data, save_path);
          },
          AppHandle{"app"}, Value<nlohmann::json>{"data"}, Value<std::string>{"savePath"}),
      sync_command("read_yaml", [](Application&, const std::string& path) { return files::read_yaml(data_folder(), path); },
                   AppHandle{"app"}, Value<std::string>{"path"}),

      // Open and save dialogs.
      coroutine_command(
          "open_dialog",
          [](std::optional<files::DialogOpenOptions> options, Application& app) {
            // The lambda takes the options first because the row lists them first, then swaps the
            // order for the call. An absent "options" arrives as nullopt and is passed on as such,
            // so the defaults are chosen by the dialog code and not here.
            return files::open_dialog(app, std::move(options));
          },
          Optional<files::DialogOpenOptions>{"options"}, AppHandle{"app"}),
      coroutine_command(
          "save_dialog",
          [](std::optional<files::DialogOpenOptions> options, Application& app) {
            // Uses the same option record as the open dialog, so a field added to
            // DialogOpenOptions reaches both commands.
            return files::save_dialog(app, std::move(options));
          },
          Optional<files::DialogOpenOptions>{"options"}, AppHandle{"app"}),

      // Chat threads, their assistants and messages.
      coroutine_command(
          "list_threads",
          [](Application&) {
            // The only thread operation that leaves the thread state unused: listing needs just
            // the folder. The parameter must still be there, because run_thread_command passes the
            // state to every operation.
            return run_thread_command(
                [](core::threads::ThreadState&, const std::filesystem::path& folder) { return core::threads::list_threads(folder); });
          },
          AppHandle{"appHandle"}),
      coroutine_command(
          "create_thread",
          [](Application&, nlohmann::json thread) {
            // The document is moved into the operation, not captured by reference. This lambda
            // returns as soon as the awaitable is made, and the work runs later on another thread,
            // so a reference to the parameter would dangle. The same holds for each thread command
            // below.
            return run_thread_command([thread = std::move(thread)](auto& state, const std::filesystem::path& folder) {
              return core::threads::create_thread(state, folder, thread);
            });
          },
          AppHandle{"appHandle"}, Value<nlohmann::json>{"thread"}),
      coroutine_command(
          "modify_thread",
          [](Application&, nlohmann::json thread) {
            // The thread is not named by a separate argument here, unlike in delete_thread: the
            // whole document is what modify_thread receives, so whatever identifies the thread has
            // to be inside it.
            return run_thread_command([thread = std::move(thread)](auto& state, const std::filesystem::path& folder) {
              return core::threads::modify_thread(state, folder, thread);
            });
          },
          AppHandle{"appHandle"}, Value<nlohmann::json>{"thread"}),
      coroutine_command(
          "delete_thread",
          [](Application&, std::string thread_id) {
            return run_thread_command([thread_id = std::move(thread_id)](auto& state, const std::filesystem::path& folder) {
              return core::threads::delete_thread(state, folder, thread_id);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"threadId"}),
      coroutine_command(
          "get_thread_assistant",
          [](Application&, std::string thread_id) {
            return run_thread_command([thread_id = std::move(thread_id)](auto& state, const std::filesystem::path& folder) {
              return core::threads::get_thread_assistant(state, folder, thread_id);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"threadId"}),
      coroutine_command(
          "create_thread_assistant",
          [](Application&, std::string thread_id, nlohmann::json assistant) {
            // Both values need an init capture of their own, since both are used on the pool after
            // this call has returned. The assistant is a separate document, so the thread's id has
            // to come along with it.
            return run_thread_command([thread_id = std::move(thread_id), assistant = std::move(assistant)](
                                          auto& state, const std::filesystem::path& folder) {
              return core::threads::create_thread_assistant(state, folder, thread_id, assistant);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"threadId"}, Value<nlohmann::json>{"assistant"}),
      coroutine_command(
          "modify_thread_assistant",
          [](Application&, std::string thread_id, nlohmann::json assistant) {
            return run_thread_command([thread_id = std::move(thread_id), assistant = std::move(assistant)](
                                          auto& state, const std::filesystem::path& folder) {
              return core::threads::modify_thread_assistant(state, folder, thread_id, assistant);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"threadId"}, Value<nlohmann::json>{"assistant"}),
      coroutine_command(
          "list_messages",
          [](Application&, std::string thread_id) {
            // Unlike list_threads this passes the thread state on, so listing messages can be
            // coordinated with the commands that write the same thread.
            return run_thread_command([thread_id = std::move(thread_id)](auto& state, const std::filesystem::path& folder) {
              return core::threads::list_messages(state, folder, thread_id);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"threadId"}),
      coroutine_command(
          "create_message",
          [](Application&, nlohmann::json message) {
            // Only the message document is sent. There is no "threadId" argument as in
            // list_messages or delete_message, so the thread must be found from the document.
            return run_thread_command([message = std::move(message)](auto& state, const std::filesystem::path& folder) {
              return core::threads::create_message(state, folder, message);
            });
          },
          AppHandle{"appHandle"}, Value<nlohmann::json>{"message"}),
      coroutine_command(
          "modify_message",
          [](Application&, nlohmann::json message) {
            return run_thread_command([message = std::move(message)](auto& state, const std::filesystem::path& folder) {
              return core::threads::modify_message(state, folder, message);
            });
          },
          AppHandle{"appHandle"}, Value<nlohmann::json>{"message"}),
      coroutine_command(
          "delete_message",
          [](Application&, std::string thread_id, std::string message_id) {
            // The message is named by two ids, both plain strings. Their order has to be the same
            // in the row, the lambda and the call, because the compiler cannot tell a swap.
            return run_thread_command([thread_id = std::move(thread_id), message_id = std::move(message_id)](
                                          auto& state, const std::filesystem::path& folder) {
              return core::threads::delete_message(state, folder, thread_id, message_id);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"threadId"}, Value<std::string>{"messageId"}),
      coroutine_command(
          "delete_image_attachment",
          [](Application&, std::string path) {
            // The return type is written out because the body returns two different types, an
            // error wrapper and a JSON value; without it the lambda's type could not be deduced.
            return run_thread_command([path = std::move(path)](auto& state, const std::filesystem::path& folder) -> ThreadAnswer {
              auto removed = core::threads::delete_image_attachment(state, folder, path);
              if (!removed) return std::unexpected(removed.error());
              // The successful result is wrapped as JSON so that this operation has the same
              // answer type as the other thread commands and can go through run_thread_command.
              return nlohmann::json(*removed);
            });
          },
          AppHandle{"appHandle"}, Value<std::string>{"path"}),
      coroutine_command(
          "save_image_attachment",
          [](Application&, const CommandRequest& request) {
            // The job owns copies: it may outlive the request when the command's task is dropped.
            auto job = [raw_body = request.raw_body, headers = request.headers] {
              return files::save_image_attachment(attachment_store(), data_folder(), raw_body, headers);
            };
            // This lambda is an ordinary function that returns an awaitable. The request reference
            // is read only while the job is being built, before the return, so nothing that runs
            // later refers to the request.
            return common::async::run_blocking(std::move(job));
          },
          AppHandle{"appHandle"}, WholeRequest{}),
      coroutine_command(
          "resolve_image_attachment",
          [](Application&, std::string path) {
            // Does not use run_thread_command, because resolving a path needs the attachment store
            // and the folder source but no thread state. The path is moved into the job for the
            // same lifetime reason as in the thread commands.
            auto job = [path = std::move(path)] {
              return files::resolve_image_attachment(attachment_store(), data_folder(), path);
            };
            return common::async::run_blocking(std::move(job));
          },
          AppHandle{"appHandle"}, Value<std::string>{"path"}),

      // Chat workspace media (the attachment rows come with the chat threads' store).
      sync_command(
          "write_workspace_media",
          [](Application&, const CommandRequest& request) {
            // Reads the body and headers straight from the request, with no copies, in contrast to
            // save_image_attachment. That is sound because this is a synchronous row: the work is
            // finished before the lambda returns. Moving it to a pool would require the job to own
            // both.
            return files::write_workspace_media(data_folder(), request.raw_body, request.headers);
          },
          AppHandle{"appHandle"}, WholeRequest{}),
      async_command(
          "copy_workspace_media",
          [](Application&, const std::string& chat_id, const std::string& file_name, const std::string& destination) {
            // Three strings in a row with the same type: chat, file name, destination. The
            // compiler accepts them in any order, so a change to the row's list must be matched
            // here by hand.
            return files::copy_workspace_media(data_folder(), chat_id, file_name, destination);
          },
          AppHandle{"appHandle"}, Value<std::string>{"chatId"}, Value<std::string>{"fileName"},
          Value<std::string>{"destination"}),

      // Application configuration and data folder.
      sync_command("get_app_configurations", [](Application&) { return settings::get_app_configurations(); },
                   AppHandle{"appHandle"}),
      sync_command("get_user_home_path", [](Application&) { return settings::get_user_home_path(); },
                   AppHandle{"app"}),
      sync_command(
          "update_app_configuration",
          [](Application&, const settings::AppConfiguration& configuration) {
            return settings::update_app_configuration(configuration);
          },
          AppHandle{"appHandle"}, Value<settings::AppConfiguration>{"configuration"}),
      sync_command(
          "get_tovra_data_folder_path",
          [](Application&) -> std::expected<std::string, std::string> {
            // The settings code answers a path, which is turned into text for the front end. The
            // two results have different value types, so the error has to be wrapped anew instead
            // of returning the lookup's result whole.
            auto folder = settings::get_tovra_data_folder_path();
            if (!folder) return std::unexpected(folder.error());
            return folder->string();
          },
          AppHandle{"appHandle"}),
      // Model downloads: one task of several files, its progress sent as window events.
      coroutine_command(
          "download_files",
          [](std::vector<core::downloads::records::DownloadItem> items, std::string task_id, nlohmann::json headers,
             Application& app) -> awaitable<std::expected<void, std::string>> {
            // Gathers everything the download needs from its surroundings, so the download code
            // itself does not depend on the application object.
            core::downloads::DownloadEnvironment environment;
            auto folder = settings::get_tovra_data_folder_path();
            // Checked before the client is made or a task is started, so without a data folder the
            // command fails with the folder's error and leaves no task behind.
            if (!folder) co_return std::unexpected(folder.error());
            environment.data_folder = *folder;
            // Events are passed as a name and JSON text. The last argument of parse turns
            // exceptions off: malformed text yields a discarded value and not an exception thrown
            // into the running download. The application is captured by reference and must outlive
            // the download.
            environment.emit = [&app](const std::string& name, const std::string& payload) {
              // An event the window channel refuses (a task id it cannot carry) is dropped; the
              // download itself goes on.
              (void)app.emit(name, platform::webview::Json::parse(payload, nullptr, false));
            };
            // The HTTP client is made on the executor this command is running on, so its work is
            // scheduled together with the coroutine that waits for it.
            auto executor = co_await boost::asio::this_coro::executor;
            environment.client = utils::http_client::HttpClient::create(executor);
            environment.journal = core::downloads::application_transfer_journal();
            // The process's list of download tasks, fetched through the same accessor that
            // cancel_download_task uses. This shared list is what lets a later cancel find the
            // task by its id; a list made locally would put the task out of reach.
            auto tasks = core::downloads::application_download_tasks();
            // Items, headers and task id are moved because the download runs on after this
            // statement. The task id comes from the front end, so the caller knows it before the
            // first event arrives and can use it to cancel.
            auto download_files_awaitable = core::downloads::download_files(std::move(tasks), std::move(environment),
                                                                            std::move(items), std::move(task_id),
                                                                            std::move(headers));
            co_return co_await std::move(download_files_awaitable);
          },
          Value<std::vector<core::downloads::records::DownloadItem>>{"items"}, Value<std::string>{"taskId"},
          Value<nlohmann::json>{"headers"}, AppHandle{"app"}),
      coroutine_command(
          "cancel_download_task",
          [](std::string task_id) -> awaitable<std::expected<void, std::string>> {
            // There is nothing to wait for: the call finishes at once, and the coroutine form only
            // fits the row's kind. An unknown or finished task id is for the download code to
            // answer, through the error text side of the result.
            co_return core::downloads::cancel_download_task(*core::downloads::application_download_tasks(), task_id);
          },
          Value<std::string>{"taskId"}),
      // Video jobs: one poll of a job into the chat's workspace folder.
      coroutine_command(
          "video_job_status",
          [](std::string chat_id, std::string job_id, Application&,
             const SecretStoreState& secrets) -> awaitable<std::expected<Json, platform::webview::Json>> {
            // The settings are filled as far as possible. A missing folder, secret store or token
            // leaves its field at the default and the poll goes on, so such gaps are answered by
            // video_job_status; download_files, by contrast, refuses at once without a folder.
            core::server::media::VideoJobStatusSettings settings;
            // The local variable has the same name as the namespace alias, yet settings:: still
            // means core::app here: in front of :: the language looks only for namespaces, types
            // and templates, not for variables.
            if (auto folder = settings::get_tovra_data_folder_path()) settings.data_folder = *folder;
            // The tests peel one layer each. The store lookup may fail; then the reading of the
            // token may fail; and a reading that worked may still find no token, since the value
            // is itself an optional. Only after all three does **token name the string.
            if (auto store = secret_store::require_secret_store(secrets)) {
              if (auto token = auth::load_session_token(**store); token && *token) settings.session_token = **token;
            }
            settings.services_base_url = core::auth::services_api_base_url();
            // As in download_files, the client belongs to the executor of the running command, so
            // it must not be kept beyond this call.
            auto executor = co_await boost::asio::this_coro::executor;
            settings.client = utils::http_client::HttpClient::create(executor);
            auto video_job_status_awaitable = core::server::media::video_job_status(
                std::move(settings), std::move(chat_id), std::move(job_id));
            auto result = co_await std::move(video_job_status_awaitable);
            if (!result) {
              // The failure record is written as compact text and parsed again, which carries it
              // from the records' JSON form into the one the webview layer expects as this
              // command's error type.
              co_return std::unexpected(platform::webview::Json::parse(core::records::to_compact(result.error())));
            }
            co_return core::records::to_json(*result);
          },
          Value<std::string>{"chatId"}, Value<std::string>{"jobId"}, AppHandle{"app"},
          State<SecretStoreState>{"secretStoreState"}),
      sync_command("get_configuration_file_path", [](Application&) { return settings::get_configuration_file_path(); },
                   AppHandle{"appHandle"}),
      sync_command("default_data_folder_path", [](Application&) { return settings::default_data_folder_path(); },
                   AppHandle{"appHandle"}),
      sync_command(
          "change_app_data_folder",
          [](Application&, const std::string& new_data_folder) {
            // The new folder is handed over as text. Rows that ask data_folder() or the settings
            // afresh need no notice of the change.
            return settings::change_app_data_folder(new_data_folder);
          },
          AppHandle{"appHandle"}, Value<std::string>{"newDataFolder"}),

      // System facilities.
      on_calling_thread(sync_command("relaunch", [](Application& app) { relaunch(app); }, AppHandle{"app"})),
      sync_command("open_app_directory", [](Application&) { return open_app_directory(); }, AppHandle{"app"}),
      sync_command("open_file_explorer", [](const std::string& path) { return open_file_explorer(path); },
                   Value<std::string>{"path"}),
      on_calling_thread(sync_command(
          "factory_reset",
          [](Application& app, AppState&, std::optional<bool> keep_app_data, std::optional<bool> keep_models_and_configs) {
            // The unnamed AppState parameter is not used, but it has to stay while the row lists
            // that state, because parameters and descriptors are matched by position. The two
            // flags are forwarded as optionals, so "not given" remains distinct from false.
            factory_reset(app, keep_app_data, keep_models_and_configs);
          },
          AppHandle{"appHandle"}, State<AppState>{"state"}, Optional<bool>{"keepAppData"},
          Optional<bool>{"keepModelsAndConfigs"})),
      async_command("read_logs", [](Application& app) { return read_logs(app); }, AppHandle{"app"}),
      async_command("read_redacted_log_tail", [](Application& app) { return read_redacted_log_tail(app); },
                    AppHandle{"app"}),
      sync_command("is_library_available", [](const std::string& library) { return is_library_available(library); },
                   Value<std::string>{"library"}),
      sync_command(
          "launch_claude_code_with_config",
          [](const std::string& api_url, const std::optional<std::string>& api_key,
             const std::optional<std::string>& big_model, const std::optional<std::string>& medium_model,
             const std::optional<std::string>& small_model, const std::vector<nlohmann::json>& custom_env_vars) {
            // Only the address and the list of extra variables are required; an empty list is
            // fine. The key and the three model names may each be absent, and an absent one is
            // passed on as nullopt and not as an empty string.
            return launch_claude_code_with_config(api_url, api_key, big_model, medium_model, small_model,
                                                  custom_env_vars);
          },
          Value<std::string>{"apiUrl"}, Optional<std::string>{"apiKey"}, Optional<std::string>{"bigModel"},
          Optional<std::string>{"mediumModel"}, Optional<std::string>{"smallModel"},
          Value<std::vector<nlohmann::json>>{"customEnvVars"}),
      sync_command("clear_claude_code_env", [] { clear_claude_code_env(); }),
      sync_command("debug_trigger_panic", [] { return debug_trigger_panic(); }),

      // Version and run-time flags.
      sync_command("get_app_version", [] { return std::string(gen::kVersion); }),
      sync_command("get_vudod_app_server_runtime_flag", [] { return read_env_flag("VELLUMO_VUDOD_APP_SERVER"); }),
      sync_command("get_vudod_responses_websockets_flag",
                   [] { return read_env_flag("VELLUMO_VUDOD_RESPONSES_WEBSOCKETS"); }),
      sync_command("get_vudod_reasoning_summary_flag", [] { return read_env_flag("VELLUMO_VUDOD_REASONING_SUMMARY"); }),

      // MCP servers: configuration, activation, listings, tool calls, restart.
      coroutine_command(
          "get_mcp_configs", [](Application&, McpServersState& mcp) { return core::mcp::get_mcp_configs(mcp.runtime); },
          AppHandle{"app"}, State<McpServersState>{"state"}),
      coroutine_command(
          "save_mcp_configs",
          [](Application&, std::string configs, McpServersState& mcp) {
            // The lambda only starts the operation and returns its awaitable. The runtime is
            // reached through a reference to the registered state, so that state has to live at
            // least as long as the save is running.
            return core::mcp::save_mcp_configs(mcp.runtime, std::move(configs));
          },
          AppHandle{"app"}, Value<std::string>{"configs"}, State<McpServersState>{"state"}),
      coroutine_command(
          "activate_mcp_server",
          [](Application&, McpServersState& mcp, std::string name, nlohmann::json config) {
            // Here the state comes before the name and configuration, while save_mcp_configs lists
            // it after its text. Either order works, as long as the row and the lambda agree.
            return core::mcp::activate_mcp_server(mcp.runtime, std::move(name), std::move(config));
          },
          AppHandle{"app"}, State<McpServersState>{"state"}, Value<std::string>{"name"},
          Value<nlohmann::json>{"config"}),
      coroutine_command(
          "deactivate_mcp_server",
          [](Application&, McpServersState& mcp, std::string name) {
            // Needs just the name under which the server was activated; no configuration has to be
            // repeated to shut it down.
            return core::mcp::deactivate_mcp_server(mcp.runtime, std::move(name));
          },
          AppHandle{"app"}, State<McpServersState>{"state"}, Value<std::string>{"name"}),
      coroutine_command(
          "get_connected_servers", [](McpServersState& mcp) { return core::mcp::get_connected_servers(mcp.runtime); },
          State<McpServersState>{"state"}),
      coroutine_command(
          "get_server_summaries", [](McpServersState& mcp) { return core::mcp::get_server_summaries(mcp.runtime); },
          State<McpServersState>{"state"}),
      coroutine_command(
          "get_tools", [](Application&, McpServersState& mcp) { return core::mcp::get_tools(mcp.runtime); },
          AppHandle{"app"}, State<McpServersState>{"state"}),
      coroutine_command(
          "get_tools_for_servers",
          [](Application&, McpServersState& mcp, std::vector<std::string> names) {
            // The external name is "serverNames". An empty list is a valid argument and is passed
            // on, so it does not turn into a request for all servers at this level; get_tools is
            // the command for that.
            return core::mcp::get_tools_for_servers(mcp.runtime, std::move(names));
          },
          AppHandle{"app"}, State<McpServersState>{"state"}, Value<std::vector<std::string>>{"serverNames"}),
      coroutine_command(
          "call_tool",
          [](McpServersState& mcp, std::string tool, std::optional<std::string> server,
             std::optional<nlohmann::json> arguments, std::optional<std::string> token) {
            // Only the tool's name is required. The server may be left out, and so may the
            // arguments, which is not the same as sending an empty object. The token is the link
            // to cancel_tool_call: that command takes nothing but a token, so a call started
            // without one cannot be named for cancelling.
            return core::mcp::call_tool(mcp.runtime, std::move(tool), std::move(server), std::move(arguments),
                                        std::move(token));
          },
          State<McpServersState>{"state"}, Value<std::string>{"toolName"}, Optional<std::string>{"serverName"},
          Optional<nlohmann::json>{"arguments"}, Optional<std::string>{"cancellationToken"}),
      coroutine_command(
          "cancel_tool_call",
          [](McpServersState& mcp, std::string token) { return core::mcp::cancel_tool_call(mcp.runtime, std::move(token)); },
          State<McpServersState>{"state"}, Value<std::string>{"cancellationToken"}),
      coroutine_command(
          "check_tovra_browser_extension_connected",
          [](McpServersState& mcp) { return core::mcp::check_tovra_browser_extension_connected(mcp.runtime); },
          State<McpServersState>{"state"}),
      coroutine_command(
          "restart_mcp_servers",
          [](Application&, McpServersState& mcp) { return core::mcp::restart_mcp_servers(mcp.runtime); },
          AppHandle{"app"}, State<McpServersState>{"state"}),

      // The update check and the diagnostics of update installs.
      coroutine_command(
          "check_for_app_updates",
          [](std::string nonce_seed, std::string current_version) {
            // The version to compare with is the one the front end sends, not the one in the
            // application's configuration, which updater_diagnostics_context uses for the records.
            // The two strings have the same type, so their order matters.
            return core::updater::check_for_app_updates_command(std::move(nonce_seed), std::move(current_version));
          },
          Value<std::string>{"nonceSeed"}, Value<std::string>{"currentVersion"}),
      async_command(
          "record_updater_install_attempt",
          [](Application& app, std::string target, std::optional<std::string> current,
             std::optional<std::string> url, bool force, std::optional<std::vector<std::string>> installed,
             std::optional<std::vector<std::string>> running, std::optional<bool> connected)
              -> std::expected<core::records::Json, std::string> {
            // Built before the arguments are moved anywhere, so a missing data folder ends the
            // command with nothing recorded.
            auto context = updater_diagnostics_context(app);
            if (!context) return std::unexpected(context.error());
            // Filled by position, not by name. The installed and running lists have the same type,
            // as have the current version and the address, so a swapped pair would compile and be
            // recorded under the wrong heading. A new field in AttemptArguments has to be added
            // here at the matching place.
            core::updater::AttemptArguments arguments{std::move(target), std::move(current),  std::move(url),
                                                      force,             std::move(installed), std::move(running),
                                                      connected};
            auto response = core::updater::record_updater_install_attempt(*context, arguments);
            if (!response) return std::unexpected(response.error());
            // The response is a record and has to be converted for the front end. The stage
            // command below answers no data, so it can return its result directly.
            return core::records::to_json(*response);
          },
          AppHandle{"app"}, Value<std::string>{"targetVersion"}, Optional<std::string>{"currentVersion"},
          Optional<std::string>{"updateUrl"}, Value<bool>{"forceUpdate"},
          Optional<std::vector<std::string>>{"blenderInstalled"}, Optional<std::vector<std::string>>{"blenderRunning"},
          Optional<bool>{"blenderConnected"}),
      async_command(
          "record_updater_install_stage",
          [](Application& app, core::updater::records::UpdaterStageInput input) -> std::expected<void, std::string> {
            // Uses the same folder and version as the install attempt, so attempts and stages are
            // recorded in one place. The input arrives as one typed record in place of separate
            // arguments.
            auto context = updater_diagnostics_context(app);
            if (!context) return std::unexpected(context.error());
            return core::updater::record_updater_install_stage(*context, input);
          },
          AppHandle{"app"}, Value<core::updater::records::UpdaterStageInput>{"input"}),

      // The built-in extensions: the reinstall and the proof of the active list run in their own
      // task, off the dispatching thread (they read and hash every installed file).
      async_command("install_extensions", [] { core::extensions::install_extensions_command(); }),
      async_command("get_active_extensions", [] { return core::extensions::get_active_extensions_command(); }),

      // Answers computed by the dispatch itself.
      sync_command("get_tovra_extensions_path", [] { return core::extensions::get_tovra_extensions_path_command(); }),
      sync_command(
          "is_update_available",
          [](const std::string& current, const std::string& latest) {
            return core::updater::is_update_available(current, latest);
          },
          Value<std::string>{"currentVersion"}, Value<std::string>{"latestVersion"}),
      sync_command("app_token", [](AppState& state) { return state.app_token; }, State<AppState>{"state"}),
      sync_command("checkpoints_preview_version", [] { return kCheckpointsPreviewVersion; }),
      // The checkpoints of a project and the user's own restore.
      coroutine_command(
          "checkpoints_history",
          [](CheckpointServiceState& state, std::optional<std::string> project_id) {
            // The project may be left out; nullopt is passed on and the command decides which
            // project is meant. Restoring, in contrast, requires the project to be named.
            return checkpoints_history_command(state, std::move(project_id));
          },
          State<CheckpointServiceState>{"state"}, Optional<std::string>{"projectId"}),
      coroutine_command(
          "checkpoints_snapshot",
          [](CheckpointServiceState& state, std::string prompt, std::optional<std::string> turn_id,
             std::optional<std::string> chat_id, std::vector<std::string> executed_code) {
            // The prompt and the list of executed code must be sent, though the list may be empty.
            // The turn and the chat are optional, so a snapshot can be taken that belongs to
            // neither.
            return checkpoints_snapshot_command(state, std::move(prompt), std::move(turn_id), std::move(chat_id),
                                                std::move(executed_code));
          },
          State<CheckpointServiceState>{"state"}, Value<std::string>{"prompt"}, Optional<std::string>{"turnId"},
          Optional<std::string>{"chatId"}, Value<std::vector<std::string>>{"executedCode"}),
      coroutine_command(
          "checkpoints_restore",
          [](CheckpointServiceState& state, std::string project_id, std::string checkpoint_id) {
            // Both ids are required strings of the same type, project first. Nothing in this row
            // asks the user for consent: this is the user's own restore, while the agent's
            // requests are answered through checkpoints_resolve_restore.
            return checkpoints_restore_command(state, std::move(project_id), std::move(checkpoint_id));
          },
          State<CheckpointServiceState>{"state"}, Value<std::string>{"projectId"}, Value<std::string>{"checkpointId"}),
      // The checkpoint store: the open project, projects and sizes, verify, retention, reclaim,
      // deletion, and keeping one variation of a set.
      coroutine_command(
          "checkpoints_current_project",
          [](CheckpointStoreCommandsState& state) { return checkpoints_current_project_command(state); },
          State<CheckpointStoreCommandsState>{"state"}),
      coroutine_command(
          "checkpoints_projects", [](CheckpointStoreCommandsState& state) { return checkpoints_projects_command(state); },
          State<CheckpointStoreCommandsState>{"state"}),
      coroutine_command(
          "checkpoints_storage_summary",
          [](CheckpointStoreCommandsState& state) { return checkpoints_storage_summary_command(state); },
          State<CheckpointStoreCommandsState>{"state"}),
      coroutine_command(
          "checkpoints_verify",
          [](CheckpointStoreCommandsState& state, std::string project_id) {
            // From checkpoints_current_project on, the store commands use
            // CheckpointStoreCommandsState, not the CheckpointServiceState of history, snapshot
            // and restore. A new command has to name the state that its operation works on.
            return checkpoints_verify_command(state, std::move(project_id));
          },
          State<CheckpointStoreCommandsState>{"state"}, Value<std::string>{"projectId"}),
      coroutine_command(
          "checkpoints_reclaim",
          [](CheckpointStoreCommandsState& state, std::string project_id) {
            return checkpoints_reclaim_command(state, std::move(project_id));
          },
          State<CheckpointStoreCommandsState>{"state"}, Value<std::string>{"projectId"}),
      coroutine_command(
          "checkpoints_set_retention",
          [](CheckpointStoreCommandsState& state, std::string project_id, std::uint64_t keep) {
            // The number is unsigned with 64 bits and is passed on as it comes. This row sets no
            // lower or upper limit, so a value of 0 reaches the command like any other.
            return checkpoints_set_retention_command(state, std::move(project_id), keep);
          },
          State<CheckpointStoreCommandsState>{"state"}, Value<std::string>{"projectId"}, Value<std::uint64_t>{"keep"}),
      coroutine_command(
          "checkpoints_delete_project",
          [](CheckpointStoreCommandsState& state, std::string project_id) {
            // The project must be named: there is no optional form that could fall back to the
            // open project, so a forgotten argument cannot select one for deletion.
            return checkpoints_delete_project_command(state, std::move(project_id));
          },
          State<CheckpointStoreCommandsState>{"state"}, Value<std::string>{"projectId"}),
      coroutine_command(
          "checkpoints_keep_variation",
          [](CheckpointStoreCommandsState& state, std::optional<std::string> project_id, std::string set_id,
             std::string kept_id) {
            // The set and the variation to keep are both strings and are told apart only by
            // position: set first, kept one second. The project may be absent, as for the history.
            return checkpoints_keep_variation_command(state, std::move(project_id), std::move(set_id),
                                                      std::move(kept_id));
          },
          State<CheckpointStoreCommandsState>{"state"}, Optional<std::string>{"projectId"}, Value<std::string>{"setId"},
          Value<std::string>{"keptId"}),
      // The user's answers to the agent's restore requests and bisect questions.
      coroutine_command(
          "checkpoints_resolve_restore",
          [](Application& app, RestoreCoordinatorState& state, std::string request_id, bool confirmed) {
            // The request id ties the answer to one pending request. A refusal is sent through the
            // same command with confirmed set to false, so the coordinator hears of both outcomes.
            return resolve_restore_command(app, state, std::move(request_id), confirmed);
          },
          AppHandle{"app"}, State<RestoreCoordinatorState>{"coordinator"}, Value<std::string>{"requestId"},
          Value<bool>{"confirmed"}),
      sync_command(
          "checkpoints_resolve_bisect",
          [](BisectCoordinatorState& state, const std::string& request_id, const std::string& answer) {
            // Bisect answers are text and not a yes or no, and the row returns nothing to the
            // front end. It can be synchronous because there is no awaitable to wait for, unlike
            // the restore answer.
            resolve_bisect_command(state, request_id, answer);
          },
          State<BisectCoordinatorState>{"coordinator"}, Value<std::string>{"requestId"}, Value<std::string>{"answer"}),
      // The turn's trace; its end also starts the turn's checkpoint when the scene was touched.
      sync_command(
          "start_turn_trace",
          [](Application& app, const std::string& turn_id) { return start_turn_trace(app, turn_id); }, AppHandle{"app"},
          Value<std::string>{"turnId"}),
      sync_command(
          "finish_turn_trace",
          [](Application& app, const nlohmann::json& input) { return finish_turn_trace(app, input); },
          AppHandle{"app"}, Value<nlohmann::json>{"input"}),
      sync_command("local_server_port", [](LocalServerPort& port) { return port.port; },
                   State<LocalServerPort>{"state"}),

      // Accounts and sessions (the application handle is never read from the front end).
      sync_command(
          "get_session_token",
          [](const SecretStoreState& state, Application& app) {
            // The listeners are built from the application on each call and handed in, so the auth
            // code can report to the application without knowing its type. All three session-token
            // commands pass them in the same way.
            return auth::get_session_token(state, session_listeners(app));
          },
          State<SecretStoreState>{"state"}, AppHandle{"app"}),
      sync_command(
          "set_session_token",
          [](const std::string& token, const SecretStoreState& state, Application& app) {
            // The row obtains the token first, the function wants the store state first. The state
            // is passed as it is, so an unavailable secret store is dealt with by the auth code.
            return auth::set_session_token(state, token, session_listeners(app));
          },
          Value<std::string>{"token"}, State<SecretStoreState>{"state"}, AppHandle{"app"}),
      sync_command(
          "clear_session_token",
          [](const SecretStoreState& state, Application& app) {
            return auth::clear_session_token(state, session_listeners(app));
          },
          State<SecretStoreState>{"state"}, AppHandle{"app"}),

      // Sign-in (the application handle is never read from the front end).
      sync_command("get_supabase_config_status", [] { return auth::signin::get_supabase_config_status(); }),
      coroutine_command(
          "start_oauth_flow",
          [](Application& app, std::string provider, const SecretStoreState& state, OauthCancelState& cancel) {
            // The cancel state is the same registered object that cancel_oauth_flow uses. That
            // shared object is the only connection between the two commands: the cancel row takes
            // no flow id, so a flow given another object could not be stopped from the front end.
            return start_oauth_flow_command(app, state, cancel, std::move(provider));
          },
          AppHandle{"app"}, Value<std::string>{"provider"}, State<SecretStoreState>{"state"},
          State<OauthCancelState>{"cancel"}),
      sync_command(
          "cancel_oauth_flow", [](OauthCancelState& cancel) { cancel.cancel->cancel_oauth_flow(); },
          State<OauthCancelState>{"cancel"}),
      coroutine_command(
          "signin_with_password",
          [](Application& app, std::string email, std::string password, const SecretStoreState& state,
             OauthCancelState& cancel) {
            // Email first, then password, both plain strings moved onward so that no further copy
            // is left in this lambda's parameters to be used. The password sign-in gets the OAuth
            // cancel state too, as does the registration below.
            return signin_with_password_command(app, state, cancel, std::move(email), std::move(password));
          },
          AppHandle{"app"}, Value<std::string>{"email"}, Value<std::string>{"password"},
          State<SecretStoreState>{"state"}, State<OauthCancelState>{"cancel"}),
      coroutine_command(
          "register_with_password",
          [](Application& app, std::string email, std::string password, const SecretStoreState& state,
             OauthCancelState& cancel) {
            // Has the same argument list and order as the sign-in, so a change to one of the two
            // rows usually has to be made to the other as well.
            return register_with_password_command(app, state, cancel, std::move(email), std::move(password));
          },
          AppHandle{"app"}, Value<std::string>{"email"}, Value<std::string>{"password"},
          State<SecretStoreState>{"state"}, State<OauthCancelState>{"cancel"}),
      coroutine_command(
          "request_password_reset",
          [](Application& app, std::string email) { return request_password_reset_command(app, std::move(email)); },
          AppHandle{"app"}, Value<std::string>{"email"}),
      coroutine_command(
          "refresh_session_token",
          [](Application& app, const SecretStoreState& state) { return refresh_session_token_command(app, state); },
          AppHandle{"app"}, State<SecretStoreState>{"state"}),

      // Relay keys and the helper listener.
      sync_command(
          "begin_vudod_launch",
          [](const SecretStoreState& state, Application& app) { return begin_vudod_launch_command(app, state); },
          State<SecretStoreState>{"state"}, AppHandle{"app"}),
      coroutine_command(
          "issue_relay_key",
          [](Application& app, LocalServerPort& port, LocalServerBoundAt& bound_at, const SecretStoreState& state,
             std::optional<std::string> launch, std::optional<std::uint32_t> pid) {
            // Port and binding time are separate states and both are needed here. The launch text
            // and the process id are optional, each on its own, so any combination of the two can
            // reach the command.
            return issue_relay_key_command(app, port, bound_at, state, std::move(launch), pid);
          },
          AppHandle{"app"}, State<LocalServerPort>{"port"}, State<LocalServerBoundAt>{"boundAt"},
          State<SecretStoreState>{"state"}, Optional<std::string>{"launch"}, Optional<std::uint32_t>{"pid"}),
      sync_command(
          "revoke_relay_key",
          [](const std::string& key, const SecretStoreState& state, Application& app) {
            // The key comes first in the row and last in the call. The application is passed along
            // because revoking works through it as well as through the stored secrets.
            return revoke_relay_key_command(app, state, key);
          },
          Value<std::string>{"key"}, State<SecretStoreState>{"state"}, AppHandle{"app"}),
      async_command(
          "start_kerrowin_listener",
          [](const std::string& vudod_home, std::uint32_t vudod_pid,
             const auth::records::ScopedTokenCommandIpc& scoped_token_command, const std::optional<std::string>& launch,
             ListenerRegistryState& registry, const SecretStoreState& state, LocalServerPort& port, Application& app) {
            // The inner braces build one request value by position: token command, home, process
            // id, launch. This differs from the row's order, where the home and the process id
            // come first, so the two lists must not be lined up by sight.
            return start_kerrowin_listener_command(app, {scoped_token_command, vudod_home, vudod_pid, launch},
                                                   registry, state, port);
          },
          Value<std::string>{"vudodHome"}, Value<std::uint32_t>{"vudodPid"},
          Value<auth::records::ScopedTokenCommandIpc>{"scopedTokenCommand"}, Optional<std::string>{"launch"},
          State<ListenerRegistryState>{"state"}, State<SecretStoreState>{"secretStoreState"},
          State<LocalServerPort>{"localServerPort"}, AppHandle{"app"}),
      async_command(
          "stop_kerrowin_listener",
          [](const std::string& listener_id, ListenerRegistryState& registry) {
            // Looks the listener up in the registry state that start_kerrowin_listener was given,
            // so an id obtained from that command can be used here. The state only holds a pointer
            // to the registry, hence the two steps.
            return registry.registry->stop_kerrowin_listener(listener_id);
          },
          Value<std::string>{"listenerId"}, State<ListenerRegistryState>{"state"}),

      // Agent processes: the spawn, input, kills, turns, retention between turns, heartbeats.
      coroutine_command(
          "vudod_process_spawn",
          [](std::map<std::string, std::string> env, Channel stdio,
             std::optional<auth::records::ScopedTokenCommandIpc> scoped_token_command, std::optional<std::string> epoch,
             Application& app, VudodProcessRegistry& registry, const SecretStoreState& secrets,
             LocalServerPort& port) -> awaitable<Json> {
            // Noted before the optional is moved into the host on the next line, so the flag does
            // not depend on what a moved-from object still holds.
            const bool token_command = scoped_token_command.has_value();
            // The host joins the agent process to the application: it gets the secrets, the local
            // port, the token command and the registry's executor, not the executor of this
            // command, which ends long before the process may.
            auto host = make_agent_host(app, secrets, port, std::move(scoped_token_command), registry.executor);
            // The sink copies the channel, so the process can go on sending records after this
            // command has answered. It is held by a shared pointer because the running process
            // keeps using it. Each record is written as text and parsed again to pass into the
            // webview's JSON form.
            auto sink = std::make_shared<vudod::StdioSink>(
                [stdio](const Json& record) { stdio.send(platform::webview::Json::parse(record.dump())); });
            // Filled by position: environment, sink, token flag, epoch. The environment is rebuilt
            // from a map, so its entries come in name order and each name occurs once.
            vudod::SpawnArguments arguments{{env.begin(), env.end()}, std::move(sink), token_command, std::move(epoch)};
            auto vudod_process_spawn_awaitable = vudod::vudod_process_spawn(registry.registry, std::move(host),
                                                                            std::move(arguments));
            auto result = co_await std::move(vudod_process_spawn_awaitable);
            // There is no error side in this command's type. Whatever the spawn reports, it
            // reports inside the record, and the front end has to look there.
            co_return core::records::to_json(result);
          },
          Value<std::map<std::string, std::string>>{"env"}, ChannelArgument{"stdio"},
          Optional<auth::records::ScopedTokenCommandIpc>{"scopedTokenCommand"}, Optional<std::string>{"epoch"},
          AppHandle{"app"}, State<VudodProcessRegistry>{"state"}, State<SecretStoreState>{"secretStoreState"},
          State<LocalServerPort>{"localServerPort"}),
      sync_command("probe_local_access", [](LocalServerPort& port) { return vudod::probe_local_access(port.port); },
                   State<LocalServerPort>{"port"}),
      sync_command(
          "open_permission_settings", [](const std::string& kind) { return vudod::open_permission_settings(kind); },
          Value<std::string>{"kind"}),
      coroutine_command(
          "vudod_process_write",
          [](std::string key, process_records::VudodProcessWriteData data,
             VudodProcessRegistry& state) -> awaitable<std::expected<void, std::string>> {
            // The data is a by-value parameter and so lives in the coroutine frame until the write
            // has ended. Bytes that merely refer to it therefore stay valid while the coroutine is
            // suspended; taking the parameter by reference would lose that.
            auto write_awaitable = state.registry->write(std::move(key), data.bytes());
            co_return co_await std::move(write_awaitable);
          },
          Value<std::string>{"processKey"}, Value<process_records::VudodProcessWriteData>{"data"},
          State<VudodProcessRegistry>{"state"}),
      coroutine_command(
          "vudod_process_kill",
          [](std::string key, std::optional<std::string> reason, VudodProcessRegistry& state) -> awaitable<Json> {
            // The reason is optional and only accompanies the kill; the process is chosen by its
            // key alone. The answer is a record in every case.
            auto kill_awaitable = state.registry->kill(std::move(key), std::move(reason));
            co_return core::records::to_json(co_await std::move(kill_awaitable));
          },
          Value<std::string>{"processKey"}, Optional<std::string>{"reason"}, State<VudodProcessRegistry>{"state"}),
      coroutine_command(
          "vudod_process_bind_turn",
          [](std::string key, std::string turn_id, VudodProcessRegistry& state) -> awaitable<Json> {
            // Ties a turn to a process. Key and turn id are both strings, key first. The
            // counterpart below releases by the key alone.
            auto bind_turn_awaitable = state.registry->bind_turn(std::move(key), std::move(turn_id));
            co_return core::records::to_json(co_await std::move(bind_turn_awaitable));
          },
          Value<std::string>{"processKey"}, Value<std::string>{"turnId"}, State<VudodProcessRegistry>{"state"}),
      async_command(
          "vudod_process_unbind_turn",
          [](const std::string& key, VudodProcessRegistry& state) {
            // Binding has to be awaited, unbinding does not: this is a plain call, which is why
            // the row is an async one with a reference parameter in place of a coroutine.
            return core::records::to_json(state.registry->unbind_turn(key));
          },
          Value<std::string>{"processKey"}, State<VudodProcessRegistry>{"state"}),
      coroutine_command(
          "vudod_process_checkin",
          [](std::string key, std::string thread_key, process_records::VudodProcessClientVerdict verdict,
             std::optional<std::string> rollout, VudodProcessRegistry& state) -> awaitable<Json> {
            // Hands a process back between turns. The process key and the thread key are both
            // strings and stand first and second; the client's verdict is required, the rollout is
            // not.
            auto checkin_awaitable = state.registry->checkin(
                std::move(key), std::move(thread_key), std::move(verdict), std::move(rollout));
            co_return core::records::to_json(co_await std::move(checkin_awaitable));
          },
          Value<std::string>{"processKey"}, Value<std::string>{"threadKey"},
          Value<process_records::VudodProcessClientVerdict>{"clientVerdict"}, Optional<std::string>{"rollout"},
          State<VudodProcessRegistry>{"state"}),
      coroutine_command(
          "vudod_process_checkout",
          [](std::string key, std::optional<std::string> rollout, VudodProcessRegistry& state) -> awaitable<Json> {
            // Takes a retained process back into use by the key it was checked in under. No thread
            // key or verdict is needed this way round.
            auto checkout_awaitable = state.registry->checkout(std::move(key), std::move(rollout));
            co_return core::records::to_json(co_await std::move(checkout_awaitable));
          },
          Value<std::string>{"processKey"}, Optional<std::string>{"rollout"}, State<VudodProcessRegistry>{"state"}),
      coroutine_command(
          "vudod_process_heartbeat",
          [](std::string epoch, VudodProcessRegistry& state) -> awaitable<Json> {
            // Addressed to an epoch and not to a process key, so one heartbeat can speak for all
            // processes that were spawned with that epoch text.
            auto heartbeat_awaitable = state.registry->heartbeat(std::move(epoch));
            co_return core::records::to_json(co_await std::move(heartbeat_awaitable));
          },
          Value<std::string>{"epoch"}, State<VudodProcessRegistry>{"state"}),

      // External agents: the shared token, the connections store and the prompt coordinator's
      // answers from the front end.
      sync_command("external_agent_token", [](Application&) { return agents::external_agent_token(settings::app_data_dir_or_error()); },
                   AppHandle{"app"}),
      sync_command(
          "external_agent_rotate_token",
          [](Application&, ExternalAgentRegistry& registry) -> std::expected<std::string, nlohmann::json> {
            // Needs the store as well as the data folder, whereas merely reading the token needs
            // only the folder: a new token concerns the connections already on record.
            auto token = agents::external_agent_rotate_token(settings::app_data_dir_or_error(), *registry.store);
            if (!token) return std::unexpected(agents::setup_failure_json(token.error()));
            // The string is moved out and wrapped anew. The inner result cannot be returned as a
            // whole, because its error is a set-up failure while this command promises JSON.
            return std::move(*token);
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}),
      sync_command(
          "external_agent_clear_token",
          [](Application&, ExternalAgentRegistry& registry) -> std::expected<nlohmann::json, nlohmann::json> {
            // Like the rotation, this works on the data folder and on the store. Success is
            // answered with null, the same form the set-ups use.
            auto cleared = agents::external_agent_clear_token(settings::app_data_dir_or_error(), *registry.store);
            if (!cleared) return std::unexpected(agents::setup_failure_json(cleared.error()));
            return nlohmann::json(nullptr);
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}),
      coroutine_command(
          "external_agent_setup_claude_code",
          [](Application& app, ExternalAgentRegistry& registry) -> awaitable<SetupAnswer> {
            // A copy of the pointer, not a reference to the registry's member: the set-up takes
            // its own share of the store and keeps it through every wait.
            auto store = registry.store;
            auto setup_through_cli_awaitable = setup_through_cli(app, std::move(store), agents::CliApp::claude_code);
            co_return co_await std::move(setup_through_cli_awaitable);
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}),
      coroutine_command(
          "external_agent_setup_grok",
          [](Application& app, ExternalAgentRegistry& registry) -> awaitable<SetupAnswer> {
            auto store = registry.store;
            auto setup_through_cli_awaitable = setup_through_cli(app, std::move(store), agents::CliApp::grok);
            co_return co_await std::move(setup_through_cli_awaitable);
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}),
      async_command(
          "external_agent_setup_vudod",
          [](Application& app, ExternalAgentRegistry& registry) -> SetupAnswer {
            // This set-up has no awaitable, so it runs as a plain call in an async row and may use
            // the registry's store directly, without a share of its own. The id given here is what
            // selects the set-up context.
            auto context = agents::external_setup_context("vudod", settings::app_data_dir_or_error(), bound_local_port(app));
            if (!context) return std::unexpected(agents::setup_failure_json(context.error()));
            return setup_answer(
                agents::external_agent_setup_vudod(*context, *registry.store, agents::SetupEnvironment::of_process()));
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}),
      async_command(
          "external_agent_setup_comfyui",
          [](Application& app, ExternalAgentRegistry& registry, const std::optional<std::string>& custom_nodes_dir)
              -> SetupAnswer {
            // The id "comfyui" and the port lookup follow the same steps as the other set-ups:
            // context first, refusal as JSON, then the work. Keeping that order means a refused
            // set-up leaves the external application untouched.
            auto context =
                agents::external_setup_context("comfyui", settings::app_data_dir_or_error(), bound_local_port(app));
            if (!context) return std::unexpected(agents::setup_failure_json(context.error()));
            // The custom nodes folder goes in as an optional; when the front end sends none,
            // finding or refusing the folder is left to the set-up. The folder usually comes from
            // external_agent_pick_comfyui_folder below.
            return setup_answer(agents::external_agent_setup_comfyui(*context, custom_nodes_dir, *registry.store,
                                                                     agents::SetupEnvironment::of_process()));
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}, Optional<std::string>{"customNodesDir"}),
      async_command(
          "external_agent_setup_claude_desktop",
          [](Application& app, ExternalAgentRegistry& registry) -> SetupAnswer {
            auto context =
                agents::external_setup_context("claudeDesktop", settings::app_data_dir_or_error(), bound_local_port(app));
            if (!context) return std::unexpected(agents::setup_failure_json(context.error()));
            // Takes a desktop launcher where the other set-ups take the process environment: this
            // set-up is completed by opening something on the desktop and not by running a
            // command-line tool.
            return setup_answer(agents::external_agent_setup_claude_desktop(
                *context, *registry.store, platform::process::desktop_launcher()));
          },
          AppHandle{"app"}, State<ExternalAgentRegistry>{"registry"}),
      coroutine_command(
          "external_agent_pick_comfyui_folder",
          [](Application& app) -> awaitable<std::expected<nlohmann::json, std::string>> {
            // The chooser itself runs on the GTK main loop; this task only waits for its answer.
            files::DialogOpenOptions folder_only;
            // Everything else in the options keeps its default, so the dialog differs from an
            // ordinary open dialog only in that it picks a folder.
            folder_only.directory = true;
            std::optional<files::DialogOpenOptions> options = std::move(folder_only);
            auto open_dialog_awaitable = files::open_dialog(app, std::move(options));
            nlohmann::json answer = co_await std::move(open_dialog_awaitable);
            // Null has to be tested before the string test. A dialog that ends without a choice is
            // a normal outcome and is answered as null; if the order were reversed it would be
            // reported as an error.
            if (answer.is_null()) co_return answer;
            // A single folder is expected as text. Any other form, for example an array of several
            // paths, ends in this error.
            if (!answer.is_string()) co_return std::unexpected(std::string("URL is not a valid path"));
            // The dialog's text is not returned as it stands but goes through picked_folder_path,
            // which may refuse it. Only a path accepted there reaches the front end.
            auto path = agents::picked_folder_path(answer.get<std::string>());
            if (!path) co_return std::unexpected(path.error());
            co_return nlohmann::json(std::move(*path));
          },
          AppHandle{"app"}),
      sync_command(
          "external_agent_mark_configured",
          [](ExternalAgentRegistry& registry, const std::string& app_id) -> SetupAnswer {
            // Changes the record in the store and nothing else: no context, port or environment is
            // involved. In this row and the next, the external name "app" is the external
            // application's id as text, not the application handle that many other rows request
            // under the same name.
            return setup_answer(agents::external_agent_mark_configured(app_id, *registry.store));
          },
          State<ExternalAgentRegistry>{"registry"}, Value<std::string>{"app"}),
      coroutine_command(
          "external_agent_forget",
          [](std::string app_id, ExternalAgentRegistry& registry) -> awaitable<SetupAnswer> {
            // The share of the store is taken before the awaitable is made, so forgetting can
            // finish even if the registry replaces its store in the meantime.
            auto store = registry.store;
            auto forget_external_app_awaitable = forget_external_app(std::move(app_id), std::move(store));
            co_return co_await std::move(forget_external_app_awaitable);
          },
          Value<std::string>{"app"}, State<ExternalAgentRegistry>{"registry"}),
      sync_command(
          "external_agent_connections",
          [](ExternalAgentRegistry& registry) {
            // Starts as an explicit array: with no connections the front end receives [] and can
            // loop over it, whereas a default JSON value would be sent as null.
            Json list = Json::array();
            for (const auto& connection : registry.store->list()) list.push_back(agents::connection_json(connection));
            return list;
          },
          State<ExternalAgentRegistry>{"registry"}),
      sync_command(
          "external_agent_accept",
          [](PromptCoordinatorState& state, std::string request_id, std::string thread_id, std::string turn_id) {
            // The outcome is completed before it is passed on, since whoever waits for this
            // request may continue as soon as it is resolved. Kind, thread and turn together tell
            // the waiting side where its prompt went.
            agents::PromptOutcome outcome;
            outcome.kind = agents::PromptOutcome::Kind::accepted;
            outcome.thread_id = std::move(thread_id);
            outcome.turn_id = std::move(turn_id);
            state.coordinator->resolve(request_id, std::move(outcome));
          },
          State<PromptCoordinatorState>{"coordinator"}, Value<std::string>{"requestId"}, Value<std::string>{"threadId"},
          Value<std::string>{"turnId"}),
      sync_command(
          "external_agent_reject",
          [](PromptCoordinatorState& state, const std::string& request_id, const std::string& reason) {
            // Ends the same wait as external_agent_accept, through the same resolve call and the
            // same kind of id. Only the outcome differs, and it is derived from the reason text.
            state.coordinator->resolve(request_id, agents::reject_reason_outcome(reason));
          },
          State<PromptCoordinatorState>{"coordinator"}, Value<std::string>{"requestId"}, Value<std::string>{"reason"}),
      sync_command(
          "external_agent_turn_failed",
          [](PromptCoordinatorState& state, const std::string& thread_id, std::string message) {
            // Keyed by the thread, not by the request id: by the time a turn fails, its prompt has
            // already been accepted and the request resolved.
            state.coordinator->record_turn_failure(thread_id, std::move(message));
          },
          State<PromptCoordinatorState>{"coordinator"}, Value<std::string>{"threadId"}, Value<std::string>{"message"}),

      // Recorded turn outcomes of the model relay.
      sync_command("record_agent_turn_cancel", [](const std::string& turn_id) { relay::record_agent_turn_cancel(turn_id); },
                   Value<std::string>{"turnId"}),
      sync_command("take_recorded_agent_turn_stop",
                   [](const std::string& turn_id) { return relay::take_recorded_agent_turn_stop(turn_id); },
                   Value<std::string>{"turnId"}),
      sync_command("take_recorded_agent_turn_request_bytes",
                   [](const std::string& turn_id) { return relay::take_recorded_agent_turn_request_bytes(turn_id); },
                   Value<std::string>{"turnId"}),
      sync_command(
          "take_recorded_agent_turn_transport_notice",
          [](const std::string& turn_id, const std::optional<std::string>& thread_id) {
            // The turn is required and the thread may be absent. The nullopt is passed on, so the
            // relay can tell "no thread given" from an empty id.
            return relay::take_recorded_agent_turn_transport_notice(turn_id, thread_id);
          },
          Value<std::string>{"turnId"}, Optional<std::string>{"threadId"}),

      // Blender.
      sync_command("get_last_blender_install_status", [] {
        // Before any install has reported a status there is none to convert, and the answer is
        // null. The front end must treat null as "nothing known yet" and not as a failure.
        const auto status = core::blender::installer::last_install_status();
        return status ? core::records::to_json(*status) : Json(nullptr);
      }),
      sync_command(
          "get_blender_path",
          [](const SecretStoreState& state) { return core::blender::locator::get_blender_path(state); },
          State<SecretStoreState>{"state"}),
      sync_command(
          "set_blender_path",
          [](const std::string& path, const SecretStoreState& state, Application& app) {
            // The set-up is passed as a callback, so it is the path setting that decides whether
            // and when it runs. The callback refers to the application, which therefore has to
            // outlive it.
            return core::blender::locator::set_blender_path(
                state, path, [&app] { start_blender_setup(app, default_setup_hooks()); });
          },
          Value<std::string>{"path"}, State<SecretStoreState>{"state"}, AppHandle{"app"}),
      coroutine_command(
          "open_blender",
          [](SecretStoreState& state) -> awaitable<std::expected<Json, std::string>> {
            // Stays empty when no path is stored, and that is not an error: the empty value is
            // passed on and the search for an installation is left to the code behind it. The
            // other commands that look up the stored path use the same steps.
            std::optional<std::string> stored;
            if (auto path = stored_blender_path(state)) stored = path->string();
            // The launch itself is handed in as a function, so Blender is started through the
            // logging launcher and not by the restart component on its own. The locator services
            // are those of the real system.
            auto open_blender_awaitable = core::blender::restart::open_blender(
                       std::move(stored), core::blender::locator::LocatorServices::system(),
                       [](const std::filesystem::path& executable) { return core::logging::launch_blender(executable); });
            auto opened = co_await std::move(open_blender_awaitable);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            // Opening yields no data, so success is null and only the failure carries a text.
            co_return Json(nullptr);
          },
          State<SecretStoreState>{"state"}),
      coroutine_command(
          "restart_blender",
          [](bool confirmed, SecretStoreState& state,
             core::blender::BlenderConnectionState& conn) -> awaitable<std::expected<Json, nlohmann::json>> {
            std::optional<std::string> stored;
            if (auto path = stored_blender_path(state)) stored = path->string();
            const auto connection = conn.connection;  // held for the whole call
            // The restart services are built around a reference to the shared connection, which is
            // why the local pointer above has to stay until the wait is over. The confirmation is
            // passed on as it is, so a restart without consent is judged by the command and not
            // refused here.
            auto restart_blender_command_awaitable = restart_blender_command(std::move(stored), confirmed,
                                                                             core::blender::restart::RestartServices::system(*connection));
            auto outcome = co_await std::move(restart_blender_command_awaitable);
            // The failure answers its {"code", "message"} object.
            if (!outcome) co_return std::unexpected(nlohmann::json(core::records::to_json(outcome.error())));
            co_return core::records::to_json(*outcome);
          },
          Value<bool>{"confirmed"}, State<SecretStoreState>{"state"},
          State<core::blender::BlenderConnectionState>{"conn"}),
      coroutine_command(
          "run_blender_diagnostics",
          [](SecretStoreState& state) -> awaitable<Json> {
            // Diagnostics are meant for cases where Blender cannot be found, so a missing stored
            // path must not stop them; it is passed on as empty.
            std::optional<std::string> stored;
            if (auto path = stored_blender_path(state)) stored = path->string();
            auto run_blender_diagnostics_awaitable = run_blender_diagnostics(std::move(stored));
            co_return core::records::to_json(co_await std::move(run_blender_diagnostics_awaitable));
          },
          State<SecretStoreState>{"state"}),
      coroutine_command("get_blender_diagnostics", []() -> awaitable<Json> {
        // Answers the diagnostics without taking a path or any state, in contrast to
        // run_blender_diagnostics, which does the work with the stored path.
        co_return core::records::to_json(co_await get_blender_diagnostics());
      }),

      // Plugins.
      sync_command("list_installed_plugins", [](Application&) { return core::plugins::list_installed_plugins_command(); },
                   AppHandle{"app"}),
      // Edits Studio's settings files and probes the processes: on the blocking pool.
      coroutine_command("list_plugin_mcp_servers", []() -> awaitable<Json> {
        auto job = [] { return core::plugins::list_plugin_mcp_servers_command(); };
        auto blocking = common::async::run_blocking(std::move(job));
        co_return co_await std::move(blocking);
      }),
      sync_command(
          "list_installed_plugin_connections",
          [](Application& app) {
            // The secret store is looked up as a pointer and not listed as a State argument, so
            // the command can still be answered when no store is registered. The callee has to
            // accept a null pointer.
            return core::plugins::list_installed_plugin_connections_command(app.try_state<SecretStoreState>());
          },
          AppHandle{"app"}),
      sync_command(
          "set_plugin_secret",
          [](Application&, const std::string& id, const std::string& name, const std::string& value,
             const SecretStoreState& state) { return core::plugins::set_plugin_secret_command(state, id, name, value); },
          AppHandle{"app"}, Value<std::string>{"id"}, Value<std::string>{"name"}, Value<std::string>{"value"},
          State<SecretStoreState>{"state"}),
      sync_command(
          "clear_plugin_secret",
          [](Application&, const std::string& id, const std::string& name, const SecretStoreState& state) {
            // The secret is named by plugin id and name together, in that order, the same pair
            // that set_plugin_secret and plugin_secret_is_set use.
            return core::plugins::clear_plugin_secret_command(state, id, name);
          },
          AppHandle{"app"}, Value<std::string>{"id"}, Value<std::string>{"name"}, State<SecretStoreState>{"state"}),
      sync_command(
          "plugin_secret_is_set",
          [](Application&, const std::string& id, const std::string& name, const SecretStoreState& state) {
            // Answers only about the secret's presence. The value is not part of this command, so
            // the front end can show the state without receiving the secret.
            return core::plugins::plugin_secret_is_set_command(state, id, name);
          },
          AppHandle{"app"}, Value<std::string>{"id"}, Value<std::string>{"name"}, State<SecretStoreState>{"state"}),
      coroutine_command(
          "install_plugin_from_path",
          [](Application&, std::string source, const SecretStoreState& state) {
            // The path is read from the secret state before the awaitable is made. The
            // installation then owns two plain values and holds no reference to the state while it
            // is suspended.
            std::optional<std::string> stored;
            if (auto path = stored_blender_path(state)) stored = path->string();
            return core::plugins::install_plugin_from_path_command(std::move(source), std::move(stored));
          },
          AppHandle{"app"}, Value<std::string>{"source"}, State<SecretStoreState>{"state"}),
      coroutine_command(
          "plugin_capability_report",
          [](Application& app) {
            // Both inputs may be missing without the command failing to start: the store is looked
            // up as a pointer, and the Blender connection is whichever one the application has
            // registered.
            return core::plugins::plugin_capability_report_command(app.try_state<SecretStoreState>(),
                                                                   core::blender::registered_blender_connection(app));
          },
          AppHandle{"app"}),
      coroutine_command("restart_roblox_studio", [] { return core::plugins::restart_roblox_studio_command(); }),
      coroutine_command(
          "fetch_plugin_catalog", [](Application&) { return core::plugins::fetch_plugin_catalog_command(); },
          AppHandle{"app"}),
      coroutine_command(
          "install_plugin_from_registry",
          [](Application&, std::string id, const SecretStoreState& state) {
            // Same preparation as for an install from a path; the difference is that the plugin is
            // named by its registry id and fetched by the callee.
            std::optional<std::string> stored;
            if (auto path = stored_blender_path(state)) stored = path->string();
            return core::plugins::install_plugin_from_registry_command(std::move(id), std::move(stored));
          },
          AppHandle{"app"}, Value<std::string>{"id"}, State<SecretStoreState>{"state"}),
      sync_command(
          "uninstall_plugin",
          [](Application&, const std::string& id) { return core::plugins::uninstall_plugin_command(id); },
          AppHandle{"app"}, Value<std::string>{"id"}),
      coroutine_command(
          "start_plugin_connection",
          [](Application& app, std::string id) {
            // No flow id is returned to the cancel row: cancel_plugin_connection takes no
            // arguments at all, so it applies to whatever connection attempt is under way.
            return core::plugins::start_plugin_connection_command(app.try_state<SecretStoreState>(), std::move(id));
          },
          AppHandle{"app"}, Value<std::string>{"id"}),
      sync_command("cancel_plugin_connection", [] { core::plugins::cancel_plugin_connection_command(); }),
      coroutine_command(
          "disconnect_plugin_connection",
          [](Application& app, std::string id) {
            return core::plugins::disconnect_plugin_connection_command(app.try_state<SecretStoreState>(), std::move(id));
          },
          AppHandle{"app"}, Value<std::string>{"id"}),

      // Error reports.
      sync_command("get_sentry_dsn", [] { return reports::get_sentry_dsn_command(); }),
      sync_command("get_sentry_release", [] { return reports::get_sentry_release_command(get_app_version()); }),
      sync_command(
          "set_sentry_user_email",
          [](const std::optional<std::string>& email) { reports::set_sentry_user_email_command(email); },
          Value<std::optional<std::string>>{"email"}),
      sync_command(
          "capture_handled_sentry_error",
          [](const core::logging::records::HandledSentryInput& input) {
            reports::capture_handled_sentry_error_command(input);
          },
          Value<core::logging::records::HandledSentryInput>{"input"}),
      sync_command(
          "capture_vudod_route_invariant_rejection",
          [](const reports::VudodRouteInvariantSignal& input) {
            (void)reports::capture_vudod_route_invariant_rejection_command(input);
          },
          Value<reports::VudodRouteInvariantSignal>{"input"}),
      sync_command(
          "debug_trigger_sidecar_error",
          [](Application&) -> std::expected<std::string, std::string> {
            // Asks the shared source for the folder, which gives the command an error text of its
            // own when there is none; without a folder no report is attempted.
            auto folder = data_folder()();
            if (!folder) return std::unexpected(folder.error());
            return reports::debug_trigger_sidecar_error_command(*folder, get_app_version());
          },
          AppHandle{"app"}),
      sync_command(
          "request_log_upload",
          [](Application& app, const std::string& reason) { spawn_storage_log_upload(app, reason, false); },
          AppHandle{"app"}, Value<std::string>{"reason"}),
      coroutine_command(
          "log_gate_connectivity_probe",
          [](std::string trigger) {
            // The address probed is the same services base address that the video jobs use. The
            // trigger text only travels along and does not select the target.
            return core::logging::connectivity_probe::run_probe_command(core::auth::services_api_base_url(),
                                                                         std::move(trigger));
          },
          Value<std::string>{"trigger"}),
      sync_command(
          "get_install_id",
          [](Application& app) -> std::expected<std::string, std::string> {
            // The id is kept in the data folder, so the folder is a precondition: without one the
            // error is returned and no temporary id is made up, which would differ on the next
            // call.
            auto folder = data_folder()();
            if (!folder) return std::unexpected(folder.error());
            return core::logging::get_or_create_install_id(app, *folder);
          },
          AppHandle{"app"}),

      // Remote model-provider configurations.
      coroutine_command(
          "register_provider_config",
          [](AppState& state, core::auth::records::RegisterProviderRequest request) {
            // The four provider commands all work on the one AppState, so a configuration
            // registered here is what the get, list and unregister commands find. The request is
            // moved in because registering runs as a coroutine.
            return relay::register_provider_config_command(state, std::move(request));
          },
          State<AppState>{"state"}, Value<core::auth::records::RegisterProviderRequest>{"request"}),
      coroutine_command(
          "unregister_provider_config",
          [](AppState& state, std::string provider) {
            // The provider's name is the only key, the same one that get_provider_config takes.
            return relay::unregister_provider_config_command(state, std::move(provider));
          },
          State<AppState>{"state"}, Value<std::string>{"provider"}),
      coroutine_command(
          "get_provider_config",
          [](AppState& state, std::string provider) {
            return relay::get_provider_config_command(state, std::move(provider));
          },
          State<AppState>{"state"}, Value<std::string>{"provider"}),
      coroutine_command(
          "list_provider_configs", [](AppState& state) { return relay::list_provider_configs_command(state); },
          State<AppState>{"state"}),

      // Blender status: the probes open fresh connections to the bridge's endpoint and never wait
      // for the shared connection's lock; the scene's objects go through it once the probe passed.
      coroutine_command(
          "is_blender_connected",
          []() { return probe_blender_connected(core::blender::BlenderConnection::default_settings()); }),
      coroutine_command(
          "get_blender_status",
          [](Application&, const SecretStoreState&, core::blender::BlenderConnectionState& conn) -> awaitable<Json> {
            // The installation lookup reads the stored Blender path through the Blender services.
            const auto connection = conn.connection;  // held for the whole call
            // The status code gets a raw pointer that owns nothing, so the local shared pointer
            // above is what keeps the connection alive until the next line has finished waiting.
            // The default settings are passed separately for the probe's own fresh connection.
            auto asking = get_blender_status(connection.get(), core::blender::BlenderConnection::default_settings());
            co_return core::records::to_json(co_await std::move(asking));
          },
          AppHandle{"app"}, State<SecretStoreState>{"state"}, State<core::blender::BlenderConnectionState>{"conn"}),
      coroutine_command(
          "get_blender_scene_objects",
          [](core::blender::BlenderConnectionState& conn) -> awaitable<Json> {
            const auto connection = conn.connection;  // held for the whole call
            auto command = scene_graph_command();
            // Needs the shared connection by reference as well as the settings: the settings serve
            // the probe, and the scene command is sent through the connection afterwards. The
            // command is moved in, since it is used only after the probe has been awaited.
            auto get_blender_scene_objects_awaitable = get_blender_scene_objects(
                *connection, core::blender::BlenderConnection::default_settings(), std::move(command));
            co_return co_await std::move(get_blender_scene_objects_awaitable);
          },
          State<core::blender::BlenderConnectionState>{"conn"}),
  };
  // Returned by reference: a copy would duplicate every row and, worse, leave command_table with a
  // view of a temporary.
  return table;
}

}  // namespace

// The only name this component exports. The span is a read-only view of the static table, so it
// costs no copy and stays valid for the rest of the program; the first call builds the rows.
// Callers see neither the number of rows nor the array type, so rows can be added without touching
// them.
std::span<const CommandRow> command_table() { return rows(); }

}  // namespace vellumo::app
