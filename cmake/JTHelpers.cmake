# jt_warnings(<target>): our warning set on a target of our own code.
function(jt_warnings target)
  target_compile_options(${target} PRIVATE ${JT_WARNINGS})
endfunction()

# jt_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [QT])
# One GoogleTest executable registered with CTest. QT runs it with the offscreen platform.
function(jt_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  jt_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(asan "detect_leaks=1:abort_on_error=0")
  set(env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(T_QT)
    # Qt's offscreen plugin leaks at exit; full malloc stacks let the suppression find its frames.
    string(APPEND asan ":fast_unwind_on_malloc=0")
    list(APPEND env "QT_QPA_PLATFORM=offscreen" "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-qt.supp"
                    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-qt.supp")
  endif()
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
