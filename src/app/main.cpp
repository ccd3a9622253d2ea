#include <csignal>
#include <span>

#include "kestrine/storage/descriptor_room.h"
#include "src/app/run.h"

namespace {

// Room for the checkpoint stores' packfiles, made while the process has one thread. That is
// before any library's initialiser runs: WebKit's starts a thread of its own, and the table
// grown after it waits for the system's grace period (20-50 ms on a loaded host) on the way
// to the window. A sanitizer's run-time must be set up before any instrumented code runs,
// so a sanitized build makes the room at the start of main.
void make_descriptor_room(int, char**, char**) { kestrine::storage::reserve_descriptor_room(); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[gnu::used, gnu::section(".preinit_array")]] void (*const descriptor_room_before_libraries)(int, char**, char**) =
    make_descriptor_room;
#endif

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Made already before the libraries' initialisers, but in a sanitized build.
  make_descriptor_room(argc, argv, nullptr);
  const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (vellumo::app::handle_install_lineage_flags(arguments)) return 0;
  vellumo::app::refresh_path_variable();
  return vellumo::app::run(arguments);
}
