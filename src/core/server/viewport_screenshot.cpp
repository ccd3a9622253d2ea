/*
 * Gives viewport screenshot commands a file path to write to, and later replaces that file
 * reference in the response with an embedded image. The path is chosen in the private temporary
 * folder under a generated name. When the response arrives, the same command must be passed in
 * again, because the reported path has to match the requested one and pass several location and
 * name checks before the file is opened. A failed check leaves the response successful but marks
 * the image as not embedded, with a reason.
 */
#include "src/core/server/viewport_screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "platform/runtime_folder/runtime_folder.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/screenshot_transport.h"

namespace vellumo::core::server {

namespace {

using blender::records::BlenderCommand;
using blender::records::BlenderResponse;
using Value = blender::records::Value;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool is_blank(std::string_view text) { return common::text::trim(text).empty(); }

// A system clock set before the epoch gives a negative count, which would turn into a huge
// unsigned number; it becomes 0 instead.
std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// The response status is left alone, so the caller still sees a successful command, only without
// image data.
void mark_screenshot_not_embedded(Value& result, std::string_view reason) {
  spdlog::warn("[blender] screenshot_not_embedded diagnostic_schema=payload_bytes_v1 reason={}", reason);
  logging::report_handled_warning("blender_bridge", "screenshot_not_embedded", reason);
  result["image_embedded"] = false;
  result["image_embed_reason"] = reason;
}

// Component-wise: `path` lies inside `folder`.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Comparing whole components avoids the trap of a text prefix: /tmp/ab/x.png is not inside
  // /tmp/a, though its text begins that way. A path equal to the folder is not inside it either.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// Either the bytes are set and the reason is empty, or the bytes are missing and the reason views
// a string literal, which needs no owner.
struct FileRead {
  std::optional<std::string> bytes;
  std::string_view reason;
};

// Reads the file without following a link, with the size limit before and after.
FileRead read_screenshot(const std::filesystem::path& path) {
  // lstat describes a link itself rather than its target, which lets the next test see it.
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return {std::nullopt, "metadata_error"};
  if (S_ISLNK(facts.st_mode)) return {std::nullopt, "path_symlink"};
  if (!S_ISREG(facts.st_mode)) return {std::nullopt, "path_not_file"};
  if (static_cast<std::uint64_t>(facts.st_size) > kScreenshotFileLimit) return {std::nullopt, "screenshot_too_large"};
  // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open from
  // hanging if the path has become a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {std::nullopt, "read_error"};
  struct stat opened {};
  // The path could have been replaced between lstat and open. Equal device and inode numbers show
  // that the descriptor refers to the file that was checked.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != facts.st_dev || opened.st_ino != facts.st_ino ||
      !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return {std::nullopt, "read_error"};
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return {std::nullopt, "read_error"};
    }
    if (got == 0) break;
    // The file may grow after its size was checked, so the limit is applied again before each
    // append and the string never exceeds it.
    if (bytes.size() + static_cast<std::size_t>(got) > kScreenshotFileLimit) {
      ::close(fd);
      return {std::nullopt, "screenshot_too_large"};
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!bytes.starts_with(kPngSignature)) return {std::nullopt, "not_png"};
  return {std::move(bytes), {}};
}

}  // namespace

// Without a folder, filling leaves the command without a generated path, and embedding reports
// "path_outside_temp" for a path that passed the earlier checks.
std::optional<std::filesystem::path> screenshot_folder() {
  auto folder = platform::runtime_folder::temporary_private_folder();
  if (!folder) {
    spdlog::warn("[blender] screenshot folder unavailable: {}", folder.error());
    return std::nullopt;
  }
  return *folder;
}

BlenderCommand fill_screenshot_filepath(BlenderCommand command, const std::optional<std::filesystem::path>& folder) {
  if (command.type != "get_viewport_screenshot") return command;
  // Parameters that are not an object are discarded, since a member can only be added to an
  // object.
  if (!command.params.is_object()) command.params = Value::object();
  auto existing = command.params.find("filepath");
  // A missing, null or blank path is filled in. Any other value stays, even a wrong type: a number
  // such as 7 is kept here and later reported as "filepath_missing".
  if (existing != command.params.end() && !existing->is_null() &&
      (!existing->is_string() || !is_blank(existing->get_ref<const std::string&>())))
    return command;
  if (!folder) return command;  // nothing safe to offer: Blender answers without a path
  // With process id 4242 at millisecond 5000 the name is the prefix followed by 4242_5000.png. The
  // prefix and extension must stay in step with the name check in embed_viewport_screenshot.
  const std::string name = fmt::format("{}{}_{}.png", kScreenshotPrefix, ::getpid(), now_millis());
  command.params["filepath"] = (*folder / name).string();
  return command;
}

BlenderCommand fill_screenshot_filepath(BlenderCommand command) {
  // Tested before the folder is requested, so other commands neither look it up nor log a warning
  // about it.
  if (command.type != "get_viewport_screenshot") return command;
  return fill_screenshot_filepath(std::move(command), screenshot_folder());
}

BlenderResponse embed_viewport_screenshot(const BlenderCommand& command, BlenderResponse response,
                                          const std::optional<std::filesystem::path>& folder) {
  if (command.type != "get_viewport_screenshot" || response.status != "success" || !response.result ||
      !response.result->is_object())
    return response;
  Value& result = *response.result;
  // Both this member and "file_bytes" are removed before the first check, so they are absent
  // whether or not embedding succeeds. The flag lives on only in the log line.
  std::optional<bool> resized;
  if (auto found = result.find("resized"); found != result.end()) {
    if (found->is_boolean()) resized = found->get<bool>();
    result.erase(found);
  }
  result.erase("file_bytes");
  auto path_member = result.find("path");
  if (path_member == result.end() || !path_member->is_string()) {
    mark_screenshot_not_embedded(result, "path_missing");
    return response;
  }
  const std::string path_text = path_member->get<std::string>();
  const Value* requested = nullptr;
  if (command.params.is_object()) {
    auto found = command.params.find("filepath");
    if (found != command.params.end()) requested = &*found;
  }
  if (requested == nullptr || !requested->is_string()) {
    mark_screenshot_not_embedded(result, "filepath_missing");
    return response;
  }
  // The texts must be identical; nothing is normalized, so /tmp/a//x.png does not match
  // /tmp/a/x.png.
  if (requested->get_ref<const std::string&>() != path_text) {
    mark_screenshot_not_embedded(result, "path_mismatch");
    return response;
  }
  const std::filesystem::path path(path_text);
  // The system calls stop at a zero byte, so a path containing one would name a different file
  // from the one checked here.
  if (!path.is_absolute() || path_text.find('\0') != std::string::npos) {
    mark_screenshot_not_embedded(result, "path_not_absolute");
    return response;
  }
  for (const auto& component : path) {
    // lies_under compares names without resolving them, so /tmp/a/../x.png would count as inside
    // /tmp/a. This test has to come before it.
    if (component == "." || component == "..") {
      mark_screenshot_not_embedded(result, "path_has_relative_component");
      return response;
    }
  }
  if (!folder || !lies_under(path, *folder)) {
    mark_screenshot_not_embedded(result, "path_outside_temp");
    return response;
  }
  const std::string name = path.filename().string();
  // Limits reading to names of the generated form, so another file in the same folder is not
  // embedded.
  if (!common::text::is_valid_utf8(name) || !name.starts_with(kScreenshotPrefix) || !name.ends_with(".png")) {
    mark_screenshot_not_embedded(result, "path_not_generated");
    return response;
  }
  auto read = read_screenshot(path);
  if (!read.bytes) {
    mark_screenshot_not_embedded(result, read.reason);
    return response;
  }
  bool lossless = false;
  // Only a boolean counts; the string "true" leaves the flag false and allows JPEG.
  if (auto flag = command.params.find("lossless"); flag != command.params.end() && flag->is_boolean())
    lossless = flag->get<bool>();
  auto transport = transcode_screenshot(*read.bytes, lossless);
  // This only reports the fallback: the PNG that was kept is still embedded below.
  if (screenshot_fallback_is_unexpected(transport))
    logging::report_handled_warning("blender_bridge", "screenshot_transcode_failed", transport.png_kept_reason);
  // For the log line only: -1 stands for a missing or non-integer member.
  auto integer_of = [&](std::string_view key) -> long long {
    auto found = result.find(key);
    if (found == result.end() || !found->is_number_integer()) return -1;
    return found->get<long long>();
  };
  spdlog::info(
      "[blender] screenshot_embedded diagnostic_schema=payload_bytes_v1 provenance=tool_screenshot file_bytes={} "
      "data_url_bytes={} width={} height={} resized={} transport_format={} transport_bytes={} transport_quality={} "
      "png_kept_reason={}",
      read.bytes->size(), transport.data_url.size(), integer_of("width"), integer_of("height"),
      resized ? (*resized ? "true" : "false") : "-", transport.format, transport.bytes,
      transport.transcoded ? std::to_string(transport.quality) : std::string("-"),
      transport.png_kept_reason ? *transport.png_kept_reason : std::string("-"));
  result["image_data_url"] = transport.data_url;
  return response;
}

BlenderResponse embed_viewport_screenshot(const BlenderCommand& command, BlenderResponse response) {
  // Repeats part of the main overload's test so that the folder is not looked up for a response
  // that will be returned unchanged.
  if (command.type != "get_viewport_screenshot" || response.status != "success") return response;
  return embed_viewport_screenshot(command, std::move(response), screenshot_folder());
}

}  // namespace vellumo::core::server
