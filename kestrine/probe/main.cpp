#include <csignal>
#include <string>
#include <vector>

#include "kestrine/probe/probe.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return kestrine::probe::probe_main(std::vector<std::string>(argv + 1, argv + argc));
}
