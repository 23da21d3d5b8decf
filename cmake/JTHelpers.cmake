include(${CMAKE_CURRENT_LIST_DIR}/JTUnity.cmake)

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

# jt_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [COST s] [QT] [TSAN_SUPPRESS <name>...]
#             [RESOURCE_LOCK <name>])
# One GoogleTest executable registered with CTest. QT runs it with the offscreen platform. COST: the
# seconds a test of it takes as a rule, for a program whose tests take far longer than most: CTest
# starts the costliest first, so on a fresh build tree (no timings of an earlier run, as in CI) the
# longest tests do not start last and hold the end of the run alone.
# TSAN_SUPPRESS names the cmake/tsan-<name>.supp files its ThreadSanitizer run needs besides libc's
# (every test) and Qt's (which QT brings): races inside third-party libraries whose locking TSan
# cannot see.
function(jt_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT;COST;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;TSAN_SUPPRESS" ${ARGN})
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
  # Malloc stacks stay on the fast (frame-pointer) unwinder: a leak's first frame is the library
  # that allocated it, which is what the suppressions name, and our own code keeps its frame
  # pointers. The slow unwinder on every allocation made each TLS connection (thousands of OpenSSL
  # allocations) take seconds, and the web tests ran out of their time-outs.
  if(T_QT)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
    list(PREPEND T_TSAN_SUPPRESS qt)
  endif()
  jt_tsan_suppressions(tsan_supp libc ${T_TSAN_SUPPRESS})
  list(APPEND env "TSAN_OPTIONS=suppressions=${tsan_supp}")
  list(APPEND env "ASAN_OPTIONS=${asan}")
  # Listed when CTest runs, not at build time: a binary just linked is never run by the build.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests writes each value of PROPERTIES as a property of its own, so list values
  # (several labels, the environment) are set by a file CTest reads after the discovered list.
  # CTest sets the environment itself: a launcher process per test cost more than many tests.
  set(props "ENVIRONMENT [==[${env}]==]")
  if(T_LABELS)
    string(APPEND props " LABELS [==[${T_LABELS}]==]")
  endif()
  if(T_COST)
    string(APPEND props " COST ${T_COST}")
  endif()
  # Tests that load the machine on purpose (floods) run one at a time beside everything else.
  if(T_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==]")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# jt_add_fuzz(<name> DIR <dir> BINARY <exe> SECONDS <n> SCRIPT <run script> [ARGS ...] [TIMEOUT s] LABELS ...
#             [DEPENDS <target>...] [VARS <var>=<value>...])
# A libFuzzer target run by CTest for a few seconds; skipped (77) when it could not be built. The
# fuzzers of every <dir> build by clang in one project (tests/fuzz; the main compiler may lack
# -fsanitize=fuzzer), so that the product code they share compiles once. DEPENDS: targets of this
# build the project needs first; VARS: variables it is configured with.
function(jt_add_fuzz name)
  cmake_parse_arguments(F "" "DIR;BINARY;SECONDS;SCRIPT;TIMEOUT" "LABELS;ARGS;DEPENDS;VARS" ${ARGN})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 60)
  endif()
  find_program(JT_CLANGXX NAMES clang++ clang++-14)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT JT_CLANGXX)
    return()
  endif()
  get_property(pending GLOBAL PROPERTY JT_FUZZ_DIRS SET)
  if(NOT pending)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL jt_fuzz_project)
  endif()
  set_property(GLOBAL APPEND PROPERTY JT_FUZZ_DIRS ${F_DIR})
  set_property(GLOBAL APPEND PROPERTY JT_FUZZ_DEPENDS ${F_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY JT_FUZZ_VARS ${F_VARS})
  add_test(NAME ${name} COMMAND ${F_SCRIPT} ${CMAKE_BINARY_DIR}/fuzzers/${F_BINARY} ${F_SECONDS} ${F_ARGS})
  # Its run lasts its seconds: it starts among the first (see COST at jt_add_test).
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${F_TIMEOUT} LABELS "${F_LABELS}"
                       COST ${F_SECONDS})
endfunction()

# The one project of all jt_add_fuzz folders, once every folder has been added.
function(jt_fuzz_project)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(cxx ${CMAKE_CXX_COMPILER})
  else()
    set(cxx ${JT_CLANGXX})
  endif()
  get_property(dirs GLOBAL PROPERTY JT_FUZZ_DIRS)
  get_property(depends GLOBAL PROPERTY JT_FUZZ_DEPENDS)
  get_property(vars GLOBAL PROPERTY JT_FUZZ_VARS)
  list(REMOVE_DUPLICATES dirs)
  list(JOIN dirs "|" dirs)
  set(args)
  foreach(v IN LISTS vars)
    list(APPEND args -D${v})
  endforeach()
  set(after)
  if(depends)
    set(after DEPENDS ${depends})
  endif()
  include(ExternalProject)
  ExternalProject_Add(fuzzers
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzzers
    LIST_SEPARATOR |
    CMAKE_ARGS -G Ninja -DCMAKE_CXX_COMPILER=${cxx} -DJT_SOURCE_ROOT=${PROJECT_SOURCE_DIR}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DCMAKE_CXX_COMPILER_LAUNCHER=${JT_COMPILER_LAUNCHER}
               -DJT_FUZZ_DIRS=${dirs} ${args}
    ${after}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
endfunction()
