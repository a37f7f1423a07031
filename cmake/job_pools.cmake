# Ninja job pools sized from memory. Ninja picks its job count from the cores alone (cores + 2), and one
# test batch with full debug information takes well over a gigabyte: on a machine with many cores and
# little memory an unbounded build runs out of it. At configure time the compile and link pools are sized
# so that the jobs they let run at once need at most 60 % of the memory found; ninja's -j still caps the
# total by cores.
#
# Included by the top-level CMakeLists.txt, or run on its own to print the depths for given figures:
#   cmake -DQUILLMERE_BUILD_MEMORY_MIB=8192 -DQUILLMERE_DEBUG_INFO=full -P cmake/job_pools.cmake
#   -> memory=8192 budget=4915 heaviest=2400 compile_cost=1950 link_cost=900 compile=1 link=2
# (also -DQUILLMERE_INSTRUMENTED=ON for a sanitizer or fuzz build, -DQUILLMERE_MEMINFO=FILE to read FILE
# instead of /proc/meminfo when no figure is given).

# The share of the memory found that the build plans with, in percent.
set(QUILLMERE_JOB_POOL_SHARE 60)
# Peak resident memory of a job in MiB per debug-information level, measured with .ci/unit-memory
# (GCC 12; the units and figures are in docs/testing.md) and rounded up by a tenth or so; the link with
# full debug information is estimated from the two measured levels, as docs/testing.md says. One test batch
# (quillmere_app_runtime_tests_1) needs far more than any other, so a compile pool is planned as that
# one batch plus the next heaviest for every other compile; a link is the heaviest test program or the
# shared library.
set(QUILLMERE_HEAVIEST_COMPILE_none 1700)
set(QUILLMERE_HEAVIEST_COMPILE_lines 1800)
set(QUILLMERE_HEAVIEST_COMPILE_full 2400)
set(QUILLMERE_COMPILE_COST_none 1300)
set(QUILLMERE_COMPILE_COST_lines 1300)
set(QUILLMERE_COMPILE_COST_full 1950)
set(QUILLMERE_LINK_COST_none 150)
set(QUILLMERE_LINK_COST_lines 250)
set(QUILLMERE_LINK_COST_full 900)
# Sanitizer and fuzz builds (AddressSanitizer's and the coverage instrumentation's code) take more per
# job, in percent of the figures above.
set(QUILLMERE_INSTRUMENTED_COST_PERCENT 150)

# The memory a build can count on, in MiB: MemAvailable of FILE (a Linux /proc/meminfo), or for kernels
# before 3.14 that lack it, MemFree + Buffers + Cached. Empty when FILE cannot be read or names neither.
function(quillmere_available_memory_mib file out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(STRINGS "${file}" lines REGEX "^(MemAvailable|MemFree|Buffers|Cached):")
  set(available "")
  set(fallback 0)
  set(fallback_seen OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z]+): *([0-9]+) kB$")
      if(CMAKE_MATCH_1 STREQUAL "MemAvailable")
        set(available ${CMAKE_MATCH_2})
      else()
        math(EXPR fallback "${fallback} + ${CMAKE_MATCH_2}")
        set(fallback_seen ON)
      endif()
    endif()
  endforeach()
  if(available STREQUAL "" AND fallback_seen)
    set(available ${fallback})
  endif()
  if(NOT available STREQUAL "")
    math(EXPR available "${available} / 1024")
    set(${out} ${available} PARENT_SCOPE)
  endif()
endfunction()

# Sets OUT_COMPILE and OUT_LINK to the pool depths for MEMORY_MIB at the debug-information LEVEL, and
# OUT_HEAVIEST, OUT_COMPILE_COST, OUT_LINK_COST and OUT_BUDGET to the figures they come from: the
# heaviest compile, one link and as many further compiles as fit, then the links the rest leaves room
# for (at most four: test programs link at the end while other batches still compile). Both are at
# least 1: a build smaller than one job of each still runs, one job at a time (the configure warns).
function(quillmere_job_pool_depths memory_mib level instrumented out_compile out_link out_heaviest
                                   out_compile_cost out_link_cost out_budget)
  if(NOT DEFINED QUILLMERE_COMPILE_COST_${level})
    message(FATAL_ERROR "job pools: no figures for the debug-information level '${level}'")
  endif()
  set(heaviest ${QUILLMERE_HEAVIEST_COMPILE_${level}})
  set(compile_cost ${QUILLMERE_COMPILE_COST_${level}})
  set(link_cost ${QUILLMERE_LINK_COST_${level}})
  if(instrumented)
    foreach(cost heaviest compile_cost link_cost)
      math(EXPR ${cost} "${${cost}} * ${QUILLMERE_INSTRUMENTED_COST_PERCENT} / 100")
    endforeach()
  endif()
  math(EXPR budget "${memory_mib} * ${QUILLMERE_JOB_POOL_SHARE} / 100")
  math(EXPR left "${budget} - ${heaviest} - ${link_cost}")
  set(compile 1)
  if(left GREATER 0)
    math(EXPR compile "1 + ${left} / ${compile_cost}")
  endif()
  math(EXPR left "${budget} - ${heaviest} - (${compile} - 1) * ${compile_cost}")
  set(link 1)
  if(left GREATER 0)
    math(EXPR link "${left} / ${link_cost}")
  endif()
  if(link LESS 1)
    set(link 1)
  elseif(link GREATER 4)
    set(link 4)
  endif()
  set(${out_compile} ${compile} PARENT_SCOPE)
  set(${out_link} ${link} PARENT_SCOPE)
  set(${out_heaviest} ${heaviest} PARENT_SCOPE)
  set(${out_compile_cost} ${compile_cost} PARENT_SCOPE)
  set(${out_link_cost} ${link_cost} PARENT_SCOPE)
  set(${out_budget} ${budget} PARENT_SCOPE)
endfunction()

# The memory figure: QUILLMERE_BUILD_MEMORY_MIB when set, else what MEMINFO says is available now. Fails
# on a figure that is not a whole number of MiB.
function(quillmere_build_memory meminfo out)
  if(NOT "${QUILLMERE_BUILD_MEMORY_MIB}" STREQUAL "")
    if(NOT QUILLMERE_BUILD_MEMORY_MIB MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "QUILLMERE_BUILD_MEMORY_MIB is '${QUILLMERE_BUILD_MEMORY_MIB}'; it takes a whole "
                          "number of MiB above 0, or nothing to use the memory available at configure time")
    endif()
    set(${out} ${QUILLMERE_BUILD_MEMORY_MIB} PARENT_SCOPE)
  else()
    quillmere_available_memory_mib("${meminfo}" memory)
    set(${out} "${memory}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED QUILLMERE_DEBUG_INFO)
    set(QUILLMERE_DEBUG_INFO full)
  endif()
  if(NOT DEFINED QUILLMERE_MEMINFO)
    set(QUILLMERE_MEMINFO /proc/meminfo)
  endif()
  quillmere_build_memory("${QUILLMERE_MEMINFO}" memory)
  if(memory STREQUAL "")
    message(FATAL_ERROR "job pools: no memory figure: ${QUILLMERE_MEMINFO} names no available memory")
  endif()
  quillmere_job_pool_depths(${memory} "${QUILLMERE_DEBUG_INFO}" "${QUILLMERE_INSTRUMENTED}" compile link
                            heaviest compile_cost link_cost budget)
  message("memory=${memory} budget=${budget} heaviest=${heaviest} compile_cost=${compile_cost} "
          "link_cost=${link_cost} compile=${compile} link=${link}")
  return()
endif()

set(QUILLMERE_BUILD_MEMORY_MIB "" CACHE STRING
    "MiB of memory the build plans its Ninja job pools with (60 % of it); empty: MemAvailable at configure time")
quillmere_build_memory(/proc/meminfo quillmere_memory)
if(quillmere_memory STREQUAL "")
  message(STATUS "Job pools: no available memory found in /proc/meminfo; ninja runs as many jobs as it "
                 "picks (set QUILLMERE_BUILD_MEMORY_MIB to bound them)")
else()
  set(quillmere_instrumented OFF)
  if(QUILLMERE_SANITIZE OR QUILLMERE_FUZZ)
    set(quillmere_instrumented ON)
  endif()
  quillmere_job_pool_depths(${quillmere_memory} "${QUILLMERE_DEBUG_INFO}" ${quillmere_instrumented}
                            quillmere_compile_jobs quillmere_link_jobs quillmere_heaviest
                            quillmere_compile_cost quillmere_link_cost quillmere_budget)
  set_property(GLOBAL PROPERTY JOB_POOLS quillmere_compile=${quillmere_compile_jobs}
                                         quillmere_link=${quillmere_link_jobs})
  math(EXPR quillmere_one_of_each "${quillmere_heaviest} + ${quillmere_link_cost}")
  if(quillmere_one_of_each GREATER quillmere_budget)
    message(WARNING "Job pools: ${quillmere_budget} MiB (${QUILLMERE_JOB_POOL_SHARE} % of ${quillmere_memory} MiB) is "
                    "less than one compile and one link need (${quillmere_one_of_each} MiB); the build runs one "
                    "job of each at a time and may still run short of memory")
  endif()
  set(CMAKE_JOB_POOL_COMPILE quillmere_compile)
  set(CMAKE_JOB_POOL_LINK quillmere_link)
  message(STATUS "Job pools: compile ${quillmere_compile_jobs} (${quillmere_heaviest} MiB for the heaviest, "
                 "${quillmere_compile_cost} MiB for each other), link ${quillmere_link_jobs} (${quillmere_link_cost} "
                 "MiB each), within ${quillmere_budget} MiB, ${QUILLMERE_JOB_POOL_SHARE} % of ${quillmere_memory} MiB")
endif()
