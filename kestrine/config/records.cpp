/*
 * Converts the configuration records to and from TOML text and sets remote-to-store defaults in
 * the global record. On reading, a public function gives read_document a mapping lambda; gather
 * lines the values up with a field list, and the index in that list decides which getter or
 * section reader takes each value. The first error ends the read, so a caller gets a whole record
 * or one message. On writing, a TomlWriter collects text in call order and reports a bad integer
 * only from done(), so the write functions return through it. No state is kept between calls.
 */
#include "kestrine/config/records.h"
#include "kestrine/config/toml_codec.h"

#include "common/text/utf8.h"

#include <cstdio>
#include <initializer_list>
#include <limits>
#include <span>

#include "kestrine/base/types.h"

namespace kestrine::config {

namespace {

// ---------------------------------------------------------------------------
// Reading.

using namespace toml_codec;


// Reads a mandatory string field as exactly N bytes, two digits per byte: N = 16 expects 32 digits
// and N = 32 expects 64. require_string reports a missing field or a value of another type before
// any decoding starts.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, ReadError> require_hex(const toml::node* node, std::string_view field) {
  auto text = require_string(node, field);
  if (!text) return std::unexpected(text.error());
  // Dereferencing node in here relies on the check above: require_string has already turned a null
  // node into an error.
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

// Evaluates expr once, returns its error from the enclosing function, or declares var with the
// value moved out. It expands to several statements and declares two names, var and var_r, so it
// needs a braced scope and a var not yet used there. An optional inside the result is not
// unwrapped: an absent key arrives as nullopt and is no error.
#define KCFG_TRY(var, expr)            \
  auto var##_r = (expr);               \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// A row's position is the index its reader uses on the gathered nodes, and also the position of
// the value when the record is given as an array. Moving or inserting a row therefore means
// changing the indices in the reader too; the same holds for the lists below.
constexpr Field kStoreFields[] = {{"max_capacity", nullptr},
                                  {"eviction_delay", nullptr},
                                  {"max_size", nullptr},
                                  {"compaction_delay", nullptr},
                                  {"verify_write", nullptr}};
constexpr Field kFileFields[] = {{"direct_write", nullptr}, {"flush_write", nullptr}};
constexpr Field kVfsFields[] = {{"vfs_type", nullptr}};
// The second name is the older spelling. Either one fills the same slot, but a table holding both
// is refused as a duplicate field, and the writers use only the first.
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
// Only the top-level keys are matched here; the entries under default_shared_stores have free-form
// keys and are walked by read_global_config itself.
constexpr Field kGlobalFields[] = {{"default_shared_stores", "default_global_stores"},
                                   {"use_shared_store_automatically", "use_global_store_automatically"},
                                   {"service", nullptr}};
constexpr Field kSharedStoreFields[] = {{"remote_url", nullptr}, {"store_config", nullptr}};
constexpr Field kRegistryFields[] = {{"entries", nullptr}};
constexpr Field kEntryFields[] = {{"remote_url", nullptr}, {"path", nullptr}};

// A null node means the section is absent and gives nullopt, while an empty [store] table gives a
// StoreConfig with every value unset. The writers keep that difference by writing a bare header
// for the second case. In array form all five values must be present, because trailing defaults
// are off.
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
  // Both flags stay optional, so an explicit false remains distinct from a key that was not given.
  return FileConfig{a, b};
}

std::expected<std::optional<VfsConfig>, ReadError> read_vfs(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  KCFG_TRY(n, gather(*node, kVfsFields, "VfsConfig", false));
  // Unlike the keys of the other optional sections, vfs_type is mandatory once the section exists:
  // an empty [vfs] table is an error, not VfsType::None.
  if (n[0] == nullptr) return std::unexpected(missing("vfs_type"));
  const auto* s = n[0]->as_string();
  if (s == nullptr) return std::unexpected(type_error(*n[0], "enum VfsType"));
  // The match is exact and case-sensitive, so "swfs" ends in the unknown variant error below.
  if (s->get() == "None") return VfsConfig{VfsType::None};
  if (s->get() == "Swfs") return VfsConfig{VfsType::Swfs};
  return std::unexpected(
      ReadError{"unknown variant `" + std::string(s->get()) + "`, expected `None` or `Swfs`" + where(*n[0])});
}

// Shares its field list's aliases, so use_global_store = true is read as use_shared_store = true
// and is written back under the newer name.
std::expected<std::optional<SharedStoreToUseConfig>, ReadError> read_to_use(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  KCFG_TRY(n, gather(*node, kToUseFields, "SharedStoreToUseConfig", false));
  KCFG_TRY(a, get_bool(n[0]));
  KCFG_TRY(b, get_string(n[1]));
  return SharedStoreToUseConfig{a, b};
}

// Reads one element of the layers list. Everything but metadata is required; a missing key is
// named in the error, which read_list passes on so that the whole file is refused. In array form
// all six values are needed, so there metadata cannot be left out.
std::expected<Layer, ReadError> read_layer(const toml::node& node) {
  KCFG_TRY(n, gather(node, kLayerFields, "Layer", false));
  Layer l;
  KCFG_TRY(t, require_string(n[0], "target_path"));
  KCFG_TRY(s, require_string(n[1], "source_path"));
  KCFG_TRY(r, require_hex<16>(n[2], "repository"));
  KCFG_TRY(m, get_string(n[3]));
  // The repository id takes 16 bytes but current and staged take 32 each, matching the array sizes
  // in Layer; a 32-digit value here fails with "invalid string length" or whatever fault the
  // decoder reports first.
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


// ---------------------------------------------------------------------------
// Writing.


void write_store(TomlWriter& w, const StoreConfig& s) {
  // The keys land in whichever table was opened last, so the caller must write the header first.
  // Unset values produce no line, and a value above the signed 64-bit maximum is remembered by the
  // writer and surfaces at done().
  w.integer("max_capacity", s.max_capacity);
  w.integer("eviction_delay", s.eviction_delay);
  w.integer("max_size", s.max_size);
  w.integer("compaction_delay", s.compaction_delay);
  w.boolean("verify_write", s.verify_write);
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return base::fmt_hex(bytes);
}

}  // namespace

TomlResult<RepositoryConfig> read_repository_config(std::string_view text) {
  // The lambda copies everything it needs into the record, because the nodes in n point into a
  // table that read_document destroys when it returns.
  return read_document<RepositoryConfig>(text, [](const toml::table& root) -> std::expected<RepositoryConfig, ReadError> {
    KCFG_TRY(n, gather(root, kRepositoryFields, "RepositoryConfig", false));
    RepositoryConfig c;
    KCFG_TRY(url, get_string(n[0]));
    KCFG_TRY(identity, get_string(n[1]));
    // Each section reader accepts a null node, so absent sections need no test here and leave
    // their optional empty.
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
    // The layers key itself is required: an empty list must be spelled layers = [], which is what
    // write_layer_config produces.
    KCFG_TRY(layers, read_list<Layer>(n[0], "layers", [](const toml::node& item) { return read_layer(item); }));
    return LayerConfig{std::move(layers)};
  });
}

TomlResult<GlobalConfig> read_global_config(std::string_view text) {
  return read_document<GlobalConfig>(text, [](const toml::table& root) -> std::expected<GlobalConfig, ReadError> {
    // Trailing defaults have no effect at this level, since the root is a table and missing keys
    // are simply null. They do matter for the service section below, which may be an array.
    KCFG_TRY(n, gather(root, kGlobalFields, "GlobalConfig", true));
    GlobalConfig c;
    if (n[0] != nullptr) {
      const auto* table = n[0]->as_table();
      // The container must be a real table because its keys carry data, so the array form is
      // refused here. Each value inside it may still be a table or a one-element array.
      if (table == nullptr) return std::unexpected(type_error(*n[0], "a map"));
      for (const auto& [key, value] : *table) {
        KCFG_TRY(fields, gather(value, kDefaultStoreFields, "DefaultSharedStoreConfigValue", false));
        KCFG_TRY(path, require_string(fields[0], "path_to_store"));
        // The key is stored exactly as it stands in the file; it is not passed through
        // remote_store_key, so only keys already in that form match the ones
        // set_default_shared_store writes.
        c.default_shared_stores[std::string(key.str())] = DefaultSharedStoreConfigValue{std::move(path)};
      }
    }
    KCFG_TRY(automatic, get_bool(n[1]));
    c.use_shared_store_automatically = automatic;
    if (n[2] != nullptr) {
      // With trailing defaults on, service = ["tool"] sets executable to "tool" and leaves
      // use_automatically unset. Without the section, c.service keeps its default of two unset
      // values.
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
        // Uses the same section reader as the repository's store table, so both places accept the
        // same keys and ranges.
        KCFG_TRY(store, read_store(n[1]));
        return SharedStoreConfig{std::move(url), store};
      });
}

TomlResult<SharedStoreRegistry> read_shared_store_registry(std::string_view text) {
  return read_document<SharedStoreRegistry>(
      text, [](const toml::table& root) -> std::expected<SharedStoreRegistry, ReadError> {
        KCFG_TRY(n, gather(root, kRegistryFields, "SharedStoreRegistry", false));
        // As with layers, the entries key must be present, and one bad entry fails the whole
        // registry instead of being dropped.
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
  TomlWriter w;
  // Top-level keys have to come before the first header, since TOML assigns every later key to the
  // table opened last.
  w.string("remote_url", c.remote_url);
  w.string("identity", c.identity);
  if (c.shared_store_to_use) {
    // The header is written even if both values are unset, so that reading the text back gives an
    // engaged but empty section, equal to the one written.
    w.header("shared_store_to_use");
    w.boolean("use_shared_store", c.shared_store_to_use->use_shared_store);
    w.string("shared_store_path", c.shared_store_to_use->shared_store_path);
  }
  if (c.store) {
    w.header("store");
    write_store(w, *c.store);
  }
  if (c.file) {
    w.header("file");
    w.boolean("direct_write", c.file->direct_write);
    w.boolean("flush_write", c.file->flush_write);
  }
  if (c.vfs) {
    w.header("vfs");
    // vfs_type is not optional, so its line is always written; read_vfs would refuse a [vfs] table
    // without it. The two constants need no escaping and are appended directly.
    w.out += std::string("vfs_type = ") + (c.vfs->vfs_type == VfsType::Swfs ? "\"Swfs\"" : "\"None\"") + "\n";
  }
  return w.done();
}

TomlResult<std::string> write_layer_config(const LayerConfig& c) {
  TomlWriter w;
  // A loop over no layers would write nothing, and read_layer_config would then fail with a
  // missing field, so the empty list is spelled out.
  if (c.layers.empty()) {
    w.out += "layers = []\n";
    return w.done();
  }
  for (const auto& l : c.layers) {
    // Each [[layers]] header starts a new element, so the order of the vector is the order in the
    // file.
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
  TomlWriter w;
  // This flag belongs to the root table and must precede the headers below.
  w.boolean("use_shared_store_automatically", c.use_shared_store_automatically);
  w.header("default_shared_stores");
  for (const auto& [key, value] : c.default_shared_stores) {
    // The remote key is quoted when it has characters a bare key cannot hold. For
    // host.example/repo the header becomes [default_shared_stores."host.example/repo"]; unquoted,
    // the dot would split it into nested tables.
    w.header("default_shared_stores." + TomlWriter::key(key));
    w.string("path_to_store", value.path_to_store);
  }
  // The service header is written even when both values are unset; it reads back as the same
  // default ServiceConfig.
  w.header("service");
  w.string("executable", c.service.executable);
  w.boolean("use_automatically", c.service.use_automatically);
  return w.done();
}

TomlResult<std::string> write_shared_store_config(const SharedStoreConfig& c) {
  TomlWriter w;
  w.string("remote_url", c.remote_url);
  if (c.store_config) {
    w.header("store_config");
    write_store(w, *c.store_config);
  }
  return w.done();
}

TomlResult<std::string> write_shared_store_registry(const SharedStoreRegistry& c) {
  TomlWriter w;
  // Needed for the same reason as the empty layers list: the reader insists on the entries key.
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
  // The check comes before the map is touched, so a refused path leaves the configuration
  // unchanged. It matters because TomlWriter::quote copies bytes above 0x7F as they are, and TOML
  // text must be UTF-8.
  if (!vellumo::common::text::is_valid_utf8(store_path)) return std::unexpected(std::string("bad path"));
  // Assignment through operator[] replaces an existing default, so URLs that differ only in scheme
  // or trailing slashes share one entry and the last call wins.
  config.default_shared_stores[std::string(remote_store_key(remote_url))] =
      DefaultSharedStoreConfigValue{std::string(store_path)};
  return {};
}

}  // namespace kestrine::config
