# Batched units. A file's cost is mostly parsing the library headers it includes (Boost.Asio and
# Beast, Qt, GoogleTest), not its own code, so the files of a target compile JT_UNITY_BATCH at a
# time, as one unit. CMake's own unity build includes the files by absolute path, which would
# put the checkout's folder into ccache's key; these units include them relative to the unit, so
# a clone in another folder builds from the cache. Code compiled this way keeps file-local names
# apart: a helper of one file must not clash with another file's.
option(JT_UNITY "Compile the files of each target in batches, as one unit each" ON)
set(JT_UNITY_BATCH 16 CACHE STRING "Files compiled together as one unit")

# jt_unity(<target>): the target's own C++ files compile JT_UNITY_BATCH at a time. Generated
# files, C files and files with settings of their own compile alone.
function(jt_unity target)
  if(NOT JT_UNITY OR JT_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(files)
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${srcdir})
    set(own FALSE)
    foreach(prop GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                 SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(v ${abs} TARGET_DIRECTORY ${target} ${prop})
      if(v)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND files ${abs})
    endif()
  endforeach()
  list(LENGTH files n)
  if(n LESS 2)
    return()
  endif()
  set(dir ${bindir}/${target}.unity)
  set(units)
  set(content)
  set(count 0)
  set(index 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${dir} ${f})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL JT_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${dir}/unit_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND units ${dir}/unit_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/unit_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND units ${dir}/unit_${index}.cpp)
  endif()
  set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${units})
endfunction()

# jt_unity_dir(<dir>): jt_unity for every program and library under <dir>, sub-folders included.
# KEEP_OPT: targets left at the build's optimisation; the rest compile at -O0 (test code).
function(jt_unity_dir dir)
  cmake_parse_arguments(U "O0" "" "KEEP_OPT" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(U_O0 AND NOT t IN_LIST U_KEEP_OPT)
      target_compile_options(${t} PRIVATE -O0)
    endif()
    jt_unity(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    jt_unity_dir(${sub} ${ARGN})
  endforeach()
endfunction()

# jt_warnings(<target>): our warning set on a target of our own code.
function(jt_warnings target)
  target_compile_options(${target} PRIVATE ${JT_WARNINGS})
endfunction()

# jt_tsan_suppressions(<out-var> <name>...): a ThreadSanitizer suppression file holding
# cmake/tsan-<name>.supp of each name (one name: that file itself; several: joined into one under
# the build folder, as TSAN_OPTIONS takes one file). Editing a part reconfigures.
function(jt_tsan_suppressions out)
  list(LENGTH ARGN n)
  if(n EQUAL 1)
    set(${out} ${PROJECT_SOURCE_DIR}/cmake/tsan-${ARGN}.supp PARENT_SCOPE)
    return()
  endif()
  set(text "")
  foreach(name IN LISTS ARGN)
    set(part ${PROJECT_SOURCE_DIR}/cmake/tsan-${name}.supp)
    file(READ ${part} body)
    string(APPEND text "${body}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
  endforeach()
  list(JOIN ARGN "-" joined)
  set(file ${CMAKE_BINARY_DIR}/tsan/${joined}.supp)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# jt_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [QT] [TSAN_SUPPRESS <name>...])
# One GoogleTest executable registered with CTest. QT runs it with the offscreen platform.
# TSAN_SUPPRESS names the cmake/tsan-<name>.supp files its ThreadSanitizer run needs besides libc's
# (every test) and Qt's (which QT brings): races inside third-party libraries whose locking TSan
# cannot see.
function(jt_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT" "SOURCES;LIBS;LABELS;TSAN_SUPPRESS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Tests sit in sub-folders; their shared fixtures at the folder of the CMakeLists.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  jt_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(asan "detect_leaks=1:abort_on_error=0")
  # The leak suppressions name third-party libraries only; tests that bring Qt up on a display of
  # their own (the OpenGL views) load them without QT.
  set(env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1" "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-qt.supp")
  if(T_QT)
    # Qt's offscreen plugin leaks at exit; full malloc stacks let the suppression find its frames.
    string(APPEND asan ":fast_unwind_on_malloc=0")
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
    list(PREPEND T_TSAN_SUPPRESS qt)
  endif()
  jt_tsan_suppressions(tsan_supp libc ${T_TSAN_SUPPRESS})
  list(APPEND env "TSAN_OPTIONS=suppressions=${tsan_supp}")
  list(APPEND env "ASAN_OPTIONS=${asan}")
  # gtest_discover_tests flattens PROPERTIES, so a list-valued ENVIRONMENT (or an empty LABELS)
  # would lose values; the environment goes in through the test launcher instead.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Listed when CTest runs, not at build time: a binary just linked is never run by the build.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# jt_add_fuzz(<name> DIR <dir> BINARY <exe> SECONDS <n> SCRIPT <run script> [ARGS ...] [TIMEOUT s] LABELS ...)
# A libFuzzer target built by clang as a project of its own (the main compiler may lack
# -fsanitize=fuzzer) and run by CTest for a few seconds; skipped (77) when it could not be built.
function(jt_add_fuzz name)
  cmake_parse_arguments(F "" "DIR;BINARY;SECONDS;SCRIPT;TIMEOUT" "LABELS;ARGS" ${ARGN})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 60)
  endif()
  find_program(JT_CLANGXX NAMES clang++ clang++-14)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(cxx ${CMAKE_CXX_COMPILER})
  else()
    set(cxx ${JT_CLANGXX})
  endif()
  if(NOT cxx)
    return()
  endif()
  include(ExternalProject)
  ExternalProject_Add(${name}
    SOURCE_DIR ${F_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${name}
    CMAKE_ARGS -G Ninja -DCMAKE_CXX_COMPILER=${cxx} -DJT_SOURCE_ROOT=${CMAKE_SOURCE_DIR}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DCMAKE_CXX_COMPILER_LAUNCHER=${JT_COMPILER_LAUNCHER}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  add_test(NAME ${name} COMMAND ${F_SCRIPT} ${CMAKE_BINARY_DIR}/${name}/${F_BINARY} ${F_SECONDS} ${F_ARGS})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${F_TIMEOUT} LABELS "${F_LABELS}")
endfunction()
