/*
 * Builds the two error values of the checkpoint engine and turns them into text. Each factory
 * starts from a default error, sets the kind and fills just the fields that kind uses; `text()`
 * later switches on the kind and reads those same fields, so a new kind needs both sides changed.
 * Engine errors pass upward through `from_engine` or `staged`, which fold their five kinds into
 * the store's `Io` and `Serialization`. The other store kinds come straight from their own
 * factories and carry an id or a path.
 */
#include "src/core/checkpoints/records/engine_errors.h"

#include <utility>

#include "common/os_error/os_error.h"
#include "common/text/escaped.h"

namespace vellumo::core::checkpoints::records {

IoFailure IoFailure::from_code(std::error_code code) {
  return IoFailure{code, common::os_error_text(code)};
}

// The default-constructed code has value 0 and tests false, so a caller that branches on `code`
// sees no operating-system error here and has just the message to go by.
IoFailure IoFailure::other(std::string message) { return IoFailure{std::error_code{}, std::move(message)}; }

CheckpointEngineError CheckpointEngineError::op(std::string_view op, std::int32_t code,
                                                std::vector<std::string> details) {
  CheckpointEngineError error;
  error.kind_ = Kind::Op;
  error.op_ = std::string(op);
  error.code_ = code;
  error.details_ = std::move(details);
  return error;
}

CheckpointEngineError CheckpointEngineError::no_result(std::string_view op) {
  CheckpointEngineError error;
  error.kind_ = Kind::NoResult;
  error.op_ = std::string(op);
  return error;
}

CheckpointEngineError CheckpointEngineError::io(IoFailure failure) {
  CheckpointEngineError error;
  error.kind_ = Kind::Io;
  error.io_ = std::move(failure);
  return error;
}

CheckpointEngineError CheckpointEngineError::io(std::error_code code) { return io(IoFailure::from_code(code)); }

// Shares the `Io` kind with real file errors; what sets it apart is the empty error code in
// `io_failure()`.
CheckpointEngineError CheckpointEngineError::message(std::string text) {
  return io(IoFailure::other(std::move(text)));
}

CheckpointEngineError CheckpointEngineError::json(std::string text) {
  CheckpointEngineError error;
  error.kind_ = Kind::Json;
  error.json_ = std::move(text);
  return error;
}

CheckpointEngineError CheckpointEngineError::rollback_failed(CheckpointEngineError operation,
                                                             CheckpointEngineError rollback) {
  CheckpointEngineError error;
  error.kind_ = Kind::RollbackFailed;
  // An error can't hold another of its own type by value, so both causes live on the heap. They
  // are const, which lets copies of this error share them. Both pointers must be set for this
  // kind, because `text()` dereferences them without a null check.
  error.operation_ = std::make_shared<const CheckpointEngineError>(std::move(operation));
  error.rollback_ = std::make_shared<const CheckpointEngineError>(std::move(rollback));
  return error;
}

// The match is a case-sensitive substring search within one detail at a time, so a needle that
// spans two details isn't found. An empty needle matches as soon as there is one detail.
bool CheckpointEngineError::op_detail_contains(std::string_view needle) const {
  if (kind_ != Kind::Op) return false;
  for (const auto& detail : details_) {
    if (detail.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The separator goes before each item except the first, so no details give `[]`, and the details a
// and b give `["a", "b"]`.
std::string format_op_details(const std::vector<std::string>& details) {
  std::string out = "[";
  bool first = true;
  for (const auto& detail : details) {
    if (!first) out += ", ";
    first = false;
    out += vellumo::common::text::quoted_with_escapes(detail);
  }
  out += "]";
  return out;
}

std::string CheckpointEngineError::text() const {
  switch (kind_) {
    case Kind::Op:
      return "kestrine op `" + op_ + "` failed with code " + std::to_string(code_) + "; details: " +
             format_op_details(details_);
    case Kind::NoResult:
      return "kestrine op `" + op_ + "` produced no result event";
    case Kind::Io:
      return io_.text;
    case Kind::Json:
      return json_;
    // Recurses into both causes, so a rollback failure nested in another is printed in full.
    case Kind::RollbackFailed:
      return "operation failed: " + operation_->text() + "; restoring the original revision also failed: " +
             rollback_->text();
  }
  return {};
}

CheckpointStoreError CheckpointStoreError::io(IoFailure failure) {
  CheckpointStoreError error;
  error.kind_ = Kind::Io;
  // The text is copied before the next line moves `failure` away; swapped, `value_` would be read
  // from a moved-from string.
  error.value_ = failure.text;
  error.io_ = std::move(failure);
  return error;
}

CheckpointStoreError CheckpointStoreError::serialization(std::string text) {
  CheckpointStoreError error;
  error.kind_ = Kind::Serialization;
  error.value_ = std::move(text);
  return error;
}

CheckpointStoreError CheckpointStoreError::project_not_found(std::string project_id) {
  CheckpointStoreError error;
  error.kind_ = Kind::ProjectNotFound;
  error.value_ = std::move(project_id);
  return error;
}

CheckpointStoreError CheckpointStoreError::checkpoint_not_found(std::string checkpoint_id) {
  CheckpointStoreError error;
  error.kind_ = Kind::CheckpointNotFound;
  error.value_ = std::move(checkpoint_id);
  return error;
}

CheckpointStoreError CheckpointStoreError::source_blend_missing(std::string path) {
  CheckpointStoreError error;
  error.kind_ = Kind::SourceBlendMissing;
  error.value_ = std::move(path);
  return error;
}

CheckpointStoreError CheckpointStoreError::invalid_project_id(std::string project_id) {
  CheckpointStoreError error;
  error.kind_ = Kind::InvalidProjectId;
  error.value_ = std::move(project_id);
  return error;
}

CheckpointStoreError CheckpointStoreError::from_engine(const CheckpointEngineError& error) {
  switch (error.kind()) {
    case CheckpointEngineError::Kind::Io:
      return io(error.io_failure());
    case CheckpointEngineError::Kind::Json:
      return serialization(error.text());
    // Takes `Op`, `NoResult` and `RollbackFailed`. Their operation name, code and details survive
    // only inside the text, so a caller that needs them as fields must read the engine error
    // before converting it.
    default:
      return io(IoFailure::other(error.text()));
  }
}

CheckpointStoreError CheckpointStoreError::staged(const CheckpointEngineError& error, std::string_view stage) {
  if (error.kind() == CheckpointEngineError::Kind::Json) return serialization(error.text());
  // Even an `Io` source goes through `other`, so `io_failure().code` is empty on a staged error;
  // the original code is still reachable through `staged_source()->io_failure()`.
  CheckpointStoreError out = io(IoFailure::other(error.text()));
  out.stage_ = std::string(stage);
  // Keeps its own copy of the source, so the staged error may outlive the one passed in.
  out.source_ = std::make_shared<const CheckpointEngineError>(error);
  return out;
}

std::string CheckpointStoreError::text() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + value_;
    case Kind::Serialization: return "serialization error: " + value_;
    case Kind::ProjectNotFound: return "project not found: " + value_;
    case Kind::CheckpointNotFound: return "checkpoint not found: " + value_;
    case Kind::SourceBlendMissing: return "source .blend does not exist: " + value_;
    case Kind::InvalidProjectId: return "Invalid project id: " + value_;
  }
  return {};
}

}  // namespace vellumo::core::checkpoints::records
