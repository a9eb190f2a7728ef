# Compiler settings shared by every target of our own.

# Floating-point results must not depend on the optimiser: no fused multiply-add
# contraction, and never -ffast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(QUORVEL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVEL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVEL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "QUORVEL_SANITIZER must be empty, 'address' or 'thread'")
endif()

if(QUORVEL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "Fuzz targets need clang (configure with CXX=clang++)")
  endif()
  # Undefined behaviour must stop a fuzz run, not just print a report.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code is built with these warnings; system headers (Qt, ImGui, GTest) stay quiet.
# A user's build never fails on a new compiler's warning: warnings become errors only with
# -DCMAKE_COMPILE_WARNING_AS_ERROR=ON, which the test script sets.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # GCC 12's optimiser reports a false overlap inside libstdc++ for every
  # "literal" + std::string (GCC bug 105329, fixed in 13); the warning says nothing about
  # our code there, so it is off for that compiler.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # GCC's flow analysis reports false "maybe uninitialized" warnings through std::optional
  # inside std::variant once sanitizer instrumentation is on; keep them as warnings there.
  if(QUORVEL_SANITIZER AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# A library of one subsystem:
#   quorvel_add_library(name SOURCES ... [PUBLIC ...] [PRIVATE ...])
# PUBLIC names what the library's own headers include, so its users compile against it
# too; PRIVATE what only its sources use.
function(quorvel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE;LINK" ${ARGN})
  # LINK is the older spelling of PUBLIC, still used by the chart and view-model lists.
  list(APPEND ARG_PUBLIC ${ARG_LINK})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorvel_add_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  quorvel_warnings(${name})
endfunction()

# A GoogleTest binary: quorvel_add_test(name SOURCES ... LINK ... [WIDGETS] [LABELS ...] [TIMEOUT s])
# Each test binary runs as one ctest entry (one process per binary) and links the tests'
# support library. WIDGETS gives it a main that makes one QApplication around all its tests
# (offscreen when there is no display).
function(quorvel_add_test name)
  cmake_parse_arguments(ARG "WIDGETS" "TIMEOUT" "SOURCES;LINK;LABELS" ${ARGN})
  if(ARG_WIDGETS)
    list(APPEND ARG_SOURCES "${PROJECT_SOURCE_DIR}/tests/support/WidgetTestMain.cpp")
    list(APPEND ARG_LINK Qt6::Widgets)
  else()
    list(APPEND ARG_LINK GTest::gtest_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} quorvel_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  quorvel_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
