# Shared build settings and the helpers every library folder uses.

add_library(quillmere_warnings INTERFACE)
target_compile_options(quillmere_warnings INTERFACE -Wall -Wextra)
# Clang flags the deprecated std::get_temporary_buffer that GCC 12's std::stable_sort calls inside
# libstdc++; nothing of ours is deprecated.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(quillmere_warnings INTERFACE -Wno-deprecated-declarations)
endif()

if(QUILLMERE_SANITIZE)
  add_compile_options(-fsanitize=${QUILLMERE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLMERE_SANITIZE})
endif()

# The fuzz build: every library instrumented for libFuzzer's coverage and checked by AddressSanitizer
# and UndefinedBehaviorSanitizer; the fuzz targets add libFuzzer's own main.
if(QUILLMERE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLMERE_FUZZ=ON needs clang (scripts/fuzz configures clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # -O1, as fuzzing builds usually are: this build compiles every library a second time, and -O2 costs
  # it about a tenth more compile time for little more speed per run.
  add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endif()

# How much debug information the objects carry: all of it by default; tests need none and the fuzz
# targets file and line only (what a sanitizer report names). With GCC 12
# full debug information costs a test file about half again its compile time and twenty times its
# object size, which every link then reads; no test looks at it.
set(QUILLMERE_DEBUG_INFO "full" CACHE STRING "Debug information: full, lines (file and line only) or none")
set_property(CACHE QUILLMERE_DEBUG_INFO PROPERTY STRINGS full lines none)
if(NOT QUILLMERE_DEBUG_INFO MATCHES "^(full|lines|none)$")
  message(FATAL_ERROR "QUILLMERE_DEBUG_INFO is '${QUILLMERE_DEBUG_INFO}'; it takes full, lines or none")
endif()
if(NOT QUILLMERE_DEBUG_INFO STREQUAL "full")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  if(QUILLMERE_DEBUG_INFO STREQUAL "lines")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options(-gline-tables-only)
    else()
      add_compile_options(-g1)
    endif()
  endif()
endif()

# quillmere_library(<name> SOURCES ... [DEPS ...])
# One static library per folder; includes are spelled from the repository root.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quillmere_warnings)
endfunction()

# quillmere_tests(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest program per folder, its cases discovered by CTest when the tests run (with the CTest
# labels given, so `ctest -L` can pick them).
function(quillmere_tests name)
  if(NOT QUILLMERE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock quillmere_warnings)
  # The test programs' own files at -O1: they are half of the build and run once per suite, and -O2
  # costs them about a fifth more compile time. The libraries they test keep the build's level.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  target_compile_definitions(${name} PRIVATE QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUILLMERE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties ENVIRONMENT "QUILLMERE_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
