#include <csignal>
#include <span>

#include "kestrine/storage/descriptor_room.h"
#include "src/app/run.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Room for the checkpoint stores' packfiles, made while the process has one
  // thread: growing the table later stalls every thread that opens a file.
  kestrine::storage::reserve_descriptor_room();
  const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (vellumo::app::handle_install_lineage_flags(arguments)) return 0;
  vellumo::app::refresh_path_variable();
  return vellumo::app::run(arguments);
}
