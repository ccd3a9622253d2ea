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
//
// A drop takes what the others published before its own decrement, so a holder that used the
// exception and dropped it between another holder's take and that holder's decrement (the second
// one was descheduled there, and its decrement came last) would still look unordered against the
// destruction. So every exception is also made to take what was published once more when it is
// destroyed, after the last decrement: each exception's destructor, given to libstdc++ when the
// exception is made (`__cxa_init_primary_exception`, which `throw` and `std::make_exception_ptr`
// both go through), is replaced by one that takes first and then runs it.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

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

using Destructor = void (*)(void*);
using InitPrimary = __cxxabiv1::__cxa_refcounted_exception* (*)(void*, std::type_info*, Destructor);

InitPrimary library_init_primary() {
  static const InitPrimary init = reinterpret_cast<InitPrimary>(
      library_function("__cxa_init_primary_exception", "making of an exception"));
  return init;
}

// The destructors of the exceptions made so far, one per thrown type, each behind a function of
// its own that takes what the drops published and then runs it. A slot is filled once and never
// changes. Relaxed, so that the table itself orders nothing for the sanitizer: the destroying
// thread reaches the exception after the last decrement, which libstdc++ orders after the making.
constexpr std::size_t kDestructorSlots = 1024;
std::array<std::atomic<Destructor>, kDestructorSlots> destructors{};

template <std::size_t Slot>
void destroy_in_order(void* object) {
  __tsan_acquire(object);
  destructors[Slot].load(std::memory_order_relaxed)(object);
}

void destroy_trivial_in_order(void* object) { __tsan_acquire(object); }

template <std::size_t... Slots>
constexpr std::array<Destructor, sizeof...(Slots)> ordered_destructors(std::index_sequence<Slots...>) {
  return {&destroy_in_order<Slots>...};
}
constexpr std::array<Destructor, kDestructorSlots> ordered =
    ordered_destructors(std::make_index_sequence<kDestructorSlots>());

// The ordered stand-in for `destructor`; the destructor itself when every slot is taken by
// another one, which leaves its exceptions ordered by the drops alone.
Destructor ordered_destructor(Destructor destructor) {
  if (destructor == nullptr) return &destroy_trivial_in_order;
  const auto start = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(destructor) >> 4) % kDestructorSlots);
  for (std::size_t probe = 0; probe < kDestructorSlots; ++probe) {
    const std::size_t slot = (start + probe) % kDestructorSlots;
    Destructor held = destructors[slot].load(std::memory_order_relaxed);
    if (held == nullptr &&
        destructors[slot].compare_exchange_strong(held, destructor, std::memory_order_relaxed)) {
      return ordered[slot];
    }
    if (held == destructor) return ordered[slot];
  }
  return destructor;
}

}  // namespace

extern "C" __cxxabiv1::__cxa_refcounted_exception* __cxxabiv1::__cxa_init_primary_exception(
    void* object, std::type_info* type, Destructor destructor) noexcept {
  return library_init_primary()(object, type, ordered_destructor(destructor));
}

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
