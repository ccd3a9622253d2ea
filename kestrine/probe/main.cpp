#include <csignal>
#include <string>
#include <vector>

#include "kestrine/probe/probe.h"
#include "kestrine/storage/descriptor_room.h"

int main(int argc, char** argv) {
  // While the process has one thread, the room for the store's descriptors costs no wait.
  kestrine::storage::reserve_descriptor_room();
  std::signal(SIGPIPE, SIG_IGN);
  return kestrine::probe::probe_main(std::vector<std::string>(argv + 1, argv + argc));
}
