// A command line for each program whose flag takes a password (`password_flags()`), its password
// written "$S$" as the flag takes it: glued to the flag, as the next word, or after a user's ":"
// or "%".
#pragma once

#include <string>

#include "src/core/logging/field_redaction.h"

namespace vellumo::core::logging::fixtures {

inline std::string password_flag_command(const PasswordFlag& flag) {
  std::string command = flag.after.empty() ? "" : std::string(flag.after) + " ";
  command += std::string(flag.program) + " " + std::string(flag.flag);
  switch (flag.value) {
    case FlagValue::kSameWord: command += "$S$"; break;
    case FlagValue::kSameOrNextWord: command += " $S$"; break;
    case FlagValue::kUserColonPassword: command += " alice:$S$"; break;
    case FlagValue::kUserPercentPassword: command += " alice%$S$"; break;
  }
  return command;
}

}  // namespace vellumo::core::logging::fixtures
