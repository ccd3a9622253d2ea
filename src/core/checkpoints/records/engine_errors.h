// The errors of the checkpoint engine: `CheckpointEngineError`, the error of one engine step that
// calls the library or touches a file, and `CheckpointStoreError`, the error of the engine's
// public operations (what the checkpoint commands turn into their error strings).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vellumo::core::checkpoints::records {

// An operating-system I/O error as the engine carries it: the error code (the generic category
// for errno values; a default-constructed code for an error of kind "other") and its text.
struct IoFailure {
  std::error_code code;
  std::string text;

  // From an errno error code: the text is "<description> (os error N)".
  static IoFailure from_code(std::error_code code);
  // An error of kind "other" carrying only a message.
  static IoFailure other(std::string message);
  friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

class CheckpointEngineError {
 public:
  enum class Kind { Op, NoResult, Io, Json, RollbackFailed };

  static CheckpointEngineError op(std::string_view op, std::int32_t code, std::vector<std::string> details);
  static CheckpointEngineError no_result(std::string_view op);
  static CheckpointEngineError io(IoFailure failure);
  static CheckpointEngineError io(std::error_code code);
  // An `Io` error of kind "other" made from a plain message.
  static CheckpointEngineError message(std::string text);
  static CheckpointEngineError json(std::string text);
  static CheckpointEngineError rollback_failed(CheckpointEngineError operation, CheckpointEngineError rollback);

  Kind kind() const { return kind_; }
  const std::string& op_name() const { return op_; }
  std::int32_t code() const { return code_; }
  const std::vector<std::string>& details() const { return details_; }
  const IoFailure& io_failure() const { return io_; }
  const CheckpointEngineError* operation() const { return operation_.get(); }
  const CheckpointEngineError* rollback() const { return rollback_.get(); }

  // True for an `Op` error one of whose details contains `needle`.
  bool op_detail_contains(std::string_view needle) const;

  // "kestrine op `{op}` failed with code {code}; details: [\"a\", \"b\"]",
  // "kestrine op `{op}` produced no result event", the I/O or JSON error's own text, or
  // "operation failed: {}; restoring the original revision also failed: {}".
  std::string text() const;

 private:
  Kind kind_ = Kind::Io;
  std::string op_;
  std::int32_t code_ = 0;
  std::vector<std::string> details_;
  IoFailure io_;
  std::string json_;
  std::shared_ptr<const CheckpointEngineError> operation_;
  std::shared_ptr<const CheckpointEngineError> rollback_;
};

// The details of an `Op` error as printed: square brackets, each text in double quotes with
// backslash escapes for quotes, backslashes and control characters, ", " between them.
std::string format_op_details(const std::vector<std::string>& details);

class CheckpointStoreError {
 public:
  enum class Kind { Io, Serialization, ProjectNotFound, CheckpointNotFound, SourceBlendMissing, InvalidProjectId };

  static CheckpointStoreError io(IoFailure failure);
  static CheckpointStoreError serialization(std::string text);
  static CheckpointStoreError project_not_found(std::string project_id);
  static CheckpointStoreError checkpoint_not_found(std::string checkpoint_id);
  static CheckpointStoreError source_blend_missing(std::string path);
  // A project id that is not 32 lower-case hex digits, refused before any path is built.
  static CheckpointStoreError invalid_project_id(std::string project_id);
  // The plain conversion: `Io` keeps its I/O error, `Json` becomes `Serialization`, every other
  // variant becomes `Io` of kind "other" with the engine error's text.
  static CheckpointStoreError from_engine(const CheckpointEngineError& error);
  // The conversion of a restore step's failure: `Json` becomes `Serialization` (the stage is
  // dropped); everything else becomes `Io` of kind "other" that carries the stage and the source
  // error (its text is the source's text).
  static CheckpointStoreError staged(const CheckpointEngineError& error, std::string_view stage);

  Kind kind() const { return kind_; }
  // The value after the prefix: the I/O or JSON text, the id or the path.
  const std::string& value() const { return value_; }
  const IoFailure& io_failure() const { return io_; }
  // The restore stage a staged failure carries, and its source error.
  const std::optional<std::string>& stage() const { return stage_; }
  const CheckpointEngineError* staged_source() const { return source_.get(); }

  // "io error: {}", "serialization error: {}", "project not found: {}",
  // "checkpoint not found: {}", "source .blend does not exist: {}", "Invalid project id: {}".
  std::string text() const;

 private:
  Kind kind_ = Kind::Io;
  std::string value_;
  IoFailure io_;
  std::optional<std::string> stage_;
  std::shared_ptr<const CheckpointEngineError> source_;
};

}  // namespace vellumo::core::checkpoints::records
