// The library commands the checkpoint engine runs, as one table of entries. The program uses the
// library's own (`library_operations`); a test may wrap one entry to make it fail.
#pragma once

#include "src/core/checkpoints/kestrine/exec/op_run.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace api = ::kestrine::api;
using exec::OpFunction;

struct KestrineOperations {
  OpFunction<api::KestrineFileInfoArgs> file_info = nullptr;
  OpFunction<api::KestrineFileStageArgs> file_stage = nullptr;
  OpFunction<api::KestrineFileWriteArgs> file_write = nullptr;
  OpFunction<api::KestrineFileObliterateArgs> file_obliterate = nullptr;
  OpFunction<api::KestrineRevisionCommitArgs> revision_commit = nullptr;
  OpFunction<api::KestrineRevisionInfoArgs> revision_info = nullptr;
  OpFunction<api::KestrineRevisionHistoryArgs> revision_history = nullptr;
  OpFunction<api::KestrineRevisionSyncArgs> revision_sync = nullptr;
  OpFunction<api::KestrineRepositoryCreateArgs> repository_create = nullptr;
  OpFunction<api::KestrineRepositoryVerifyStateArgs> repository_verify_state = nullptr;
  OpFunction<api::KestrineRepositoryVerifyFragmentArgs> repository_verify_fragment = nullptr;
  OpFunction<api::KestrineRepositoryGcArgs> repository_gc = nullptr;
  OpFunction<api::KestrineRepositoryFlushArgs> repository_flush = nullptr;
  OpFunction<api::KestrineBranchResetArgs> branch_reset = nullptr;
};

// The library's own entries (kestrine/api/operations.h).
const KestrineOperations& library_operations();

}  // namespace vellumo::core::checkpoints::kestrine::engine
