#include "src/core/vudod_process/agent_child/agent_child.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace vellumo::core::vudod_process {

namespace proc = platform::process;

proc::ChildSpec agent_child_spec(std::string program, std::vector<std::string> args, proc::Environment env) {
  proc::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.stdin_mode = proc::StdioMode::pipe;
  spec.stdout_mode = proc::StdioMode::pipe;
  spec.stderr_mode = proc::StdioMode::pipe;
  spec.containment = proc::Containment::breakaway;
  return spec;
}

std::uint32_t terminate_agent(proc::ChildProcess& agent) {
  agent.terminate();
  return 0;
}

std::uint32_t terminate_agent_group(proc::ChildProcess& agent) {
  const pid_t group = static_cast<pid_t>(agent.pid());
  std::uint32_t others = 0;
  // The members are counted before the signal; /proc/<pid>/stat gives the group after the
  // command's closing parenthesis (state, parent, group).
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(group)) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long parent = 0;
    long member_group = 0;
    if (fields >> state >> parent >> member_group && member_group == group) ++others;
  }
  ::kill(-group, SIGKILL);
  agent.terminate();
  return others;
}

records::TerminatedPayload terminated_payload(const proc::ExitStatus& status) {
  return records::TerminatedPayload{status.code, status.signal};
}

}  // namespace vellumo::core::vudod_process
