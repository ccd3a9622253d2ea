// Variations: alternatives the agent builds from one starting point. Recording files the open
// scene as a variation of a named set, with the Blender commands that built it, and puts the
// project back to the set's base; keeping one replays its recipe after a safety checkpoint,
// saves, resolves the set and checkpoints the result. Blocking: run through
// `common::async::run_blocking`. Neither emits an event; the callers tell the front end.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

// Hands over the recorded Blender commands of the turn so far and leaves the log empty.
using TakeRecipe = std::function<std::vector<nlohmann::json>()>;

// The recording's answer, or the reason text the agent receives.
std::expected<records::VariationHttpResponse, std::string> record_scene_variation(
    kestrine::engine::CheckpointEngine& engine, kestrine::engine::ScenePort& scene, const TakeRecipe& take_recipe,
    const std::string& set_label, const std::string& variation_name);

// Keeps `kept_id` of set `set_id` in the project Blender has open (which must be `project_id`
// when one is given; the caller checked it where it came in).
std::expected<records::VariationSwitchResult, std::string> keep_scene_variation(
    kestrine::engine::CheckpointEngine& engine, kestrine::engine::ScenePort& scene,
    const std::optional<records::ProjectId>& project_id, const std::string& set_id, const std::string& kept_id);

}  // namespace vellumo::core::checkpoints
