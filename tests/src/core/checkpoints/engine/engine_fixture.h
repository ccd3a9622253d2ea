// The engine tests' fixture: a temporary data folder, the user's Blender file beside it, the
// engine over the fake library, file operations that can be made to fail, and a hand-driven clock.
#pragma once

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/store_records.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/kestrine_service/hermetic_settings.h"
#include "tests/src/core/checkpoints/engine/fake_kestrine.h"

namespace vellumo::core::checkpoints::kestrine::engine {
inline void PrintTo(const VerifyOutcome& outcome, std::ostream* out) {
  *out << "{message=" << outcome.message.value_or("(none)") << " intact=" << outcome.intact
       << " repaired=" << outcome.repaired << " unrepaired=" << outcome.unrepaired
       << " damaged=" << outcome.damaged.size() << " unreadable=" << outcome.unreadable << "}";
}

}  // namespace vellumo::core::checkpoints::kestrine::engine

namespace vellumo::tests::checkpoints {

namespace fs = std::filesystem;
using namespace ::vellumo::core::checkpoints::kestrine::engine;
using ::vellumo::core::checkpoints::records::Checkpoint;
using ::vellumo::core::checkpoints::records::CheckpointKind;
using ::vellumo::core::checkpoints::records::CheckpointStoreError;
using ::vellumo::core::checkpoints::records::ProjectId;

// The temporary names a restore and a variation reset write the user's scene under.
inline fs::path restore_temporary_of(const fs::path& scene) {
  return ::vellumo::core::checkpoints::paths::scene_temporary_path(
      scene, ::vellumo::core::checkpoints::paths::kRestoreTemporarySuffix);
}
inline fs::path variation_temporary_of(const fs::path& scene) {
  return ::vellumo::core::checkpoints::paths::scene_temporary_path(
      scene, ::vellumo::core::checkpoints::paths::kVariationResetTemporarySuffix);
}

// The checked form of a project id the test knows to be well formed.
inline ProjectId checked_id(std::string_view text) {
  auto checked = ProjectId::check(text);
  if (!checked) {
    ADD_FAILURE() << "not a project id: " << text;
    return *ProjectId::check(std::string(32, '0'));
  }
  return std::move(*checked);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string sha256_hex(const std::string& text) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// `size` bytes of a fixed pseudo-random sequence (random content stays uncompressed in the store,
// so a piece of it can be found again in the packfiles).
inline std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    byte = static_cast<char>(seed);
  }
  return bytes;
}

// Flips one byte in the middle of every place below `folder` where a file holds `window`; the
// number of places.
inline int flip_stored_window(const fs::path& folder, const std::string& window) {
  int flipped = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = read_file(entry.path());
    bool changed = false;
    for (auto at = bytes.find(window); at != std::string::npos; at = bytes.find(window, at + 1)) {
      bytes[at + window.size() / 2] = static_cast<char>(bytes[at + window.size() / 2] ^ 0x20);
      changed = true;
      ++flipped;
    }
    if (changed) write_file(entry.path(), bytes);
  }
  return flipped;
}

// File operations that fail where a test says so.
class FaultyFileOps : public core::fs_atomic::FileOps {
 public:
  std::function<bool(const fs::path&)> fail_fsync_of;
  int fsync_errno = EIO;  // the failure of a flush `fail_fsync_of` picks
  std::function<bool(const fs::path&, const fs::path&)> fail_rename;
  int failed_renames = 0;

  std::expected<int, std::error_code> open(const fs::path& path, int flags, mode_t mode) override {
    auto fd = FileOps::open(path, flags, mode);
    if (fd) {
      std::lock_guard lock(mutex_);
      open_[*fd] = path;
    }
    return fd;
  }
  std::error_code fsync(int fd) override {
    fs::path path;
    {
      std::lock_guard lock(mutex_);
      path = open_[fd];
    }
    if (fail_fsync_of && fail_fsync_of(path)) return std::error_code(fsync_errno, std::generic_category());
    return FileOps::fsync(fd);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (fail_rename && fail_rename(from, to)) {
      ++failed_renames;
      return std::error_code(EBUSY, std::generic_category());
    }
    return FileOps::rename(from, to);
  }

 private:
  std::mutex mutex_;
  std::map<int, fs::path> open_;
};

// The scene as the restore sequence sees it.
class FakeScene : public ScenePort {
 public:
  std::optional<std::string> open_file;
  bool reload_ok = true;
  std::optional<std::uint64_t> missing_images;
  bool thumbnail_ok = true;
  std::vector<std::string> calls;
  // Switches the open file after this many info requests.
  int switch_after_infos = -1;
  std::string switch_to;

  std::expected<SceneFileInfo, std::string> get_info() override {
    calls.push_back("get_blender_info");
    if (switch_after_infos == 0) open_file = switch_to;
    --switch_after_infos;
    SceneFileInfo info;
    info.filepath = open_file;
    return info;
  }
  std::expected<void, std::string> save() override {
    calls.push_back("save_mainfile");
    return {};
  }
  std::expected<SceneCapture, std::string> capture(const SceneCaptureRequest& request) override {
    calls.push_back("capture_checkpoint");
    return SceneCapture{request.staged_blend, std::nullopt, std::nullopt};
  }
  std::optional<fs::path> capture_thumbnail(const fs::path& store_root, const std::string& label) override {
    calls.push_back("get_scene_thumbnail");
    if (!thumbnail_ok) return std::nullopt;
    const fs::path shot = store_root / ".tmp" / ("checkpoint_shot_" + label + "_1.png");
    write_file(shot, "PNG-before-restore");
    return shot;
  }
  std::expected<std::optional<std::uint64_t>, std::string> reload_project_file(const fs::path&) override {
    calls.push_back("revert_mainfile_if_project");
    if (!reload_ok) return std::unexpected(std::string("restore_reload_failed"));
    return missing_images;
  }
};

// The engine runs over the library's own entries in the library build of these tests, over the
// in-memory fake otherwise.
#ifdef CHECKPOINT_ENGINE_ON_LIBRARY
inline constexpr bool kOnFakeLibrary = false;
inline const bool kHermeticLibrary = vellumo::tests::fakes::use_hermetic_library_settings("ck-engine-kestrine");
inline const KestrineOperations& engine_operations() { return library_operations(); }
#else
inline constexpr bool kOnFakeLibrary = true;
inline const KestrineOperations& engine_operations() { return fake_operations(); }
#endif

// The record of damage as a set of its entries; none when it is not a list of texts.
inline std::optional<std::set<std::string>> record_entries(const std::string& text) {
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_array()) return std::nullopt;
  std::set<std::string> entries;
  for (const auto& entry : record) {
    if (!entry.is_string()) return std::nullopt;
    entries.insert(entry.get<std::string>());
  }
  return entries;
}

// The lines of a test's faults, one per line, for its failure message.
inline std::string one_per_line(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reset();
    char pattern[] = "/tmp/ck-engine-test-XXXXXX";
    const char* tmp = ::getenv("TMPDIR");
    std::string base = tmp && *tmp ? std::string(tmp) + "/ck-engine-test-XXXXXX" : std::string(pattern);
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    temp_ = buffer.data();
    root_ = temp_ / "data" / "kestrine-checkpoints";
    fs::create_directories(root_);
    blend_ = temp_ / "art" / "ship.blend";
    write_file(blend_, "scene-v0");
    project_ = checked_id(core::checkpoints::records::project_id_for_path(blend_.string()));
    clock_.set_auto_advance(true);
    make_engine();
  }
  void TearDown() override {
    // The library's write-outs still running are waited for before their folders go: one that
    // failed on a removed folder would be the failure of the next test's flush.
    if (engine_) (void)engine_->flush_library();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  // The project's paths, also while no engine stands.
  core::checkpoints::paths::ProjectPaths paths() const { return {root_, project_.text()}; }
  fs::path project_dir() const { return paths().project_dir(); }
  fs::path dot() const { return paths().repo_dot_dir(); }

  void make_engine() {
    EngineOptions options;
    options.operations = engine_operations();
    options.file_ops = &ops_;
    options.clock = &clock_;
    engine_ = std::make_unique<CheckpointEngine>(root_, std::move(options));
  }

  // A project of its own for row `row` of a test, in a folder of its own, its engine made.
  void start_row(std::size_t row) {
    const fs::path base = temp_ / ("row-" + std::to_string(row));
    root_ = base / "data" / "kestrine-checkpoints";
    fs::create_directories(root_);
    blend_ = base / "art" / "ship.blend";
    project_ = checked_id(core::checkpoints::records::project_id_for_path(blend_.string()));
    make_engine();
  }

  // A turn commit of a scene with `content` (also written as the user's file, as a save does).
  StoreResult<std::optional<Checkpoint>> commit(const std::string& content, std::vector<std::string> code = {},
                                                const std::string& prompt = "Add a RED cube!") {
    write_file(blend_, content);
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, content);
    CommitRequest request;
    request.blend_path = blend_.string();
    request.prompt = prompt;
    request.executed_code = std::move(code);
    request.turn_id = "turn-1";
    request.chat_id = "chat-1";
    request.blender_version = "4.2.0";
    return engine_->commit_checkpoint(request, staged);
  }

  Checkpoint must_commit(const std::string& content, std::vector<std::string> code = {"bpy.ops.mesh.primitive_cube_add()"}) {
    auto made = commit(content, std::move(code));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made || !*made) return {};
    return **made;
  }

  std::vector<Checkpoint> history() {
    auto listed = engine_->load_checkpoint_history(project_);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().text());
    return listed ? *listed : std::vector<Checkpoint>{};
  }

  // Each checkpoint (id to its scene) restores its scene byte-exact onto the user's file.
  void expect_each_restores(const std::map<std::string, std::string>& scenes) {
    for (const auto& [id, content] : scenes) {
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, id);
      ASSERT_TRUE(restored) << id << ": " << restored.error().text();
      EXPECT_EQ(read_file(blend_), content) << id;
    }
  }

  core::checkpoints::paths::ProjectPaths project_paths() const { return engine_->project_paths(project_); }

  fs::path temp_;
  fs::path root_;
  fs::path blend_;
  ProjectId project_ = checked_id(std::string(32, '0'));
  FaultyFileOps ops_;
  common::ManualClock clock_;
  std::unique_ptr<CheckpointEngine> engine_;
};

}  // namespace vellumo::tests::checkpoints
