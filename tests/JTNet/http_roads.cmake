# Workers over an HTTP API login against devsim's web API: the record download worker through the
# JSON media stream client, the two-way talk worker through its talk client, the alarm request
# worker and the picture capture.
pkg_check_modules(JT_HTTP_ROADS_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
jt_add_test(jtnet_http_roads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workers/record_road_http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers/talk_road_http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workers/http_roads_test.cpp
  LIBS JTNet devsim_core jtnet_http_peers record PkgConfig::JT_HTTP_ROADS_JSONCPP
  TIMEOUT 120
  LABELS "workers;http")
