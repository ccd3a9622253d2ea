// The command table: one row per command the front end may call, with its kind and its
// arguments in the order the dispatch obtains them. A later subsystem adds its commands by
// adding rows here (and the operation in its own component).
#include <array>
#include <string>

#include "src/app/dispatch.h"
#include "src/core/app/settings.h"
#include "src/core/state/state.h"

namespace vellumo::app {

namespace {

namespace settings = core::app;
using core::state::AppState;
using core::state::LocalServerPort;

// The version carried by every "checkpoints:preview" event.
constexpr int kCheckpointsPreviewVersion = 1;

const auto& rows() {
  static const std::array table = {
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
            auto folder = settings::get_tovra_data_folder_path();
            if (!folder) return std::unexpected(folder.error());
            return folder->string();
          },
          AppHandle{"appHandle"}),
      sync_command("get_configuration_file_path", [](Application&) { return settings::get_configuration_file_path(); },
                   AppHandle{"appHandle"}),
      sync_command("default_data_folder_path", [](Application&) { return settings::default_data_folder_path(); },
                   AppHandle{"appHandle"}),
      sync_command(
          "change_app_data_folder",
          [](Application&, const std::string& new_data_folder) {
            return settings::change_app_data_folder(new_data_folder);
          },
          AppHandle{"appHandle"}, Value<std::string>{"newDataFolder"}),

      // Answers computed by the dispatch itself.
      sync_command("app_token", [](AppState& state) { return state.app_token; }, State<AppState>{"state"}),
      sync_command("checkpoints_preview_version", [] { return kCheckpointsPreviewVersion; }),
      sync_command("local_server_port", [](LocalServerPort& port) { return port.port; },
                   State<LocalServerPort>{"state"}),
  };
  return table;
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

}  // namespace vellumo::app
