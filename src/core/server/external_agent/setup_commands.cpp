/*
 * Connects outside applications to the local server and undoes those connections.
 * external_setup_context gathers the data folder, token and port, and a set-up command then
 * changes the application's side and marks it in the connections store last, so a failed step
 * leaves no new mark. For ComfyUI the installation is found first, from a picked folder, the
 * desktop application's configuration or the home folder. external_agent_forget goes the other
 * way: it removes what was set up, then drops the store's record.
 */
#include "src/core/server/external_agent/setup_commands.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/json_reader/json_reader.h"

#include "src/core/server/external_agent/claude_desktop_bundle.h"
#include "src/core/server/records/agent_records.h"
#include "src/core/server/external_agent/comfyui_package.h"
#include "src/core/server/external_agent/external_setup.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

namespace {

// Matched exactly, case included. An application absent from this list is refused by both
// external_agent_mark_configured and external_agent_forget.
constexpr std::string_view kSupportedApps[] = {"claudeCode", "claudeDesktop", "cursor", "vudod", "comfyui", "grok"};

bool is_supported_app(std::string_view app) {
  for (auto known : kSupportedApps)
    if (known == app) return true;
  return false;
}

// These helpers treat whatever is not claude_code as grok, so a new CliApp value needs a branch in
// each of them.
std::string_view cli_program(CliApp which) { return which == CliApp::claude_code ? "claude" : "grok"; }
std::string_view cli_app_id(CliApp which) { return which == CliApp::claude_code ? "claudeCode" : "grok"; }

// The prefix is the program's name, not the application id: claude_code with "_not_found" gives
// "claude_not_found".
std::string cli_code(CliApp which, std::string_view suffix) {
  return std::string(which == CliApp::claude_code ? "claude" : "grok") + std::string(suffix);
}

std::optional<fs::path> find_program(CliApp which, const SetupEnvironment& environment) {
  std::optional<std::string_view> path_env;
  // The view points into environment's own string. An unset PATH stays nullopt, distinct from one
  // that is set but empty.
  if (environment.path_env) path_env = *environment.path_env;
  return find_cli(cli_program(which), path_env, environment.home);
}

std::vector<std::string> removal_args(CliApp which) {
  return which == CliApp::claude_code ? claude_code_remove_args() : grok_remove_args();
}

}  // namespace

SetupEnvironment SetupEnvironment::of_process() {
  SetupEnvironment environment;
  if (const char* path = std::getenv("PATH")) environment.path_env = std::string(path);
  // An empty HOME counts as unset; otherwise the paths built from it, such as ".config", would be
  // relative to the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') environment.home = fs::path(home);
  environment.vudod_home = external_agent::vudod_home();
  // A relative or empty XDG_CONFIG_HOME is passed over: with the value "conf" and HOME=/home/a the
  // result is /home/a/.config.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && fs::path(config).is_absolute()) {
    environment.config_home = fs::path(config);
  } else if (environment.home) {
    environment.config_home = *environment.home / ".config";
  }
  return environment;
}

std::expected<ExternalSetupContext, SetupFailure> external_setup_context(
    std::string_view app, const std::expected<fs::path, std::string>& data_folder, std::optional<std::uint16_t> port) {
  if (!data_folder) return std::unexpected(setup_failure_for_app(app, "app_data_unavailable"));
  std::error_code error;
  // Has to come before load_or_create_external_agent_token, which can create a token: a set-up
  // must not do so while the feature is off. The link itself is examined, not its target, so a
  // dangling link counts as present.
  if (!fs::exists(fs::symlink_status(external_agent_token_path(*data_folder), error)))
    return std::unexpected(setup_failure_for_app(app, "external_agents_disabled"));
  auto token = load_or_create_external_agent_token(*data_folder);
  if (!token) return std::unexpected(setup_failure_for_app(app, "token_unavailable"));
  if (!port) return std::unexpected(setup_failure_for_app(app, "local_port_unavailable"));
  return ExternalSetupContext{*data_folder, std::move(*token), *port};
}

// The context and environment are held by value and survive the suspension; the store is a
// reference and must outlive the whole operation.
boost::asio::awaitable<std::expected<void, SetupFailure>> external_agent_setup_cli(CliApp which,
                                                                                   ExternalSetupContext context,
                                                                                   ConnectionsStore& store,
                                                                                   SetupEnvironment environment) {
  // Points at a string literal, so the view stays valid across the co_await.
  const std::string_view app = cli_app_id(which);
  auto program = find_program(which, environment);
  if (!program) co_return std::unexpected(setup_failure_for_app(app, cli_code(which, "_not_found")));
  std::vector<std::string> add = which == CliApp::claude_code ? claude_code_add_args(context.port, context.token)
                                                               : grok_add_args(context.port, context.token);
  std::vector<std::string> remove = removal_args(which);
  auto register_with_cli_awaitable = register_with_cli(std::move(*program), std::move(remove), std::move(add),
                                                       *environment.clock);
  const CliRun run = co_await std::move(register_with_cli_awaitable);
  if (run == CliRun::timed_out) co_return std::unexpected(setup_failure_for_app(app, cli_code(which, "_setup_timeout")));
  if (run == CliRun::failed) co_return std::unexpected(setup_failure_for_app(app, cli_code(which, "_setup_failed")));
  // The program has been registered by now. A store that cannot record it gives the same
  // "_setup_failed" code as a failed run, unlike the other set-ups, which answer
  // "connection_state_unavailable".
  if (!store.mark_configured(app)) co_return std::unexpected(setup_failure_for_app(app, cli_code(which, "_setup_failed")));
  co_return std::expected<void, SetupFailure>{};
}

std::expected<void, SetupFailure> external_agent_setup_vudod(const ExternalSetupContext& context,
                                                             ConnectionsStore& store,
                                                             const SetupEnvironment& environment) {
  if (!environment.vudod_home) return std::unexpected(setup_failure_for_app("vudod", "vudod_home_unavailable"));
  if (!write_vudod_entry(*environment.vudod_home, context.port, context.token))
    return std::unexpected(setup_failure_for_app("vudod", "vudod_config_write_failed"));
  // The entry is already written when this fails, so the application may be wired although the
  // store has no new mark.
  if (!store.mark_configured("vudod")) return std::unexpected(setup_failure_for_app("vudod", "connection_state_unavailable"));
  return {};
}

std::optional<fs::path> find_comfyui_custom_nodes_in_home(const fs::path& home) {
  const fs::path candidates[] = {home / "ComfyUI_windows_portable" / "ComfyUI",
                                 home / "Desktop" / "ComfyUI_windows_portable" / "ComfyUI",
                                 home / "Downloads" / "ComfyUI_windows_portable" / "ComfyUI", home / "ComfyUI"};
  for (const auto& candidate : candidates) {
    std::error_code error;
    // A "main.py" is what marks a folder as an installation; a lookup error counts as not having
    // one, and the next place is tried.
    if (!fs::is_regular_file(candidate / "main.py", error)) continue;
    fs::create_directories(candidate / "custom_nodes", error);
    // The first installation found decides. If its folder cannot be created the search ends,
    // rather than moving on to another installation.
    if (error) return std::nullopt;
    return candidate / "custom_nodes";
  }
  return std::nullopt;
}

namespace {

// The file's text when it is a regular file (not a link) of at most the limit.
std::optional<std::string> read_desktop_file(const fs::path& path) {
  std::error_code error;
  // Looks at the path itself, because file_size and the stream below would both follow a link.
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  // The size is checked before the buffer is allocated; a file of exactly 1048576 bytes is still
  // read.
  if (error || size > kComfyDesktopFileLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank since it was measured is dropped rather than parsed with a tail of zero
  // bytes. One that grew is read only up to the measured size, so the limit holds.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return text;
}

// Missing, oversized and malformed files all come back as none, so callers have one case to
// handle.
std::optional<records::Json> read_desktop_json(const fs::path& path) {
  auto text = read_desktop_file(path);
  if (!text) return std::nullopt;
  auto parsed = common::json_reader::parse_strict<records::Json>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool holds_main_py(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / "main.py", error);
}

// The folder's "custom_nodes", created when missing; none when it cannot be.
std::optional<fs::path> custom_nodes_of(const fs::path& folder) {
  std::error_code error;
  // A folder that already exists is not an error here.
  fs::create_directories(folder / "custom_nodes", error);
  if (error) return std::nullopt;
  return folder / "custom_nodes";
}

// Lists places that may hold an installation without checking them; the caller looks for
// "main.py". Recorded installations come before the entries of the install folder, and that order
// decides which one wins.
std::vector<fs::path> desktop_base_candidates(const fs::path& config) {
  std::vector<fs::path> bases;
  if (auto installations = read_desktop_json(config / "installations.json"); installations && installations->is_array()) {
    for (const auto& entry : *installations) {
      // An entry that does not fit the record is skipped, and the others still count.
      if (auto install = core::records::read_value<records::DesktopInstallation>(entry))
        bases.emplace_back(install->install_path.value);
    }
  }
  if (auto settings = read_desktop_json(config / "settings.json")) {
    if (auto read = core::records::read_value<records::DesktopSettings>(*settings)) {
      std::vector<fs::path> entries;
      std::error_code error;
      // Uses the error_code forms, so an unreadable folder ends the loop instead of throwing, and
      // the entries gathered so far are kept.
      for (fs::directory_iterator it(fs::path(read->install_dir.value), error), end; !error && it != end;
           it.increment(error)) {
        if (entries.size() == kComfyDesktopFolderEntries) break;
        entries.push_back(it->path());
      }
      // Directory order is unspecified. Sorting makes the choice repeatable as long as the folder
      // holds no more entries than the cap, which is applied before the sort.
      std::sort(entries.begin(), entries.end());
      bases.insert(bases.end(), entries.begin(), entries.end());
    }
  }
  return bases;
}

// Unlike desktop_base_candidates, these are base folders, which may qualify by their
// "custom_nodes" alone. The path from config.json is tried before the one from the YAML file.
std::vector<fs::path> desktop_base_paths(const fs::path& config) {
  std::vector<fs::path> paths;
  if (auto value = read_desktop_json(config / "config.json"); value && value->is_object()) {
    if (const auto base = value->find("basePath"); base != value->end() && base->is_string())
      paths.emplace_back(base->get<std::string>());
  }
  if (auto text = read_desktop_file(config / "extra_models_config.yaml")) {
    if (auto yaml = records::read_desktop_yaml(*text); yaml && yaml->comfyui && yaml->comfyui->base_path)
      paths.emplace_back(yaml->comfyui->base_path->value);
  }
  return paths;
}

}  // namespace

std::optional<fs::path> find_comfyui_custom_nodes_in_desktop_config(const fs::path& config_home) {
  for (const char* name : {"Comfy Desktop", "ComfyUI"}) {
    const fs::path config = config_home / name;
    for (const auto& base : desktop_base_candidates(config)) {
      // For a base of /opt/x this tries /opt/x/ComfyUI, then /opt/x.
      for (const auto& folder : {base / "ComfyUI", base}) {
        // Returns even when custom_nodes_of gives none, so an installation whose folder cannot be
        // created ends the desktop search.
        if (holds_main_py(folder)) return custom_nodes_of(folder);
      }
    }
    for (const auto& base : desktop_base_paths(config)) {
      std::error_code error;
      // An existing "custom_nodes" is enough here, with no "main.py" needed; it is only created
      // when "main.py" shows an installation.
      if (fs::is_directory(base / "custom_nodes", error)) return base / "custom_nodes";
      if (holds_main_py(base)) return custom_nodes_of(base);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_comfyui_custom_nodes(const SetupEnvironment& environment) {
  if (environment.config_home) {
    // When the desktop search gives none, even because a folder could not be created, the home
    // folder's places are still tried.
    if (auto found = find_comfyui_custom_nodes_in_desktop_config(*environment.config_home)) return found;
  }
  if (environment.home) return find_comfyui_custom_nodes_in_home(*environment.home);
  return std::nullopt;
}

std::expected<void, SetupFailure> external_agent_setup_comfyui(const ExternalSetupContext& context,
                                                               const std::optional<std::string>& custom_nodes_dir,
                                                               ConnectionsStore& store,
                                                               const SetupEnvironment& environment) {
  std::optional<fs::path> custom_nodes;
  // A picked folder is final: if it does not qualify the command fails, and no search replaces the
  // user's choice.
  if (custom_nodes_dir) {
    custom_nodes = comfyui_custom_nodes_of_picked_folder(fs::path(*custom_nodes_dir));
    if (!custom_nodes) return std::unexpected(setup_failure_for_app("comfyui", "comfyui_invalid_folder"));
  } else {
    custom_nodes = find_comfyui_custom_nodes(environment);
    if (!custom_nodes) return std::unexpected(setup_failure_for_app("comfyui", "comfyui_not_found"));
  }
  auto installed = install_comfyui_package(*custom_nodes, mcp_endpoint_url(context.port), context.token);
  if (!installed) return std::unexpected(setup_failure_for_app("comfyui", "comfyui_write_failed"));
  // The path is stored with the mark because external_agent_forget reads it back to know which
  // package to remove.
  if (!store.mark_configured_with_install_path("comfyui", installed->string()))
    return std::unexpected(setup_failure_for_app("comfyui", "connection_state_unavailable"));
  return {};
}

std::expected<void, SetupFailure> external_agent_setup_claude_desktop(
    const ExternalSetupContext& context, ConnectionsStore& store,
    const std::function<std::expected<void, std::string>(const std::string&)>& open) {
  auto manifest = filled_claude_desktop_manifest(mcp_endpoint_url(context.port), context.token);
  if (!manifest) return std::unexpected(setup_failure_for_claude_desktop("extension_payload_missing"));
  const fs::path bundle = claude_desktop_bundle_path(context.data_folder);
  if (!write_claude_desktop_bundle(bundle, *manifest))
    return std::unexpected(setup_failure_for_claude_desktop("extension_write_failed"));
  // An empty `open` counts as a failure to open. The bundle stays on disk in that case, and
  // external_agent_forget can remove it later.
  if (!open || !open(bundle.string()))
    return std::unexpected(setup_failure_for_claude_desktop("extension_open_failed"));
  // The mark says the bundle was handed over; nothing here learns whether the extension was then
  // installed.
  if (!store.mark_configured("claudeDesktop"))
    return std::unexpected(setup_failure_for_claude_desktop("connection_state_unavailable"));
  return {};
}

std::expected<std::string, std::string> picked_folder_path(std::string_view answer) {
  const std::string_view scheme = "file://";
  if (!answer.starts_with(scheme)) {
    // Text without "://" is returned untouched, so a percent sign in a plain path is kept:
    // "/a%20b" stays "/a%20b".
    if (answer.find("://") != std::string_view::npos) return std::unexpected(std::string("URL is not a valid path"));
    return std::string(answer);
  }
  std::string_view rest = answer.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("URL is not a valid path"));
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::unexpected(std::string("URL is not a valid path"));
  std::string path;
  const std::string_view encoded = rest.substr(slash);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the text: a trailing "%2" fails the bounds test before anything
    // past the end is read.
    if (i + 2 >= encoded.size() || digit(encoded[i + 1]) < 0 || digit(encoded[i + 2]) < 0)
      return std::unexpected(std::string("URL is not a valid path"));
    // "%20" gives 2 * 16 + 0 = 32, a space. Bytes are decoded one by one, so a UTF-8 character
    // such as "%C3%A9" is rebuilt from its two bytes.
    const char byte = static_cast<char>(digit(encoded[i + 1]) * 16 + digit(encoded[i + 2]));
    // A zero byte would cut the path short wherever it is used as a C string.
    if (byte == '\0') return std::unexpected(std::string("URL is not a valid path"));
    path.push_back(byte);
    // Skips the two digits; the loop's own increment steps past the percent sign.
    i += 2;
  }
  return path;
}

// Only records the application and changes nothing on its side.
std::expected<void, SetupFailure> external_agent_mark_configured(std::string_view app, ConnectionsStore& store) {
  if (!is_supported_app(app)) return std::unexpected(setup_failure_for_app(app, "unsupported_app"));
  if (!store.mark_configured(app)) return std::unexpected(setup_failure_for_app(app, "connection_state_unavailable"));
  return {};
}

boost::asio::awaitable<std::expected<void, SetupFailure>> external_agent_forget(
    std::string app, ConnectionsStore& store, std::expected<fs::path, std::string> data_folder,
    SetupEnvironment environment) {
  if (!is_supported_app(app)) co_return std::unexpected(setup_failure_for_app(app, "unsupported_app"));
  // Depends on a recorded path rather than on the name. If the package cannot be removed the
  // record stays, path included, so forgetting can be tried again.
  if (auto recorded = store.install_path(app)) {
    if (!remove_comfyui_package(fs::path(*recorded)))
      co_return std::unexpected(setup_failure_for_app(app, "comfyui_remove_failed"));
  }
  if (app == "claudeCode" || app == "grok") {
    const CliApp which = app == "grok" ? CliApp::grok : CliApp::claude_code;
    // A missing program or a failed removal does not stop the command: the run's result is
    // discarded, so an application that has been uninstalled can still be forgotten.
    if (auto program = find_program(which, environment)) {
      std::vector<std::string> remove = removal_args(which);
      auto unregister_with_cli_awaitable = unregister_with_cli(std::move(*program), std::move(remove),
                                                               *environment.clock);
      (void)co_await std::move(unregister_with_cli_awaitable);
    }
  } else if (app == "claudeDesktop") {
    if (!data_folder) co_return std::unexpected(setup_failure_for_app(app, "app_data_unavailable"));
    std::error_code error;
    fs::remove(claude_desktop_bundle_path(*data_folder), error);
    // A bundle that is already gone counts as removed, which lets the command be repeated.
    if (error && error != std::errc::no_such_file_or_directory)
      co_return std::unexpected(setup_failure_for_app(app, "extension_write_failed"));
  } else if (app == "vudod") {
    if (!environment.vudod_home) co_return std::unexpected(setup_failure_for_app(app, "vudod_home_unavailable"));
    if (!remove_vudod_entry(*environment.vudod_home))
      co_return std::unexpected(setup_failure_for_app(app, "vudod_config_write_failed"));
  }
  // Comes last, so a failure returned above keeps the record. "cursor" has no branch of its own.
  if (!store.forget(app)) co_return std::unexpected(setup_failure_for_app(app, "connection_state_unavailable"));
  co_return std::expected<void, SetupFailure>{};
}

}  // namespace vellumo::core::server::external_agent
