// The document worker: reads one file's text for the document plug-in and writes one JSON
// answer on its standard output, {"text": "..."} or {"error": {"<variant>": "..."}} (with
// "panicked": true when a reader failed outside its own error handling). Started as
//   vellumo-rag-worker -- <file path> <file type>
// It sets itself up (the libraries' counted memory, its converters, its answer to an abort or an
// exit after a refused block), then limits itself before reading anything: its address space to
// just above what the document budget lets the readers build (`kWorkerMemoryLimit`, or less when
// VELLUMO_DOCUMENT_WORKER_MEMORY_LIMIT names less), no core file. An allocation that fails there,
// in our code or in a library's, is answered as the structure's refusal.
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "src/core/plugins/rag/document_answer.h"
#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/library_memory.h"
#include "src/core/plugins/rag/rag_error.h"

namespace {

namespace rag = vellumo::core::plugins::rag;

constexpr rlim_t kAddressSpaceLimit = rag::kWorkerMemoryLimit;

// A lower cap for the worker, in bytes, from its environment (tests meet the cap with small
// documents through it, the worker set up as it always is): never a higher one.
constexpr const char* kLowerLimitVariable = "VELLUMO_DOCUMENT_WORKER_MEMORY_LIMIT";

rlim_t address_space_limit() {
  const char* lower = std::getenv(kLowerLimitVariable);
  if (lower == nullptr || *lower == '\0') return kAddressSpaceLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(lower, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > kAddressSpaceLimit) return kAddressSpaceLimit;
  return static_cast<rlim_t>(value);
}

void limit_self() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers' shadow memory, reserved before main, is far larger than the cap: a capped
  // worker could map nothing more. The sanitized builds' worker runs without it.
  constexpr bool kCapAddressSpace = false;
#else
  constexpr bool kCapAddressSpace = true;
#endif
  rlimit address_space{};
  if (kCapAddressSpace && ::getrlimit(RLIMIT_AS, &address_space) == 0) {
    const rlim_t wanted = address_space_limit();
    const rlim_t limit =
        address_space.rlim_max == RLIM_INFINITY || address_space.rlim_max > wanted ? wanted : address_space.rlim_max;
    const rlimit lowered{limit, limit};
    ::setrlimit(RLIMIT_AS, &lowered);
  }
}

// The C library's converters have their modules loaded on first use, and a module that cannot be
// loaded for want of room looks like an encoding the library does not know: the PDF library then
// gives an empty text, the text reader its bytes read as UTF-8. The modules of the PDF library's
// text and of every encoding the detector names are loaded before the worker limits itself, and
// kept (each costs tens of kilobytes; several encodings share one).
void load_converters() {
  static constexpr const char* kEncodings[] = {
      "UTF-16",       "UTF-32",       "UCS-4",        "ISO-2022-JP",  "ISO-2022-CN",  "ISO-2022-KR",
      "HZ-GB-2312",   "BIG5",         "EUC-JP",       "EUC-KR",       "EUC-TW",       "GB18030",
      "SHIFT_JIS",    "CP949",        "UHC",          "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-3",
      "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-9",
      "ISO-8859-10",  "ISO-8859-11",  "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",
      "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252", "WINDOWS-1253", "WINDOWS-1254", "WINDOWS-1255",
      "WINDOWS-1256", "WINDOWS-1257", "WINDOWS-1258", "KOI8-R",       "KOI8-U",       "IBM852",
      "IBM855",       "IBM865",       "IBM866",       "CP737",        "MAC-CENTRALEUROPE", "MAC-CYRILLIC",
      "TIS-620",      "VISCII",       "GEORGIAN-ACADEMY", "GEORGIAN-PS",
  };
  // Left open for the worker's life: a module stays loaded while a converter of it is open. Kept
  // where the leak checker sees them held, not dropped.
  static std::array<iconv_t, std::size(kEncodings)> kept{};
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = ::iconv_open("UTF-8", kEncodings[i]);
}

// A library that aborts or exits when the system refuses it a block (the PDF library's
// allocation functions abort, the archive library's exit) would end the worker without an answer:
// after a refused block, the worker's abort or exit answers the structure refusal instead, unless
// part of an answer is already out. Made before the worker limits itself; written with nothing but
// `write`.
std::string g_refusal_answer;
std::atomic<bool> g_answer_started{false};

// Ends the worker with the refusal when a block was refused and no answer has started.
void answer_refusal_if_refused() {
  if (g_answer_started.load() || rag::refused_allocations() == 0) return;
  const char* bytes = g_refusal_answer.data();
  std::size_t left = g_refusal_answer.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(left == 0 ? 0 : 1);
}

extern "C" void answer_refusal_on_abort(int signal_number) {
  answer_refusal_if_refused();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

extern "C" void answer_refusal_on_exit() { answer_refusal_if_refused(); }

void answer_aborts_and_exits() {
  g_refusal_answer = nlohmann::json{{"error", {{rag::rag_error_name(rag::structure_too_large().kind),
                                                rag::structure_too_large().text}}}}
                         .dump();
  struct sigaction action {};
  action.sa_handler = &answer_refusal_on_abort;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
  std::atexit(&answer_refusal_on_exit);
}

bool write_all(std::string_view bytes) {
  g_answer_started.store(true);
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything uses ICU: its memory functions are set only while it is unused.
  rag::install_library_memory();
  load_converters();
  answer_aborts_and_exits();
  limit_self();
  if (argc != 4 || std::string_view(argv[1]) != "--") {
    std::fputs("usage: vellumo-rag-worker -- <file path> <file type>\n", stderr);
    return 2;
  }
  return write_all(rag::document_answer(argv[2], argv[3])) ? 0 : 1;
}
