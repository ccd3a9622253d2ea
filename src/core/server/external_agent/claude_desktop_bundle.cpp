/*
 * Builds a zip bundle in memory from a manifest, a Node relay script and an icon drawn in code,
 * and writes it to disk. The manifest is first filled with the endpoint address and token, and the
 * resulting text is then passed to the write function, which builds the archive bytes before it
 * touches the file system. Errors come back as text in std::expected. No state is kept between
 * calls.
 */
#include "src/core/server/external_agent/claude_desktop_bundle.h"

#include <zip.h>
#include <zlib.h>

#include <memory>
#include <system_error>
#include <vector>

#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/server/external_agent/external_setup.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

namespace {

// Names in here are tied to other places. "server/index.js" and "icon.png" must match the archive
// entries, and the two env names must match both the JSON pointers used for filling and the
// variables the relay script reads.
constexpr std::string_view kManifest = R"json({
  "manifest_version": "0.4",
  "name": "vellumo",
  "display_name": "Vellumo",
  "version": "1.0.0",
  "description": "Ask for 3D work in plain language. Vellumo builds it in Blender.",
  "long_description": "Vellumo turns plain-language requests into 3D work in Blender. This extension talks only to the copy of Vellumo running on this computer, over 127.0.0.1; nothing leaves the machine.",
  "author": {"name": "Vellumo", "url": "https://vellumo.app"},
  "homepage": "https://vellumo.app",
  "documentation": "https://vellumo.app",
  "support": "https://vellumo.app",
  "icon": "icon.png",
  "keywords": ["blender", "3d", "modeling", "rendering"],
  "server": {
    "type": "node",
    "entry_point": "server/index.js",
    "mcp_config": {
      "command": "node",
      "args": ["${__dirname}/server/index.js"],
      "env": {"VELLUMO_MCP_URL": "__VELLUMO_MCP_URL__", "VELLUMO_MCP_TOKEN": "__VELLUMO_MCP_TOKEN__"}
    }
  }
})json";

// Each input line is one JSON message, posted without waiting for earlier ones, so replies may
// come back in another order and are paired by id. A message without an id gets no answer, even on
// failure. After input ends, inFlight holds the exit back until the running posts finish.
// headerValue encodes text that is not plain visible ASCII: "é" becomes "=?base64?w6k=?=". A value
// that already starts with that prefix is encoded as well, so it cannot be mistaken for an encoded
// one.
constexpr std::string_view kRelayScript = R"js(#!/usr/bin/env node
// Relays MCP messages between standard input and output and Vellumo's local endpoint.
"use strict";
const url = process.env.VELLUMO_MCP_URL;
const token = process.env.VELLUMO_MCP_TOKEN;
if (!url) { process.stderr.write("[vellumo] VELLUMO_MCP_URL is not set\n"); process.exit(1); }
if (!token) { process.stderr.write("[vellumo] VELLUMO_MCP_TOKEN is not set\n"); process.exit(1); }

function headerValue(value) {
  if (typeof value !== "string") return undefined;
  if (/^[\x21-\x7e]*$/.test(value) && !value.startsWith("=?base64?")) return value;
  return "=?base64?" + Buffer.from(value, "utf8").toString("base64") + "?=";
}
function write(message) { process.stdout.write(JSON.stringify(message) + "\n"); }
function fail(id, text) { write({ jsonrpc: "2.0", id, error: { code: -32603, message: text } }); }

let inFlight = 0;
let ended = false;
function done() { inFlight -= 1; if (ended && inFlight === 0) process.exit(0); }

async function relay(message) {
  const headers = {
    "Content-Type": "application/json",
    "Accept": "application/json, text/event-stream",
    "Authorization": "Bearer " + token,
  };
  const params = message.params || {};
  if (typeof message.method === "string") headers["Mcp-Method"] = message.method;
  const meta = params._meta || {};
  const version = meta["io.modelcontextprotocol/protocolVersion"];
  if (typeof version === "string") headers["MCP-Protocol-Version"] = version;
  const name = headerValue(params.name !== undefined ? params.name : params.uri);
  if (name !== undefined) headers["Mcp-Name"] = name;
  const hasId = message.id !== undefined;
  let reply;
  try {
    reply = await fetch(url, { method: "POST", headers, body: JSON.stringify(message) });
  } catch (error) {
    if (hasId) fail(message.id, "Vellumo is unreachable: " + error.message);
    return;
  }
  if (reply.status === 202 || !hasId) return;
  const type = reply.headers.get("content-type") || "";
  const body = await reply.text();
  if (type.includes("text/event-stream")) {
    for (const line of body.split(/\r?\n/)) {
      if (!line.startsWith("data:")) continue;
      const data = line.slice(5).trim();
      if (!data) continue;
      try { write(JSON.parse(data)); } catch (_) { /* not JSON: skipped */ }
    }
    return;
  }
  if (!body) { fail(message.id, "Vellumo returned an empty body (HTTP " + reply.status + ")"); return; }
  try { write(JSON.parse(body)); } catch (_) { fail(message.id, "Vellumo returned a non-JSON body (HTTP " + reply.status + ")"); }
}

let pending = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf("\n")) >= 0) {
    const line = pending.slice(0, newline).trim();
    pending = pending.slice(newline + 1);
    if (!line) continue;
    let message;
    try { message = JSON.parse(line); } catch (_) { continue; }
    inFlight += 1;
    relay(message).finally(done);
  }
});
process.stdin.on("end", () => { ended = true; if (inFlight === 0) process.exit(0); });
)js";

// Writes the highest byte first, as PNG requires: 256 becomes 00 00 01 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts the data alone, while the checksum covers type and data. For IHDR the length
// is 13 and the checksum runs over 17 bytes.
void put_chunk(std::string& out, std::string_view type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Discarding frees the archive without writing it, which is what an early return needs. After a
// successful zip_close the pointer must be released instead, because the archive is already gone.
struct ZipFree {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The final 0 tells libzip not to free the bytes; it does not copy them either. They are read
// during zip_close, so the caller must keep them alive until then.
bool add_entry(zip_t* archive, const char* name, std::string_view bytes, zip_int32_t method) {
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return false;
  // On success the archive takes over the source; on failure it still belongs to this function and
  // has to be freed here.
  const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) == 0;
}

}  // namespace

// Only composes the path; the folder is created when the bundle is written.
fs::path claude_desktop_bundle_path(const fs::path& data_folder) {
  return data_folder / "claude-desktop" / "vellumo.mcpb";
}

std::string_view claude_desktop_manifest_template() { return kManifest; }
std::string_view claude_desktop_relay_script() { return kRelayScript; }

std::string claude_desktop_icon_png() {
  constexpr std::uint32_t kSide = 256;
  std::string raw;
  // Each row is one filter byte and 256 pixels of three bytes, 769 bytes in all, which makes
  // 196864 for the image.
  raw.reserve((kSide * 3 + 1) * kSide);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    raw.push_back('\0');  // no filter
    for (std::uint32_t x = 0; x < kSide; ++x) {
      // The brand's orange square with a white bar across its middle.
      const bool mark = y >= 112 && y < 144 && x >= 64 && x < 192;
      // The bar covers rows 112 to 143 and columns 64 to 191. That is 128 by 32 pixels, with equal
      // margins on opposite sides.
      raw.push_back(static_cast<char>(mark ? 0xff : 0xdb));
      raw.push_back(static_cast<char>(mark ? 0xff : 0x58));
      raw.push_back(static_cast<char>(mark ? 0xff : 0x2c));
    }
  }
  // packed_size goes in as the buffer's capacity and comes back as the length used, hence the
  // resize after compressing.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, kSide);
  put_u32(header, kSide);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would stop after two bytes and IHDR would be too short.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::expected<std::string, std::string> filled_claude_desktop_manifest(std::string_view endpoint_url,
                                                                       std::string_view token) {
  // With exceptions turned off, a parse failure yields a discarded value, which is tested next.
  auto manifest = nlohmann::json::parse(kManifest, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected(std::string("the built-in manifest does not parse"));
  if (!replace_json_placeholder(manifest, "/server/mcp_config/env/VELLUMO_MCP_URL", kUrlPlaceholder, endpoint_url) ||
      !replace_json_placeholder(manifest, "/server/mcp_config/env/VELLUMO_MCP_TOKEN", kTokenPlaceholder, token))
    return std::unexpected(std::string("a manifest placeholder is missing"));
  // The address and token are inserted as given, and dump throws if either is not valid UTF-8. The
  // catch turns that into an error value like the others.
  try {
    return manifest.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::string, std::string> claude_desktop_bundle_bytes(std::string_view manifest) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return std::unexpected(std::string("cannot make the archive buffer"));
  // The archive takes over one reference to the buffer and drops it on closing. This extra one
  // keeps the buffer alive so the finished bytes can be read back.
  zip_source_keep(buffer);
  std::unique_ptr<zip_t, ZipFree> archive(zip_open_from_source(buffer, ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer);
    return std::unexpected(std::string("cannot open the archive"));
  }
  // Must stay in scope until zip_close, because add_entry hands over only a view of it. The same
  // holds for the caller's manifest.
  const std::string icon = claude_desktop_icon_png();
  const std::string_view script = kRelayScript;
  // The first failing entry stops the chain. The icon is stored as it is, since its pixel data is
  // already deflated.
  const bool added = add_entry(archive.get(), "manifest.json", manifest, ZIP_CM_DEFLATE) &&
                     add_entry(archive.get(), "server/index.js", script, ZIP_CM_DEFLATE) &&
                     add_entry(archive.get(), "icon.png", icon, ZIP_CM_STORE);
  // zip_close is what actually writes the entries into the buffer. If it fails the archive stays
  // open, and the unique_ptr discards it on return; the free below drops only the extra reference.
  if (!added || zip_close(archive.get()) != 0) {
    zip_source_free(buffer);
    return std::unexpected(std::string("cannot write the archive"));
  }
  (void)archive.release();  // closed
  std::string bytes;
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size is known only after closing. The source has to be opened before it can be read.
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) {
    zip_source_free(buffer);
    return std::unexpected(std::string("cannot read the archive"));
  }
  bytes.resize(static_cast<std::size_t>(stat.size));
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  // A short read counts as a failure, so a truncated archive is not returned as a bundle.
  if (read < 0 || static_cast<std::size_t>(read) != bytes.size()) return std::unexpected(std::string("cannot read the archive"));
  return bytes;
}

std::expected<void, std::string> write_claude_desktop_bundle(const fs::path& path, std::string_view manifest) {
  // Built before any folder is made, so a failure here leaves the disk untouched.
  auto bytes = claude_desktop_bundle_bytes(manifest);
  if (!bytes) return std::unexpected(bytes.error());
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  fs_atomic::WriteOptions options;
  // A filled manifest contains the token, so only the owning user may read or write the file.
  options.mode = 0600;
  auto written = fs_atomic::write_file_atomic(path, *bytes, options);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace vellumo::core::server::external_agent
