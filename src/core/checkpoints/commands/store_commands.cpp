/*
 * Each command packs its inputs into a closure, hands that to the blocking pool and suspends until
 * the result is back. Commands given a project id pass it through `require_project_id` first and
 * answer with that error before the engine is touched. The closures hold their own `shared_ptr`
 * copies of the engine and the scene port, so running work keeps both alive whatever happens to
 * this object. The commands that notify do so through `updated()` once their result is in.
 */
#include "src/core/checkpoints/commands/store_commands.h"

#include "common/async/runtime.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/project_store.h"
#include "src/core/checkpoints/commands/variations.h"

namespace vellumo::core::checkpoints {

CheckpointStoreCommands::CheckpointStoreCommands(std::shared_ptr<kestrine::engine::CheckpointEngine> engine,
                                                 std::shared_ptr<kestrine::engine::ScenePort> scene,
                                                 std::function<void()> checkpoints_updated)
    : engine_(std::move(engine)), scene_(std::move(scene)), checkpoints_updated_(std::move(checkpoints_updated)) {}

// An empty callback is allowed and means nobody listens; calling one unchecked would throw
// `std::bad_function_call`.
void CheckpointStoreCommands::updated() const {
  if (checkpoints_updated_) checkpoints_updated_();
}

asio::awaitable<std::optional<records::ProjectSummary>> CheckpointStoreCommands::current_project() {
  // An awaitable starts lazily, so the members are read on the first resume, not at the call: this
  // object must still exist then.
  auto engine = engine_;
  auto scene = scene_;
  auto find = [engine, scene] { return current_project_summary(*engine, *scene); };
  auto blocking = common::async::run_blocking(std::move(find));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<std::vector<records::ProjectSummary>, std::string>> CheckpointStoreCommands::projects() {
  auto engine = engine_;
  auto list = [engine] { return list_project_summaries(*engine); };
  auto blocking = common::async::run_blocking(std::move(list));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<records::StorageSummary, std::string>> CheckpointStoreCommands::storage_summary() {
  auto engine = engine_;
  auto sum = [engine] { return checkpoints::storage_summary(*engine); };
  auto blocking = common::async::run_blocking(std::move(sum));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<records::VerifyOutcome, std::string>> CheckpointStoreCommands::verify(
    std::string project_id) {
  // The id is a by-value parameter so that the coroutine frame owns it; a reference could dangle
  // by the time the body runs.
  auto checked = require_project_id(project_id);
  if (!checked) co_return std::unexpected(checked.error());
  auto engine = engine_;
  auto run = [engine, project = std::move(*checked)] { return verify_project(*engine, project); };
  auto blocking = common::async::run_blocking(std::move(run));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<records::ReclaimResult, std::string>> CheckpointStoreCommands::reclaim(
    std::string project_id) {
  auto checked = require_project_id(project_id);
  if (!checked) co_return std::unexpected(checked.error());
  auto engine = engine_;
  auto run = [engine, project = std::move(*checked)] { return reclaim_project(*engine, project); };
  auto blocking = common::async::run_blocking(std::move(run));
  auto reclaimed = co_await std::move(blocking);
  // This touches a member after the suspension, so here the object has to outlive the whole
  // command and not just its start.
  if (reclaimed) updated();
  co_return reclaimed;
}

asio::awaitable<std::expected<void, std::string>> CheckpointStoreCommands::set_retention(std::string project_id,
                                                                                         std::uint64_t keep) {
  auto checked = require_project_id(project_id);
  if (!checked) co_return std::unexpected(checked.error());
  auto engine = engine_;
  // `keep` goes to the engine as given, zero included: no range is applied on this side.
  auto run = [engine, project = std::move(*checked), keep] { return set_project_retention(*engine, project, keep); };
  auto blocking = common::async::run_blocking(std::move(run));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<void, std::string>> CheckpointStoreCommands::delete_project(std::string project_id) {
  auto checked = require_project_id(project_id);
  if (!checked) co_return std::unexpected(checked.error());
  auto engine = engine_;
  auto run = [engine, project = std::move(*checked)] { return delete_checkpoint_project(*engine, project); };
  auto blocking = common::async::run_blocking(std::move(run));
  auto deleted = co_await std::move(blocking);
  if (deleted) updated();
  co_return deleted;
}

asio::awaitable<std::expected<records::VariationSwitchResult, std::string>> CheckpointStoreCommands::keep_variation(
    std::optional<std::string> project_id, std::string set_id, std::string kept_id) {
  // A missing id stays empty and makes `keep_scene_variation` use the project of the open file.
  // One that is present has to pass the check, even if it is an empty string.
  std::optional<records::ProjectId> project;
  if (project_id) {
    auto checked = require_project_id(*project_id);
    if (!checked) co_return std::unexpected(checked.error());
    project = std::move(*checked);
  }
  auto engine = engine_;
  auto scene = scene_;
  // The set and variation ids travel unchecked; `keep_scene_variation` refuses a pair that the
  // project's variation records do not hold.
  auto run = [engine, scene, project = std::move(project), set_id = std::move(set_id),
              kept_id = std::move(kept_id)] { return keep_scene_variation(*engine, *scene, project, set_id, kept_id); };
  auto blocking = common::async::run_blocking(std::move(run));
  auto kept = co_await std::move(blocking);
  if (kept) updated();
  co_return kept;
}

}  // namespace vellumo::core::checkpoints
