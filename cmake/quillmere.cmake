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

# Unity batches: the C++ files of a target that sit in one folder are compiled a few at a time as one
# file, so the headers they share (GoogleTest, the standard library, the runtime's state) are parsed
# once per batch instead of once per file. A batch is a generated file of #include lines, relative to
# itself, so the compiler cache still finds an unchanged batch from another checkout. Files are batched
# by folder in name order: a file added later changes the batches of its own folder only. A file with
# its own compile options or definitions, or with SKIP_UNITY_BUILD_INCLUSION set, compiles alone.
option(QUILLMERE_UNITY_BUILD "Compile each folder's C++ files of a target in batches (unity build)" ON)
set(QUILLMERE_UNITY_BATCH_SIZE 8 CACHE STRING "At most this many files in one unity batch")

function(quillmere_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  # A target whose files cannot share batches yet opts out: set_target_properties(T PROPERTIES QUILLMERE_UNITY OFF)
  get_target_property(unity ${target} QUILLMERE_UNITY)
  if(unity STREQUAL "OFF")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(folders "")
  foreach(source IN LISTS sources)
    set(path "${source}")
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${source_dir}/${path}")
    endif()
    set(alone OFF)
    if(NOT path MATCHES "\\.cpp$" OR source MATCHES "^\\$<")
      set(alone ON)
    else()
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED
                       SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept "${source}")
      continue()
    endif()
    get_filename_component(folder "${path}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(folder_${key} "${folder}")
      set(files_${key} "")
    endif()
    list(APPEND files_${key} "${path}")
  endforeach()

  set(unity_dir "${CMAKE_BINARY_DIR}/unity/${target}")
  set(written "")
  foreach(key IN LISTS folders)
    set(files ${files_${key}})
    list(SORT files)
    list(LENGTH files count)
    if(count EQUAL 1)
      list(APPEND kept ${files})
      continue()
    endif()
    # Batches of near-equal size, so that no batch is much longer than the others.
    math(EXPR batches "(${count} + ${QUILLMERE_UNITY_BATCH_SIZE} - 1) / ${QUILLMERE_UNITY_BATCH_SIZE}")
    file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${folder_${key}}")
    string(MAKE_C_IDENTIFIER "${name}" name)
    set(index 0)
    foreach(batch RANGE 1 ${batches})
      math(EXPR end "(${count} * ${batch}) / ${batches}")
      set(text "// Generated by CMake: a unity batch of ${target}.\n")
      while(index LESS end)
        list(GET files ${index} file)
        file(RELATIVE_PATH relative "${unity_dir}" "${file}")
        string(APPEND text "#include \"${relative}\"\n")
        math(EXPR index "${index} + 1")
      endwhile()
      set(unity_file "${unity_dir}/${name}_${batch}.cpp")
      # Written only when it changes, so an unchanged batch is not rebuilt.
      file(CONFIGURE OUTPUT "${unity_file}" CONTENT "${text}" @ONLY)
      list(APPEND kept "${unity_file}")
      list(APPEND written "${unity_file}")
    endforeach()
  endforeach()
  # Batches of an earlier configuration that no longer exist.
  file(GLOB stale "${unity_dir}/*.cpp")
  if(written)
    list(REMOVE_ITEM stale ${written})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
  if(written)
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endif()
endfunction()

# Every target of the build, once all folders are read (called at the end of the top-level CMakeLists).
function(quillmere_unity_all dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    quillmere_unity_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quillmere_unity_all("${subdir}")
  endforeach()
endfunction()
