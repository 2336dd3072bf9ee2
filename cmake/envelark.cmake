# Helpers every library folder uses: one library per folder, its tests in one executable beside it.

# Include roots. A library's public headers are reached as "folder/header.h" through a folder of
# links of its own in the build tree; the folder's other headers only through the folder's
# private root, which its own libraries and its tests have. No target has src/ on its path, so an
# include of a library that a target doesn't link, or of another library's private header,
# doesn't compile; scripts/check-includes reads the same PUBLIC_HEADERS lists.
set(ENVELARK_INCLUDE_ROOT "${PROJECT_BINARY_DIR}/include")

# The private root of the folder being configured (src/<folder>): its every header.
function(envelark_private_root out)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(root "${ENVELARK_INCLUDE_ROOT}/private/${folder}")
  if(NOT IS_SYMLINK "${root}/${folder}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC)
  endif()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# The public root of library NAME, holding links to the listed headers of the current folder.
function(envelark_public_root name out)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(root "${ENVELARK_INCLUDE_ROOT}/public/${name}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}/${folder}")
  foreach(header ${ARGN})
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
      message(FATAL_ERROR "${name}: no public header ${header} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${header}" "${root}/${folder}/${header}" SYMBOLIC)
  endforeach()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# envelark_library(NAME [SOURCES ...] PUBLIC_HEADERS ... DEPENDS ...): a static library, or a
# header-only one without SOURCES.
function(envelark_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_HEADERS;DEPENDS" ${ARGN})
  envelark_public_root(${name} public ${ARG_PUBLIC_HEADERS})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${public}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  envelark_private_root(private)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${public}" PRIVATE "${private}")
  target_compile_options(${name} PRIVATE ${ENVELARK_WARNINGS} ${ENVELARK_COVERAGE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# envelark_test_support(NAME [SOURCES ...] PUBLIC_HEADERS ... DEPENDS ...): helpers that several
# test programs share, compiled once like the tests themselves, or header-only without SOURCES.
function(envelark_test_support name)
  if(ENVELARK_FUZZ)
    return()
  endif()
  envelark_library(${name} ${ARGN})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE GTest::gtest)
    return()
  endif()
  target_compile_options(${name} PRIVATE -g1)
  target_link_libraries(${name} PUBLIC GTest::gtest)
endfunction()

# Lets an executable of the current folder (a test helper, a program) reach the folder's every
# header, as the folder's tests do.
function(envelark_folder_headers target)
  envelark_private_root(private)
  target_include_directories(${target} PRIVATE "${private}")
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
  # Line tables are enough to read a failing test's stack; full debug information only slows the
  # build.
  target_compile_options(${name} PRIVATE ${ENVELARK_WARNINGS} -g1)
  envelark_folder_headers(${name})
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
  envelark_folder_headers(${name})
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
