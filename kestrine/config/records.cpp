#include "kestrine/config/records.h"

#include "common/text/utf8.h"

#include <toml++/toml.h>

#include <cstdio>
#include <initializer_list>
#include <limits>
#include <span>

#include "kestrine/base/types.h"

namespace kestrine::config {

namespace {

// ---------------------------------------------------------------------------
// Reading.

struct ReadError {
  std::string text;
};

struct Field {
  const char* name;
  const char* alias;  // nullptr when the field has none
};

std::string where(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return "";
  return " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string s(*node.as_string());
      return "string \"" + s + "\"";
    }
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", node.as_floating_point()->get());
      return std::string("floating point `") + buf + "`";
    }
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      return "date or time";
  }
}

ReadError type_error(const toml::node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected) + where(node)};
}

// The nodes of a record's fields, in field order; absent fields are null.
using Nodes = std::vector<const toml::node*>;

std::expected<Nodes, ReadError> gather(const toml::node& node, std::span<const Field> fields, std::string_view name,
                                       bool trailing_defaults) {
  Nodes out(fields.size(), nullptr);
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        bool hit = key.str() == fields[i].name || (fields[i].alias && key.str() == fields[i].alias);
        if (!hit) continue;
        if (out[i] != nullptr) {
          return std::unexpected(ReadError{"duplicate field `" + std::string(fields[i].name) + "`" + where(value)});
        }
        out[i] = &value;
      }
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    // A record written as the array of its values in key order.
    if (array->size() > fields.size() || (array->size() < fields.size() && !trailing_defaults)) {
      return std::unexpected(ReadError{"invalid length " + std::to_string(array->size()) + ", expected struct " +
                                       std::string(name) + " with " + std::to_string(fields.size()) + " elements" +
                                       where(node)});
    }
    for (std::size_t i = 0; i < array->size(); ++i) out[i] = array->get(i);
    return out;
  }
  return std::unexpected(type_error(node, "struct " + std::string(name)));
}

ReadError missing(std::string_view field) { return {"missing field `" + std::string(field) + "`"}; }

std::expected<std::optional<std::uint64_t>, ReadError> get_u64(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto* v = node->as_integer();
  if (v == nullptr) return std::unexpected(type_error(*node, "u64"));
  if (v->get() < 0) {
    return std::unexpected(ReadError{"invalid value: integer `" + std::to_string(v->get()) + "`, expected u64" +
                                     where(*node)});
  }
  return static_cast<std::uint64_t>(v->get());
}

std::expected<std::optional<bool>, ReadError> get_bool(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto* v = node->as_boolean();
  if (v == nullptr) return std::unexpected(type_error(*node, "a boolean"));
  return v->get();
}

std::expected<std::optional<std::string>, ReadError> get_string(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  const auto* v = node->as_string();
  if (v == nullptr) return std::unexpected(type_error(*node, "a string"));
  return std::string(v->get());
}

std::expected<std::string, ReadError> require_string(const toml::node* node, std::string_view field) {
  auto v = get_string(node);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(field));
  return std::move(**v);
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, ReadError> require_hex(const toml::node* node, std::string_view field) {
  auto text = require_string(node, field);
  if (!text) return std::unexpected(text.error());
  auto bad = [&](std::string why) {
    return std::unexpected(ReadError{"invalid value: string \"" + *text + "\", expected " + std::to_string(2 * N) +
                                     " hexadecimal digits (" + why + ")" + where(*node)});
  };
  std::array<std::uint8_t, N> out{};
  if (auto decoded = base::decode_hex_into(*text, out); !decoded) {
    switch (decoded.error().kind) {
      case base::HexError::Kind::OddLength: return bad("odd number of digits");
      case base::HexError::Kind::InvalidStringLength: return bad("invalid string length");
      case base::HexError::Kind::InvalidCharacter: return bad("invalid character");
    }
  }
  return out;
}

#define KCFG_TRY(var, expr)            \
  auto var##_r = (expr);               \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

constexpr Field kStoreFields[] = {{"max_capacity", nullptr},
                                  {"eviction_delay", nullptr},
                                  {"max_size", nullptr},
                                  {"compaction_delay", nullptr},
                                  {"verify_write", nullptr}};
constexpr Field kFileFields[] = {{"direct_write", nullptr}, {"flush_write", nullptr}};
constexpr Field kVfsFields[] = {{"vfs_type", nullptr}};
constexpr Field kToUseFields[] = {{"use_shared_store", "use_global_store"},
                                  {"shared_store_path", "global_store_path"}};
constexpr Field kRepositoryFields[] = {{"remote_url", nullptr},
                                       {"identity", nullptr},
                                       {"shared_store_to_use", "global_store_to_use"},
                                       {"store", nullptr},
                                       {"file", nullptr},
                                       {"vfs", nullptr}};
constexpr Field kLayerFields[] = {{"target_path", nullptr}, {"source_path", nullptr}, {"repository", nullptr},
                                  {"metadata", nullptr},    {"current", nullptr},     {"staged", nullptr}};
constexpr Field kLayerConfigFields[] = {{"layers", nullptr}};
constexpr Field kDefaultStoreFields[] = {{"path_to_store", nullptr}};
constexpr Field kServiceFields[] = {{"executable", nullptr}, {"use_automatically", nullptr}};
constexpr Field kGlobalFields[] = {{"default_shared_stores", "default_global_stores"},
                                   {"use_shared_store_automatically", "use_global_store_automatically"},
                                   {"service", nullptr}};
constexpr Field kSharedStoreFields[] = {{"remote_url", nullptr}, {"store_config", nullptr}};
constexpr Field kRegistryFields[] = {{"entries", nullptr}};
constexpr Field kEntryFields[] = {{"remote_url", nullptr}, {"path", nullptr}};

std::expected<std::optional<StoreConfig>, ReadError> read_store(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  KCFG_TRY(n, gather(*node, kStoreFields, "StoreConfig", false));
  StoreConfig c;
  KCFG_TRY(a, get_u64(n[0]));
  KCFG_TRY(b, get_u64(n[1]));
  KCFG_TRY(d, get_u64(n[2]));
  KCFG_TRY(e, get_u64(n[3]));
  KCFG_TRY(f, get_bool(n[4]));
  c.max_capacity = a;
  c.eviction_delay = b;
  c.max_size = d;
  c.compaction_delay = e;
  c.verify_write = f;
  return c;
}

std::expected<std::optional<FileConfig>, ReadError> read_file_config(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  KCFG_TRY(n, gather(*node, kFileFields, "FileConfig", false));
  KCFG_TRY(a, get_bool(n[0]));
  KCFG_TRY(b, get_bool(n[1]));
  return FileConfig{a, b};
}

std::expected<std::optional<VfsConfig>, ReadError> read_vfs(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  KCFG_TRY(n, gather(*node, kVfsFields, "VfsConfig", false));
  if (n[0] == nullptr) return std::unexpected(missing("vfs_type"));
  const auto* s = n[0]->as_string();
  if (s == nullptr) return std::unexpected(type_error(*n[0], "enum VfsType"));
  if (s->get() == "None") return VfsConfig{VfsType::None};
  if (s->get() == "Swfs") return VfsConfig{VfsType::Swfs};
  return std::unexpected(
      ReadError{"unknown variant `" + std::string(s->get()) + "`, expected `None` or `Swfs`" + where(*n[0])});
}

std::expected<std::optional<SharedStoreToUseConfig>, ReadError> read_to_use(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  KCFG_TRY(n, gather(*node, kToUseFields, "SharedStoreToUseConfig", false));
  KCFG_TRY(a, get_bool(n[0]));
  KCFG_TRY(b, get_string(n[1]));
  return SharedStoreToUseConfig{a, b};
}

std::expected<Layer, ReadError> read_layer(const toml::node& node) {
  KCFG_TRY(n, gather(node, kLayerFields, "Layer", false));
  Layer l;
  KCFG_TRY(t, require_string(n[0], "target_path"));
  KCFG_TRY(s, require_string(n[1], "source_path"));
  KCFG_TRY(r, require_hex<16>(n[2], "repository"));
  KCFG_TRY(m, get_string(n[3]));
  KCFG_TRY(c, require_hex<32>(n[4], "current"));
  KCFG_TRY(st, require_hex<32>(n[5], "staged"));
  l.target_path = std::move(t);
  l.source_path = std::move(s);
  l.repository = r;
  l.metadata = std::move(m);
  l.current = c;
  l.staged = st;
  return l;
}

template <typename T, typename Fn>
std::expected<std::vector<T>, ReadError> read_list(const toml::node* node, std::string_view field, Fn each) {
  if (node == nullptr) return std::unexpected(missing(field));
  const auto* array = node->as_array();
  if (array == nullptr) return std::unexpected(type_error(*node, "a sequence"));
  std::vector<T> out;
  for (const auto& item : *array) {
    auto v = each(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

template <typename T, typename Fn>
TomlResult<T> read_document(std::string_view text, Fn map) {
  try {
    toml::table root = toml::parse(text);
    auto r = map(root);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(std::string(e.description()) + " at line " + std::to_string(src.begin.line) +
                           " column " + std::to_string(src.begin.column));
  }
}

// ---------------------------------------------------------------------------
// Writing.

struct Writer {
  std::string out;
  std::optional<std::string> error;

  static bool bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
        return false;
      }
    }
    return true;
  }
  static std::string quote(std::string_view s) {
    std::string q = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\t': q += "\\t"; break;
        case '\r': q += "\\r"; break;
        case '\b': q += "\\b"; break;
        case '\f': q += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            q += buf;
          } else {
            q.push_back(static_cast<char>(c));
          }
      }
    }
    q += "\"";
    return q;
  }
  static std::string key(std::string_view k) { return bare_key(k) ? std::string(k) : quote(k); }

  void string(std::string_view k, const std::optional<std::string>& v) {
    if (v) out += key(k) + " = " + quote(*v) + "\n";
  }
  void boolean(std::string_view k, const std::optional<bool>& v) {
    if (v) out += key(k) + " = " + (*v ? "true" : "false") + "\n";
  }
  void integer(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (!error) error = "out-of-range value for " + std::string(k) + ": " + std::to_string(*v) +
                          " does not fit a TOML integer";
      return;
    }
    out += key(k) + " = " + std::to_string(*v) + "\n";
  }
  void header(std::string_view path) {
    if (!out.empty()) out += "\n";
    out += "[" + std::string(path) + "]\n";
  }
  void array_header(std::string_view path) {
    if (!out.empty()) out += "\n";
    out += "[[" + std::string(path) + "]]\n";
  }
  void store(const StoreConfig& s) {
    integer("max_capacity", s.max_capacity);
    integer("eviction_delay", s.eviction_delay);
    integer("max_size", s.max_size);
    integer("compaction_delay", s.compaction_delay);
    boolean("verify_write", s.verify_write);
  }
  TomlResult<std::string> done() {
    if (error) return std::unexpected(*error);
    return std::move(out);
  }
};

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return base::fmt_hex(bytes);
}

}  // namespace

TomlResult<RepositoryConfig> read_repository_config(std::string_view text) {
  return read_document<RepositoryConfig>(text, [](const toml::table& root) -> std::expected<RepositoryConfig, ReadError> {
    KCFG_TRY(n, gather(root, kRepositoryFields, "RepositoryConfig", false));
    RepositoryConfig c;
    KCFG_TRY(url, get_string(n[0]));
    KCFG_TRY(identity, get_string(n[1]));
    KCFG_TRY(to_use, read_to_use(n[2]));
    KCFG_TRY(store, read_store(n[3]));
    KCFG_TRY(file, read_file_config(n[4]));
    KCFG_TRY(vfs, read_vfs(n[5]));
    c.remote_url = std::move(url);
    c.identity = std::move(identity);
    c.shared_store_to_use = std::move(to_use);
    c.store = store;
    c.file = file;
    c.vfs = vfs;
    return c;
  });
}

TomlResult<LayerConfig> read_layer_config(std::string_view text) {
  return read_document<LayerConfig>(text, [](const toml::table& root) -> std::expected<LayerConfig, ReadError> {
    KCFG_TRY(n, gather(root, kLayerConfigFields, "LayerConfig", false));
    KCFG_TRY(layers, read_list<Layer>(n[0], "layers", [](const toml::node& item) { return read_layer(item); }));
    return LayerConfig{std::move(layers)};
  });
}

TomlResult<GlobalConfig> read_global_config(std::string_view text) {
  return read_document<GlobalConfig>(text, [](const toml::table& root) -> std::expected<GlobalConfig, ReadError> {
    KCFG_TRY(n, gather(root, kGlobalFields, "GlobalConfig", true));
    GlobalConfig c;
    if (n[0] != nullptr) {
      const auto* table = n[0]->as_table();
      if (table == nullptr) return std::unexpected(type_error(*n[0], "a map"));
      for (const auto& [key, value] : *table) {
        KCFG_TRY(fields, gather(value, kDefaultStoreFields, "DefaultSharedStoreConfigValue", false));
        KCFG_TRY(path, require_string(fields[0], "path_to_store"));
        c.default_shared_stores[std::string(key.str())] = DefaultSharedStoreConfigValue{std::move(path)};
      }
    }
    KCFG_TRY(automatic, get_bool(n[1]));
    c.use_shared_store_automatically = automatic;
    if (n[2] != nullptr) {
      KCFG_TRY(s, gather(*n[2], kServiceFields, "ServiceConfig", true));
      KCFG_TRY(exe, get_string(s[0]));
      KCFG_TRY(use, get_bool(s[1]));
      c.service = ServiceConfig{std::move(exe), use};
    }
    return c;
  });
}

TomlResult<SharedStoreConfig> read_shared_store_config(std::string_view text) {
  return read_document<SharedStoreConfig>(
      text, [](const toml::table& root) -> std::expected<SharedStoreConfig, ReadError> {
        KCFG_TRY(n, gather(root, kSharedStoreFields, "SharedStoreConfig", false));
        KCFG_TRY(url, get_string(n[0]));
        KCFG_TRY(store, read_store(n[1]));
        return SharedStoreConfig{std::move(url), store};
      });
}

TomlResult<SharedStoreRegistry> read_shared_store_registry(std::string_view text) {
  return read_document<SharedStoreRegistry>(
      text, [](const toml::table& root) -> std::expected<SharedStoreRegistry, ReadError> {
        KCFG_TRY(n, gather(root, kRegistryFields, "SharedStoreRegistry", false));
        KCFG_TRY(entries,
                 read_list<SharedStoreRegistryEntry>(
                     n[0], "entries", [](const toml::node& item) -> std::expected<SharedStoreRegistryEntry, ReadError> {
                       KCFG_TRY(f, gather(item, kEntryFields, "SharedStoreRegistryEntry", false));
                       KCFG_TRY(url, require_string(f[0], "remote_url"));
                       KCFG_TRY(path, require_string(f[1], "path"));
                       return SharedStoreRegistryEntry{std::move(url), std::move(path)};
                     }));
        return SharedStoreRegistry{std::move(entries)};
      });
}

TomlResult<std::string> write_repository_config(const RepositoryConfig& c) {
  Writer w;
  w.string("remote_url", c.remote_url);
  w.string("identity", c.identity);
  if (c.shared_store_to_use) {
    w.header("shared_store_to_use");
    w.boolean("use_shared_store", c.shared_store_to_use->use_shared_store);
    w.string("shared_store_path", c.shared_store_to_use->shared_store_path);
  }
  if (c.store) {
    w.header("store");
    w.store(*c.store);
  }
  if (c.file) {
    w.header("file");
    w.boolean("direct_write", c.file->direct_write);
    w.boolean("flush_write", c.file->flush_write);
  }
  if (c.vfs) {
    w.header("vfs");
    w.out += std::string("vfs_type = ") + (c.vfs->vfs_type == VfsType::Swfs ? "\"Swfs\"" : "\"None\"") + "\n";
  }
  return w.done();
}

TomlResult<std::string> write_layer_config(const LayerConfig& c) {
  Writer w;
  if (c.layers.empty()) {
    w.out += "layers = []\n";
    return w.done();
  }
  for (const auto& l : c.layers) {
    w.array_header("layers");
    w.string("target_path", l.target_path);
    w.string("source_path", l.source_path);
    w.string("repository", hex(l.repository));
    w.string("metadata", l.metadata);
    w.string("current", hex(l.current));
    w.string("staged", hex(l.staged));
  }
  return w.done();
}

TomlResult<std::string> write_global_config(const GlobalConfig& c) {
  Writer w;
  w.boolean("use_shared_store_automatically", c.use_shared_store_automatically);
  w.header("default_shared_stores");
  for (const auto& [key, value] : c.default_shared_stores) {
    w.header("default_shared_stores." + Writer::key(key));
    w.string("path_to_store", value.path_to_store);
  }
  w.header("service");
  w.string("executable", c.service.executable);
  w.boolean("use_automatically", c.service.use_automatically);
  return w.done();
}

TomlResult<std::string> write_shared_store_config(const SharedStoreConfig& c) {
  Writer w;
  w.string("remote_url", c.remote_url);
  if (c.store_config) {
    w.header("store_config");
    w.store(*c.store_config);
  }
  return w.done();
}

TomlResult<std::string> write_shared_store_registry(const SharedStoreRegistry& c) {
  Writer w;
  if (c.entries.empty()) {
    w.out += "entries = []\n";
    return w.done();
  }
  for (const auto& e : c.entries) {
    w.array_header("entries");
    w.string("remote_url", e.remote_url);
    w.string("path", e.path);
  }
  return w.done();
}

std::string_view remote_store_key(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return url;
}

std::expected<void, std::string> set_default_shared_store(GlobalConfig& config, std::string_view remote_url,
                                                          std::string_view store_path) {
  if (!vellumo::common::text::is_valid_utf8(store_path)) return std::unexpected(std::string("bad path"));
  config.default_shared_stores[std::string(remote_store_key(remote_url))] =
      DefaultSharedStoreConfigValue{std::string(store_path)};
  return {};
}

}  // namespace kestrine::config
