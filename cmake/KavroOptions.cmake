# Build options shared by every Kavro target.

option(KAVRO_WERROR "Treat compiler warnings as errors" OFF)
option(KAVRO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KAVRO_BUILD_SERVICE "Build the local Kavro service" ON)
option(KAVRO_BUILD_DESKTOP "Build KavroDesktop and the launchctl stand-in" ON)
option(KAVRO_BUILD_BENCHMARKS "Build the Google Benchmark targets" OFF)
option(KAVRO_FUZZ "Build the libFuzzer targets (*_fuzz); needs CC=clang CXX=clang++" OFF)
option(KAVRO_UNITY "Compile the sources of each library and test program a few at a time in combined units" ON)

if(KAVRO_BUILD_BENCHMARKS AND NOT BUILD_TESTING)
  message(FATAL_ERROR "The benchmarks use the tests' helpers: KAVRO_BUILD_BENCHMARKS needs BUILD_TESTING")
endif()

find_program(KAVRO_CCACHE ccache)
if(KAVRO_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KAVRO_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# gcc 12 takes an Asio coroutine frame's own operator delete for a mismatched one, depending on
# what it inlines (a false positive of -Wmismatched-new-delete).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete)
endif()
if(KAVRO_WERROR)
  add_compile_options(-Werror)
endif()

if(KAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # clang 14 cannot emit its indirect-call type check in coroutines ("Cannot represent a
  # difference across sections").
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# Every object gets libFuzzer's coverage instrumentation; only the *_fuzz programs link its
# driver (kavro_add_fuzz).
if(KAVRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAVRO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Adds the program `name` to one build target per label, `<label>_tests`, so that one label's
# tests can be built without the rest (the sanitizer pass builds only the agent's).
function(kavro_group_tests name)
  foreach(label ${ARGN})
    if(NOT TARGET ${label}_tests)
      add_custom_target(${label}_tests)
    endif()
    add_dependencies(${label}_tests ${name})
  endforeach()
endfunction()

# A fuzz target: a program named *_fuzz around one LLVMFuzzerTestOneInput, with its seed
# corpus in the folder of the same name beside its source. With KAVRO_FUZZ it is a libFuzzer
# program; otherwise the same harness is linked to a small driver that runs the given inputs
# once, and the corpus (every input that ever crashed a target stays in it) runs as a test.
function(kavro_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus folder ${corpus}")
  endif()
  if(NOT KAVRO_FUZZ AND NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  if(KAVRO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzz_targets)
      add_custom_target(fuzz_targets)
    endif()
    add_dependencies(fuzz_targets ${name})
    set(replay -runs=0)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    kavro_test_optimisation(${name})
    set(replay)
  endif()
  if(BUILD_TESTING)
    add_test(NAME ${name}_corpus COMMAND ${name} ${replay} ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES LABELS "fuzz;${ARG_LABELS}")
    kavro_group_tests(${name} ${ARG_LABELS})
  endif()
endfunction()

# Compiles the sources of `target` a few at a time in combined units (KAVRO_UNITY): sources
# that share heavy headers and templates then compile them once per unit, not once per source.
# The sources of one target therefore keep their internal names (anonymous namespaces, static
# functions) distinct; shared helpers go in a header.
function(kavro_unity target)
  if(NOT KAVRO_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc warns when a template instantiated with one source's internal type is seen from
    # another source of the same unit; nothing is wrong then.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Test programs need no more than -O1, which compiles them a quarter faster than -O2 (the
# programs and libraries they test keep the build's own level; a lower one stays).
function(kavro_test_optimisation target)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  if("${CMAKE_CXX_FLAGS_${config}}" MATCHES "-O[23s]")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# A gtest program; its cases are registered with CTest one by one.
#
# Beside it, `<name>_one_unit`, built only when asked for (scripts/test does in CI): every source
# of the program compiled in one combined unit, not linked. Two test files that define the same
# name at file scope (even in an anonymous namespace) compile apart, and together only until the
# batches of the normal build happen to put them in one unit; here they always share it, so the
# clash shows at once. A build without combined units cannot show it. Each test file therefore
# keeps its helpers in a namespace named after the file.
include(GoogleTest)
function(kavro_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kavro_unity(${name})
  kavro_test_optimisation(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  kavro_group_tests(${name} ${ARG_LABELS})

  add_library(${name}_one_unit OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  set_target_properties(${name}_one_unit PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  kavro_test_optimisation(${name}_one_unit)
  target_link_libraries(${name}_one_unit PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock)
  # The definitions the program is given after this call, too.
  target_compile_definitions(${name}_one_unit PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name}_one_unit PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
