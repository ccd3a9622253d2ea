#include <csignal>
#include <span>

#include "src/app/run.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (vellumo::app::handle_install_lineage_flags(arguments)) return 0;
  vellumo::app::refresh_path_variable();
  return vellumo::app::run(arguments);
}
