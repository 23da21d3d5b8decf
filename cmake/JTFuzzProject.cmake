# The helpers of the libFuzzer project (tests/fuzz, built by clang through jt_add_fuzz), included
# from ${JT_SOURCE_ROOT}/cmake.
include(${CMAKE_CURRENT_LIST_DIR}/JTNetDirs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/JTUnity.cmake)

# Ends the calling project quietly when the compiler cannot build libFuzzer targets: a macro, so
# that return() leaves the caller's file.
macro(jt_require_libfuzzer)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles(
    "#include <cstdint>
     #include <cstddef>
     extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
    JT_HAS_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT JT_HAS_LIBFUZZER)
    message(STATUS "${PROJECT_NAME}: the compiler has no -fsanitize=fuzzer; nothing to build")
    return()
  endif()
endmacro()

# Address and undefined-behaviour checks, any finding stopping the run. Line tables are all a
# finding's stack trace needs, at a third less compile time than -g.
set(JT_FUZZ_CHECKS -fsanitize=address,undefined -fno-sanitize-recover=undefined -gline-tables-only -O1)

# jt_fuzz_library(<name> SOURCES ... [INCLUDES ...] [DEFINES ...] [OPTIONS ...] [LIBS ...])
# Product code shared by fuzzers: coverage-instrumented, without libFuzzer's main, compiled in
# units once for every fuzzer that links it. INCLUDES, DEFINES and LIBS pass on to its users;
# OPTIONS stay with its own files. Built only when a fuzzer links it.
function(jt_fuzz_library name)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;DEFINES;OPTIONS;LIBS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${F_SOURCES})
  target_include_directories(${name} PUBLIC ${F_INCLUDES})
  target_compile_definitions(${name} PUBLIC ${F_DEFINES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link ${JT_FUZZ_CHECKS} ${F_OPTIONS})
  target_link_libraries(${name} PUBLIC ${F_LIBS})
  jt_unity(${name} ALL)
endfunction()

# jt_fuzz_executable(<name> SOURCES <harness> [INCLUDES ...] [LIBS ...])
# A fuzzer: its harness with libFuzzer's main, linked with the jt_fuzz_library targets it tests.
function(jt_fuzz_executable name)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${JT_FUZZ_CHECKS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  jt_unity(${name} ALL)
endfunction()
