/*
 * Answers the opener commands for URLs and paths by judging each target before it reaches the
 * environment's launch function. A request passes its argument checks first, then a scope joined
 * from its scope ids and the plug-in's global entries, in which an allow entry must match and no
 * deny entry may. The desktop target check has to pass as well. URLs are judged in the command
 * handler and paths on the executor, where the data folder is looked up; the launches for both run
 * on the executor. The responder then gets null or the first error.
 */
#include "src/app/opener_plugin.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace vellumo::app {

using namespace platform::webview;
namespace fs = std::filesystem;

namespace {

// Recognised only at the very start of a path glob; anywhere else the text goes to the glob
// matcher as it stands.
constexpr std::string_view kAppDataPrefix = "$APPDATA";
constexpr std::string_view kOpenerPluginName = "opener";

std::expected<void, std::string> append_converted(std::vector<OpenerScopeEntry>& into,
                                                  std::span<const gen::ScopeValue> entries) {
  // The whole list is converted before anything is inserted, so a bad entry leaves `into`
  // unchanged.
  auto converted = convert_opener_scope(entries);
  if (!converted) return std::unexpected(converted.error());
  into.insert(into.end(), converted->begin(), converted->end());
  return {};
}

// A path the opener may be asked about at all: absolute, no NUL, no "." or ".." component.
bool plain_absolute_path(std::string_view path) {
  // A NUL is refused because an interface that takes C strings would stop there and see a shorter
  // path than the one judged.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  // Walks the components between slashes. For "/a/../b" the first part is "a" (start 1, end 2),
  // the next is ".." (start 3, end 5), and the path is refused. The bound includes path.size(), so
  // a trailing slash yields one last empty part; empty parts are accepted.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A "path" glob against a path; a leading "$APPDATA" matches the data folder literally (its
// name may hold glob characters), the rest of the glob the rest of the path.
bool path_glob_matches(std::string_view glob, std::string_view path, const fs::path& data_folder) {
  if (!glob.starts_with(kAppDataPrefix)) return gen::glob_match(glob, path);
  const std::string& folder = data_folder.native();
  // Without an absolute data folder there is nothing to put in place of the prefix, so such a glob
  // matches no path.
  if (folder.empty() || folder.front() != '/') return false;
  // Trailing slashes are dropped so that the rest of the path keeps its leading one: with
  // "/data/app/" as the folder, the base is "/data/app".
  std::string_view base = folder;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (!path.starts_with(base)) return false;
  return gen::glob_match(glob.substr(kAppDataPrefix.size()), path.substr(base.size()));
}

bool any_entry(const std::vector<OpenerScopeEntry>& entries, OpenerScopeEntry::Kind kind,
               const std::function<bool(const std::string&)>& matches) {
  return std::ranges::any_of(entries, [&](const OpenerScopeEntry& entry) {
    return entry.kind == kind && matches(entry.glob);
  });
}

// "with": naming another program to open with is not offered.
std::optional<std::string> refused_with(const Json& args) {
  // An explicit null counts as absent, so a front end may send the key without choosing a program.
  if (args.contains("with") && !args["with"].is_null()) {
    return std::string("opening with another program is not allowed");
  }
  return std::nullopt;
}

// Arguments that are no object, a missing key and a value that is not text all give nullopt, so
// the caller has one error to report. An empty text is returned as it is.
std::optional<std::string> text_argument(const Json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(std::string(name));
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

struct OpenerPlugin {
  // Not owned: the permissions given to opener_plugin must outlive the plug-in and the work it has
  // posted to the executor.
  const gen::ResolvedPermissions* permissions;
  boost::asio::any_io_executor executor;
  OpenerEnvironment environment;
};

// Starts the handler for each target on the runtime and answers null, or the first failure.
void launch_all(const std::shared_ptr<OpenerPlugin>& plugin, std::vector<std::string> targets, Responder responder) {
  // The captured shared pointer keeps the plug-in's data alive until this work has run. Targets
  // are launched in order, and a failure stops the rest without undoing those already opened.
  boost::asio::post(plugin->executor, [plugin, targets = std::move(targets), responder] {
    for (const std::string& target : targets) {
      if (auto opened = plugin->environment.launch(target); !opened) {
        responder.reject(Json(opened.error()));
        return;
      }
    }
    responder.resolve(Json(nullptr));
  });
}

void open_url_command(const std::shared_ptr<OpenerPlugin>& plugin, const CommandRequest& request, Responder responder) {
  auto url = text_argument(request.args, "url");
  if (!url) {
    responder.reject(Json("invalid args `url` for command `open_url`: expected a text"));
    return;
  }
  if (auto refusal = refused_with(request.args)) {
    responder.reject(Json(*refusal));
    return;
  }
  auto scope = opener_scope(*plugin->permissions, request.scope_ids);
  if (!scope) {
    responder.reject(Json(scope.error()));
    return;
  }
  // Both checks must pass, and either refusal gives the same message, so the front end cannot tell
  // which one it was.
  if (!opener_allows_url(*scope, *url) || !platform::process::check_desktop_open_target(*url)) {
    responder.reject(Json(fmt::format("Not allowed to open url {}", *url)));
    return;
  }
  launch_all(plugin, {std::move(*url)}, std::move(responder));
}

// Judges the paths on the runtime (the data folder is read there) and opens `target_of` each.
void open_paths(const std::shared_ptr<OpenerPlugin>& plugin, std::vector<std::string> paths,
                std::vector<std::uint64_t> scope_ids, bool reveal, Responder responder) {
  boost::asio::post(plugin->executor, [plugin, paths = std::move(paths), scope_ids = std::move(scope_ids), reveal,
                                       responder] {
    auto scope = opener_scope(*plugin->permissions, scope_ids);
    if (!scope) {
      responder.reject(Json(scope.error()));
      return;
    }
    // Stays empty when no lookup is set or the lookup fails. The request still goes on, and globs
    // without the "$APPDATA" prefix are matched as usual.
    fs::path data_folder;
    if (plugin->environment.data_folder) {
      if (auto folder = plugin->environment.data_folder()) data_folder = *folder;
    }
    // Targets are collected first and launched in a second loop, so one refused path means that
    // none of the request's paths is opened.
    std::vector<std::string> targets;
    for (const std::string& path : paths) {
      if (!opener_allows_path(*scope, path, data_folder) || !platform::process::check_desktop_open_target(path)) {
        responder.reject(Json(fmt::format("Not allowed to open path {}", path)));
        return;
      }
      // Revealing launches the folder that holds the item, although the item's own path is what
      // was judged: "/home/u/a.txt" gives "/home/u". Two items of one folder give that folder
      // twice.
      targets.push_back(reveal ? fs::path(path).parent_path().string() : path);
    }
    for (const std::string& target : targets) {
      if (auto opened = plugin->environment.launch(target); !opened) {
        responder.reject(Json(opened.error()));
        return;
      }
    }
    responder.resolve(Json(nullptr));
  });
}

void open_path_command(const std::shared_ptr<OpenerPlugin>& plugin, const CommandRequest& request,
                       Responder responder) {
  auto path = text_argument(request.args, "path");
  if (!path) {
    responder.reject(Json("invalid args `path` for command `open_path`: expected a text"));
    return;
  }
  if (auto refusal = refused_with(request.args)) {
    responder.reject(Json(*refusal));
    return;
  }
  open_paths(plugin, {std::move(*path)}, request.scope_ids, false, std::move(responder));
}

void reveal_command(const std::shared_ptr<OpenerPlugin>& plugin, const CommandRequest& request, Responder responder) {
  const Json& args = request.args;
  std::vector<std::string> paths;
  const bool listed = args.is_object() && args.contains("paths") && args["paths"].is_array();
  // A list over the limit is not read at all, and one item that is not text empties what was
  // gathered. Both cases, like a missing or empty list, end in the rejection below.
  if (listed && args["paths"].size() <= kRevealPathsLimit) {
    for (const auto& item : args["paths"]) {
      if (!item.is_string()) {
        paths.clear();
        break;
      }
      paths.push_back(item.get<std::string>());
    }
  }
  if (paths.empty()) {
    responder.reject(Json(fmt::format("invalid args `paths` for command `reveal_item_in_dir`: expected 1 to {} texts",
                                      kRevealPathsLimit)));
    return;
  }
  open_paths(plugin, std::move(paths), request.scope_ids, true, std::move(responder));
}

}  // namespace

std::expected<std::vector<OpenerScopeEntry>, std::string> convert_opener_scope(std::span<const gen::ScopeValue> entries) {
  std::vector<OpenerScopeEntry> converted;
  for (const auto& entry : entries) {
    if (entry.is_object() && entry.size() == 1 && entry.contains("url") && entry["url"].is_string()) {
      converted.push_back({OpenerScopeEntry::Kind::url, entry["url"].get<std::string>()});
    } else if (entry.is_object() && entry.size() == 1 && entry.contains("path") && entry["path"].is_string()) {
      converted.push_back({OpenerScopeEntry::Kind::path, entry["path"].get<std::string>()});
    } else {
      return std::unexpected(fmt::format("invalid opener scope entry: {}", entry.dump()));
    }
  }
  return converted;
}

std::expected<OpenerScope, std::string> opener_scope(const gen::ResolvedPermissions& permissions,
                                                     std::span<const std::uint64_t> scope_ids) {
  auto joined = gen::command_scope(permissions, scope_ids);
  if (!joined) return std::unexpected(joined.error());
  OpenerScope scope;
  if (auto added = append_converted(scope.allow, joined->allow); !added) return std::unexpected(added.error());
  if (auto added = append_converted(scope.deny, joined->deny); !added) return std::unexpected(added.error());
  // The plug-in's global entries join the same two lists, so a global deny also overrides an allow
  // that came with the command's own scope ids.
  if (auto global = permissions.global_scopes.find(kOpenerPluginName); global != permissions.global_scopes.end()) {
    if (auto added = append_converted(scope.allow, global->second.allow); !added) return std::unexpected(added.error());
    if (auto added = append_converted(scope.deny, global->second.deny); !added) return std::unexpected(added.error());
  }
  return scope;
}

bool opener_allows_url(const OpenerScope& scope, std::string_view url) {
  const auto matches = [url](const std::string& glob) { return gen::glob_match(glob, url); };
  // An empty allow list permits nothing, since any_of over no entries is false. Entries of kind
  // path are passed over here.
  return any_entry(scope.allow, OpenerScopeEntry::Kind::url, matches) &&
         !any_entry(scope.deny, OpenerScopeEntry::Kind::url, matches);
}

bool opener_allows_path(const OpenerScope& scope, std::string_view path, const fs::path& data_folder) {
  // Has to come before the globs: they compare text only, so a path such as "/data/app/../x" could
  // match a glob for "/data/app" and yet lead out of it.
  if (!plain_absolute_path(path)) return false;
  const auto matches = [&](const std::string& glob) { return path_glob_matches(glob, path, data_folder); };
  return any_entry(scope.allow, OpenerScopeEntry::Kind::path, matches) &&
         !any_entry(scope.deny, OpenerScopeEntry::Kind::path, matches);
}

Plugin opener_plugin(const gen::ResolvedPermissions& permissions, boost::asio::any_io_executor executor,
                     OpenerEnvironment environment) {
  auto plugin = std::make_shared<OpenerPlugin>(OpenerPlugin{&permissions, std::move(executor), std::move(environment)});
  Plugin out{std::string(kOpenerPluginName), {}, {}, {}};
  out.on_command = [plugin](Application&, const CommandRequest& request, Responder responder) {
    if (request.command == "open_url") {
      open_url_command(plugin, request, std::move(responder));
    } else if (request.command == "open_path") {
      open_path_command(plugin, request, std::move(responder));
    } else if (request.command == "reveal_item_in_dir") {
      reveal_command(plugin, request, std::move(responder));
    } else {
      // The responder has been neither moved nor answered at this point; false tells the caller
      // that the command was not handled here.
      return false;
    }
    return true;
  };
  return out;
}

}  // namespace vellumo::app
