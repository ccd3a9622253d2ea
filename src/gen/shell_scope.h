// The shell plug-in's scope: which programs "plugin:shell|execute" and "plugin:shell|spawn" may
// run, with which fixed arguments and which variable arguments (each must match its regular
// expression over its whole length). The scope entries of the permission tables are converted
// into this form once per scope id; a call is then matched by a plain function.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/gen/permissions.h"

namespace vellumo::gen {

// A variable argument's regular expression, compiled anchored at both ends.
class ArgumentValidator {
 public:
  static std::expected<ArgumentValidator, std::string> compile(std::string expression);
  const std::string& expression() const { return expression_; }
  bool matches(std::string_view argument) const;

 private:
  struct Compiled;
  std::string expression_;
  std::shared_ptr<const Compiled> compiled_;
};

struct ShellScopeEntry {
  std::string name;  // what the front end asks for
  std::string cmd;   // "$RESOURCE/..." or a bare program name
  std::vector<std::variant<std::string, ArgumentValidator>> args;  // fixed text or validator
  bool sidecar = false;
};

// Converts one scope's entries ({"name","cmd","args"[,"sidecar"]}); an entry of another form,
// or an expression that does not compile, is the conversion error.
std::expected<std::vector<ShellScopeEntry>, std::string> convert_shell_scope(std::span<const ScopeValue> entries);

// The program and arguments an admitted call runs.
struct ShellCommand {
  std::string cmd;
  std::vector<std::string> args;
};

// Matches one call against the entries in their order. `args` is the call's argument value:
// null when the call passed none, else it must be a list of texts. The refusals:
//   "Scoped command {name} not found"
//   "The scoped command was called with the improper sidecar flag set"
//   "Scoped command {name} received arguments in an unexpected format"
//   "Scoped command argument at position {index} must match regex validation {expression} but it was not found"
//   "Scoped command argument at position {index} was found, but failed regex validation {expression}"
std::expected<ShellCommand, std::string> match_shell_scope(std::span<const ShellScopeEntry> entries,
                                                           std::string_view name, const nlohmann::json& args,
                                                           bool sidecar);

// The converted entries of every scope id, filled on the first call that names the id and kept
// for the program's life. Safe to use from several threads.
class ShellScopeCache {
 public:
  explicit ShellScopeCache(const ResolvedPermissions& permissions) : permissions_(permissions) {}
  // The joined converted entries of `scope_ids`, in their order.
  std::expected<std::vector<ShellScopeEntry>, std::string> entries(std::span<const std::uint64_t> scope_ids);
  // How many scope ids have been converted so far.
  std::size_t converted_count() const;

 private:
  const ResolvedPermissions& permissions_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::vector<ShellScopeEntry>> converted_;
};

}  // namespace vellumo::gen
