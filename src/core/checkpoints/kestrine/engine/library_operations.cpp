/*
 * Binds each entry of the command table to the library function that carries it out, so that
 * callers reach the library through one shared constant table.
 */
#include "kestrine/api/operations.h"
#include "src/core/checkpoints/kestrine/engine/kestrine_operations.h"

namespace vellumo::core::checkpoints::kestrine::engine {

const KestrineOperations& library_operations() {
  // Built once, on the first call, and handed out by reference after that. Designators must keep
  // the struct's field order; an entry left out would stay null.
  static const KestrineOperations operations{
      .file_info = &::kestrine::file::info,
      .file_stage = &::kestrine::file::stage,
      .file_write = &::kestrine::file::write,
      .file_obliterate = &::kestrine::file::obliterate,
      .revision_commit = &::kestrine::revision::commit,
      .revision_info = &::kestrine::revision::info,
      .revision_history = &::kestrine::revision::history,
      .revision_sync = &::kestrine::revision::sync,
      .repository_create = &::kestrine::repository::create,
      .repository_verify_state = &::kestrine::repository::verify_state,
      .repository_verify_fragment = &::kestrine::repository::verify_fragment,
      .repository_gc = &::kestrine::repository::gc,
      .repository_flush = &::kestrine::repository::flush,
      .branch_reset = &::kestrine::branch::reset,
  };
  return operations;
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
