#include "src/gen/shell_scope.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace vellumo::gen {

struct ArgumentValidator::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

std::expected<ArgumentValidator, std::string> ArgumentValidator::compile(std::string expression) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Anchored at both ends: the whole argument must match, whatever anchors the text carries.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_UTF, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return std::unexpected(fmt::format("invalid regular expression {:?} at offset {}: {}", expression, error_offset,
                                       reinterpret_cast<const char*>(message)));
  }
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  auto compiled = std::make_shared<Compiled>();
  compiled->code = code;
  ArgumentValidator validator;
  validator.expression_ = std::move(expression);
  validator.compiled_ = std::move(compiled);
  return validator;
}

bool ArgumentValidator::matches(std::string_view argument) const {
  if (!compiled_) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (data == nullptr) return false;
  int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(argument.data()), argument.size(), 0, 0,
                           data, nullptr);
  pcre2_match_data_free(data);
  return result >= 0;
}

std::expected<std::vector<ShellScopeEntry>, std::string> convert_shell_scope(std::span<const ScopeValue> entries) {
  std::vector<ShellScopeEntry> converted;
  for (const ScopeValue& value : entries) {
    auto fail = [&](std::string_view why) {
      return std::unexpected(fmt::format("invalid shell scope entry {}: {}", value.dump(), why));
    };
    if (!value.is_object()) return fail("not a map");
    ShellScopeEntry entry;
    auto name = value.find("name");
    auto cmd = value.find("cmd");
    if (name == value.end() || !name->is_string()) return fail("\"name\" must be a text");
    if (cmd == value.end() || !cmd->is_string()) return fail("\"cmd\" must be a text");
    entry.name = name->get<std::string>();
    entry.cmd = cmd->get<std::string>();
    if (auto sidecar = value.find("sidecar"); sidecar != value.end()) {
      if (!sidecar->is_boolean()) return fail("\"sidecar\" must be a boolean");
      entry.sidecar = sidecar->get<bool>();
    }
    if (auto args = value.find("args"); args != value.end()) {
      if (!args->is_array()) return fail("\"args\" must be a list");
      for (const auto& arg : *args) {
        if (arg.is_string()) {
          entry.args.emplace_back(arg.get<std::string>());
          continue;
        }
        auto validator = arg.is_object() && arg.size() == 1 ? arg.find("validator") : arg.end();
        if (validator == arg.end() || !validator->is_string()) {
          return fail("an argument is a text or {\"validator\": text}");
        }
        auto compiled = ArgumentValidator::compile(validator->get<std::string>());
        if (!compiled) return fail(compiled.error());
        entry.args.emplace_back(std::move(*compiled));
      }
    }
    converted.push_back(std::move(entry));
  }
  return converted;
}

std::expected<ShellCommand, std::string> match_shell_scope(std::span<const ShellScopeEntry> entries,
                                                           std::string_view name, const nlohmann::json& args,
                                                           bool sidecar) {
  const ShellScopeEntry* entry = nullptr;
  for (const ShellScopeEntry& candidate : entries) {
    if (candidate.name == name) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(fmt::format("Scoped command {} not found", name));
  if (entry->sidecar != sidecar) {
    return std::unexpected(std::string("The scoped command was called with the improper sidecar flag set"));
  }
  auto unexpected_format = [&] {
    return std::unexpected(fmt::format("Scoped command {} received arguments in an unexpected format", name));
  };
  ShellCommand command;
  command.cmd = entry->cmd;
  if (args.is_null()) {
    // No arguments passed: only an entry of fixed arguments alone can run.
    for (const auto& arg : entry->args) {
      if (!std::holds_alternative<std::string>(arg)) return unexpected_format();
      command.args.push_back(std::get<std::string>(arg));
    }
    return command;
  }
  if (!args.is_array()) return unexpected_format();
  for (std::size_t index = 0; index < entry->args.size(); ++index) {
    const auto& arg = entry->args[index];
    if (const auto* fixed = std::get_if<std::string>(&arg)) {
      command.args.push_back(*fixed);  // whatever the caller passed at this position
      continue;
    }
    const auto& validator = std::get<ArgumentValidator>(arg);
    if (index >= args.size()) {
      return std::unexpected(
          fmt::format("Scoped command argument at position {} must match regex validation {} but it was not found",
                      index, validator.expression()));
    }
    const auto& given = args[index];
    if (!given.is_string()) return unexpected_format();
    const auto& text = given.get_ref<const std::string&>();
    if (!validator.matches(text)) {
      return std::unexpected(fmt::format(
          "Scoped command argument at position {} was found, but failed regex validation {}", index,
          validator.expression()));
    }
    command.args.push_back(text);
  }
  // Arguments beyond the entry's list are dropped.
  return command;
}

std::expected<std::vector<ShellScopeEntry>, std::string> ShellScopeCache::entries(
    std::span<const std::uint64_t> scope_ids) {
  std::vector<ShellScopeEntry> joined;
  std::lock_guard lock(mutex_);
  for (std::uint64_t id : scope_ids) {
    auto cached = converted_.find(id);
    if (cached == converted_.end()) {
      auto scope = command_scope(permissions_, std::span(&id, 1));
      if (!scope) return std::unexpected(scope.error());
      auto converted = convert_shell_scope(scope->allow);
      if (!converted) return std::unexpected(converted.error());
      cached = converted_.emplace(id, std::move(*converted)).first;
    }
    joined.insert(joined.end(), cached->second.begin(), cached->second.end());
  }
  return joined;
}

std::size_t ShellScopeCache::converted_count() const {
  std::lock_guard lock(mutex_);
  return converted_.size();
}

}  // namespace vellumo::gen
