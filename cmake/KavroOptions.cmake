# Build options shared by every Kavro target.

option(KAVRO_WERROR "Treat compiler warnings as errors" OFF)
option(KAVRO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KAVRO_BUILD_SERVICE "Build the local Kavro service" ON)
option(KAVRO_BUILD_DESKTOP "Build KavroDesktop and the launchctl stand-in" ON)
option(KAVRO_BUILD_BENCHMARKS "Build the Google Benchmark targets" ON)

find_program(KAVRO_CCACHE ccache)
if(KAVRO_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KAVRO_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(KAVRO_WERROR)
  add_compile_options(-Werror)
endif()

if(KAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# One gtest executable per test source; its cases are registered with CTest one by one.
include(GoogleTest)
function(kavro_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
find_package(GTest REQUIRED)
