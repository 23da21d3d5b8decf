# Precompiled headers. The standard library, Boost.Asio/Beast with TLS, GoogleTest and Qt reach
# most files of the larger targets; each target parses them once instead of once per file.
option(JT_PCH "Precompile the heavy library headers" ON)
set(JT_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map> <vector>)
set(JT_PCH_NET <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/post.hpp> <boost/asio/read.hpp> <boost/asio/write.hpp>
  <boost/asio/connect.hpp> <boost/asio/strand.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)
# Only for targets that link OpenSSL: these headers define objects that call it.
set(JT_PCH_TLS <boost/asio/ssl.hpp> <boost/beast/ssl.hpp>)
set(JT_PCH_QT <QObject> <QString> <QStringList> <QList> <QVector> <QMap> <QVariant> <QTimer> <QThread>
  <QEvent> <QDebug> <QFile> <QDir> <QApplication> <QWidget> <QDialog> <QFrame> <QLabel> <QPushButton>
  <QToolButton> <QLineEdit> <QComboBox> <QBoxLayout> <QMouseEvent> <QPainter> <QAbstractTableModel>)
set(JT_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# jt_precompile(<target> <set>...): the target precompiles the named header sets (STD NET TLS QT TEST).
function(jt_precompile target)
  if(NOT JT_PCH)
    return()
  endif()
  set(headers)
  foreach(set IN LISTS ARGN)
    foreach(h IN LISTS JT_PCH_${set})
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# jt_test_code(<dir>): settings for the programs and helper libraries of the tests under <dir>
# (its sub-folders included), called once after they are added. Test code compiles at -O0
# without a precompiled header: a test file's cost is parsing the library headers, which -O2
# adds to and which a shared precompiled header of some 250 MB makes dearer to map than to
# parse. For the same reason the files of a target compile JT_TEST_UNITY_BATCH at a time, as one
# unit. The simulators named in JT_TEST_KEEP_OPT are built like the product.
set(JT_TEST_UNITY_BATCH 16 CACHE STRING "Test files compiled together as one unit (0: all of a target)")
function(jt_test_code dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(t IN_LIST JT_TEST_KEEP_OPT)
      continue()
    endif()
    target_compile_options(${t} PRIVATE -O0)
    # A unit of one file gains nothing and would hash its absolute path into ccache's key.
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.(cpp|cc|c)$")
    list(LENGTH srcs n)
    if(n GREATER 1)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${JT_TEST_UNITY_BATCH})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    jt_test_code(${sub})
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
  set(env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(T_QT)
    # Qt's offscreen plugin leaks at exit; full malloc stacks let the suppression find its frames.
    string(APPEND asan ":fast_unwind_on_malloc=0")
    list(APPEND env "QT_QPA_PLATFORM=offscreen" "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-qt.supp")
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
