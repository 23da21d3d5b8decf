# The alarm request worker and the picture capture over an HTTP API login, against devsim's web API.
pkg_check_modules(JT_HTTP_ROADS_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
jt_add_test(jtnet_http_roads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workers/http_roads_test.cpp
  LIBS JTNet devsim_core jtnet_http_peers PkgConfig::JT_HTTP_ROADS_JSONCPP
  TIMEOUT 120
  LABELS "workers;http")
