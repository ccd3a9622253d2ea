// The probe of the repository verification benchmark (see run.sh):
//
//   kestrine_verify_probe <tree>
//
// opens the repository at <tree> without write access and verifies it (the
// immutable store's check without healing, the anchored state's node tree and
// names), then prints the store entries checked, the time taken and the peak
// resident size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/repository/verify.h"

using namespace kestrine;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <tree>\n", argv[0]);
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  base::Runtime runtime{base::RuntimeOptions{"verify-probe", "verify-probe-", 4, 4}};
  revision::repository::VerifyRepositoryRequest request;
  request.path = std::filesystem::absolute(argv[1]);
  auto verified = runtime.handle().block_on(revision::repository::verify_repository_at_path(request));
  if (!verified) {
    std::fprintf(stderr, "verify: %s\n", verified.error().display().c_str());
    return 1;
  }
  const double millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("entries_checked %llu ms %.1f rss_kib %ld\n",
              static_cast<unsigned long long>(verified->entries_checked), millis, usage.ru_maxrss);
  return 0;
}
