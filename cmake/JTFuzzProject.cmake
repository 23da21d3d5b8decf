# Shared by the libFuzzer projects under tests/*/fuzz. Each is a CMake project of its own (built by
# clang through jt_add_fuzz) that includes this file from ${JT_SOURCE_ROOT}/cmake.
include(${CMAKE_CURRENT_LIST_DIR}/JTNetDirs.cmake)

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

# jt_fuzz_executable(<name> SOURCES ... [INCLUDES ...] [LIBS ...])
# A fuzzer with address and undefined-behaviour checks; any finding stops the run.
function(jt_fuzz_executable name)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  # Line tables are all a finding's stack trace needs, at a third less compile time than -g.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -gline-tables-only -O1)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  if(F_LIBS)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
  endif()
endfunction()
