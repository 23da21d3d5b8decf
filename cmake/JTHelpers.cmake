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

# Test programs share one precompiled header of each kind. GCC takes a precompiled header only
# with the same code-generation flags and the same definitions of the macros it tests: Qt's
# programs build -fPIC (the others -fPIE) with Qt's macros, so they have a host of their own.
# Called once before the tests are added.
function(jt_test_pch_hosts)
  if(NOT JT_PCH OR TARGET jt_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/jt_pch_host.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "int main() { return 0; }\n")
  add_executable(jt_test_pch ${src})
  target_link_libraries(jt_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  jt_precompile(jt_test_pch STD NET TEST)
  find_package(Qt5 QUIET COMPONENTS Widgets)
  if(Qt5_FOUND)
    add_executable(jt_qt_test_pch ${src})
    target_link_libraries(jt_qt_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads Qt5::Widgets)
    jt_precompile(jt_qt_test_pch STD NET TEST QT)
  endif()
endfunction()

# The shared precompiled header a test program can take: none for one on Qt without its widgets.
function(jt_test_pch_host out libs)
  set(host jt_test_pch)
  if(libs MATCHES "(^|;)(jtapp|Qt5::Widgets)(;|$)")
    set(host jt_qt_test_pch)
  elseif(libs MATCHES "(^|;)Qt5::")
    set(host "")
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# jt_warnings(<target>): our warning set on a target of our own code.
function(jt_warnings target)
  target_compile_options(${target} PRIVATE ${JT_WARNINGS})
endfunction()

# jt_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [QT])
# One GoogleTest executable registered with CTest. QT runs it with the offscreen platform.
function(jt_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Tests sit in sub-folders; their shared fixtures at the folder of the CMakeLists.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  jt_warnings(${name})
  if(JT_PCH)
    jt_test_pch_host(host "${T_LIBS}")
    if(host AND TARGET ${host})
      target_precompile_headers(${name} REUSE_FROM ${host})
    endif()
  endif()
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
