/*
 * Turns five kinds of JSON request into calls on the checkpoint service and the restore and bisect
 * coordinators, and their results into JSON responses. The handler bodies are coroutines that read
 * the request text into a record, await the work and hand a body to `json_answer`, where the text
 * is written. History and restore first ask Blender for its open file, derive the project id from
 * its path and load that project's rows. Bisect and restore then wait for a person to answer, with
 * a time limit. The bodies hold the route state by reference, so the handlers that own it must
 * outlive the requests in progress.
 */
#include "src/core/server/checkpoints_route/checkpoints_route.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader/json_reader.h"
#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/blender/bridge/vocabularies.h"
#include "src/core/checkpoints/records/store_records.h"
#include "src/core/records/records.h"

namespace vellumo::core::server {
namespace {

namespace ck = checkpoints;
namespace ckr = checkpoints::records;
namespace layer = core::records;

// Objects of this flavour keep their members in ascending key order at every level.
using SortedJson = nlohmann::json;

// `fallback` must itself be valid JSON, because it is sent unchanged when `body` cannot be
// written. The status stays as passed, so a 200 remains a 200 with the fallback body.
Response json_answer(unsigned status, const SortedJson& body, std::string_view fallback,
                     const std::optional<std::string>& origin) {
  std::string text;
  try {
    // `dump` throws on a string that is not valid UTF-8, which a prompt or an error text carried
    // into the body could be.
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    text = std::string(fallback);  // a text that is not UTF-8
  }
  auto response = json_response(status, std::move(text));
  // A browser page on another origin can read the answer only with this header, so failures pass
  // their origin along too.
  if (origin) response.headers.add("access-control-allow-origin", *origin);
  return response;
}

// Converting to `SortedJson` reorders the members by key, whatever order `to_json` gives them.
template <class T>
SortedJson sorted_form(const T& record) {
  return SortedJson(layer::to_json(record));
}

// For the route "history" the text begins "Invalid history request JSON: " and ends with the
// reader's own message.
std::string invalid_json(std::string_view route, const layer::ReadError& error) {
  return "Invalid " + std::string(route) + " request JSON: " + error.text();
}

// --- snapshot ----------------------------------------------------------------------------------

Response snapshot_failure(std::string_view error, const std::optional<std::string>& origin, unsigned status = 200) {
  SortedJson body = {{"skipped", true}, {"reason", "failed"}, {"error", error}};
  return json_answer(status, body, kSnapshotSerializeFailed, origin);
}

// --- history -----------------------------------------------------------------------------------

Response history_failure(std::string_view reason, const std::optional<std::string>& origin, unsigned status = 200) {
  // The empty list keeps "checkpoints" present on failures, so a client can read it without
  // testing for it first.
  SortedJson body = {{"checkpoints", SortedJson::array()}, {"reason", reason}};
  return json_answer(status, body, kHistorySerializeFailed, origin);
}

// What of a history its rows could not list, as they carry it (oldest first).
std::optional<std::string> history_damage_of(const std::vector<ckr::CheckpointHistoryEntry>& rows) {
  // The rows come newest first, so the walk runs backwards. With damage "x" on the second row and
  // "y" on the third, the result is "y; x". With no damage it stays empty, which callers test for.
  std::optional<std::string> damage;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->history_damage) damage = damage ? *damage + "; " + *it->history_damage : *it->history_damage;
  }
  return damage;
}

ckr::CheckpointHistoryItem history_item(const ckr::CheckpointHistoryEntry& entry) {
  ckr::CheckpointHistoryItem item;
  item.id = entry.checkpoint.id;
  item.time = entry.checkpoint.timestamp;
  item.title = entry.checkpoint.prompt;
  // Taking the smaller count keeps the end iterator inside the list: 12 objects give the first 8,
  // 3 objects give all 3.
  const std::size_t objects = std::min(entry.objects.size(), kHistoryRouteObjects);
  item.objects.assign(entry.objects.begin(), entry.objects.begin() + static_cast<std::ptrdiff_t>(objects));
  return item;
}

// --- variation ---------------------------------------------------------------------------------

Response variation_skipped(std::string_view reason, const std::optional<std::string>& origin, unsigned status = 200) {
  SortedJson body = {{"skipped", true}, {"reason", reason}};
  return json_answer(status, body, kVariationSerializeFailed, origin);
}

// --- bisect ------------------------------------------------------------------------------------

Response bisect_answer(ck::BisectAnswer answer, const std::optional<std::string>& origin) {
  SortedJson body = {{"answer", ck::bisect_answer_text(answer)}};
  return json_answer(200, body, kBisectSerializeFailed, origin);
}

// --- restore -----------------------------------------------------------------------------------

Response restore_answer(const SortedJson& body, const std::optional<std::string>& origin) {
  return json_answer(200, body, kRestoreSerializeFailed, origin);
}

// Every refusal has "restored" false, so a client can decide on that member alone and use "reason"
// as the explanation.
Response restore_refused(std::string_view reason, const std::optional<std::string>& origin, unsigned status = 200) {
  SortedJson body = {{"restored", false}, {"reason", reason}};
  return json_answer(status, body, kRestoreSerializeFailed, origin);
}

// An empty `outcome` means the wait ended without the coordinator delivering one. That is reported
// under the request id and answered as a failure without an "error" text, unlike a restore that
// ran and failed.
SortedJson restore_outcome_body(const std::optional<ck::RestoreOutcome>& outcome, std::string_view request_id) {
  if (!outcome) {
    ck::report_restore_coordinator_failure(request_id);
    return {{"restored", false}, {"reason", "failed"}};
  }
  switch (outcome->kind) {
    case ck::RestoreOutcome::Kind::restored: {
      // Relies on the coordinator setting `result` whenever the kind is `restored`; it is
      // dereferenced without a test.
      const ckr::RestoreResult& result = *outcome->result;
      SortedJson body = {{"restored", true},
                         {"id", result.restored.id},
                         {"time", result.restored.timestamp},
                         {"project_id", result.project_id},
                         {"reverted", result.reverted}};
      // "restored" stays true here: the reason only adds that Blender did not reload the file.
      if (!result.reverted) body["reason"] = "blender_reload_failed";
      return body;
    }
    case ck::RestoreOutcome::Kind::declined:
      return {{"restored", false}, {"cancelled", true}};
    case ck::RestoreOutcome::Kind::failed:
      break;
  }
  return {{"restored", false}, {"reason", "failed"}, {"error", outcome->failure}};
}

}  // namespace

asio::awaitable<Response> checkpoints_snapshot_body(const CheckpointRoutesState& state, PipelineInput input) {
  // A body that does not parse ends here with 400, before the service is called.
  auto request = layer::read_text<ckr::SnapshotHttpRequest>(input.body);
  if (!request) co_return snapshot_failure(invalid_json("snapshot", request.error()), input.allowed_origin, 400);
  ckr::SnapshotHttpRequest snapshot_request = std::move(*request);
  auto snapshot_awaitable = state.service->snapshot(std::move(snapshot_request));
  auto result = co_await std::move(snapshot_awaitable);
  if (!result) co_return snapshot_failure(result.error(), input.allowed_origin);
  // A skipped snapshot leaves nothing new to announce. `restore` may be null, since this route is
  // installed whenever there is a service.
  if (!result->skipped && state.restore) state.restore->notify_updated();
  co_return json_answer(200, sorted_form(*result), kSnapshotSerializeFailed, input.allowed_origin);
}

asio::awaitable<Response> checkpoints_history_body(const CheckpointRoutesState& state, PipelineInput input) {
  // Any JSON value will do; its content is not used.
  auto parsed = common::json_reader::parse_document(input.body);
  if (!parsed) co_return history_failure(invalid_json("history", parsed.error()), input.allowed_origin, 400);
  // The result has two layers: an error means Blender could not be asked, and an empty value means
  // it has no saved file open. Only the first is reported as an error; both give an empty list
  // with a reason.
  auto blend_path = co_await state.service->open_blend_path();
  if (!blend_path) {
    ck::report_checkpoint_error("bridge_get_info_failed", blend_path.error());
    co_return history_failure(blend_path.error(), input.allowed_origin);
  }
  if (!*blend_path) co_return history_failure(kNoSavedBlendFile, input.allowed_origin);
  // The id depends on the absolute path, so a relative one is resolved against the current
  // directory first. The restore route derives it the same way; if the two differed, ids listed
  // here would not be found there.
  std::string project_id = ckr::project_id_for_path(blender::absolute_from_current_dir(**blend_path).string());
  // The call consumes its argument, and `project_id` is still needed for the error report below.
  std::string listed_project = project_id;
  auto history_awaitable = state.service->history(std::move(listed_project));
  auto rows = co_await std::move(history_awaitable);
  if (!rows) {
    ck::report_checkpoint_error("history_failed", rows.error(), ck::project_report_tags(project_id));
    co_return history_failure(rows.error(), input.allowed_origin);
  }
  SortedJson items = SortedJson::array();
  // With 45 rows the newest 30 are listed; with 4, all 4 are.
  const std::size_t count = std::min(rows->size(), kHistoryRouteEntries);
  for (std::size_t i = 0; i < count; ++i) items.push_back(sorted_form(history_item((*rows)[i])));
  SortedJson body = {{"checkpoints", std::move(items)}};
  // A history read only down to a revision that can no longer be read names it beside the
  // checkpoints (its oldest row, which carries it, may be past the ones shown).
  if (const auto damage = history_damage_of(*rows)) body["damage"] = *damage;
  co_return json_answer(200, body, kHistorySerializeFailed, input.allowed_origin);
}

asio::awaitable<Response> checkpoints_variation_body(const CheckpointRoutesState& state, PipelineInput input) {
  auto request = layer::read_text<ckr::VariationHttpRequest>(input.body);
  if (!request) co_return variation_skipped(invalid_json("variation", request.error()), input.allowed_origin, 400);
  std::string set_label = std::move(request->set_label);
  std::string variation_name = std::move(request->variation_name);
  auto record_variation_awaitable = state.service->record_variation(std::move(set_label), std::move(variation_name));
  auto recorded = co_await std::move(record_variation_awaitable);
  if (!recorded) co_return variation_skipped(recorded.error(), input.allowed_origin);
  // Set here so that the answer says false whatever the service left in the record.
  recorded->skipped = false;
  if (state.restore) state.restore->notify_updated();
  co_return json_answer(200, sorted_form(*recorded), kVariationSerializeFailed, input.allowed_origin);
}

// `state.bisect` is used without a test because this route is installed only when the coordinator
// exists.
asio::awaitable<Response> checkpoints_bisect_body(const CheckpointRoutesState& state, PipelineInput input) {
  auto request = layer::read_text<ckr::BisectHttpRequest>(input.body);
  if (!request) {
    // Even a malformed request gets an "answer" member, so a client reading only that sees a
    // cancelled question and no verdict.
    SortedJson body = {{"answer", "cancelled"}, {"reason", invalid_json("bisect", request.error())}};
    co_return json_answer(400, body, kBisectSerializeFailed, input.allowed_origin);
  }
  auto asked = state.bisect->ask(std::move(request->checkpoint_id), std::move(request->question));
  // The wait runs on the state's clock, so a manual clock can drive the timeout.
  auto answer = co_await asked.answer.wait_for(*state.clock, state.answer_wait);
  if (answer) co_return bisect_answer(*answer, input.allowed_origin);
  // Replaced or withdrawn (closed), or no answer in time: the question is withdrawn if still open.
  if (answer.error() == common::async::AsyncError::timed_out) state.bisect->clear(asked.request_id);
  // A timeout and a replaced question look the same to the client as a cancelled one.
  co_return bisect_answer(ck::BisectAnswer::cancelled, input.allowed_origin);
}

asio::awaitable<Response> checkpoints_restore_body(const CheckpointRoutesState& state, PipelineInput input) {
  auto request = layer::read_text<ckr::RestoreHttpRequest>(input.body);
  if (!request) co_return restore_refused(invalid_json("restore", request.error()), input.allowed_origin, 400);
  auto blend_path = co_await state.service->open_blend_path();
  if (!blend_path) ck::report_checkpoint_error("bridge_get_info_failed", blend_path.error());
  // Both cases give the client "no_project"; only the bridge failure has also been reported, on
  // the line above.
  if (!blend_path || !*blend_path) co_return restore_refused("no_project", input.allowed_origin);
  std::string project_id = ckr::project_id_for_path(blender::absolute_from_current_dir(**blend_path).string());
  std::string listed_project = project_id;
  auto history_awaitable = state.service->history(std::move(listed_project));
  auto rows = co_await std::move(history_awaitable);
  if (!rows) {
    ck::report_checkpoint_error("history_failed", rows.error(), ck::project_report_tags(project_id));
    co_return restore_refused(rows.error(), input.allowed_origin);
  }
  // The search covers all rows loaded, not just the 30 the history route shows, so a checkpoint in
  // row 40 can still be restored.
  const auto entry = std::find_if(rows->begin(), rows->end(), [&](const ckr::CheckpointHistoryEntry& row) {
    return row.checkpoint.id == request->checkpoint_id;
  });
  if (entry == rows->end()) {
    // Past where the history can no longer be read, the checkpoint may well have been: the damage
    // is the answer, not "not found".
    if (const auto damage = history_damage_of(*rows)) co_return restore_refused(*damage, input.allowed_origin);
    co_return restore_refused("not_found", input.allowed_origin);
  }
  // An empty result means the coordinator did not accept the request, which is answered as a
  // restore already in progress. The title and time come from the stored row, not from the client.
  auto begun = state.restore->begin_request(project_id, entry->checkpoint.id, entry->checkpoint.prompt,
                                            entry->checkpoint.timestamp);
  if (!begun) co_return restore_refused(ck::kRestoreInProgress, input.allowed_origin);
  // From here on, the request is withdrawn however the wait ends (the agent may go away).
  ck::RestoreCancelGuard guard(state.restore, begun->request_id);
  auto outcome = co_await begun->outcome.wait_for(*state.clock, state.answer_wait);
  if (!outcome && outcome.error() == common::async::AsyncError::timed_out) {
    // Running out of time does not settle the matter, since the user may confirm at that very
    // moment. Only a true result, meaning the request was withdrawn while still waiting, allows
    // the "timeout" answer; otherwise the client could be told nothing was restored while a
    // restore runs.
    if (state.restore->cancel_if_waiting(begun->request_id)) {
      SortedJson body = {{"restored", false}, {"cancelled", true}, {"reason", "timeout"}};
      co_return restore_answer(body, input.allowed_origin);
    }
    // The user confirmed and the restore runs: its outcome is waited for without a limit.
    outcome = co_await begun->outcome.wait();
  }
  std::optional<ck::RestoreOutcome> received;
  // If the wait ended with an error, `received` stays empty and the answer becomes a coordinator
  // failure.
  if (outcome) received = std::move(*outcome);
  co_return restore_answer(restore_outcome_body(received, begun->request_id), input.allowed_origin);
}

std::shared_ptr<const RouteHandlers> route_handlers_with_checkpoints(const RouteHandlers& base,
                                                                     CheckpointRoutesState state) {
  // Works on a copy, so `base` is unchanged and rows not replaced below keep its handlers.
  auto handlers = std::make_shared<RouteHandlers>(base);
  auto shared = std::make_shared<const CheckpointRoutesState>(std::move(state));
  // Comes before the service test because bisect needs only its coordinator and must be installed
  // even without a service.
  if (shared->bisect) {
    // Each handler captures `shared`, which keeps the state alive for the reference its coroutine
    // receives.
    handlers->checkpoints_bisect = [shared](const Request&, PipelineInput input) {
      return checkpoints_bisect_body(*shared, std::move(input));
    };
  }
  if (!shared->service) return handlers;
  handlers->checkpoints_snapshot = [shared](const Request&, PipelineInput input) {
    return checkpoints_snapshot_body(*shared, std::move(input));
  };
  handlers->checkpoints_history = [shared](const Request&, PipelineInput input) {
    return checkpoints_history_body(*shared, std::move(input));
  };
  handlers->checkpoints_variation = [shared](const Request&, PipelineInput input) {
    return checkpoints_variation_body(*shared, std::move(input));
  };
  // The early return above guarantees a service here, which the restore body uses without testing.
  if (shared->restore) {
    handlers->checkpoints_restore = [shared](const Request&, PipelineInput input) {
      return checkpoints_restore_body(*shared, std::move(input));
    };
  }
  return handlers;
}

}  // namespace vellumo::core::server
