// The application's one checkpoint engine, as managed state.
#pragma once

#include <memory>

#include "src/core/checkpoints/kestrine/engine/engine.h"

namespace vellumo::core::checkpoints::kestrine::engine {

struct CheckpointEngineState {
  std::shared_ptr<CheckpointEngine> engine;
};

}  // namespace vellumo::core::checkpoints::kestrine::engine
