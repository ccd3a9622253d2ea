#include "src/core/vudod_process/agent_child/agent_child.h"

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

records::TerminatedPayload terminated_payload(const proc::ExitStatus& status) {
  return records::TerminatedPayload{status.code, status.signal};
}

}  // namespace vellumo::core::vudod_process
