/*
 * Plugins come from two sources here: folders shipped with the application and a signed catalogue
 * on the release storage. Settings from the environment become a RegistryContext, which the
 * download and catalogue coroutines take by value. The catalogue and its signature are fetched
 * together, the signature is checked over the raw bytes, and only then is the JSON parsed and
 * filtered. Listing merges both sources with shipped entries first, while installing tries the
 * shipped folder first and otherwise downloads, checks and unpacks the bundle into a temporary
 * folder. Inner steps report RegistryError; the two outermost coroutines turn it into message
 * text.
 */
#include "src/core/plugins/registry/plugin_registry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "common/async/both.h"
#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/plugins/registry/bundle_archive.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;
namespace http = utils::http_client;
using records::Json;

// ---- Settings ------------------------------------------------------------------------------------

namespace {

// An unset or empty variable leaves `value` as it was, so the default from PluginSettings stands.
// The name is copied into a string because getenv needs a terminating NUL, which a string_view
// does not promise.
void read_setting(std::string_view name, std::string& value) {
  const char* text = std::getenv(std::string(name).c_str());
  if (text != nullptr && *text != '\0') value = text;
}

}  // namespace

PluginSettings plugin_settings_from_environment() {
  PluginSettings settings;
  read_setting(kReleaseUrlVariable, settings.release_url);
  read_setting(kReleaseCaFileVariable, settings.release_ca_file);
  read_setting(kOAuthUrlVariable, settings.oauth_url);
  read_setting(kOAuthClientIdVariable, settings.oauth_client_id);
  settings.publisher_key = publisher_key_text();
  return settings;
}

// A setting counts as unset while it still equals its placeholder. The CA file is not listed
// because leaving it empty is a normal configuration.
std::vector<std::string_view> unset_plugin_settings(const PluginSettings& settings) {
  std::vector<std::string_view> names;
  if (settings.release_url == kReleaseUrlPlaceholder) names.push_back(kReleaseUrlVariable);
  if (settings.oauth_url == kOAuthUrlPlaceholder) names.push_back(kOAuthUrlVariable);
  if (settings.oauth_client_id == kOAuthClientIdPlaceholder) names.push_back(kOAuthClientIdVariable);
  if (settings.publisher_key == kPlaceholderPublisherKey) names.push_back(kPublisherKeyVariable);
  return names;
}

void warn_unset_plugin_settings(const PluginSettings& settings) {
  for (std::string_view name : unset_plugin_settings(settings)) spdlog::warn("[plugins] {} is not set", name);
}

RegistryContext registry_context(const PluginSettings& settings, std::shared_ptr<http::HttpClient> client) {
  RegistryContext context;
  context.client = std::move(client);
  context.release_url = settings.release_url;
  context.publisher_key = settings.publisher_key;
  if (!settings.release_ca_file.empty()) {
    // The file is read up to 1 MiB. A failure is only logged, and the context is still returned
    // without the extra roots.
    auto pem = read_regular_file(settings.release_ca_file, 1 << 20);
    if (pem) {
      context.extra_trust_pem = std::move(*pem);
    } else {
      spdlog::warn("[plugins] {} could not be read; only the system's trust roots are used", kReleaseCaFileVariable);
    }
  }
  return context;
}

// ---- Downloads -----------------------------------------------------------------------------------

namespace {

// The download itself; `download_limited` bounds it as a whole.
asio::awaitable<std::expected<std::string, RegistryError>> download_within(RegistryContext context, std::string url,
                                                                          std::size_t limit, RegistryError failed,
                                                                          RegistryError too_large,
                                                                          const common::Clock& clock) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.extra_trust_pem = context.extra_trust_pem;
  http::StreamLimits limits;
  limits.head_timeout = context.timeout;
  limits.chunk_timeout = context.timeout;
  limits.clock = &clock;
  auto open = context.client->open(std::move(request), limits);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(failed);
  http::StreamedResponse& response = **opened;
  if (response.status() < 200 || response.status() > 299) co_return std::unexpected(failed);
  std::size_t announced = 0;
  if (auto length = response.header("content-length")) {
    // The header only allows an early refusal. A number too big for size_t is certainly over the
    // limit, and a fully numeric value above the limit is refused before any body is read. Text
    // that is not a number is ignored, and the chunk loop does the real counting.
    const std::string_view text = common::text::trim(*length);
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), announced);
    if (parsed.ec == std::errc::result_out_of_range) co_return std::unexpected(too_large);
    if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && announced > limit)
      co_return std::unexpected(too_large);
    if (parsed.ec != std::errc()) announced = 0;
  }
  std::string body;
  // A value such as "999999x" parses its leading digits but skips the refusal above, so the
  // reservation is capped at the limit rather than trusting the header.
  body.reserve(std::min(announced, limit));
  for (;;) {
    auto next = response.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) co_return std::unexpected(failed);
    if (!*chunk) break;
    // The check comes before the append, so `body` never grows past the limit: with a limit of 100
    // and 90 bytes held, a chunk of 20 cancels the transfer, while a chunk of 10 still fits.
    if (body.size() + (*chunk)->size() > limit) {
      response.cancel();
      co_return std::unexpected(too_large);
    }
    body += **chunk;
  }
  co_return body;
}

}  // namespace

asio::awaitable<std::expected<std::string, RegistryError>> download_limited(RegistryContext context, std::string url,
                                                                           std::size_t limit, RegistryError failed,
                                                                           RegistryError too_large) {
  if (!context.client) co_return std::unexpected(RegistryError::registry_client_unavailable);
  // The clock and the time-out are taken out here because the context is moved into the download
  // below.
  const common::Clock& clock = context.clock ? *context.clock : common::system_clock();
  const auto total = context.timeout;
  // One limit for the whole exchange, head and body: a server that answers late and then
  // trickles its body still ends at the time-out. Past it the transfer is dropped (cancelled).
  auto download = download_within(std::move(context), std::move(url), limit, failed, too_large, clock);
  auto bounded = co_await common::async::with_timeout(clock, total, std::move(download));
  if (!bounded) co_return std::unexpected(failed);
  co_return std::move(*bounded);
}

// ---- Catalogue -------------------------------------------------------------------------------

namespace {

// Carries a RegistryError as an exception through the paired downloads. It stays internal:
// download_or_throw raises it and fetch_verified_catalog catches it and returns an ordinary error
// again.
struct RegistryFailure {
  RegistryError error;
};

asio::awaitable<std::string> download_or_throw(RegistryContext context, std::string url, std::size_t limit,
                                               RegistryError failed, RegistryError too_large) {
  auto download_limited_awaitable = download_limited(std::move(context), std::move(url), limit, failed, too_large);
  auto result = co_await std::move(download_limited_awaitable);
  if (!result) throw RegistryFailure{result.error()};
  co_return std::move(*result);
}

// Strips all trailing slashes, so "a//" becomes "a" before a catalogue path is appended.
std::string base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The release storage's URL, unless it is the placeholder or unusable.
std::optional<UrlParts> release_parts(const RegistryContext& context) {
  // With the placeholder still in place no request is made; the caller reports the catalogue
  // download as failed.
  if (context.release_url == kReleaseUrlPlaceholder) return std::nullopt;
  auto parts = parse_url(context.release_url);
  if (!parts || parts->scheme != "https") return std::nullopt;
  return parts;
}

// Takes the optional straight from parse_url, so an unparsable URL simply counts as unacceptable.
bool is_https_without_credentials(const std::optional<UrlParts>& url) {
  return url && url->scheme == "https" && !url->host.empty() && !url->has_user && !url->has_password;
}

}  // namespace

// A bundle must come from the same host and port as the release storage, with the host compared
// regardless of case, so a catalogue entry cannot send the download elsewhere. The homepage may be
// absent, but an unacceptable one rejects the whole entry.
bool is_acceptable_catalog_entry(const CatalogEntry& entry, const UrlParts& release) {
  if (!is_valid_plugin_id(entry.id)) return false;
  if (!is_sha256_hex(entry.bundle_sha256)) return false;
  auto bundle = parse_url(entry.bundle_url);
  if (!is_https_without_credentials(bundle) || !common::text::iequals(bundle->host, release.host) ||
      bundle->port != release.port)
    return false;
  if (entry.homepage && !is_https_without_credentials(parse_url(*entry.homepage))) return false;
  return true;
}

std::expected<std::vector<CatalogEntry>, RegistryError> parse_catalog(std::string_view bytes, const UrlParts& release) {
  auto document = core::records::parse_strict(bytes);
  if (!document || !document->is_object()) return std::unexpected(RegistryError::catalog_malformed);
  auto schema = document->find("schemaVersion");
  auto plugins = document->find("plugins");
  if (schema == document->end() || plugins == document->end() || !schema->is_number_integer() || !plugins->is_array())
    return std::unexpected(RegistryError::catalog_malformed);
  // The JSON library stores signed and unsigned integers separately, so each is read in its own
  // type; a huge unsigned value read as signed would turn negative. A version of 2 is unsupported,
  // whereas "1" as a string or 1.0 has already been refused as malformed.
  if (schema->is_number_unsigned() ? schema->get<std::uint64_t>() != 1 : schema->get<std::int64_t>() != 1)
    return std::unexpected(RegistryError::catalog_schema_unsupported);
  std::vector<CatalogEntry> entries;
  for (const Json& element : *plugins) {
    auto entry = core::records::read_value<CatalogEntry>(element);
    // One bad entry is skipped without failing the catalogue, so the result may be empty and still
    // count as success.
    if (!entry || !is_acceptable_catalog_entry(*entry, release)) continue;
    // Overrides whatever the downloaded document says: only entries found in the resource folder
    // count as bundled.
    entry->bundled = false;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

asio::awaitable<std::expected<std::vector<CatalogEntry>, RegistryError>> fetch_verified_catalog(RegistryContext context) {
  if (!context.client) co_return std::unexpected(RegistryError::registry_client_unavailable);
  const auto release = release_parts(context);
  if (!release) co_return std::unexpected(RegistryError::catalog_download_failed);
  const std::string base = base_url(context.release_url);
  std::string catalog;
  std::string signature;
  try {
    // Both downloads get a copy of the context, since its publisher key is still needed for the
    // signature check.
    auto catalog_download = download_or_throw(context, base + std::string(kCatalogPath), kMaxCatalogBytes,
                                              RegistryError::catalog_download_failed, RegistryError::catalog_too_large);
    auto signature_download =
        download_or_throw(context, base + std::string(kCatalogSignaturePath), kMaxCatalogSignatureBytes,
                          RegistryError::catalog_signature_download_failed, RegistryError::catalog_signature_too_large);
    // When both fail, the one that failed first decides.
    auto downloads = common::async::both(std::move(catalog_download), std::move(signature_download));
    std::tie(catalog, signature) = co_await std::move(downloads);
  } catch (const RegistryFailure& failure) {
    co_return std::unexpected(failure.error);
  }
  if (!common::text::is_valid_utf8(signature)) co_return std::unexpected(RegistryError::catalog_signature_malformed);
  // The signature covers the catalogue bytes exactly as received, so only the signature text is
  // trimmed. Parsing waits until this succeeds, so unverified JSON is never interpreted.
  auto verified = verify_detached_signature(catalog, common::text::trim(signature), context.publisher_key);
  if (!verified) co_return std::unexpected(catalog_signature_error(verified.error()));
  co_return parse_catalog(catalog, *release);
}

namespace {

// The bytes of the regular files below `folder`, links counting nothing; 0 when unreadable.
std::uint64_t folder_size(const fs::path& folder) {
  constexpr std::size_t kMaxCounted = 4096;
  std::uint64_t total = 0;
  std::size_t seen = 0;
  // An explicit stack of folders replaces recursion. Types come from symlink_status, so a link is
  // neither followed nor added, and a linked folder cannot lead the walk outside or into a loop.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    if (error) return 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      // The count spans the whole tree, folders and links included. Past 4096 items the sum so far
      // is returned, so a very large folder gets a partial size rather than 0.
      if (++seen > kMaxCounted) return total;
      const auto status = it->symlink_status(error);
      if (error) return 0;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = it->file_size(error);
        if (error) return 0;
        total += size;
      }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
    // folder were finished; only `error` tells the two apart.
    if (error) return 0;
  }
  return total;
}

}  // namespace

// Judges the entry itself and not a link's target, so a symbolic link to a directory yields
// nullopt, as does an entry whose status cannot be read.
std::optional<fs::directory_entry> keep_real_directory(fs::directory_entry entry) {
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  if (error || !fs::is_directory(status)) return std::nullopt;
  return entry;
}

std::vector<CatalogEntry> list_shipped_catalog_entries(const fs::path& resource_folder) {
  std::vector<CatalogEntry> entries;
  const fs::path root = resource_folder / "resources" / "plugins";
  auto root_kind = entry_kind(root);
  if (!root_kind || *root_kind != EntryKind::directory) return entries;
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) return entries;
  // Only real directories count towards the 4096 names. If iteration fails part way, the check
  // below returns an empty list rather than a partial one.
  for (; it != fs::directory_iterator() && names.size() < 4096; it.increment(error)) {
    if (auto folder = keep_real_directory(*it)) names.push_back(folder->path().filename().native());
  }
  if (error) return entries;
  // Directory order is unspecified, so sorting gives the same listing on each run.
  std::sort(names.begin(), names.end());
  const auto& provenance = plugins::records::builtin_provenance();
  for (const auto& name : names) {
    if (!common::text::is_valid_utf8(name) || !is_valid_plugin_id(name)) continue;
    const fs::path folder = root / name;
    auto text = read_regular_file(folder / std::string(kManifestFileName), kMaxManifestBytes);
    if (!text) continue;
    auto manifest = core::records::read_text<plugins::records::BundledManifest>(*text);
    // The manifest must carry the id its folder is named after; otherwise the folder is left out.
    if (!manifest || manifest->id != name) continue;
    // Publisher, official status, homepage and requirements come from the built-in provenance
    // table, so a manifest cannot claim them for itself.
    const auto asserted = plugins::records::provenance_of(provenance, name);
    CatalogEntry entry;
    entry.id = manifest->id;
    entry.name = manifest->name;
    entry.version = manifest->version;
    entry.description = manifest->description;
    entry.publisher = asserted.publisher;
    entry.official = asserted.official;
    entry.homepage = asserted.homepage;
    entry.requirements = asserted.requirements;
    entry.size_bytes = folder_size(folder);
    entry.bundled = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The first entry with an id wins, across both lists and within each. With a, b in `first` and b,
// c in `second`, the result is a, b, c with b taken from `first`. The id is copied into the set
// before the entry is moved.
std::vector<CatalogEntry> merge_catalog_entries(std::vector<CatalogEntry> first, const std::vector<CatalogEntry>& second) {
  std::vector<CatalogEntry> merged;
  std::set<std::string> ids;
  for (auto& entry : first)
    if (ids.insert(entry.id).second) merged.push_back(std::move(entry));
  for (const auto& entry : second)
    if (ids.insert(entry.id).second) merged.push_back(entry);
  return merged;
}

asio::awaitable<std::expected<CatalogResponse, std::string>> fetch_plugin_catalog(RegistryContext context,
                                                                                 fs::path resource_folder) {
  // The folder scan touches the disk, so it runs as a blocking job away from the coroutine's
  // executor. It finishes before the remote fetch starts.
  auto list_job = [resource_folder] { return list_shipped_catalog_entries(resource_folder); };
  auto blocking = common::async::run_blocking(std::move(list_job));
  std::vector<CatalogEntry> shipped = co_await std::move(blocking);
  auto fetch_verified_catalog_awaitable = fetch_verified_catalog(std::move(context));
  auto remote = co_await std::move(fetch_verified_catalog_awaitable);
  CatalogResponse response;
  if (remote) {
    response.plugins = merge_catalog_entries(std::move(shipped), *remote);
    co_return response;
  }
  const std::string message = plugin_store_error_message(remote.error());
  // A remote failure is fatal only when there is nothing shipped to show; otherwise the shipped
  // entries are returned with the message in `remote_error`.
  if (shipped.empty()) co_return std::unexpected(message);
  response.plugins = std::move(shipped);
  response.remote_error = message;
  co_return response;
}

// ---- Installs from the registry ------------------------------------------------------------------

asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_registry(RegistryContext registry,
                                                                                     PluginInstallContext install,
                                                                                     fs::path resource_folder,
                                                                                     std::string id) {
  // A shipped plugin is installed straight from its folder, with no network access and no
  // temporary copy.
  if (auto shipped = resolve_shipped_plugin_resource(resource_folder, id)) {
    auto install_plugin_from_source_awaitable = install_plugin_from_source(std::move(install), *shipped);
    co_return co_await std::move(install_plugin_from_source_awaitable);
  }
  const std::optional<std::string> named = valid_plugin_id(id);
  auto fail = [&](RegistryError error) -> std::expected<std::string, std::string> {
    return std::unexpected(plugin_install_error_message(error, named));
  };
  if (!named) co_return fail(RegistryError::registry_plugin_not_found);
  auto fetch_verified_catalog_awaitable = fetch_verified_catalog(registry);
  auto catalog = co_await std::move(fetch_verified_catalog_awaitable);
  if (!catalog) co_return fail(catalog.error());
  const auto entry = std::find_if(catalog->begin(), catalog->end(), [&](const CatalogEntry& e) { return e.id == id; });
  if (entry == catalog->end()) co_return fail(RegistryError::registry_plugin_not_found);
  // The catalogue's stated size saves a pointless download; the limit passed to download_limited
  // then holds for the bytes that really arrive.
  if (entry->size_bytes > kMaxBundleBytes) co_return fail(RegistryError::registry_bundle_too_large);
  auto download_limited_awaitable = download_limited(registry, entry->bundle_url, kMaxBundleBytes,
                                                     RegistryError::registry_bundle_download_failed,
                                                     RegistryError::registry_bundle_too_large);
  auto bundle = co_await std::move(download_limited_awaitable);
  if (!bundle) co_return fail(bundle.error());

  // The job owns the downloaded bytes and its own copy of the digest, so it depends on neither
  // `bundle` nor `catalog` while it runs.
  auto unpack_job = [bytes = std::move(*bundle), digest = entry->bundle_sha256] {
    return prepare_plugin_bundle(bytes, digest);
  };
  std::expected<fs::path, RegistryError> unpacked = std::unexpected(RegistryError::registry_archive_task_failed);
  try {
    auto blocking = common::async::run_blocking(std::move(unpack_job));
    unpacked = co_await std::move(blocking);
  } catch (...) {
    unpacked = std::unexpected(RegistryError::registry_archive_task_failed);
  }
  if (!unpacked) co_return fail(unpacked.error());
  auto install_plugin_from_source_awaitable = install_plugin_from_source(std::move(install), *unpacked);
  auto installed = co_await std::move(install_plugin_from_source_awaitable);
  // The temporary folder is removed once the install has returned, whether it reports success or
  // an error. A removal failure is ignored, and `installed` is returned unchanged.
  auto remove_job = [folder = *unpacked] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };
  auto blocking = common::async::run_blocking(std::move(remove_job));
  co_await std::move(blocking);
  co_return installed;
}

}  // namespace vellumo::core::plugins
