// The call interface's start-up, apart from the hooks: a program that only
// installs the hooks (a local-only probe) then links none of the remote
// transport that the start-up installs.
#include "kestrine/call_hooks/call_hooks.h"

#include "kestrine/api/execution_context.h"
#include "kestrine/storage/store_factory.h"
#include "kestrine/transport/repository_remote.h"

namespace kestrine::call_hooks {

void start_call_interface() {
  install_call_hooks();
  storage::install_store_factory();
  transport::install_repository_remote();
  api::initialise_call_interface();
}

}  // namespace kestrine::call_hooks
