# Pack reassembly shared by the live preview and the workers.
jt_add_test(jtnet_pack_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workers/pack_frame_test.cpp
  LIBS JTNet
  LABELS workers)
# The record download worker over an HTTP API login, through the JSON media stream client.
pkg_check_modules(JT_ROAD_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
jt_add_test(jtnet_record_road_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workers/record_road_http_test.cpp
  LIBS JTNet devsim_core jtnet_http_peers record PkgConfig::JT_ROAD_JSONCPP
  TIMEOUT 120
  LABELS "workers;http")
# The two-way talk worker over an HTTP API login, through the JSON media stream talk client.
jt_add_test(jtnet_talk_road_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workers/talk_road_http_test.cpp
  LIBS JTNet devsim_core jtnet_http_peers PkgConfig::JT_ROAD_JSONCPP
  TIMEOUT 120
  LABELS "workers;http")
