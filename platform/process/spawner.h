// The spawner thread: forks every child, and reaps the children handed to it. Private to
// platform/process.
#pragma once

#include <sys/types.h>

// glibc 2.36's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <expected>

#include "platform/process/child_process.h"

namespace vellumo::platform::process::detail {

struct ForkedChild {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Forks and execs `spec` on the spawner thread. `detached`: no death signal, every stream on
// /dev/null.
std::expected<ForkedChild, SpawnError> fork_child(const ChildSpec& spec, bool detached);

// Hands a child that is not reaped yet to the spawner, which reaps it once it has ended.
void reap_when_ended(UniqueFd pidfd);

}  // namespace vellumo::platform::process::detail
