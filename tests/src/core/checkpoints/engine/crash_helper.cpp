// The checkpoint engine over the library as a program of its own, one engine call per run, for the
// kill tests: the test kills it with SIGKILL at a chosen step and runs it again.
//   crash_helper <root> <blend> commit              a turn commit of <blend>: prints "{id} {seq}"
//   crash_helper <root> <blend> restore <id>        restores <id> onto <blend>: prints "{pre-restore id}"
//   crash_helper <root> <blend> list                one line "{id} {seq} {kind}" per checkpoint
//   crash_helper <root> <blend> prune <keep>        prints the number removed
//   crash_helper <root> <blend> sync <id>           brings the working copy to <id> (as a restore
//                                                   of an older build left it when killed half-way)
//   crash_helper <root> <blend> same                the head dedupe of <blend>: prints "unchanged {id}"
//                                                   or "changed"
//   crash_helper <root> <blend> verify              a full check: prints "intact" or "damaged: {message}"
// With CRASH_HELPER_KILL_AFTER set to a library command ("revision::commit", "file::write", …) the
// program kills itself with SIGKILL as soon as that command has answered; set to "answer", right
// after it has printed and flushed its answer; set to "scene put", just before the working copy's
// scene is renamed into place (a restore's second name of the user's file, or a turn's copy,
// already made and flushed under the temporary name); set to "record put", just before the record
// of the newest checkpoint is renamed into place; "scene record put", just before the record of the
// working copy's scene (head_scene.json) is; "acknowledged put", just before the record of the
// newest acknowledged turn is; "turn record put", just after a turn's record is renamed into the
// working copy's turns folder. Every library command answered, every rename of the engine's (just
// before it, "before renaming onto {folder}/{file}", and just after, "after renaming onto …") and the
// answer are the run's steps: with CRASH_HELPER_TRACE set to a file, each step's name is appended
// to it as a line when the step is reached; with CRASH_HELPER_KILL_AT set to n, the program kills
// itself at its n-th step (counted from 1). With CRASH_HELPER_STALE_HEAD set to a revision id,
// the first read of the branch's head answers that revision, as a read does that comes before the
// library has finished a commit a kill cut short (the working copy already on the new revision,
// the head record not yet).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/checkpoints/kestrine/engine/engine.h"

namespace engine = vellumo::core::checkpoints::kestrine::engine;
namespace records = vellumo::core::checkpoints::records;
namespace api = ::kestrine::api;

namespace {

void kill_if_after(std::string_view step) {
  const char* at = std::getenv("CRASH_HELPER_KILL_AFTER");
  if (at != nullptr && step == at) ::raise(SIGKILL);
}

// One step of the run: traced, then the kill when it is the chosen one (by name or by count).
void step(const std::string& name) {
  static unsigned long long reached = 0;
  ++reached;
  if (const char* trace = std::getenv("CRASH_HELPER_TRACE"); trace != nullptr && *trace != '\0') {
    if (std::FILE* out = std::fopen(trace, "ae")) {
      std::fprintf(out, "%s\n", name.c_str());
      std::fclose(out);
    }
  }
  if (const char* at = std::getenv("CRASH_HELPER_KILL_AT"); at != nullptr && std::strtoull(at, nullptr, 10) == reached) {
    ::raise(SIGKILL);
  }
  kill_if_after(name);
}

// The library's own entry, then the kill when this is the chosen step.
template <class Args, engine::OpFunction<Args>* Entry, const char* Name>
boost::asio::awaitable<std::int32_t> killing(api::KestrineGlobalArgs globals, Args args,
                                             api::KestrineEventCallback callback, void* user_data) {
  auto running = (*Entry)(globals, args, callback, user_data);
  const std::int32_t code = co_await std::move(running);
  step(Name);
  co_return code;
}

// The engine's file calls, with the kill before the rename that puts the working copy's scene in place.
class KillingFileOps : public vellumo::core::fs_atomic::FileOps {
 public:
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (to.filename() == "scene.blend" && to.parent_path().filename() == "repo") kill_if_after("scene put");
    if (to.filename() == "newest_checkpoint.json") kill_if_after("record put");
    if (to.filename() == "head_scene.json") kill_if_after("scene record put");
    if (to.filename() == "acknowledged_turn.json") kill_if_after("acknowledged put");
    const std::string onto = (to.parent_path().filename() / to.filename()).string();
    step("before renaming onto " + onto);
    const std::error_code renamed = FileOps::rename(from, to);
    if (!renamed && to.parent_path().filename() == "turns") kill_if_after("turn record put");
    if (!renamed) step("after renaming onto " + onto);
    return renamed;
  }
};

KillingFileOps g_file_ops;
engine::KestrineOperations g_library;
bool g_stale_head_given = false;

// The first read of the head (one revision from the branch's newest) from the stale revision.
boost::asio::awaitable<std::int32_t> stale_first_head(api::KestrineGlobalArgs globals,
                                                      api::KestrineRevisionHistoryArgs args,
                                                      api::KestrineEventCallback callback, void* user_data) {
  const char* stale = std::getenv("CRASH_HELPER_STALE_HEAD");
  if (stale != nullptr && *stale != '\0' && !g_stale_head_given && args.length == 1 && args.revision.view() == "latest") {
    g_stale_head_given = true;
    args.revision.drop();
    args.revision = api::KestrineString::make(stale);
  }
  auto running = g_library.revision_history(globals, args, callback, user_data);
  const std::int32_t code = co_await std::move(running);
  co_return code;
}

constexpr char kStage[] = "file::stage";
constexpr char kCommit[] = "revision::commit";
constexpr char kWrite[] = "file::write";
constexpr char kSync[] = "revision::sync";
constexpr char kReset[] = "branch::reset";

engine::KestrineOperations killing_operations() {
  g_library = engine::library_operations();
  engine::KestrineOperations operations = g_library;
  operations.file_stage = &killing<api::KestrineFileStageArgs, &g_library.file_stage, kStage>;
  operations.revision_commit = &killing<api::KestrineRevisionCommitArgs, &g_library.revision_commit, kCommit>;
  operations.file_write = &killing<api::KestrineFileWriteArgs, &g_library.file_write, kWrite>;
  operations.revision_sync = &killing<api::KestrineRevisionSyncArgs, &g_library.revision_sync, kSync>;
  operations.branch_reset = &killing<api::KestrineBranchResetArgs, &g_library.branch_reset, kReset>;
  operations.revision_history = &stale_first_head;
  return operations;
}

void answer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  ::fsync(STDOUT_FILENO);
  step("answer");
}

}  // namespace

int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: crash_helper <root> <blend> commit|restore|list|prune|sync|same|verify [arg]\n");
    return 2;
  }
  engine::EngineOptions options;
  options.operations = killing_operations();
  options.file_ops = &g_file_ops;
  engine::CheckpointEngine checkpoints(args[0], std::move(options));
  const std::string blend = args[1];
  const auto checked = records::ProjectId::check(records::project_id_for_path(blend));
  if (!checked) return 2;
  const records::ProjectId& project = *checked;
  const std::string& command = args[2];
  if (command == "commit") {
    engine::CommitRequest request;
    request.blend_path = blend;
    request.prompt = "a turn";
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
    auto made = checkpoints.commit_checkpoint(request, blend);
    if (!made) throw std::runtime_error(made.error().text());
    answer((*made)->id + " " + std::to_string((*made)->seq) + "\n");
    return 0;
  }
  if (command == "restore" && args.size() == 4) {
    auto restored = checkpoints.restore_checkpoint(project, args[3]);
    if (!restored) throw std::runtime_error(restored.error().text());
    answer(restored->pre_restore.id + "\n");
    return 0;
  }
  if (command == "list") {
    auto history = checkpoints.load_checkpoint_history(project);
    if (!history) throw std::runtime_error(history.error().text());
    std::string lines;
    for (const auto& entry : *history) {
      lines += entry.id + " " + std::to_string(entry.seq) + " " +
               (entry.kind == records::CheckpointKind::pre_restore ? "pre_restore" : "turn") + "\n";
    }
    answer(lines);
    return 0;
  }
  if (command == "prune" && args.size() == 4) {
    auto pruned = checkpoints.prune_checkpoints(project, std::stoull(args[3]));
    if (!pruned) throw std::runtime_error(pruned.error().text());
    answer(std::to_string(pruned->removed) + "\n");
    return 0;
  }
  if (command == "same") {
    auto same = checkpoints.head_if_same_scene(project, blend);
    if (!same) throw std::runtime_error(same.error().text());
    answer(*same ? "unchanged " + (*same)->id + "\n" : std::string("changed\n"));
    return 0;
  }
  if (command == "verify") {
    auto verified = checkpoints.verify_checkpoint_store(project, true, false);
    if (!verified) throw std::runtime_error(verified.error().text());
    answer(verified->intact ? std::string("intact\n") : "damaged: " + verified->message.value_or("(no message)") + "\n");
    return 0;
  }
  if (command == "sync" && args.size() == 4) {
    auto synced = checkpoints.sync_revision(project, args[3]);
    if (!synced) throw std::runtime_error(synced.error().text());
    answer("synced\n");
    return 0;
  }
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "crash_helper: %s\n", error.what());
  return 1;
}
