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

# The parsers under libFuzzer for a few seconds (see fuzz/CMakeLists.txt).
jt_add_fuzz(privproto_fuzz DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz BINARY msg_fuzz SECONDS 8
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh LABELS privproto fuzz)
# The parsers of timed-request answers.
jt_add_fuzz(rsp_fuzz DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz BINARY rsp_fuzz SECONDS 8
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh LABELS conn fuzz)
