# Ninja job pools sized from memory. Ninja picks its job count from the cores alone (cores + 2), and one
# test batch with full debug information takes well over a gigabyte: on a machine with many cores and
# little memory an unbounded build runs out of it. At configure time the compile and link pools are sized
# so that the jobs they let run at once need at most 60 % of the memory found; ninja's -j still caps the
# total by cores.
#
# Included by the top-level CMakeLists.txt, or run on its own to print the depths for given figures:
#   cmake -DQUILLMERE_BUILD_MEMORY_MIB=8192 -DQUILLMERE_DEBUG_INFO=full -P cmake/job_pools.cmake
#   -> memory=8192 budget=4915 compile_cost=... link_cost=... compile=2 link=1
# (also -DQUILLMERE_INSTRUMENTED=ON for a sanitizer or fuzz build, -DQUILLMERE_MEMINFO=FILE to read FILE
# instead of /proc/meminfo when no figure is given).

# The share of the memory found that the build plans with, in percent.
set(QUILLMERE_JOB_POOL_SHARE 60)
# Peak resident memory of the heaviest job of each kind, in MiB, per debug-information level, measured
# with .ci/unit-memory (GCC 12, the figures and the units are in docs/testing.md) and rounded up: a
# compile is the heaviest unity test batch, a link the heaviest test program or the shared library.
set(QUILLMERE_COMPILE_COST_none 1300)
set(QUILLMERE_COMPILE_COST_lines 1350)
set(QUILLMERE_COMPILE_COST_full 1750)
set(QUILLMERE_LINK_COST_none 150)
set(QUILLMERE_LINK_COST_lines 400)
set(QUILLMERE_LINK_COST_full 1200)
# Sanitizer and fuzz builds (AddressSanitizer's and the coverage instrumentation's code) take more per
# job, in percent of the figures above.
set(QUILLMERE_INSTRUMENTED_COST_PERCENT 140)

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
# OUT_COMPILE_COST, OUT_LINK_COST and OUT_BUDGET to the figures they come from. Links are reserved a
# quarter of the budget (at least one link, at most four: test programs link at the end while other
# batches still compile), compiles take the rest. Both are at least 1: a build smaller than one job of
# each still runs, one job at a time (and the configure says so).
function(quillmere_job_pool_depths memory_mib level instrumented out_compile out_link out_compile_cost
                                   out_link_cost out_budget)
  if(NOT DEFINED QUILLMERE_COMPILE_COST_${level})
    message(FATAL_ERROR "job pools: no figures for the debug-information level '${level}'")
  endif()
  set(compile_cost ${QUILLMERE_COMPILE_COST_${level}})
  set(link_cost ${QUILLMERE_LINK_COST_${level}})
  if(instrumented)
    math(EXPR compile_cost "${compile_cost} * ${QUILLMERE_INSTRUMENTED_COST_PERCENT} / 100")
    math(EXPR link_cost "${link_cost} * ${QUILLMERE_INSTRUMENTED_COST_PERCENT} / 100")
  endif()
  math(EXPR budget "${memory_mib} * ${QUILLMERE_JOB_POOL_SHARE} / 100")
  math(EXPR link "${budget} / 4 / ${link_cost}")
  if(link LESS 1)
    set(link 1)
  elseif(link GREATER 4)
    set(link 4)
  endif()
  math(EXPR compile "(${budget} - ${link} * ${link_cost}) / ${compile_cost}")
  if(compile LESS 1)
    # Not even one compile beside the links: one compile, and only as many links as fit beside it.
    set(compile 1)
    math(EXPR fitting "(${budget} - ${compile_cost}) / ${link_cost}")
    if(fitting LESS link)
      set(link ${fitting})
    endif()
    if(link LESS 1)
      set(link 1)
    endif()
  endif()
  set(${out_compile} ${compile} PARENT_SCOPE)
  set(${out_link} ${link} PARENT_SCOPE)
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
                            compile_cost link_cost budget)
  message("memory=${memory} budget=${budget} compile_cost=${compile_cost} link_cost=${link_cost} "
          "compile=${compile} link=${link}")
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
                            quillmere_compile_jobs quillmere_link_jobs quillmere_compile_cost
                            quillmere_link_cost quillmere_budget)
  set_property(GLOBAL PROPERTY JOB_POOLS quillmere_compile=${quillmere_compile_jobs}
                                         quillmere_link=${quillmere_link_jobs})
  math(EXPR quillmere_one_of_each "${quillmere_compile_cost} + ${quillmere_link_cost}")
  if(quillmere_one_of_each GREATER quillmere_budget)
    message(WARNING "Job pools: ${quillmere_budget} MiB (${QUILLMERE_JOB_POOL_SHARE} % of ${quillmere_memory} MiB) is "
                    "less than one compile and one link need (${quillmere_one_of_each} MiB); the build runs one "
                    "job of each at a time and may still run short of memory")
  endif()
  set(CMAKE_JOB_POOL_COMPILE quillmere_compile)
  set(CMAKE_JOB_POOL_LINK quillmere_link)
  message(STATUS "Job pools: ${quillmere_compile_jobs} compiles (${quillmere_compile_cost} MiB each) and "
                 "${quillmere_link_jobs} links (${quillmere_link_cost} MiB each) within ${quillmere_budget} "
                 "MiB, ${QUILLMERE_JOB_POOL_SHARE} % of ${quillmere_memory} MiB")
endif()
