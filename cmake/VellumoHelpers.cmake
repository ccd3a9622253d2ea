# Adds DIR (when it has a CMakeLists.txt) and every folder below it that has one, at any
# depth, in name order. Component CMakeLists.txt files never call add_subdirectory themselves.
function(vellumo_add_subdirectories dir)
  set(abs ${CMAKE_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${abs})
    return()
  endif()
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${abs} ${CMAKE_BINARY_DIR}/${dir})
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${abs} CONFIGURE_DEPENDS ${abs}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${abs}/${child} AND NOT child MATCHES "^(\\.|node_modules$|corpus$)")
      vellumo_add_subdirectories(${dir}/${child})
    endif()
  endforeach()
endfunction()

# The tests skip the flushes to the device (tests/support/no_sync.c): their crashes are process
# kills, which the page cache outlives. ON runs them with the real flushes. A plain build preloads
# the stand-in into every test and the programs it starts; a sanitized build links it into each test
# program instead (the sanitizer's runtime must be the first library loaded, and a preload would
# also reach the uninstrumented programs a test starts), so the programs a test starts flush for real.
option(VELLUMO_TESTS_SYNC_TO_DEVICE "Run the tests with the real flushes to the device" OFF)
set(VELLUMO_TEST_NO_SYNC_ENVIRONMENT "")
set(VELLUMO_TEST_NO_SYNC_LINKED OFF)
if(NOT VELLUMO_TESTS_SYNC_TO_DEVICE)
  if(VELLUMO_SANITIZE)
    set(VELLUMO_TEST_NO_SYNC_LINKED ON)
  else()
    set(VELLUMO_TEST_NO_SYNC_ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:tests_support_no_sync>")
  endif()
endif()

# vellumo_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT s] [PROCESSORS n] [LABELS ...] [RESOURCE_LOCK ...] [GUI])
# One GoogleTest binary, run by ctest as one test. GUI tests run under tests/with_display.sh,
# which gives each its own Xvfb display. In a sanitized build every test gets the
# sanitizers' run-time options (cmake/Sanitizers.cmake). PROCESSORS: the busy processes the test
# runs at once (its variants count the same).
function(vellumo_add_test)
  cmake_parse_arguments(T "GUI" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # tests/support: every test program runs with a private home, XDG folders and TMPDIR.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tests_support_private_folders GTest::gmock GTest::gtest_main)
  if(VELLUMO_TEST_NO_SYNC_LINKED)
    target_link_libraries(${T_NAME} PRIVATE tests_support_no_sync_linked)
  elseif(VELLUMO_TEST_NO_SYNC_ENVIRONMENT)
    # Preloaded when the test runs: building the test alone builds the stand-in too.
    add_dependencies(${T_NAME} tests_support_no_sync)
  endif()
  # A test case names only the fields it sets (designated initializers); the rest keep their defaults.
  target_compile_options(${T_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
  # Nor do they keep the names of functions local to one file (lambdas, anonymous namespaces):
  # some 40% of each program, 1.5 GB of a tree; a crash still names every other function. A
  # sanitized build keeps them for its reports, and VELLUMO_TEST_LINE_TABLES keeps everything.
  if(NOT VELLUMO_SANITIZE AND NOT VELLUMO_TEST_LINE_TABLES)
    target_link_options(${T_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Wl,--discard-all>)
  endif()
  if(T_GUI)
    list(APPEND T_LABELS gui)
    set(gui GUI)
  else()
    set(gui "")
  endif()
  _vellumo_register_test(${T_NAME} ${T_NAME} ${gui} TIMEOUT "${T_TIMEOUT}" PROCESSORS "${T_PROCESSORS}"
    LABELS ${T_LABELS} RESOURCE_LOCK ${T_RESOURCE_LOCK} ENVIRONMENT ${T_ENVIRONMENT})
  set_property(TARGET ${T_NAME} PROPERTY VELLUMO_TEST_GUI "${T_GUI}")
  set_property(TARGET ${T_NAME} PROPERTY VELLUMO_TEST_PROCESSORS "${T_PROCESSORS}")
endfunction()

# vellumo_add_test_variant(NAME name OF test [TIMEOUT s] [ENVIRONMENT ...])
# Runs the binary of `test` (a vellumo_add_test) again as a test of its own under other settings
# (another I/O back end): ENVIRONMENT is added after the original's own. It gets what every test
# gets, the sanitizers' options, scaled limits and report check included.
function(vellumo_add_test_variant)
  cmake_parse_arguments(V "" "NAME;OF;TIMEOUT" "ENVIRONMENT;LABELS;RESOURCE_LOCK" ${ARGN})
  get_property(processors TARGET ${V_OF} PROPERTY VELLUMO_TEST_PROCESSORS)
  get_test_property(${V_OF} ENVIRONMENT base_environment)
  # The original's own entries without the sanitizers' (added again below).
  set(environment "")
  if(NOT base_environment)
    set(base_environment "")
  endif()
  foreach(entry IN LISTS base_environment)
    if(NOT entry IN_LIST VELLUMO_SANITIZER_ENVIRONMENT AND NOT entry IN_LIST VELLUMO_SANITIZER_GUI_ENVIRONMENT
       AND NOT entry STREQUAL "${VELLUMO_TEST_NO_SYNC_ENVIRONMENT}")
      list(APPEND environment "${entry}")
    endif()
  endforeach()
  list(APPEND environment ${V_ENVIRONMENT})
  get_property(gui_test TARGET ${V_OF} PROPERTY VELLUMO_TEST_GUI)
  if(gui_test)
    set(gui GUI)
  else()
    set(gui "")
  endif()
  _vellumo_register_test(${V_NAME} ${V_OF} ${gui} TIMEOUT "${V_TIMEOUT}" PROCESSORS "${processors}"
    LABELS ${V_LABELS} RESOURCE_LOCK ${V_RESOURCE_LOCK} ENVIRONMENT ${environment})
endfunction()

# One ctest entry NAME running TARGET's binary. In a sanitized build the run goes through
# tests/sanitizers/run_checked.sh, which fails it when any of its processes wrote a report.
function(_vellumo_register_test name target)
  cmake_parse_arguments(R "GUI" "TIMEOUT;PROCESSORS" "LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  set(command $<TARGET_FILE:${target}>)
  if(R_GUI)
    set(command ${CMAKE_SOURCE_DIR}/tests/with_display.sh ${command})
  endif()
  if(VELLUMO_SANITIZE)
    set(command ${CMAKE_SOURCE_DIR}/tests/sanitizers/run_checked.sh ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 300)
  endif()
  # A fresh tree has no timings of its own: an entry's bound stands for its length, so the long walks
  # and campaigns start first instead of last, when the whole run would wait on them alone.
  set_tests_properties(${name} PROPERTIES COST ${R_TIMEOUT})
  math(EXPR R_TIMEOUT "${R_TIMEOUT} * ${VELLUMO_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${R_TIMEOUT})
  if(R_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${R_LABELS}")
  endif()
  # An entry that runs several busy processes at once counts as that many of the run's jobs.
  if(R_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${R_PROCESSORS})
  endif()
  if(R_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${R_RESOURCE_LOCK}")
  endif()
  if(VELLUMO_TEST_NO_SYNC_ENVIRONMENT)
    list(APPEND R_ENVIRONMENT "${VELLUMO_TEST_NO_SYNC_ENVIRONMENT}")
  endif()
  if(R_GUI)
    list(APPEND R_ENVIRONMENT ${VELLUMO_SANITIZER_GUI_ENVIRONMENT})
  else()
    list(APPEND R_ENVIRONMENT ${VELLUMO_SANITIZER_ENVIRONMENT})
  endif()
  if(R_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${R_ENVIRONMENT}")
  endif()
endfunction()

# vellumo_add_fuzz_test(NAME name SOURCES ... LIBS ... CORPUS dir [RUNS n])
# Builds a LLVMFuzzerTestOneInput entry point with the fuzz sanitizer set (VELLUMO_FUZZ_SANITIZE,
# address,undefined by default; the whole build's set when VELLUMO_SANITIZE is given), driven
# by our replay driver: every seed of CORPUS, then RUNS bounded mutations of them.
# SOURCES must hold the entry point and every source of the code under test, so that
# all of it is instrumented (link only uninstrumented third-party libraries in LIBS).
function(vellumo_add_fuzz_test)
  cmake_parse_arguments(F "" "NAME;CORPUS;RUNS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_driver.cpp)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${F_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
  set(sanitize "${VELLUMO_ACTIVE_FUZZ_SANITIZE}")
  if(sanitize AND NOT VELLUMO_SANITIZE)
    # A sanitized build already passes these to every target.
    target_compile_options(${F_NAME} PRIVATE -fsanitize=${sanitize} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=${sanitize})
  endif()
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(VELLUMO_SANITIZE)
    add_test(NAME ${F_NAME} COMMAND ${CMAKE_SOURCE_DIR}/tests/sanitizers/run_checked.sh
      $<TARGET_FILE:${F_NAME}> --runs=${F_RUNS} ${F_CORPUS})
  else()
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} --runs=${F_RUNS} ${F_CORPUS})
  endif()
  vellumo_sanitizer_environment(env "${sanitize}")
  math(EXPR timeout "600 * ${VELLUMO_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
  if(env)
    set_tests_properties(${F_NAME} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()
