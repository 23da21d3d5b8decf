# Private protocol: message head, envelopes, SRP-6a login, blocking socket.
if(NOT TARGET devsim_privproto)
  add_library(devsim_privproto STATIC
    ${CMAKE_SOURCE_DIR}/tests/devsim/PrivProtoDevice.cpp
    ${CMAKE_SOURCE_DIR}/tests/devsim/SrpServer.cpp)
  target_include_directories(devsim_privproto PUBLIC ${CMAKE_SOURCE_DIR}/tests/devsim)
  target_link_libraries(devsim_privproto PUBLIC JTNet)
  jt_warnings(devsim_privproto)
endif()

jt_add_test(test_privproto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MsgHeadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MsgCodecTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Srp6ClientTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EnvelopeInteropTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SyncSocketTest.cpp
  LIBS JTNet devsim_privproto
  LABELS privproto)
target_compile_definitions(test_privproto PRIVATE
  JT_PYTHON3="/usr/bin/python3" JT_TEST_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}/scripts")
