/*
 * Plays an open Blender scene as a byte string in memory and answers scene commands through
 * handlers registered on the fake extension. The constructor creates the scene file, loads it and
 * registers the handlers; the extension's worker threads then call handle(), which logs the
 * command, uses up a scripted failure if one is set, and otherwise edits, saves, captures or
 * reloads the bytes. A dirty flag and an optional open path describe how memory relates to the
 * disk. One mutex guards this state: the _locked helpers expect it held, while apply_edit() takes
 * it itself. The handlers hold a plain pointer to the scene, so it must outlive any command they
 * may still receive.
 */
#include "tests/fakes/blender_extension/fake_scene.h"

#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "bench/kestrine_pipeline/blend_like_file.h"

namespace vellumo::tests::fakes {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxInsert = 16ull << 20;
constexpr std::uint64_t kMaxSceneFile = 1ull << 30;

void put_u32(std::string& out, std::uint32_t value) {
  // Most significant byte first, as PNG requires: 640 becomes 00 00 02 80.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts the data alone, but the checksum covers type and data, hence the joined body.
// An empty IEND has length 0 and a checksum over its four type bytes.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // Tested before the buffer is allocated; a missing file also ends here through the error code.
  if (error || size > kMaxSceneFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read fails as a whole, so the caller never gets contents padded with zeros.
  if (static_cast<std::uint64_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

std::string text_param(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  // A missing key and a value that is not a string both give empty text, so callers need only test
  // for empty.
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeBlenderExtension::Action success(nlohmann::json result) {
  return FakeBlenderExtension::Action::reply({{"status", "success"}, {"result", std::move(result)}});
}

FakeBlenderExtension::Action failure(const std::string& message) {
  return FakeBlenderExtension::Action::reply({{"status", "error"}, {"message", message}});
}

}  // namespace

std::string make_test_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::string raw;
  // Each row takes one filter byte plus four bytes per pixel, so a 2 by 2 image needs 18 bytes.
  raw.reserve((static_cast<std::size_t>(width) * 4 + 1) * height);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    // PNG puts a filter type before each row; 0 leaves the row unfiltered.
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red rises across the row: at width 5 it runs 0, 63, 127, 191, 255. The max() avoids
      // dividing by zero for a one-pixel side. Blue is seeded noise, so equal arguments give equal
      // pixels.
      raw.push_back(static_cast<char>((x * 255) / std::max(1u, width - 1)));
      raw.push_back(static_cast<char>((y * 255) / std::max(1u, height - 1)));
      raw.push_back(static_cast<char>(random() & 0xff));
      raw.push_back(static_cast<char>(0xff));
    }
  }
  // Starts as the upper bound for the buffer; compress2() replaces it with the real length, to
  // which the string is then cut.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
            6);
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // The explicit length keeps the zero bytes, which would otherwise end the string. The first two
  // bytes mean 8 bits per channel and RGBA.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", std::string());
  return png;
}

FakeScene::FakeScene(FakeBlenderExtension& extension, Options options)
    : extension_(extension), options_(std::move(options)), open_file_(options_.user_file) {
  // The generator ends on a whole block; the scene is cut to the size asked for.
  bench::write_blend_like_file(options_.user_file, options_.scene_bytes);
  // If the file cannot be read, the resize below still gives a scene of the requested size, filled
  // with zeros.
  bytes_ = read_file(options_.user_file).value_or(std::string());
  bytes_.resize(static_cast<std::size_t>(options_.scene_bytes));
  // Written back after the resize so that disk and memory start out equal.
  write_file(options_.user_file, bytes_);
  thumbnail_png_ = make_test_png(options_.thumbnail_width, options_.thumbnail_height);
  for (const char* type : {"execute_code", "get_blender_info", "save_mainfile", "capture_checkpoint",
                           "get_scene_thumbnail", "revert_mainfile_if_project", "revert_mainfile"}) {
    // Replaces the extension's built-in answers for these types, get_blender_info among them;
    // other types keep theirs.
    extension_.set_handler(type, [this](const Json& command) { return handle(command); });
  }
}

std::string FakeScene::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool FakeScene::dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

std::vector<FakeScene::Call> FakeScene::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeScene::count(const std::string& type) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Counts commands that met a scripted failure too, since handle() logs before it looks for one.
  for (const auto& call : calls_) n += call.type == type ? 1 : 0;
  return n;
}

int FakeScene::edits() const {
  std::lock_guard lock(mutex_);
  return edits_;
}

// Takes "scatter seed", "insert offset length" or "byte offset value". A refused line changes
// neither the bytes nor the edit counter nor the dirty flag.
bool FakeScene::apply_edit(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  std::lock_guard lock(mutex_);
  if (verb == "scatter") {
    std::uint64_t seed = 0;
    if (!(words >> seed) || bytes_.empty()) return false;
    std::mt19937_64 random(seed);
    // The positions depend only on seed and size, so the same scatter applied twice in a row
    // restores the bytes.
    for (int i = 0; i < 16; ++i) bytes_[random() % bytes_.size()] ^= static_cast<char>(0x5a);
  } else if (verb == "insert") {
    std::uint64_t offset = 0, length = 0;
    // An offset equal to the size is allowed and appends, whereas "byte" needs an existing
    // position. The length is checked before the block is allocated.
    if (!(words >> offset >> length) || offset > bytes_.size() || length > kMaxInsert) return false;
    std::string block(static_cast<std::size_t>(length), '\0');
    // The counter shifts the alphabet so that successive inserts differ: ABC... at 0 edits, BCD...
    // at 1.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + (i + edits_) % 26);
    bytes_.insert(static_cast<std::size_t>(offset), block);
  } else if (verb == "byte") {
    std::uint64_t offset = 0;
    unsigned value = 0;
    if (!(words >> offset >> value) || offset >= bytes_.size() || value > 255) return false;
    bytes_[static_cast<std::size_t>(offset)] = static_cast<char>(value);
  } else {
    return false;
  }
  ++edits_;
  dirty_ = true;
  return true;
}

void FakeScene::fail_next(const std::string& type, Failure kind, std::string message) {
  std::lock_guard lock(mutex_);
  // One failure is kept per type: a second call before the command arrives replaces the first.
  failures_[type] = {kind, std::move(message)};
}

void FakeScene::set_thumbnail_png(std::string png) {
  std::lock_guard lock(mutex_);
  thumbnail_png_ = std::move(png);
}

void FakeScene::set_open_file(std::optional<fs::path> file) {
  std::lock_guard lock(mutex_);
  // Changes only the path; the bytes and the dirty flag stay as they were until a save or reload.
  open_file_ = std::move(file);
}

FakeScene::Json FakeScene::info_locked() const {
  Json info = {{"process_id", options_.process_id}, {"blender_version_string", options_.blender_version},
               {"is_saved", !dirty_ && open_file_.has_value()}};
  info["blend_filepath"] = open_file_ ? open_file_->string() : std::string();
  return info;
}

FakeScene::Json FakeScene::thumbnail_answer_locked(const std::string& intent) const {
  Json answer = {{"strategy", "_thumbnail_viewport_screenshot"},
                 {"color_managed", true},
                 {"width", options_.thumbnail_width},
                 {"height", options_.thumbnail_height},
                 {"duration_ms", 12},
                 {"attempts", Json::array()}};
  if (!intent.empty()) answer["capture_intent"] = intent;
  return answer;
}

bool FakeScene::reload_locked() {
  if (!open_file_) return false;
  // Read in full before anything is replaced, so a failed reload leaves the scene and its dirty
  // flag intact.
  auto loaded = read_file(*open_file_);
  if (!loaded) return false;
  bytes_ = std::move(*loaded);
  dirty_ = false;
  return true;
}

FakeScene::Action FakeScene::handle(const Json& command) {
  const std::string type = command.value("type", std::string());
  const Json params = command.contains("params") ? command["params"] : Json::object();
  {
    // This lock ends with the block because execute_code calls apply_edit(), which locks the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{type, params});
    if (auto found = failures_.find(type); found != failures_.end()) {
      // Copied out before the erase, which destroys the stored message. The next command of this
      // type then runs normally.
      auto [kind, message] = found->second;
      failures_.erase(found);
      if (kind == Failure::close_connection) return Action::close();
      return failure(message);
    }
  }
  if (type == "execute_code") {
    std::istringstream lines(text_param(params, "code"));
    std::string line;
    int applied = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      // Edits before the bad line stay applied: "byte 0 65" followed by "foo" changes the first
      // byte and then reports failure.
      if (!apply_edit(line)) return failure("Unknown edit: " + line);
      ++applied;
    }
    return success({{"executed", true}, {"edits", applied}});
  }
  // Held through the file writes below, so the staged copy, the graph and the reply all describe
  // the same scene.
  std::lock_guard lock(mutex_);
  if (type == "get_blender_info") return success(info_locked());
  if (type == "save_mainfile") {
    if (!open_file_) return failure("Cannot save an unsaved scene without a path");
    if (!write_file(*open_file_, bytes_)) return failure("save failed");
    dirty_ = false;
    return success({{"saved", true}});
  }
  if (type == "capture_checkpoint") {
    const std::string staged = text_param(params, "staged_path");
    const std::string graph = text_param(params, "scene_graph_path");
    const std::string shot = text_param(params, "thumbnail_path");
    // Staging alone leaves the dirty flag and the open path unchanged.
    if (staged.empty() || !write_file(staged, bytes_)) return failure("staging failed");
    // An unsaved scene is saved where the application asks and stays open there.
    const std::string managed = text_param(params, "managed_filepath");
    // Applies only when no file is open and the caller expects none, with "expected_filepath" null
    // or absent.
    if (!open_file_ && !managed.empty() && params.value("expected_filepath", Json()).is_null()) {
      std::error_code ignored;
      fs::create_directories(fs::path(managed).parent_path(), ignored);
      if (!write_file(managed, bytes_)) return failure("save as failed");
      open_file_ = fs::path(managed);
      dirty_ = false;
    }
    // Built after the possible save above, so the reply shows the new path and is_saved as true.
    Json reply = info_locked();
    reply["staged_path"] = staged;
    if (!graph.empty()) {
      Json scene_graph = {{"objects", Json::array({{{"name", "Cube"}}, {{"name", "Camera"}}, {{"name", "Light"}}})},
                          {"byte_count", bytes_.size()},
                          {"edits", edits_}};
      // The graph is optional: its path is reported only if the file was written, and a failed
      // write does not fail the capture.
      if (write_file(graph, scene_graph.dump())) reply["scene_graph_path"] = graph;
    }
    const bool current_view = params.value("current_view", false);
    // A missing thumbnail does not fail the capture either; the reply carries an error object in
    // its place. Setting an empty PNG produces this case.
    if (!shot.empty() && !thumbnail_png_.empty() && write_file(shot, thumbnail_png_)) {
      reply["thumbnail"] = thumbnail_answer_locked(current_view ? "current_view" : "legacy");
    } else {
      reply["thumbnail"] = {{"error", "scene thumbnail render failed: _thumbnail_viewport_screenshot: produced no file"}};
    }
    return success(std::move(reply));
  }
  if (type == "get_scene_thumbnail") {
    const std::string shot = text_param(params, "filepath");
    // With an empty PNG nothing is written, yet the reply is still a success.
    if (!thumbnail_png_.empty() && !write_file(shot, thumbnail_png_)) return failure("thumbnail write failed");
    return success(thumbnail_answer_locked(text_param(params, "capture_intent")));
  }
  if (type == "revert_mainfile_if_project") {
    const std::string expected = text_param(params, "expected_filepath");
    // Paths are compared as exact text. A different file, or none open, is a success with
    // "reverted" false, and the scene is left alone.
    if (!open_file_ || expected != open_file_->string()) return success({{"reverted", false}});
    if (!reload_locked()) return failure("reload failed");
    return success({{"reverted", true}, {"missing_external_images", 0}});
  }
  // revert_mainfile
  if (!reload_locked()) return failure("reload failed");
  return success({{"reverted", true}});
}

}  // namespace vellumo::tests::fakes
