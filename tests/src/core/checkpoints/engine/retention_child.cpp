// The program the retention kill test starts and kills: one engine over the library per run,
// on a data folder and a Blender file the test names. Every turn's scene is made from its number
// alone, so that a later run can check a checkpoint's scene byte for byte.
//   retention_child turns <root> <blend> <from> <to> <keep>   commits turns from..to, each followed
//                                                              by the retention pass when keep > 0
//   retention_child prune <root> <blend> <keep>                the retention pass alone
//   retention_child check <root> <blend>                       every listed turn checkpoint's scene
// Answers one JSON line on its standard output: {"ok":true,...} or {"ok":false,"error":"..."}. What
// the engine logs (a repair it tells after a kill, say) goes to the standard error, never before
// the answer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/records/store_records.h"

namespace engine = vellumo::core::checkpoints::kestrine::engine;
namespace records = vellumo::core::checkpoints::records;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSceneSize = 1 << 20;

// Turn n's scene: one random base with 16 bytes of its own per turn up to n, so that consecutive
// scenes share nearly all their chunks.
std::string scene_of_turn(std::uint64_t turn) {
  std::mt19937_64 base(5);
  std::string scene(kSceneSize, '\0');
  for (char& c : scene) c = static_cast<char>(base());
  for (std::uint64_t t = 1; t <= turn; ++t) {
    std::mt19937_64 edit(1000 + t);
    for (int i = 0; i < 16; ++i) scene[edit() % scene.size()] = static_cast<char>(edit());
  }
  return scene;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

int answer(bool ok, const std::string& rest) {
  std::printf("{\"ok\":%s%s}\n", ok ? "true" : "false", rest.c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("retention_child"));
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return answer(false, ",\"error\":\"usage\"");
  engine::EngineOptions options;
  options.operations = engine::library_operations();
  engine::CheckpointEngine checkpoints(args[1], std::move(options));
  const std::string blend = fs::absolute(args[2]).string();
  const auto checked = records::ProjectId::check(records::project_id_for_path(blend));
  if (!checked) return answer(false, ",\"error\":\"project id\"");
  const records::ProjectId& project = *checked;
  if (args[0] == "turns" && args.size() == 6) {
    const std::uint64_t from = std::stoull(args[3]), to = std::stoull(args[4]), keep = std::stoull(args[5]);
    for (std::uint64_t turn = from; turn <= to; ++turn) {
      const std::string scene = scene_of_turn(turn);
      write_all(blend, scene);
      const fs::path staged = fs::path(args[1]) / ("staged-" + std::to_string(turn) + ".blend");
      write_all(staged, scene);
      engine::CommitRequest request;
      request.blend_path = blend;
      request.prompt = "turn " + std::to_string(turn);
      request.executed_code = {"x = " + std::to_string(turn)};
      auto made = checkpoints.commit_checkpoint(request, staged);
      fs::remove(staged);
      if (!made) return answer(false, ",\"error\":" + quoted(made.error().text()));
      if (keep > 0) {
        auto pruned = checkpoints.prune_checkpoints(project, keep, true);
        if (!pruned) return answer(false, ",\"error\":" + quoted(pruned.error().text()));
      }
    }
    return answer(true, "");
  }
  if (args[0] == "prune" && args.size() == 4) {
    auto pruned = checkpoints.prune_checkpoints(project, std::stoull(args[3]));
    if (!pruned) return answer(false, ",\"error\":" + quoted(pruned.error().text()));
    return answer(true, ",\"removed\":" + std::to_string(pruned->removed) +
                            ",\"reclaimed\":" + std::to_string(pruned->reclaimed_bytes));
  }
  if (args[0] == "check" && args.size() == 3) {
    auto history = checkpoints.load_checkpoint_history(project);
    if (!history) return answer(false, ",\"error\":" + quoted(history.error().text()));
    std::uint64_t listed = 0, newest = 0;
    for (const records::Checkpoint& entry : *history) {
      if (entry.prompt.rfind("turn ", 0) != 0) continue;
      const std::uint64_t turn = std::stoull(entry.prompt.substr(5));
      ++listed;
      newest = std::max(newest, turn);
      const fs::path out = fs::path(args[1]) / "check.blend";
      auto written = checkpoints.write_checkpoint_scene(project, entry.id, out);
      if (!written) {
        return answer(false, ",\"error\":" + quoted("turn " + std::to_string(turn) + ": " + written.error().text()));
      }
      const bool whole = read_all(out) == scene_of_turn(turn);
      fs::remove(out);
      if (!whole) return answer(false, ",\"error\":" + quoted("turn " + std::to_string(turn) + " differs"));
    }
    return answer(true, ",\"listed\":" + std::to_string(listed) + ",\"newest\":" + std::to_string(newest));
  }
  return answer(false, ",\"error\":\"usage\"");
}
