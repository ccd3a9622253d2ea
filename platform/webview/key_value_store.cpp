#include "platform/webview/key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "common/async/timer.h"
#include "common/json_reader/json_reader.h"
#include "common/same_content/same_content.h"
#include "common/safe_path/safe_path.h"
#include "common/os_error/os_error.h"

namespace vellumo::platform::webview {

std::optional<nlohmann::ordered_json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

bool KeyValueStore::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(std::string(key));
}

std::size_t KeyValueStore::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

nlohmann::ordered_json KeyValueStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void KeyValueStore::replace_all(nlohmann::ordered_json values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

std::expected<void, std::string> KeyValueStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = values_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (!writer_) return std::unexpected(fmt::format("failed to save store {}: no writer", path_.string()));
  if (text.size() > kStoreFileLimit) {
    return std::unexpected(fmt::format("failed to save store {}: larger than {} bytes", path_.string(), kStoreFileLimit));
  }
  // A save that would write what the file holds is done: nothing changes for a reader, and the
  // start-up saves (the recorded version, the install id) would otherwise flush the disk each run.
  if (common::file_holds_exactly(path_, text)) return {};
  if (auto written = writer_(path_, text); !written) {
    return std::unexpected(fmt::format("failed to save store {}: {}", path_.string(), written.error()));
  }
  return {};
}

std::expected<nlohmann::ordered_json, std::string> parse_store_text(std::string_view text) {
  auto parsed = common::json_reader::parse_strict<nlohmann::ordered_json>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*parsed);
}

namespace {

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(common::os_error_text(errno));
  }
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(common::os_error_text(error));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kStoreFileLimit) {
      ::close(fd);
      return std::unexpected(fmt::format("larger than {} bytes", kStoreFileLimit));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::shared_ptr<KeyValueStore>, std::string> KeyValueStores::open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  auto text = read_store_file(path);
  if (!text) return std::unexpected(fmt::format("failed to read store {}: {}", path.string(), text.error()));
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  if (*text) {
    auto parsed = parse_store_text(**text);
    if (!parsed) return std::unexpected(fmt::format("failed to read store {}: {}", path.string(), parsed.error()));
    values = std::move(*parsed);
  }
  auto store = std::make_shared<KeyValueStore>(path, std::move(values), writer_);
  stores_.emplace(path, store);
  return store;
}

std::shared_ptr<KeyValueStore> KeyValueStores::find(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(path);
  return it == stores_.end() ? nullptr : it->second;
}

std::expected<void, std::string> KeyValueStores::reload(KeyValueStore& store) {
  auto text = read_store_file(store.path());
  if (!text) return std::unexpected(fmt::format("failed to read store {}: {}", store.path().string(), text.error()));
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  if (*text) {
    auto parsed = parse_store_text(**text);
    if (!parsed) return std::unexpected(fmt::format("failed to read store {}: {}", store.path().string(), parsed.error()));
    values = std::move(*parsed);
  }
  store.replace_all(std::move(values));
  return {};
}

Plugin key_value_store_plugin(StoreWriter writer) {
  Plugin plugin;
  plugin.name = std::string(kStorePluginName);
  plugin.setup = [writer = std::move(writer)](Application& app) -> std::expected<void, std::string> {
    app.try_manage(std::make_shared<KeyValueStores>(writer));
    return {};
  };
  return plugin;
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> open_store(const Application& app,
                                                                      const std::filesystem::path& path) {
  auto* stores = app.try_state<std::shared_ptr<KeyValueStores>>();
  if (stores == nullptr || !*stores) return std::unexpected(std::string("the key-value store plug-in is not registered"));
  return (*stores)->open(path);
}

// ---------------------------------------------------------------------------------------------
// The front end's commands.

namespace {

namespace asio = boost::asio;
using OrderedJson = nlohmann::ordered_json;

// One store the front end loaded, under its id.
struct LoadedStore {
  std::shared_ptr<KeyValueStore> store;
  OrderedJson defaults = OrderedJson::object();
  std::optional<std::chrono::milliseconds> auto_save;
  std::atomic<bool> save_pending{false};
};

struct StoreCommands {
  StorePluginOptions options;
  std::shared_ptr<KeyValueStores> stores;
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<LoadedStore>> loaded;
  std::uint64_t next_rid = 1;

  std::shared_ptr<LoadedStore> find(std::uint64_t rid) {
    std::lock_guard lock(mutex);
    auto it = loaded.find(rid);
    return it == loaded.end() ? nullptr : it->second;
  }
  std::optional<std::uint64_t> rid_of(const std::shared_ptr<KeyValueStore>& store) {
    std::lock_guard lock(mutex);
    for (const auto& [rid, entry] : loaded) {
      if (entry->store == store) return rid;
    }
    return std::nullopt;
  }
};

std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The file a front-end store name stands for: one safe file name in the base folder.
std::expected<std::filesystem::path, std::string> front_end_store_path(const StoreCommands& commands, const Json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return std::unexpected(std::string("invalid args `path`: expected a text"));
  }
  const auto& name = args["path"].get_ref<const std::string&>();
  if (name.size() > 255 || !common::safe_path::is_safe_name(name)) {
    return std::unexpected(fmt::format("invalid store path {:?}: expected one file name", name));
  }
  if (!commands.options.base_folder) return std::unexpected(std::string("no data folder for stores"));
  auto base = commands.options.base_folder();
  if (!base) return std::unexpected(base.error());
  return *base / name;
}

void save_later(const std::shared_ptr<StoreCommands>& commands, const std::shared_ptr<LoadedStore>& entry) {
  if (!entry->auto_save || entry->save_pending.exchange(true)) return;
  asio::co_spawn(
      *commands->options.executor,
      [](std::shared_ptr<StoreCommands> commands, std::shared_ptr<LoadedStore> entry) -> asio::awaitable<void> {
        const std::chrono::nanoseconds delay = *entry->auto_save;
        co_await common::async::sleep_for(*commands->options.clock, delay);
        entry->save_pending.store(false);
        if (auto saved = entry->store->save(); !saved) spdlog::warn("[store] auto-save failed: {}", saved.error());
      }(commands, entry),
      asio::detached);
}

// Runs `work` on the runtime and answers its result.
void on_runtime(const std::shared_ptr<StoreCommands>& commands, Responder responder,
                std::function<std::expected<Json, std::string>()> work) {
  asio::post(*commands->options.executor, [responder = std::move(responder), work = std::move(work)] {
    auto done = work();
    if (done) {
      responder.resolve(*done);
    } else {
      responder.reject(Json(done.error()));
    }
  });
}

void load_command(const std::shared_ptr<StoreCommands>& commands, const CommandRequest& request, Responder responder) {
  const Json& args = request.args;
  OrderedJson defaults = OrderedJson::object();
  std::optional<std::chrono::milliseconds> auto_save = kStoreAutoSaveDelay;
  if (args.is_object() && args.contains("options") && args["options"].is_object()) {
    const Json& options = args["options"];
    if (options.contains("defaults") && !options["defaults"].is_null()) {
      if (!options["defaults"].is_object()) {
        responder.reject(Json("invalid store defaults: expected an object"));
        return;
      }
      defaults = OrderedJson::parse(options["defaults"].dump());
    }
    if (options.contains("autoSave")) {
      const Json& value = options["autoSave"];
      if (value.is_boolean()) {
        auto_save = value.get<bool>() ? std::optional(kStoreAutoSaveDelay) : std::nullopt;
      } else if (auto delay = whole_number(value)) {
        auto_save = std::chrono::milliseconds(std::min<std::uint64_t>(*delay, kStoreAutoSaveDelayLimit.count()));
      }
    }
  }
  on_runtime(commands, std::move(responder), [commands, args, defaults = std::move(defaults), auto_save]()
                                                 -> std::expected<Json, std::string> {
    auto path = front_end_store_path(*commands, args);
    if (!path) return std::unexpected(path.error());
    auto store = commands->stores->open(*path);
    if (!store) return std::unexpected(store.error());
    if (auto rid = commands->rid_of(*store)) return Json(*rid);
    for (const auto& [key, value] : defaults.items()) {
      if (!(*store)->has(key)) (*store)->set(key, value);
    }
    std::lock_guard lock(commands->mutex);
    if (commands->loaded.size() >= kFrontEndStoresLimit) {
      return std::unexpected(fmt::format("too many open stores (at most {})", kFrontEndStoresLimit));
    }
    auto entry = std::make_shared<LoadedStore>();
    entry->store = *store;
    entry->defaults = defaults;
    entry->auto_save = auto_save;
    const std::uint64_t rid = commands->next_rid++;
    commands->loaded.emplace(rid, std::move(entry));
    return Json(rid);
  });
}

// The commands on a loaded store. False for a name that is not one of them.
bool store_command(const std::shared_ptr<StoreCommands>& commands, const CommandRequest& request, Responder responder) {
  static constexpr std::string_view kNames[] = {"get",  "set",    "has",     "delete", "clear", "reset",
                                                "keys", "values", "entries", "length", "reload", "save"};
  const std::string& name = request.command;
  if (std::ranges::find(kNames, name) == std::end(kNames)) return false;
  const Json& args = request.args;
  auto rid = args.is_object() && args.contains("rid") ? whole_number(args["rid"]) : std::nullopt;
  auto entry = rid ? commands->find(*rid) : nullptr;
  if (!entry) {
    responder.reject(Json("no store with this id"));
    return true;
  }
  KeyValueStore& store = *entry->store;
  const bool keyed = name == "get" || name == "set" || name == "has" || name == "delete";
  std::string key;
  if (keyed) {
    if (!args.contains("key") || !args["key"].is_string() || args["key"].get_ref<const std::string&>().size() > kStoreKeyLimit) {
      responder.reject(Json(fmt::format("invalid args `key`: expected a text of at most {} bytes", kStoreKeyLimit)));
      return true;
    }
    key = args["key"].get<std::string>();
  }
  if (name == "get") {
    auto value = store.get(key);
    responder.resolve_json_text(Json::array({value ? Json::parse(value->dump()) : Json(nullptr), value.has_value()})
                                    .dump(-1, ' ', false, Json::error_handler_t::replace));
  } else if (name == "set") {
    if (!args.contains("value")) {
      responder.reject(Json("invalid args `value`: missing"));
      return true;
    }
    store.set(key, OrderedJson::parse(args["value"].dump(-1, ' ', false, Json::error_handler_t::replace)));
    save_later(commands, entry);
    responder.resolve(Json(nullptr));
  } else if (name == "has") {
    responder.resolve(Json(store.has(key)));
  } else if (name == "delete") {
    const bool removed = store.remove(key);
    if (removed) save_later(commands, entry);
    responder.resolve(Json(removed));
  } else if (name == "clear" || name == "reset") {
    store.replace_all(name == "reset" ? entry->defaults : OrderedJson::object());
    save_later(commands, entry);
    responder.resolve(Json(nullptr));
  } else if (name == "keys" || name == "values" || name == "entries") {
    const OrderedJson values = store.snapshot();
    OrderedJson list = OrderedJson::array();
    for (const auto& [item_key, value] : values.items()) {
      if (name == "keys") list.push_back(item_key);
      if (name == "values") list.push_back(value);
      if (name == "entries") list.push_back(OrderedJson::array({item_key, value}));
    }
    responder.resolve_json_text(list.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  } else if (name == "length") {
    responder.resolve(Json(store.size()));
  } else if (name == "reload") {
    on_runtime(commands, std::move(responder), [commands, entry]() -> std::expected<Json, std::string> {
      auto reloaded = commands->stores->reload(*entry->store);
      if (!reloaded) return std::unexpected(reloaded.error());
      return Json(nullptr);
    });
  } else {
    on_runtime(commands, std::move(responder), [entry]() -> std::expected<Json, std::string> {
      auto saved = entry->store->save();
      if (!saved) return std::unexpected(saved.error());
      return Json(nullptr);
    });
  }
  return true;
}

}  // namespace

Plugin key_value_store_plugin(StorePluginOptions options) {
  Plugin plugin = key_value_store_plugin(options.writer);
  if (!options.executor) return plugin;
  if (options.clock == nullptr) options.clock = &common::system_clock();
  auto commands = std::make_shared<StoreCommands>();
  commands->options = std::move(options);
  plugin.setup = [commands](Application& app) -> std::expected<void, std::string> {
    app.try_manage(std::make_shared<KeyValueStores>(commands->options.writer));
    commands->stores = *app.try_state<std::shared_ptr<KeyValueStores>>();
    return {};
  };
  plugin.on_command = [commands](Application&, const CommandRequest& request, Responder responder) {
    if (!commands->stores) return false;
    if (request.command == "load") {
      load_command(commands, request, std::move(responder));
      return true;
    }
    if (request.command == "get_store") {
      auto path = front_end_store_path(*commands, request.args);
      auto store = path ? commands->stores->find(*path) : nullptr;
      auto rid = store ? commands->rid_of(store) : std::nullopt;
      responder.resolve(rid ? Json(*rid) : Json(nullptr));
      return true;
    }
    return store_command(commands, request, std::move(responder));
  };
  return plugin;
}

}  // namespace vellumo::platform::webview
