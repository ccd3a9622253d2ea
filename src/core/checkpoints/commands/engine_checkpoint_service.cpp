/*
 * Builds history rows from the engine's records and runs the service's calls off the awaiting
 * task. Each method packs its arguments into a closure, hands that to `run_blocking` and awaits
 * the answer; `history` and `restore` check the project id first, so a bad id never queues work.
 * The row builder walks from oldest to newest, because each scene graph is compared with the one
 * before it, and reverses the rows only at the end.
 */
#include "src/core/checkpoints/commands/engine_checkpoint_service.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "common/async/runtime.h"
#include "common/json_reader/json_reader.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/scene_graph_changes.h"
#include "src/core/checkpoints/commands/snapshot.h"
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"

namespace vellumo::core::checkpoints {
namespace {

namespace engine_ns = kestrine::engine;
namespace fs = std::filesystem;

// A recorded scene graph; none when the file is missing, too large or not a JSON object.
std::optional<nlohmann::json> read_scene_graph(const fs::path& graph) {
  std::error_code error;
  const auto size = fs::file_size(graph, error);
  if (error || size > kSceneGraphFileLimit) return std::nullopt;
  std::ifstream in(graph, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer has one spare byte, so a file that grew after its size was taken can still be
  // caught: at a size of exactly 8388608 bytes, a read that fills all 8388609 is refused below.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of the file early sets the fail bit but not `bad()`, so a short read is
  // normal here and `gcount()` gives the true length.
  if (in.bad() || static_cast<std::uintmax_t>(in.gcount()) > kSceneGraphFileLimit) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto parsed = common::json_reader::parse_document(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  return std::move(parsed->value);
}

// The variation details shown with a checkpoint. An internal record gives none, just as a missing
// record does, so such a checkpoint appears in the history as an ordinary row. When the set itself
// is not recorded, `resolved` and `kept_id` keep their defaults and the labels are still shown.
std::optional<records::VariationDto> variation_view(const records::Variations& variations, const std::string& id) {
  const auto record = variations.checkpoints.find(id);
  if (record == variations.checkpoints.end() || record->second.role == records::VariationRole::internal)
    return std::nullopt;
  records::VariationDto view;
  view.set_id = record->second.set_id;
  view.set_label = record->second.set_label;
  view.name = record->second.name;
  if (const auto set = variations.sets.find(record->second.set_id); set != variations.sets.end()) {
    view.resolved = set->second.resolved;
    view.kept_id = set->second.kept_id;
  }
  return view;
}

}  // namespace

std::expected<std::vector<records::CheckpointHistoryEntry>, std::string> list_checkpoint_history(
    engine_ns::CheckpointEngine& engine, const records::ProjectId& project_id) {
  auto listing = engine.load_checkpoint_listing(project_id);
  if (!listing) return std::unexpected(listing.error().text());
  // Damage with no row to carry it is the answer: never an empty history for a damaged one.
  if (listing->damage && listing->checkpoints.empty()) return std::unexpected(*listing->damage);
  // Points into `listing`, so the sort and the moves below work on the listing's own rows;
  // `damage` and `lost` are separate members and stay readable afterwards.
  std::vector<records::Checkpoint>* checkpoints = &listing->checkpoints;
  auto variations = engine.load_variations(project_id);
  if (!variations) return std::unexpected(variations.error().text());
  auto damaged = engine.load_damaged(project_id);
  if (!damaged) return std::unexpected(damaged.error().text());
  // Oldest first for the walk. Equal `seq` values keep the engine's order here and come out
  // swapged after the reversal: a(2), b(1), c(2) sorts to b, a, c and is returned as c, a, b.
  std::stable_sort(checkpoints->begin(), checkpoints->end(),
                   [](const records::Checkpoint& a, const records::Checkpoint& b) { return a.seq < b.seq; });
  const auto paths = engine.project_paths(project_id);
  std::vector<records::CheckpointHistoryEntry> rows;
  rows.reserve(checkpoints->size());
  // Only the previous checkpoint's graph is kept while the rows are built.
  std::optional<nlohmann::json> previous_graph;
  for (std::size_t at = 0; at < checkpoints->size(); ++at) {
    auto& checkpoint = (*checkpoints)[at];
    records::CheckpointHistoryEntry row;
    if (auto thumbnail = engine.thumbnail_if_present(project_id, checkpoint.id)) row.screenshot_path = thumbnail->string();
    std::optional<nlohmann::json> graph;
    // Only a well-formed checkpoint id is turned into a file path; with another id the row simply
    // has no graph.
    if (engine_ns::is_checkpoint_id(checkpoint.id)) graph = read_scene_graph(paths.graph_path(checkpoint.id));
    if (graph) {
      row.objects = scene_graph_object_names(*graph);
      // No graph on either side means no `changes`, which is different from a comparison that
      // found nothing.
      if (at > 0 && previous_graph) row.changes = compare_scene_graphs(*previous_graph, *graph);
    }
    // Runs even when this checkpoint has no graph, which clears the previous one. If the third of
    // four graphs is missing, the fourth row gets no `changes` instead of a comparison with the
    // second.
    previous_graph = std::move(graph);
    row.variation = variation_view(*variations, checkpoint.id);
    row.damaged = damaged->contains(checkpoint.id);
    if (checkpoint.timestamp.empty()) {
      row.timestamp_unknown =
          "the time of this checkpoint cannot be read: its revision's record of it is lost, and no record of the "
          "newest checkpoint, turn record, thumbnail or scene graph of it is left";
    }
    // Must come after all uses of `checkpoint.id` and the timestamp above, since the move empties
    // the source.
    row.checkpoint = std::move(checkpoint);
    rows.push_back(std::move(row));
  }
  // The oldest row stands just above where the listing stopped short.
  if (listing->damage) rows.front().history_damage = std::move(listing->damage);
  // The newest row is the acknowledged checkpoint the store lost: it names what went with it.
  if (listing->lost && !rows.empty()) {
    // The rows are still oldest first, so `back()` is the newest. With a single row, the damage
    // set just above sits on this same row, and the two texts are joined as "damage; lost" so that
    // neither is overwritten.
    auto& newest = rows.back().history_damage;
    newest = newest ? *newest + "; " + *listing->lost : *listing->lost;
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

EngineCheckpointService::EngineCheckpointService(std::shared_ptr<engine_ns::CheckpointEngine> engine,
                                                 std::shared_ptr<engine_ns::ScenePort> scene,
                                                 std::function<void()> checkpoints_updated, TakeRecipe take_recipe)
    : engine_(std::move(engine)),
      scene_(std::move(scene)),
      checkpoints_updated_(std::move(checkpoints_updated)),
      take_recipe_(std::move(take_recipe)) {}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> EngineCheckpointService::open_blend_path() {
  // The closure holds its own shared pointer and not `this`, so the scene port outlives the
  // blocking call even if the service goes away first. The other methods copy their members for
  // the same reason.
  auto scene = scene_;
  auto ask = [scene]() -> std::expected<std::optional<std::string>, std::string> {
    auto info = scene->query_info();
    if (!info) return std::unexpected(info.error());
    // An empty path means the same as an absent one, an unsaved scene, so callers have a single
    // case to test.
    if (info->filepath && info->filepath->empty()) return std::optional<std::string>();
    return info->filepath;
  };
  auto blocking = common::async::run_blocking(std::move(ask));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<std::vector<records::CheckpointHistoryEntry>, std::string>>
EngineCheckpointService::history(std::string project_id) {
  auto checked = require_project_id(project_id);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto engine = engine_;
  auto list = [engine, project = std::move(*checked)] { return list_checkpoint_history(*engine, project); };
  auto blocking = common::async::run_blocking(std::move(list));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<records::SnapshotResult, std::string>> EngineCheckpointService::snapshot(
    records::SnapshotHttpRequest request) {
  CheckpointCaptureRequest capture;
  capture.prompt = std::move(request.prompt);
  capture.executed_code = std::move(request.executed_code);
  capture.label = std::move(request.label);
  capture.turn_id = std::move(request.turn_id);
  capture.chat_id = std::move(request.chat_id);
  capture.dedupe = true;
  auto engine = engine_;
  auto scene = scene_;
  auto take = [engine, scene, capture = std::move(capture)] { return take_checkpoint_snapshot(*engine, *scene, capture); };
  auto blocking = common::async::run_blocking(std::move(take));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<records::VariationHttpResponse, std::string>> EngineCheckpointService::record_variation(
    std::string set_label, std::string variation_name) {
  auto engine = engine_;
  auto scene = scene_;
  auto take_recipe = take_recipe_;
  auto record = [engine, scene, take_recipe, set_label = std::move(set_label),
                 variation_name = std::move(variation_name)] {
    // `take_recipe` is passed on as it stands, possibly empty, so the callee has to allow for
    // that.
    return record_scene_variation(*engine, *scene, take_recipe, set_label, variation_name);
  };
  auto blocking = common::async::run_blocking(std::move(record));
  co_return co_await std::move(blocking);
}

asio::awaitable<std::expected<records::RestoreResult, std::string>> EngineCheckpointService::restore(
    std::string project_id, std::string checkpoint_id) {
  auto checked = require_project_id(project_id);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto engine = engine_;
  auto scene = scene_;
  auto updated = checkpoints_updated_;
  auto run = [engine, scene, updated, project = std::move(*checked), checkpoint_id = std::move(checkpoint_id)] {
    // Calling an empty `std::function` throws `std::bad_function_call`, so a service built without
    // the callback passes one that does nothing.
    return engine_ns::restore_checkpoint_with_reload(*engine, *scene, project, checkpoint_id,
                                                     updated ? updated : std::function<void()>([] {}));
  };
  auto blocking = common::async::run_blocking(std::move(run));
  co_return co_await std::move(blocking);
}

}  // namespace vellumo::core::checkpoints
