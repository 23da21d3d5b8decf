# JSON media stream protocol, stream clients, the wz_net_ API and the live preview worker.
find_package(OpenSSL REQUIRED)
pkg_check_modules(JT_STREAM_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
# The frame payloads, messages and JSON reader in process; the live preview, remote playback and
# record download over the protocol against devsim.
jt_add_test(jtnet_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_payload_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stream_msg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wz_net_live_test.cpp ${CMAKE_CURRENT_LIST_DIR}/preview_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wz_net_record_test.cpp ${CMAKE_CURRENT_LIST_DIR}/callback_end_test.cpp
  LIBS JTNet devsim_core record record_test_media PkgConfig::JT_STREAM_JSONCPP OpenSSL::Crypto
  TIMEOUT 120
  LABELS stream)
target_include_directories(jtnet_stream_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/record ${PROJECT_SOURCE_DIR}/tests/JTNet)
# The message and frame parsers under libFuzzer for a few seconds (see fuzz/CMakeLists.txt).
jt_add_fuzz(stream_fuzz DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz BINARY stream_fuzz SECONDS 8
  SCRIPT ${PROJECT_SOURCE_DIR}/tests/JTNet/fuzz/run_fuzz.sh TIMEOUT 60 LABELS stream fuzz)

