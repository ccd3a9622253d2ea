// Feeds arbitrary bytes as a page address (and as a shell argument) to the command permission
// check: a remote page is admitted only from a loopback development server, the application's
// own commands pass only from its own pages, and a validated argument is digits alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/gen/permissions.h"
#include "src/gen/shell_scope.h"

namespace {

const vellumo::gen::ResolvedPermissions& tables() {
  static const vellumo::gen::ResolvedPermissions built = *vellumo::gen::build_resolved_permissions();
  return built;
}

bool loopback_development(std::string_view url) {
  auto page = vellumo::gen::parse_page_address(url);
  if (!page) return false;
  std::string origin = page->origin();
  for (std::string_view allowed : vellumo::gen::kLoopbackDevelopmentOrigins) {
    if (origin == allowed) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::gen;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool local = is_local_page(input);

  for (std::string_view command : {"plugin:shell|execute", "plugin:os|arch", "get_settings"}) {
    auto admission = check_command(tables(), command, "main", input);
    if (!admission) continue;
    if (!local && !loopback_development(input)) std::abort();
    if (!local && !command.starts_with("plugin:")) std::abort();
    for (const CommandGrant* grant : admission->grants) {
      if ((grant->origin == CommandGrant::Origin::kLocal) != local) std::abort();
    }
  }
  if (local && !check_command(tables(), "get_settings", "any", input)) std::abort();

  if (auto page = parse_page_address(input)) {
    auto again = parse_page_address(page->origin());
    if (!again || again->origin() != page->origin()) std::abort();
  }

  static ShellScopeCache cache(tables());
  static const auto entries = *cache.entries(std::vector<std::uint64_t>{7});
  nlohmann::json args = {"/F", "/T", "/PID", std::string(input)};
  if (auto run = match_shell_scope(entries, "taskkill", args, false)) {
    if (input.empty()) std::abort();
    for (char c : input) {
      if (c < '0' || c > '9') std::abort();
    }
  }
  return 0;
}
