# Helpers every library folder uses: one library per folder, its tests in one executable beside it.

# envelark_library(NAME SOURCES ... DEPENDS ...)
function(envelark_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${ENVELARK_WARNINGS} ${ENVELARK_COVERAGE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# envelark_tests(NAME SOURCES ... DEPENDS ... [LABEL unit|peer|...])
function(envelark_tests name)
  if(ENVELARK_FUZZ)
    return()  # the fuzzing build makes fuzz targets only
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ENVELARK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

# envelark_fuzz(NAME SOURCES ... DEPENDS ... [SECONDS n]): a libFuzzer target (a file defining
# LLVMFuzzerTestOneInput), made only in the fuzzing build (scripts/fuzz, clang), where CTest runs
# it for a bounded time under the label "fuzz". Inputs it must always survive go in a folder
# NAME_corpus beside its source, which it starts from.
function(envelark_fuzz name)
  if(NOT ENVELARK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ENVELARK_WARNINGS} ${ENVELARK_COVERAGE})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}_work")
  set(seeds "${CMAKE_CURRENT_SOURCE_DIR}/${name}_corpus")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
      sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' $(test -d '${seeds}' && echo '${seeds}')"
      $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
