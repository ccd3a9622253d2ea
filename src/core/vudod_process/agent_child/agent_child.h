// The agent program as a child process. Its job allows breakaway: ending the agent, or releasing
// its handle, ends the agent alone, and the processes it started are left to the front end,
// which ends them itself. Its exit reaches the front end as a `TerminatedPayload`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/child_process.h"
#include "src/core/vudod_process/records/process_records.h"

namespace vellumo::core::vudod_process {

// How the agent is started: exactly the environment given, the three standard streams on new
// pipes, contained with breakaway allowed.
platform::process::ChildSpec agent_child_spec(std::string program, std::vector<std::string> args,
                                              platform::process::Environment env);

// Ends the agent process alone (SIGKILL through its pidfd; nothing once its exit was seen) and
// answers the number of descendants ended with it, which is always 0.
std::uint32_t terminate_agent(platform::process::ChildProcess& agent);

// Ends the agent's whole process group (SIGKILL): the agent and the descendants that stayed in
// its group. The agent is not reaped while `agent` lives, so its pid names its own group only.
// Answers the number of other processes of the group that were ended.
std::uint32_t terminate_agent_group(platform::process::ChildProcess& agent);

// {"code": n, "signal": null} after an exit, {"code": null, "signal": s} after a signal, both
// null when waiting for the agent failed.
records::TerminatedPayload terminated_payload(const platform::process::ExitStatus& status);

}  // namespace vellumo::core::vudod_process
