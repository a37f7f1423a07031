# The job pools' configure logic, run in script mode (the test build.job_pools):
#   cmake -DPOOLS=cmake/job_pools.cmake -DWORK=DIR [-DSOURCE_DIR=. -DGENERATOR=Ninja] -P cmake/job_pools_test.cmake
# 1. a table of memory figures and debug-information levels through the script entry of POOLS: every
#    depth at least 1 and links at most 4, the jobs of both pools within 60 % of the figure whenever more
#    than one job of a kind runs, a smaller figure never a larger compile pool, more debug information or
#    instrumentation never a larger compile pool (links take what the compiles leave, so their pool may
#    go either way), and the machines named in docs/testing.md at the depths written there;
# 2. the memory figure read from meminfo files written here, and the figures that must fail;
# 3. with SOURCE_DIR: a real configure with a small forced figure writes that figure's pools into
#    build.ninja and puts the compiles and links in them.
cmake_minimum_required(VERSION 3.25)
set(failures 0)
macro(fail)
  message(SEND_ERROR ${ARGV})
  math(EXPR failures "${failures} + 1")
endmacro()

# Runs POOLS in script mode with the -D arguments ARGN; sets result (exit status), output and the
# parsed figures (memory budget heaviest compile_cost link_cost compile link).
function(pools)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${POOLS} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  # Messages come wrapped at the terminal's width: one space for every run of blanks.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  set(result ${status} PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
  foreach(key memory budget heaviest compile_cost link_cost compile link)
    set(${key} "" PARENT_SCOPE)
    if(out MATCHES "(^| )${key}=([0-9]+)")
      set(${key} ${CMAKE_MATCH_2} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# 1. The table: MiB for each level, plain and instrumented. The figures run from a 2 GiB container
# through an 8 GiB laptop (about 6.5 GiB available) to a 64 GiB workstation.
set(figures 2048 4096 6500 8192 12000 15000 23000 65536)
set(levels none lines full)
foreach(instrumented OFF ON)
  foreach(level IN LISTS levels)
    set(previous_compile 0)
    foreach(figure IN LISTS figures)
      pools(-DQUILLMERE_BUILD_MEMORY_MIB=${figure} -DQUILLMERE_DEBUG_INFO=${level}
            -DQUILLMERE_INSTRUMENTED=${instrumented})
      set(row "${figure} MiB, ${level}, instrumented ${instrumented}")
      if(NOT result EQUAL 0 OR compile STREQUAL "" OR link STREQUAL "")
        fail("${row}: the script failed or printed no depths: ${output}")
        continue()
      endif()
      math(EXPR share "${figure} * 60 / 100")
      if(NOT memory EQUAL figure OR NOT budget EQUAL share)
        fail("${row}: planned with ${memory} MiB and a budget of ${budget} MiB, not ${figure} and ${share}")
      endif()
      if(compile LESS 1 OR link LESS 1 OR link GREATER 4)
        fail("${row}: depths compile=${compile} link=${link} out of range")
      endif()
      math(EXPR need "${heaviest} + (${compile} - 1) * ${compile_cost} + ${link} * ${link_cost}")
      if((compile GREATER 1 OR link GREATER 1) AND need GREATER budget)
        fail("${row}: compile=${compile} link=${link} need ${need} MiB, over the budget of ${budget}")
      endif()
      if(compile LESS previous_compile)
        fail("${row}: more memory gave a smaller compile pool (${previous_compile} -> ${compile})")
      endif()
      set(previous_compile ${compile})
      set(compile_${instrumented}_${level}_${figure} ${compile})
      set(link_${instrumented}_${level}_${figure} ${link})
    endforeach()
  endforeach()
endforeach()
foreach(figure IN LISTS figures)
  foreach(kind compile)
    foreach(pair "OFF_none;OFF_lines" "OFF_lines;OFF_full" "OFF_none;ON_none" "OFF_full;ON_full")
      list(GET pair 0 lighter)
      list(GET pair 1 heavier)
      if(${kind}_${heavier}_${figure} GREATER ${kind}_${lighter}_${figure})
        fail("${figure} MiB: ${heavier} gave a larger ${kind} pool (${${kind}_${heavier}_${figure}}) than "
             "${lighter} (${${kind}_${lighter}_${figure}})")
      endif()
    endforeach()
  endforeach()
endforeach()
# The depths docs/testing.md gives: figure, level, compile, link.
foreach(row
  "2048;full;1;1"
  "6500;none;2;4"
  "6500;lines;2;3"
  "6500;full;1;1"
  "15000;lines;6;2"
  "15000;full;3;3"
  "23000;none;10;2"
  "23000;lines;10;1"
  "23000;full;6;1")
  list(GET row 0 figure)
  list(GET row 1 level)
  list(GET row 2 want_compile)
  list(GET row 3 want_link)
  if(NOT compile_OFF_${level}_${figure} EQUAL want_compile OR NOT link_OFF_${level}_${figure} EQUAL want_link)
    fail("${figure} MiB, ${level}: compile=${compile_OFF_${level}_${figure}} link=${link_OFF_${level}_${figure}}, "
         "the documentation says compile=${want_compile} link=${want_link}")
  endif()
endforeach()

# 2. The memory figure. meminfo files as Linux writes them: MemAvailable wins; a kernel without it
# counts free memory and the page cache; a file naming neither, or none at all, gives no figure; an
# override that is not a whole number of MiB above 0 fails with a message naming the variable.
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/meminfo-available" "MemTotal:       24678072 kB\nMemFree:         1000000 kB\nMemAvailable:   10485760 kB\nBuffers:           43448 kB\nCached:          1531636 kB\n")
file(WRITE "${WORK}/meminfo-old" "MemTotal:        8388608 kB\nMemFree:         2097152 kB\nBuffers:         1048576 kB\nCached:          1048576 kB\nSwapCached:      9999999 kB\n")
file(WRITE "${WORK}/meminfo-empty" "MemTotal:        8388608 kB\n")
foreach(row "available;10240" "old;4096")
  list(GET row 0 name)
  list(GET row 1 want)
  pools(-DQUILLMERE_MEMINFO=${WORK}/meminfo-${name} -DQUILLMERE_DEBUG_INFO=full)
  if(NOT result EQUAL 0 OR NOT memory EQUAL want)
    fail("meminfo-${name}: memory '${memory}' (status ${result}), want ${want}: ${output}")
  endif()
endforeach()
# An override beats the file.
pools(-DQUILLMERE_MEMINFO=${WORK}/meminfo-available -DQUILLMERE_BUILD_MEMORY_MIB=3000)
if(NOT memory EQUAL 3000)
  fail("QUILLMERE_BUILD_MEMORY_MIB=3000 beside a meminfo file: memory '${memory}': ${output}")
endif()
foreach(row "-DQUILLMERE_MEMINFO=${WORK}/meminfo-empty;names no available memory"
            "-DQUILLMERE_MEMINFO=${WORK}/no-such-file;names no available memory"
            "-DQUILLMERE_BUILD_MEMORY_MIB=8G;QUILLMERE_BUILD_MEMORY_MIB is '8G'"
            "-DQUILLMERE_BUILD_MEMORY_MIB=0;QUILLMERE_BUILD_MEMORY_MIB is '0'"
            "-DQUILLMERE_BUILD_MEMORY_MIB=-512;QUILLMERE_BUILD_MEMORY_MIB is '-512'"
            "-DQUILLMERE_DEBUG_INFO=most|-DQUILLMERE_BUILD_MEMORY_MIB=4096;no figures for the debug-information level 'most'")
  list(GET row 0 arguments)
  list(GET row 1 want)
  string(REPLACE "|" ";" arguments "${arguments}")
  pools(${arguments})
  string(FIND "${output}" "${want}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    fail("${arguments}: status ${result}, want a failure saying \"${want}\": ${output}")
  endif()
endforeach()

# 3. A real configure with a forced figure: build.ninja holds the pools of that figure and the compile
# and link steps run in them.
if(SOURCE_DIR)
  set(figure 2048)
  pools(-DQUILLMERE_BUILD_MEMORY_MIB=${figure} -DQUILLMERE_DEBUG_INFO=full)
  set(binary "${WORK}/configure-small-memory")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${binary} -G ${GENERATOR}
                          -DQUILLMERE_BUILD_MEMORY_MIB=${figure} -DQUILLMERE_DEBUG_INFO=full
                          -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF -DQUILLMERE_SANITIZE=
                          -DQUILLMERE_FUZZ=OFF
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    fail("configure with QUILLMERE_BUILD_MEMORY_MIB=${figure} failed: ${out}")
  else()
    file(READ "${binary}/build.ninja" ninja)
    file(READ "${binary}/CMakeFiles/rules.ninja" rules)
    foreach(pool "quillmere_compile;${compile}" "quillmere_link;${link}")
      list(GET pool 0 name)
      list(GET pool 1 depth)
      string(FIND "${rules}" "pool ${name}\n  depth = ${depth}\n" at)
      if(at EQUAL -1)
        fail("the rules of a ${figure} MiB configure have no 'pool ${name}' of depth ${depth}")
      endif()
    endforeach()
    string(REGEX MATCH "build quillmere-hexaplume/CMakeFiles/engine_quillmere[^\n]*plugin_entry[^\n]*\\.o:[^\n]*\n([ ][^\n]*\n)*" object "${ninja}")
    string(REGEX MATCH "build [^\n]*libengine_quillmere\\.so[^\n]*\n([ ][^\n]*\n)*" library "${ninja}")
    foreach(edge "object;quillmere_compile" "library;quillmere_link")
      list(GET edge 0 what)
      list(GET edge 1 name)
      if(NOT ${what} MATCHES "\n  pool = ${name}\n")
        fail("the shared library's ${what} step does not run in the pool ${name}: '${${what}}'")
      endif()
    endforeach()
  endif()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "job pools: ${failures} failures")
endif()
message("job pools: every case holds")
