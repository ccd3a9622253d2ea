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
//
// A handler holds a reference too: `std::rethrow_exception` (a future's `get`, say) counts the
// exception it throws again in libstdc++, and the handler drops that reference when it ends
// (`__cxa_end_catch`), so a thread that caught an exception another thread still held, read its
// message and left the handler may not be the last holder either. The end of every handler
// publishes the same way first.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sanitizer/tsan_interface.h>

namespace {

using Release = void (*)(std::__exception_ptr::exception_ptr*);
using EndCatch = void (*)();

void* library_function(const char* name, const char* what) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "exception_order: libstdc++'s %s not found\n", what);
    std::abort();
  }
  return found;
}

Release library_release() {
  static const Release release = reinterpret_cast<Release>(
      library_function("_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv", "exception_ptr release"));
  return release;
}

EndCatch library_end_catch() {
  static const EndCatch end_catch = reinterpret_cast<EndCatch>(library_function("__cxa_end_catch", "end of a handler"));
  return end_catch;
}

}  // namespace

extern "C" void __cxa_end_catch() {
  {
    // The exception the handler ends (null for a foreign one); an exception_ptr is its object's
    // address alone.
    const std::exception_ptr current = std::current_exception();
    static_assert(sizeof(current) == sizeof(void*));
    void* object = *reinterpret_cast<void* const*>(&current);
    if (object != nullptr) {
      __tsan_release(object);
      __tsan_acquire(object);
    }
  }
  library_end_catch()();
}

void std::__exception_ptr::exception_ptr::_M_release() noexcept {
  if (_M_exception_object != nullptr) {
    __tsan_release(_M_exception_object);
    __tsan_acquire(_M_exception_object);
  }
  library_release()(this);
}
