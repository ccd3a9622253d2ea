/*
 * Builds the ComfyUI node package from Python, TOML and SVG texts embedded here, and installs or
 * removes it on disk. An install runs in a fixed order: leftovers are cleaned, the files are
 * staged under a name carrying the process id, then the swap moves the old folder aside and the
 * staged one in. The staged "connection.json" carries the endpoint and token and is read by the
 * embedded client at run time, so the C++ writer and the Python reader must agree on its keys. No
 * install state is kept in memory: the folders and their name prefixes are the state.
 */
#include "src/core/server/external_agent/comfyui_package.h"

#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& error) { return error.message(); }

// Uses symlink_status, so a link to a folder does not count as a directory. False with `error` set
// means the kind is unknown, so the caller has to look at `error` too.
bool is_real_directory(const fs::path& path, std::error_code& error) {
  const auto status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

// Removes `path` with its content; links are removed as links, never followed.
std::expected<void, std::string> remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  // A path that is already gone counts as removed. The failure path of install_comfyui_package
  // relies on this, because staging may have failed before its folder existed.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(os_text(error));
  return {};
}

std::expected<void, std::string> move(const fs::path& from, const fs::path& to, const fs_atomic::Io& io) {
  auto moved = fs_atomic::replace_with_retry(from, to, io);
  if (!moved) return std::unexpected(os_text(moved.error()));
  return {};
}

// Undoes a swap in two moves: whatever stands at `destination` goes back to `staged`, which frees
// the name, and then `backup` returns to `destination`. If the first move fails, the backup is
// left where it is and that error is returned.
std::expected<void, std::string> restore(const fs::path& staged, const fs::path& destination, const fs::path& backup,
                                         const fs_atomic::Io& io) {
  std::error_code error;
  const auto status = fs::symlink_status(destination, error);
  // A missing path can be reported as an error here; it only means that the destination is already
  // free.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(os_text(error));
  if (!error && fs::exists(status)) {
    if (auto back = move(destination, staged, io); !back) return back;
  }
  return move(backup, destination, io);
}

// ComfyUI imports the package and looks up these module-level names. The key "VellumoTask" is the
// node's identifier in saved workflows, so renaming it would orphan them, while the display name
// can change freely. Like the other embedded texts, this raw string has no delimiter of its own,
// so the content must not contain a closing parenthesis directly followed by a double quote.
const char* const kInitPy = R"(from .nodes import VellumoTask

NODE_CLASS_MAPPINGS = {"VellumoTask": VellumoTask}
NODE_DISPLAY_NAME_MAPPINGS = {"VellumoTask": "Vellumo"}
WEB_DIRECTORY = "./web"
)";

// The node that hands a task to run_task in "client.py". A reference image travels as a file path
// added to the task text: the first image of the batch is scaled from 0..1 to 0..255, clipped and
// truncated (0.5 becomes 127), then saved as a PNG under a random name in ComfyUI's temporary
// folder. The imports inside the branch are loaded only when an image is connected.
const char* const kNodesPy = R"(import os
import secrets

from .client import run_task


class VellumoTask:
    CATEGORY = "Vellumo"
    RETURN_TYPES = ("STRING", "IMAGE")
    RETURN_NAMES = ("answer", "render")
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {"task": ("STRING", {"multiline": True})},
            "optional": {
                "reference_image": ("IMAGE",),
                "render_to": ("STRING", {"default": ""}),
                "timeout_s": ("INT", {"default": 900, "min": 60, "max": 3600}),
            },
        }

    def run(self, task, reference_image=None, render_to="", timeout_s=900):
        if reference_image is not None:
            import folder_paths
            from PIL import Image
            import numpy as np
            path = os.path.join(folder_paths.get_temp_directory(),
                                "vellumo-reference-" + secrets.token_hex(8) + ".png")
            array = (reference_image[0].cpu().numpy() * 255).clip(0, 255).astype(np.uint8)
            Image.fromarray(array).save(path)
            task = task + "\n\nReference image: " + path
        answer = run_task(task, timeout_s)
        return (answer, None)
)";

// The MCP client, on the Python standard library alone. The first task for a URL performs the
// handshake: "initialize", then the "initialized" notification with the session id received; the
// id is then reused for that URL. The lock spans lookup and handshake so that parallel tasks do
// not open two sessions, while the tool call itself runs outside it. An event stream is split into
// frames at blank lines, "data:" lines of one frame being joined, and only the message whose id
// equals `call_id` is taken as the answer, so notifications in between are skipped.
const char* const kClientPy = R"(import itertools
import json
import os
import threading
import urllib.error
import urllib.request

_ids = itertools.count(1)
_sessions = {}
_lock = threading.Lock()
_SKIPPED = {"accept", "content-type", "mcp-protocol-version", "mcp-session-id", "origin"}


def _connection():
    path = os.path.join(os.path.dirname(__file__), "connection.json")
    if not os.path.exists(path):
        raise RuntimeError("Vellumo is not set up for ComfyUI. Open Vellumo, Settings, MCP, and press Set up.")
    try:
        with open(path, encoding="utf-8") as handle:
            connection = json.load(handle)
        return connection["url"], dict(connection.get("headers", {}))
    except Exception:
        raise RuntimeError("Vellumo connection settings are invalid. Press Set up again.")


def _post(url, headers, message, timeout, session=None, accept="application/json"):
    sent = {k: v for k, v in headers.items() if k.lower() not in _SKIPPED}
    sent["Content-Type"] = "application/json"
    sent["Accept"] = accept
    if session:
        sent["Mcp-Session-Id"] = session
    request = urllib.request.Request(url, data=json.dumps(message).encode("utf-8"), headers=sent, method="POST")
    try:
        return urllib.request.urlopen(request, timeout=timeout)
    except urllib.error.HTTPError as error:
        if error.code == 401:
            raise RuntimeError("Vellumo is not allowing connections. Open Vellumo, Settings, MCP.")
        raise RuntimeError("Vellumo request failed with HTTP %d." % error.code)
    except urllib.error.URLError:
        raise RuntimeError("Vellumo is not open on this computer.")


def run_task(task, timeout_s):
    url, headers = _connection()
    info = {"name": "comfyui-vellumo", "version": "0.1.0"}
    with _lock:
        session = _sessions.get(url)
        if session is None:
            reply = _post(url, headers, {"jsonrpc": "2.0", "id": next(_ids), "method": "initialize",
                                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                                    "clientInfo": info}}, timeout_s)
            session = reply.headers.get("Mcp-Session-Id")
            if not session:
                raise RuntimeError("Vellumo did not start an MCP session.")
            _post(url, headers, {"jsonrpc": "2.0", "method": "notifications/initialized",
                                 "params": {"_meta": {"io.modelcontextprotocol/clientInfo": info}}},
                  timeout_s, session)
            _sessions[url] = session
    call_id = next(_ids)
    reply = _post(url, headers, {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                                 "params": {"name": "vellumo", "arguments": {"task": task},
                                            "_meta": {"io.modelcontextprotocol/clientInfo": info}}},
                  timeout_s, session, "text/event-stream, application/json")
    frames = []
    if "text/event-stream" in (reply.headers.get("Content-Type") or ""):
        data = []
        for raw in reply:
            line = raw.decode("utf-8").rstrip("\r\n")
            if line.startswith("data:"):
                data.append(line[5:][1:] if line[5:].startswith(" ") else line[5:])
            elif not line and data:
                frames.append("\n".join(data))
                data = []
    else:
        frames.append(reply.read().decode("utf-8"))
    for frame in frames:
        try:
            message = json.loads(frame)
        except ValueError:
            continue
        if message.get("id") != call_id:
            continue
        if "error" in message:
            text = message["error"].get("message")
            raise RuntimeError(text if isinstance(text, str) else "Vellumo returned an invalid response.")
        parts = message.get("result", {}).get("content", [])
        return "\n".join(p.get("text", "") for p in parts if isinstance(p, dict))
    raise RuntimeError("Vellumo returned an invalid response.")
)";

// "Icon" must match the path under which comfyui_package_files lists the SVG. The version is also
// written by hand in the client information of kClientPy, so the two have to be changed together.
const char* const kPyproject = R"([project]
name = "comfyui-vellumo"
description = "Hand Vellumo a task from a ComfyUI workflow. It does the work in Blender."
version = "0.1.0"
license = { text = "MIT" }

[project.urls]
Repository = "https://vellumo.app"

[tool.comfy]
PublisherId = "vellumo"
DisplayName = "Vellumo"
Icon = "web/icon.svg"
)";

const char* const kIconSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32" aria-label="Vellumo"><rect width="32" height="32" rx="7" fill="#DB582C"/><text x="16" y="21" text-anchor="middle" font-family="sans-serif" font-size="14" font-weight="bold" fill="#FFFFFF">V</text></svg>
)";

// The caller's `mode` decides who can read the file: stage_package passes 0644 for the package
// sources and 0600 for "connection.json".
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs_atomic::WriteOptions options;
  options.mode = mode;
  auto written = fs_atomic::write_file_atomic(path, content, options);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> stage_package(const fs::path& staged, std::string_view endpoint_url,
                                               std::string_view token) {
  std::error_code error;
  // Creates the staging folder and its "web" subfolder in one call; "web/icon.svg" needs the
  // latter.
  fs::create_directories(staged / "web", error);
  if (error) return std::unexpected(os_text(error));
  for (const auto& file : comfyui_package_files()) {
    if (auto written = write_private_file(staged / file.relative_path, file.content, 0644); !written) return written;
  }
  // The client reads exactly these two keys and sends the headers along with its requests. The
  // prefix must stay "Bearer " with one space, since bearer_token_of accepts no other form.
  nlohmann::ordered_json connection{{"url", endpoint_url},
                                    {"headers", {{"Authorization", "Bearer " + std::string(token)}}}};
  return write_private_file(staged / "connection.json", connection.dump(2), 0600);
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. Paths are
// relative to the package folder; stage_package creates no subfolder other than "web", which
// matters when a file is added elsewhere.
const std::vector<PackageFile>& comfyui_package_files() {
  static const std::vector<PackageFile> files = {{"__init__.py", kInitPy},
                                                 {"nodes.py", kNodesPy},
                                                 {"client.py", kClientPy},
                                                 {"pyproject.toml", kPyproject},
                                                 {"web/icon.svg", kIconSvg}};
  return files;
}

// Errors are not reported: a folder that cannot be examined simply does not match. With "main.py"
// and "custom_nodes" in "/apps/ComfyUI", picking either that folder or
// "/apps/ComfyUI/custom_nodes" gives the latter. A trailing slash leaves filename() empty, so the
// second form then fails to match.
std::optional<fs::path> comfyui_custom_nodes_of_picked_folder(const fs::path& folder) {
  std::error_code error;
  if (fs::is_regular_file(folder / "main.py", error) && fs::is_directory(folder / "custom_nodes", error))
    return folder / "custom_nodes";
  if (folder.filename() == "custom_nodes" && fs::is_directory(folder, error) &&
      fs::is_regular_file(folder.parent_path() / "main.py", error))
    return folder;
  return std::nullopt;
}

std::expected<void, std::string> clean_stale_staging(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error == std::errc::no_such_file_or_directory) return {};
  if (error) return std::unexpected(os_text(error));
  // Paths are collected first and removed after the walk, so the folder is not changed while it is
  // being iterated.
  std::vector<fs::path> stale;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(os_text(error));
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(kComfyStagingPrefix) && !name.starts_with(kComfyBackupPrefix)) continue;
    std::error_code kind_error;
    if (!is_real_directory(entries->path(), kind_error)) {
      if (kind_error) return std::unexpected(os_text(kind_error));
      continue;
    }
    stale.push_back(entries->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be checked again here; otherwise a partial listing would pass as complete.
  if (error) return std::unexpected(os_text(error));
  for (const auto& path : stale) {
    if (auto removed = remove_tree(path); !removed) return removed;
  }
  return {};
}

std::expected<void, std::string> swap_folder_into_place(const fs::path& staged, const fs::path& destination,
                                                        const fs::path& backup, const fs_atomic::Io& io) {
  std::error_code error;
  const auto status = fs::symlink_status(destination, error);
  const bool existed = !error && fs::exists(status);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(os_text(error));
  // The status does not follow links, so a link at the destination is refused just like a plain
  // file, before anything has been moved.
  if (existed && !fs::is_directory(status)) return std::unexpected(std::string("destination is not a regular directory"));
  if (existed) {
    if (auto aside = move(destination, backup, io); !aside) return aside;
  }
  if (auto placed = move(staged, destination, io); !placed) {
    // With no earlier package there is nothing to put back; the staged folder is left for the
    // caller to delete.
    if (!existed) return placed;
    auto restored = restore(staged, destination, backup, io);
    // install_comfyui_package searches the error for the words "restore failed", so this wording
    // is part of the contract between the two functions.
    if (!restored) return std::unexpected(placed.error() + "; restore failed: " + restored.error());
    return placed;
  }
  if (existed) {
    if (auto removed = remove_tree(backup); !removed) {
      auto restored = restore(staged, destination, backup, io);
      if (!restored) return std::unexpected(removed.error() + "; restore failed: " + restored.error());
      return removed;
    }
  }
  return {};
}

std::expected<fs::path, std::string> install_comfyui_package(const fs::path& custom_nodes, std::string_view endpoint_url,
                                                             std::string_view token, const fs_atomic::Io& io) {
  std::error_code error;
  fs::create_directories(custom_nodes, error);
  if (error) return std::unexpected(os_text(error));
  if (auto cleaned = clean_stale_staging(custom_nodes); !cleaned) return std::unexpected(cleaned.error());
  const std::string pid = std::to_string(::getpid());
  const fs::path destination = custom_nodes / kComfyPackageName;
  // Staging and backup are siblings of the destination, so the swap only renames within one
  // folder. With process id 4321 the staging folder is "ComfyUI-Vellumo.tmp-4321", a name
  // clean_stale_staging recognises by its prefix.
  const fs::path staged = custom_nodes / (std::string(kComfyStagingPrefix) + pid);
  const fs::path backup = custom_nodes / (std::string(kComfyBackupPrefix) + pid);
  auto done = stage_package(staged, endpoint_url, token);
  if (done) done = swap_folder_into_place(staged, destination, backup, io);
  if (!done) {
    auto removed = remove_tree(staged);
    // If deleting the staged files fails too, that error replaces the first one, because a folder
    // that may hold the token remains. A failed restore takes precedence, since it concerns the
    // user's previous package.
    if (!removed && done.error().find("restore failed") == std::string::npos) return std::unexpected(removed.error());
    return std::unexpected(done.error());
  }
  // The package is already in place here, so failing to resolve the path is no install failure;
  // the unresolved path is returned instead.
  const fs::path canonical = fs::canonical(destination, error);
  return error ? destination : canonical;
}

std::expected<void, std::string> remove_comfyui_package(const fs::path& package) {
  // Only the last path component is compared, and it must match exactly; a path ending in a slash
  // has an empty one and is refused.
  if (package.filename() != kComfyPackageName)
    return std::unexpected(std::string("refusing to remove a folder not named ComfyUI-Vellumo"));
  if (package.has_parent_path()) {
    // Leftover staging and backup folders can hold a "connection.json" with a token, so they go as
    // well. They go first: if this fails, the package itself is still untouched. A bare relative
    // name has no parent to search.
    if (auto cleaned = clean_stale_staging(package.parent_path()); !cleaned) return cleaned;
  }
  return remove_tree(package);
}

}  // namespace vellumo::core::server::external_agent
