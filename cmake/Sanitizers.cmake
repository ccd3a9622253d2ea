# Whole-build sanitizers. VELLUMO_SANITIZE is a -fsanitize list ("address,undefined",
# "thread", ...); empty builds without any. Every target of the build gets it, third-party
# code compiled here included, so that no instrumented code calls uninstrumented copies.
# `make test-asan` and `make test-tsan` configure build-asan/ and build-tsan/ with it.
#
# VELLUMO_FUZZ_SANITIZE is the set of the fuzz entry points (vellumo_add_fuzz_test) in a
# build without VELLUMO_SANITIZE; in a sanitized build they use the build's own set, since
# they link libraries compiled with it and AddressSanitizer and ThreadSanitizer do not mix.
set(VELLUMO_SANITIZE "" CACHE STRING "Sanitizers of the whole build, as a -fsanitize list (empty: none)")
set(VELLUMO_FUZZ_SANITIZE "address,undefined" CACHE STRING
  "Sanitizers of the fuzz entry points when VELLUMO_SANITIZE is empty")
set(VELLUMO_INSTRUMENTED_PREFIX "" CACHE PATH
  "Instrumented copies of third-party libraries for a sanitized build (scripts/instrumented-deps.sh)")

function(_vellumo_check_sanitizer_set variable)
  set(value "${${variable}}")
  if(value STREQUAL "")
    return()
  endif()
  if(NOT value MATCHES "^[a-z-]+(,[a-z-]+)*$")
    message(FATAL_ERROR "${variable}=\"${value}\": expected a comma-separated -fsanitize list")
  endif()
  string(REPLACE "," ";" parts "${value}")
  if(("address" IN_LIST parts OR "leak" IN_LIST parts) AND "thread" IN_LIST parts)
    message(FATAL_ERROR "${variable}=\"${value}\": address/leak and thread cannot be combined")
  endif()
endfunction()
_vellumo_check_sanitizer_set(VELLUMO_SANITIZE)
_vellumo_check_sanitizer_set(VELLUMO_FUZZ_SANITIZE)

if(VELLUMO_SANITIZE)
  set(VELLUMO_ACTIVE_FUZZ_SANITIZE "${VELLUMO_SANITIZE}")
else()
  set(VELLUMO_ACTIVE_FUZZ_SANITIZE "${VELLUMO_FUZZ_SANITIZE}")
endif()

# The run-time options for a sanitizer set, as a CTest ENVIRONMENT list in OUT.
# Every finding fails the test; suppression files live in tests/sanitizers/.
# With GUI (the tests that run a real window): allocations record whole stacks, not only the
# frame-pointer chain, which stops at the first uninstrumented library; so a leak rule can
# name the library function that keeps the memory, and our frames under GLib's main loop
# stay visible instead of a stack that ends in g_malloc.
function(vellumo_sanitizer_environment out set)
  cmake_parse_arguments(E "GUI" "" "" ${ARGN})
  set(env "")
  string(REPLACE "," ";" parts "${set}")
  set(supp ${CMAKE_SOURCE_DIR}/tests/sanitizers)
  if("address" IN_LIST parts)
    set(asan "abort_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1")
    set(lsan "suppressions=${supp}/lsan.supp:print_suppressions=0")
    if(E_GUI)
      string(APPEND asan ":fast_unwind_on_malloc=0")
      string(APPEND lsan ":fast_unwind_on_malloc=0")
    endif()
    list(APPEND env "ASAN_OPTIONS=${asan}" "LSAN_OPTIONS=${lsan}")
  endif()
  if("thread" IN_LIST parts)
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${supp}/tsan.supp:print_suppressions=0")
  endif()
  if("undefined" IN_LIST parts)
    list(APPEND env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${supp}/ubsan.supp")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

if(VELLUMO_SANITIZE)
  # -O1 and line tables only: instrumented code compiles slowly enough at -O2 -g, and the
  # reports need no more than file:line (these come after the build type's own flags).
  #
  # Size: an instrumented tree holds some 420 programs, each linking most of the libraries,
  # and it has to fit beside the plain build. So the objects keep their line tables
  # compressed (-gz) and the programs are linked without them (reports name functions and
  # offsets; relink one program without --strip-debug to get file:line). Relative
  # relocations are packed (one entry per run of pointers instead of 24 bytes each).
  # UndefinedBehaviorSanitizer leaves out three checks that emit a data record with
  # relocations at nearly every memory access, which made each program three times larger:
  # "null" (a null dereference is reported by AddressSanitizer itself), "alignment"
  # (x86-64 loads misaligned data without a fault) and "pointer-overflow".
  set(_flags -fsanitize=${VELLUMO_SANITIZE} -fno-omit-frame-pointer -O1 -g1 -gz)
  if(VELLUMO_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=undefined -fno-sanitize=null,alignment,pointer-overflow)
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_flags}>")
  # Asio keeps a finished coroutine's frame (up to about a kilobyte) and a completed handler's
  # memory in a cache of the thread for the next one, so a read through a view of a finished
  # coroutine's local, or of a handler's captures after it ran, lands in memory the sanitizer
  # takes for live. Without the caches every frame and handler is a block of the sanitizer's
  # heap of its own, freed when it ends. The whole tree sees the same Asio.
  # The small-block switch covers only the handler allocator's helpers: the recycling allocator
  # (every post, dispatch and defer, every function run through an any_io_executor, co_spawn's
  # start, parallel groups, strands) and the cancellation slots' handlers keep their blocks in
  # the same cache unless its size is zero.
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING
                          BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0)
  # Asio's reference counts (of executors kept on the heap, of handlers' work) drop with a
  # release decrement and then a stand-alone acquire fence, which g++'s ThreadSanitizer does not
  # model: it took each last drop's delete for a race against the other threads' drops, and no
  # rule can tell that report from a real race in what the delete destroys (an executor's task
  # context, say). Without std::atomic, Asio counts with an acquire-release decrement, which it
  # models. The whole tree, third-party code compiled here included, sees the same Asio.
  if(VELLUMO_SANITIZE MATCHES "thread")
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
    # The same for std::exception_ptr, whose count lives in the uninstrumented libstdc++: every
    # program gets a release that tells the sanitizer what the count orders
    # (tests/sanitizers/exception_order.cpp).
    add_library(vellumo_sanitizer_exception_order STATIC ${CMAKE_SOURCE_DIR}/tests/sanitizers/exception_order.cpp)
    link_libraries(vellumo_sanitizer_exception_order)
  endif()
  add_link_options(-fsanitize=${VELLUMO_SANITIZE} -Wl,--strip-debug)
  # Libraries built with the same sanitizer (make test-tsan: the gRPC stack) replace the
  # system's copies: their static archives are found first, and every program looks their
  # shared libraries up there first, for its own dependencies and theirs alike (DT_RPATH, which
  # the loader applies to indirect dependencies too, unlike DT_RUNPATH). The programs compile
  # against the system's headers, which are those of the same versions.
  if(VELLUMO_INSTRUMENTED_PREFIX)
    if(NOT EXISTS "${VELLUMO_INSTRUMENTED_PREFIX}/stamp")
      message(FATAL_ERROR "VELLUMO_INSTRUMENTED_PREFIX=${VELLUMO_INSTRUMENTED_PREFIX}: no instrumented build there "
                          "(scripts/instrumented-deps.sh makes one)")
    endif()
    list(PREPEND CMAKE_PREFIX_PATH "${VELLUMO_INSTRUMENTED_PREFIX}")
    add_link_options(-Wl,--disable-new-dtags "-Wl,-rpath,${VELLUMO_INSTRUMENTED_PREFIX}/lib")
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VELLUMO_LINKER_PACKS_RELOCATIONS)
  if(VELLUMO_LINKER_PACKS_RELOCATIONS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
  vellumo_sanitizer_environment(VELLUMO_SANITIZER_ENVIRONMENT "${VELLUMO_SANITIZE}")
  vellumo_sanitizer_environment(VELLUMO_SANITIZER_GUI_ENVIRONMENT "${VELLUMO_SANITIZE}" GUI)
  # Instrumented tests run several times slower; their time limits grow with them.
  if(VELLUMO_SANITIZE MATCHES "thread")
    set(VELLUMO_TEST_TIMEOUT_FACTOR 5)
  else()
    set(VELLUMO_TEST_TIMEOUT_FACTOR 3)
  endif()
  message(STATUS "Sanitizers: ${VELLUMO_SANITIZE}")
else()
  set(VELLUMO_SANITIZER_ENVIRONMENT "")
  set(VELLUMO_SANITIZER_GUI_ENVIRONMENT "")
  set(VELLUMO_TEST_TIMEOUT_FACTOR 1)
endif()
