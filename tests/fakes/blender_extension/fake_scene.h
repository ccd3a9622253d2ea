// A fake Blender scene behind the fake extension: the open file is a run of .blend-like bytes
// held in memory, and the scene commands of the checkpoints act on it.
//
//   execute_code        applies the edit its code names (one per line, see `apply_edit`)
//   get_blender_info    the user's file, the process id, the version, whether it is saved
//   save_mainfile       writes the bytes to the user's file
//   capture_checkpoint  writes the staged .blend, the scene graph and the thumbnail PNG; an
//                       unsaved scene is first saved to "managed_filepath" and stays open there
//   get_scene_thumbnail writes the thumbnail PNG
//   revert_mainfile_if_project / revert_mainfile
//                       reload the bytes from the user's file (the first only when
//                       "expected_filepath" names it)
//
// Every command is recorded in `calls()`. Each can be scripted to fail once with an error
// answer or a closed connection (`fail_next`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::tests::fakes {

// A PNG of `width` x `height` RGBA pixels (a gradient seeded by `seed`), made with zlib alone.
std::string make_test_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

class FakeScene {
 public:
  using Json = nlohmann::json;

  struct Options {
    std::filesystem::path user_file;
    // Size of the generated scene (.blend-like bytes).
    std::uint64_t scene_bytes = 64ull << 20;
    std::uint64_t process_id = 4242;
    std::string blender_version = "4.2.3";
    // The thumbnail the scene renders.
    std::uint32_t thumbnail_width = 96;
    std::uint32_t thumbnail_height = 64;
  };

  // One command as the scene saw it.
  struct Call {
    std::string type;
    Json params;
  };

  enum class Failure { error_answer, close_connection };

  // Generates the scene, writes it to the user's file (saved) and installs the handlers.
  FakeScene(FakeBlenderExtension& extension, Options options);

  std::string bytes() const;
  bool dirty() const;
  std::vector<Call> calls() const;
  int count(const std::string& type) const;
  int edits() const;

  // Edits, as `execute_code` applies them:
  //   "scatter N"          16 bytes at positions drawn from seed N get their bits flipped
  //   "insert OFFSET LEN"  LEN bytes (at most 16 MiB) inserted at OFFSET
  //   "byte OFFSET VALUE"  one byte set
  // An edit that does not parse, or lies outside the scene, changes nothing and fails.
  bool apply_edit(const std::string& line);

  // The next `type` command fails (once).
  void fail_next(const std::string& type, Failure failure, std::string message = "fake failure");
  // The thumbnail PNG written from now on (empty: none is written; the answer still succeeds).
  void set_thumbnail_png(std::string png);
  // The file Blender reports as open (none: an unsaved scene).
  void set_open_file(std::optional<std::filesystem::path> file);

 private:
  using Action = FakeBlenderExtension::Action;
  Action handle(const Json& command);
  Json info_locked() const;
  Json thumbnail_answer_locked(const std::string& intent) const;
  bool reload_locked();

  FakeBlenderExtension& extension_;
  Options options_;
  mutable std::mutex mutex_;
  std::string bytes_;
  bool dirty_ = false;
  int edits_ = 0;
  std::optional<std::filesystem::path> open_file_;
  std::string thumbnail_png_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<Failure, std::string>> failures_;
};

}  // namespace vellumo::tests::fakes
