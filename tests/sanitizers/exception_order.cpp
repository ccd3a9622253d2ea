// ThreadSanitizer's view of the exception objects that std::exception_ptr shares (linked into
// every program of a ThreadSanitizer build, cmake/Sanitizers.cmake).
//
// The holders of an exception_ptr count their references in libstdc++, which is not
// instrumented: the thread that drops the last one destroys and frees the exception, and
// ThreadSanitizer, which never sees the count, takes that for a race against every other holder's
// earlier use of the exception. This release does what the count does for the sanitizer: each
// holder's drop publishes what it did with the exception, and takes what the holders that dropped
// before it published, so the last drop's destruction comes after all of them; then libstdc++'s
// own release runs. Races on anything else, in the exception's destructor included, stay visible.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sanitizer/tsan_interface.h>

namespace {

using Release = void (*)(std::__exception_ptr::exception_ptr*);

Release library_release() {
  static const Release release = [] {
    void* found = ::dlsym(RTLD_NEXT, "_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv");
    if (found == nullptr) {
      std::fprintf(stderr, "exception_order: libstdc++'s exception_ptr release not found\n");
      std::abort();
    }
    return reinterpret_cast<Release>(found);
  }();
  return release;
}

}  // namespace

void std::__exception_ptr::exception_ptr::_M_release() noexcept {
  if (_M_exception_object != nullptr) {
    __tsan_release(_M_exception_object);
    __tsan_acquire(_M_exception_object);
  }
  library_release()(this);
}
