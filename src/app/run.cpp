#include "src/app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/unique_fd/close_on_exec.h"
#include "src/app/dispatch.h"
#include "src/app/exit_sequence.h"
#include "src/app/exit_signals.h"
#include "src/app/logging_setup.h"
#include "src/app/main_window.h"
#include "platform/process/child_process.h"
#include "platform/webview/automation_channel.h"
#include "platform/webview/deep_link.h"
#include "platform/webview/key_value_store.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/app/setup.h"
#include "installer/lineage/modes.h"
#include "src/app/http_plugin.h"
#include "src/app/opener_plugin.h"
#include "src/app/shell_plugin.h"
#include "platform/single_instance/single_instance.h"
#include "src/core/app/settings.h"
#include "src/core/plugins/hardware/hardware_plugin.h"
#include "src/core/plugins/rag/rag_plugin.h"
#include "src/core/state/exit_flag.h"
#include "src/core/state/state.h"
#include "src/gen/app_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/call_hooks/call_hooks.h"
#include "src/app/mcp_servers_state.h"

namespace vellumo::app {

namespace webview = platform::webview;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The configuration thread's work and outcome.
struct ConfigurationJob {
  std::unique_ptr<gen::AppContext> context;
  std::string failure;
};

void* build_configuration(void* argument) {
  auto* job = static_cast<ConfigurationJob*>(argument);
  try {
    auto context = gen::build_app_context(gen::embedded_asset_record());
    if (context) {
      job->context = std::make_unique<gen::AppContext>(std::move(*context));
    } else {
      job->failure = context.error();
    }
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the generated configuration on a named thread with an 8 MiB stack and waits for it.
std::unique_ptr<gen::AppContext> generate_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigurationThreadStackBytes);
  ConfigurationJob job;
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_configuration, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "gen-config");
  pthread_join(thread, nullptr);
  if (!job.context) {
    fatal(fmt::format("the generated configuration failed fatally during its creation: {}", job.failure));
  }
  return std::move(job.context);
}

// Ends the process at once, without destructors: what was logged reaches its files first.
[[noreturn]] void end_process_now(int status) {
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

webview::Plugin named_plugin(std::string_view name) { return webview::Plugin{std::string(name), {}, {}, {}}; }

// Starts the program again with the same command line (a requested restart). The new image
// keeps only the standard streams: whatever is still open above them (a connection a library
// opened without close-on-exec, the lock of the single instance) closes here, so the new start
// sees its clients' connections ended and takes the lock again.
// A program driven over the automation channel is driven over it again after the restart; the
// children of every image get the descriptor limit the program first started with.
void restart_program(std::span<char* const> arguments, const std::optional<std::string>& automation_socket) {
  std::vector<char*> argv(arguments.begin(), arguments.end());
  argv.push_back(nullptr);
  if (automation_socket) ::setenv(std::string(webview::kAutomationSocketVariable).c_str(), automation_socket->c_str(), 1);
  // Every child of the next image gets the descriptor limit of the program's first start.
  platform::process::hand_descriptor_limit_to_the_next_image();
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  common::close_descriptors_above_stderr();
  ::execv("/proc/self/exe", argv.data());
  std::perror("restart failed");
}

// Writes a file of the store or the desktop registration through the atomic replace.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view text) {
  if (auto written = core::fs_atomic::write_file_atomic(path, text); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// One running copy per user: the guard is the configuration folder's, whatever data folder the
// configuration names (empty when there is none: the guard is then left out, with a log line).
std::filesystem::path single_instance_configuration_folder() {
  if (auto folder = core::app::configuration_folder()) return *folder;
  return {};
}

}  // namespace

bool handle_install_lineage_flags(std::span<char* const> arguments) {
  std::vector<std::string> after_program;
  for (std::size_t i = 1; i < arguments.size(); ++i) after_program.emplace_back(arguments[i] == nullptr ? "" : arguments[i]);
  return installer::lineage::handle_install_lineage_arguments(after_program,
                                                              installer::lineage::process_entry_environment());
}

void refresh_path_variable() {
  if (const char* path = std::getenv("PATH")) {
    const std::string value(path);
    ::setenv("PATH", value.c_str(), 1);
  }
}

std::expected<void, std::string> register_plugins(webview::Application& app, const gen::ResolvedPermissions* permissions,
                                                  std::optional<boost::asio::any_io_executor> executor) {
  for (const std::string_view name : kPluginOrder) {
    webview::Plugin plugin = named_plugin(name);
    if (name == "shell" && permissions != nullptr && executor) plugin = shell_plugin(*permissions, *executor);
    if (name == "http" && permissions != nullptr && executor) plugin = http_plugin(*permissions, *executor, {});
    if (name == "opener" && permissions != nullptr && executor) {
      OpenerEnvironment environment;
      environment.data_folder = [] { return core::app::get_tovra_data_folder_path(); };
      plugin = opener_plugin(*permissions, *executor, std::move(environment));
    }
    if (name == webview::kStorePluginName) {
      webview::StorePluginOptions options;
      options.writer = write_atomically;
      options.base_folder = [] { return core::app::get_tovra_data_folder_path(); };
      options.executor = executor;
      plugin = webview::key_value_store_plugin(std::move(options));
    }
    if (name == webview::kDeepLinkPluginName) plugin = webview::deep_link_plugin();
    if (name == core::plugins::hardware::kHardwarePluginName && executor) {
      core::plugins::hardware::HardwareOptions options;
      options.executor = *executor;
      plugin = core::plugins::hardware::hardware_plugin(
          std::make_shared<core::plugins::hardware::HardwareReport>(std::move(options)));
    }
    if (name == core::plugins::rag::kRagPluginName && executor) {
      plugin = core::plugins::rag::rag_plugin(core::plugins::rag::default_rag_options(*executor));
    }
    if (name == "app-exit-flag") {
      plugin.on_run_event = [](webview::Application&, const webview::RunEvent& event) {
        if (event.kind == webview::RunEventKind::kExit) core::state::mark_application_exiting();
      };
    } else if (name == "single-instance") {
      plugin = platform::single_instance::single_instance_plugin(
          single_instance_configuration_folder(), platform::single_instance::current_start(),
          [](webview::Application& running, platform::single_instance::SecondInstance start) {
            handle_second_instance(running, start.args, start.cwd);
          });
    }
    if (auto registered = app.register_plugin(std::move(plugin)); !registered) return registered;
  }
  return {};
}

int run(std::span<char* const> arguments) {
  platform::process::raise_descriptor_limit_for_this_process();
  // Whatever the image before a restart left behind is reaped as it ends.
  platform::process::reap_children_of_an_earlier_image();
  const std::unique_ptr<gen::AppContext> context = generate_context_on_large_stack();
  // The asynchronous runtime of the application: async commands and the tasks of the set-up
  // steps run on it until the window's loop ends. It is made before the application, so that
  // its context outlives the managed states whose objects (timers, sockets) live on it; its
  // threads are stopped before those states go.
  // Its threads are registered as the version-control library's "application" runtime, so the
  // library knows which runtime a call from these threads runs in. Its lanes (one thread each)
  // serve the local server's connections.
  common::async::Runtime runtime(common::async::Runtime::kDefaultThreads, "vellumo-rt",
                                 [](const boost::asio::any_io_executor& executor, const std::function<void()>& body) {
                                   kestrine::base::RuntimeThreadRegistration registration(
                                       kestrine::base::RuntimeHandle::from_executor(executor, "application"));
                                   body();
                                 },
                                 common::async::Runtime::kDefaultThreads);
  webview::Application app(gen::to_application_config(*context));

  if (auto registered = register_plugins(app, &context->permissions, runtime.executor()); !registered) {
    fatal(fmt::format("error while running the application: {}", registered.error()));
  }
  // The version-control library's call interface starts with its runtimes,
  // before any call can reach it.
  kestrine::call_hooks::start_call_interface();
  set_command_runtime(&runtime);
  set_setup_runtime(&runtime);
  app.set_command_handler(dispatch_command);
  // Every call (window and automation channel) passes the command permission table.
  app.set_permission_check(gen::permission_check(context->permissions));
  app.manage(core::state::make_app_state());
  register_mcp_servers_state(app, runtime.executor());
  app.set_setup_hook(setup);
  install_exit_signal_handlers(
      [&app] {
        SignalledExitActions actions;
        actions.request_exit = [&app] { app.exit(0); };
        actions.run_exit_sequence = [&app] {
          core::state::mark_application_exiting();
          run_exit_sequence(app);
        };
        actions.end_process = end_process_now;
        exit_on_first_signal(process_exit_sequence(), actions, common::system_clock(), kMainThreadExitPickupLimit);
      },
      [](int signal_number) { end_process_now(forced_exit_status(signal_number)); });

  const int status = app.run(handle_run_event);
  stop_log_events();
  if (exit_work_abandoned() && !app.restart_requested()) {
    // A shut-down given up at its limit may still use the application: end here, without
    // destroying what it uses.
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  runtime.shutdown();
  set_command_runtime(nullptr);
  set_setup_runtime(nullptr);
  // An exit signal that came with the restart, before or after it was asked for, ends the program.
  if (app.restart_requested() && commit_to_restart()) restart_program(arguments, app.automation_socket_path());
  return status;
}

}  // namespace vellumo::app
