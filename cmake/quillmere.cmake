# Shared build settings and the helpers every library folder uses.

add_library(quillmere_warnings INTERFACE)
target_compile_options(quillmere_warnings INTERFACE -Wall -Wextra)

if(QUILLMERE_SANITIZE)
  add_compile_options(-fsanitize=${QUILLMERE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLMERE_SANITIZE})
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
  target_compile_definitions(${name} PRIVATE QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUILLMERE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties ENVIRONMENT "QUILLMERE_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
