# Private protocol: message head, envelopes, SRP-6a login, blocking socket.

jt_add_test(test_privproto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol/MsgHeadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/MsgCodecTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/Srp6ClientTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/EnvelopeInteropTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/SyncSocketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/ReadAheadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/EnvelopeOpenerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol/MsgTypesTest.cpp
  LIBS JTNet devsim_core
  LABELS privproto)
target_compile_definitions(test_privproto PRIVATE
  JT_PYTHON3="/usr/bin/python3" JT_TEST_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}/scripts")

# The parsers under libFuzzer for a few seconds: built by clang as a project of its own (see
# fuzz/CMakeLists.txt) when the main compiler has no -fsanitize=fuzzer.
find_program(JT_CLANGXX NAMES clang++ clang++-14)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(JT_FUZZ_CXX ${CMAKE_CXX_COMPILER})
else()
  set(JT_FUZZ_CXX ${JT_CLANGXX})
endif()
if(JT_FUZZ_CXX)
  include(ExternalProject)
  ExternalProject_Add(privproto_fuzz
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/privproto_fuzz
    CMAKE_ARGS -G Ninja -DCMAKE_CXX_COMPILER=${JT_FUZZ_CXX} -DJT_SOURCE_ROOT=${CMAKE_SOURCE_DIR}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DCMAKE_CXX_COMPILER_LAUNCHER=${JT_COMPILER_LAUNCHER}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  add_test(NAME privproto_fuzz
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh ${CMAKE_BINARY_DIR}/privproto_fuzz/msg_fuzz 8)
  set_tests_properties(privproto_fuzz PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS "privproto;fuzz")
  # The parsers of timed-request answers.
  add_test(NAME rsp_fuzz
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh ${CMAKE_BINARY_DIR}/privproto_fuzz/rsp_fuzz 8)
  set_tests_properties(rsp_fuzz PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS "conn;fuzz")
endif()
