// The checkpoint engine benchmark's probe: one engine call per process, over the library.
//   engine_probe blend <file> <bytes> [seed]     the .blend-like file of the storage benchmarks (another
//                                                seed: other bytes throughout)
//   engine_probe commit <store> <blend> <n> [keep]
//                                                a turn commit of <blend> (prints the checkpoint); with
//                                                <keep>, then the retention pass that follows a turn in
//                                                the program (prints "retention <ms> <removed> <bytes>"
//                                                on stderr, the commit's own time before it)
//   engine_probe restore-oldest <store> <blend>  restores the oldest listed checkpoint onto <blend>
//                                                (prints the pre-restore checkpoint and the restored
//                                                checkpoint's number)
//   engine_probe turns <store> <blend> <turns> <keep> [peers]
//                                                <turns> turns in one engine, as the program runs them:
//                                                each makes the bench's small edits (untimed), commits,
//                                                then, with <keep> above 0, runs the retention pass;
//                                                prints per turn "turn <n> <commit ms> <retention ms>".
//                                                With [peers], a shell command run with the turn's
//                                                number on the same edited file each turn, after our
//                                                commit and pass on odd turns and before them on even
//                                                ones (it times itself)
//   engine_probe turn <store> <blend> <n>        the head dedupe's comparison, then the commit
//   engine_probe restore <store> <blend> <seq>   restores the checkpoint numbered <seq> onto <blend>
//   engine_probe restore-checked <store> <blend> <seq>
//                                                the same, then the restore's own check as the program
//                                                runs it after a restore; prints the pre-restore
//                                                checkpoint, then "restore <ms> check <ms> health <ok|damaged>"
// With ENGINE_PROBE_TRACE set, the engine's breadcrumbs and the library's log lines of that level
// and above (1 trace … 5 error) go to stderr with the milliseconds since the start, to see where
// an operation spends.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/kestrine_pipeline/blend_like_file.h"
#include "kestrine/base/log.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"

namespace engine = vellumo::core::checkpoints::kestrine::engine;
namespace records = vellumo::core::checkpoints::records;

namespace {

const auto kStarted = std::chrono::steady_clock::now();

double elapsed_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStarted).count();
}

void print_library_line(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                        std::size_t message_len, void*) {
  std::fprintf(stderr, "%9.1f ms kestrine[%u] %.*s: %.*s\n", elapsed_ms(), level, static_cast<int>(target_len), target,
               static_cast<int>(message_len), message);
}

// The project of a .blend file, checked where it is made.
records::ProjectId project_of(const std::string& blend) {
  auto project = records::ProjectId::check(records::project_id_for_path(blend));
  if (!project) throw std::runtime_error("no project id for " + blend);
  return std::move(*project);
}

void trace_if_asked() {
  const char* level = std::getenv("ENGINE_PROBE_TRACE");
  if (level == nullptr || *level == '\0') return;
  kestrine::base::set_minimum_log_level(static_cast<std::uint32_t>(std::atoi(level)));
  kestrine::base::set_host_log_callback(print_library_line, nullptr);
  spdlog::set_level(spdlog::level::debug);
  spdlog::set_pattern("%H:%M:%S.%e %v");
  spdlog::debug("engine_probe: tracing from {:.1f} ms", elapsed_ms());
}

}  // namespace

int main(int argc, char** argv) try {
  trace_if_asked();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "blend") {
    bench::write_blend_like_file(args[1], std::stoull(args[2]), args.size() == 4 ? std::stoull(args[3]) : 7);
    return 0;
  }
  if ((args.size() == 5 || args.size() == 6) && args[0] == "turns") {
    engine::EngineOptions options;
    options.operations = engine::library_operations();
    engine::CheckpointEngine checkpoints(args[1], std::move(options));
    const std::string blend = std::filesystem::absolute(args[2]).string();
    const records::ProjectId project = project_of(blend);
    const std::uint64_t turns = std::stoull(args[3]);
    const std::uint64_t keep = std::stoull(args[4]);
    std::mt19937_64 rng(std::random_device{}());
    auto run_peers = [&](std::uint64_t turn) {
      if (args.size() < 6) return;
      const std::string command = args[5] + " " + std::to_string(turn);
      if (std::system(command.c_str()) != 0) throw std::runtime_error("the peers' turn failed: " + command);
    };
    for (std::uint64_t turn = 1; turn <= turns; ++turn) {
      if (turn > 1) {
        // The bench's edit: 16 scattered bytes and one 4 KiB insert, then synced.
        std::vector<char> data;
        {
          std::ifstream in(blend, std::ios::binary);
          data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        for (int i = 0; i < 16; ++i) data[rng() % data.size()] = static_cast<char>(rng());
        const std::size_t at = 4096 + rng() % (1u << 20);
        std::vector<char> insert(4096);
        for (char& c : insert) c = static_cast<char>(rng());
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(std::min(at, data.size())), insert.begin(), insert.end());
        std::ofstream(blend, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
        if (std::FILE* f = std::fopen(blend.c_str(), "rb")) {
          ::fsync(::fileno(f));
          std::fclose(f);
        }
      }
      if (turn % 2 == 0) run_peers(turn);
      engine::CommitRequest request;
      request.blend_path = blend;
      request.prompt = "edit " + std::to_string(turn);
      request.executed_code = {"bpy.ops.transform.translate(value=(0, 0, " + std::to_string(turn) + "))"};
      const double start = elapsed_ms();
      auto made = checkpoints.commit_checkpoint(request, blend);
      if (!made) throw std::runtime_error(made.error().text());
      const double committed = elapsed_ms();
      if (keep > 0) {
        auto pruned = checkpoints.prune_checkpoints(project, keep, true);
        if (!pruned) throw std::runtime_error(pruned.error().text());
      }
      std::printf("turn %llu %.1f %.1f\n", static_cast<unsigned long long>(turn), committed - start,
                  elapsed_ms() - committed);
      std::fflush(stdout);
      if (turn % 2 == 1) run_peers(turn);
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "restore-oldest") {
    engine::EngineOptions options;
    options.operations = engine::library_operations();
    engine::CheckpointEngine checkpoints(args[1], std::move(options));
    const std::string blend = std::filesystem::absolute(args[2]).string();
    const records::ProjectId project = project_of(blend);
    auto history = checkpoints.load_checkpoint_history(project);
    if (!history) throw std::runtime_error(history.error().text());
    if (history->empty()) throw std::runtime_error("no checkpoint listed");
    auto restored = checkpoints.restore_checkpoint(project, history->front().id);
    if (!restored) throw std::runtime_error(restored.error().text());
    std::printf("%s %llu\n", restored->pre_restore.id.c_str(), static_cast<unsigned long long>(restored->restored.seq));
    return 0;
  }
  if (args.size() != 4 && !(args.size() == 5 && args[0] == "commit")) {
    std::fprintf(stderr, "usage: engine_probe blend <file> <bytes> | commit <store> <blend> <n> [keep] | "
                         "turn|restore <store> <blend> <n> | restore-oldest <store> <blend> | turns <store> <blend> <turns> <keep>\n");
    return 2;
  }
  engine::EngineOptions options;
  options.operations = engine::library_operations();
  engine::CheckpointEngine checkpoints(args[1], std::move(options));
  const std::string blend = std::filesystem::absolute(args[2]).string();
  if (args[0] == "turn") {
    // As a turn of the running program does it: the head dedupe's comparison with the newest
    // checkpoint's scene first, then the commit when the scene changed.
    const records::ProjectId project = project_of(blend);
    auto same = checkpoints.head_if_same_scene(project, blend);
    if (!same) throw std::runtime_error(same.error().text());
    if (*same) {
      std::printf("%s %llu unchanged\n", (*same)->id.c_str(), static_cast<unsigned long long>((*same)->seq));
      return 0;
    }
  }
  if (args[0] == "commit" || args[0] == "turn") {
    engine::CommitRequest request;
    request.blend_path = blend;
    request.prompt = "edit " + args[3];
    request.executed_code = {"bpy.ops.transform.translate(value=(0, 0, " + args[3] + "))"};
    const double commit_start = elapsed_ms();
    auto made = checkpoints.commit_checkpoint(request, blend);
    if (!made) throw std::runtime_error(made.error().text());
    const double committed = elapsed_ms();
    std::printf("%s %llu\n", (*made)->id.c_str(), static_cast<unsigned long long>((*made)->seq));
    if (args.size() == 5) {
      const records::ProjectId project = project_of(blend);
      auto pruned = checkpoints.prune_checkpoints(project, std::stoull(args[4]));
      if (!pruned) throw std::runtime_error(pruned.error().text());
      std::fprintf(stderr, "retention %.1f %.1f %llu %llu\n", committed - commit_start, elapsed_ms() - committed,
                   static_cast<unsigned long long>(pruned->removed),
                   static_cast<unsigned long long>(pruned->reclaimed_bytes));
    }
    return 0;
  }
  if (args[0] == "restore" || args[0] == "restore-checked") {
    const records::ProjectId project = project_of(blend);
    auto history = checkpoints.load_checkpoint_history(project);
    if (!history) throw std::runtime_error(history.error().text());
    for (const auto& entry : *history) {
      if (entry.seq != std::stoull(args[3])) continue;
      const double start = elapsed_ms();
      auto restored = checkpoints.restore_checkpoint(project, entry.id);
      if (!restored) throw std::runtime_error(restored.error().text());
      if (args[0] == "restore") {
        std::printf("%s\n", restored->pre_restore.id.c_str());
        return 0;
      }
      // As the restore sequence checks the repository once the scene is back in Blender.
      const double restored_at = elapsed_ms();
      auto verified = checkpoints.verify_checkpoint_store(project, false, true);
      if (!verified) throw std::runtime_error(verified.error().text());
      std::printf("%s restore %.1f check %.1f health %s\n", restored->pre_restore.id.c_str(), restored_at - start,
                  elapsed_ms() - restored_at, verified->intact ? "ok" : "damaged");
      return 0;
    }
    throw std::runtime_error("no checkpoint numbered " + args[3]);
  }
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "engine_probe: %s\n", error.what());
  return 1;
}
