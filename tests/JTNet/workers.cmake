# Job workers against devsim's worker exchanges, on loopback.
pkg_check_modules(JT_WORKERS_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
jt_add_test(jtnet_workers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/upgrade_test.cpp ${CMAKE_CURRENT_LIST_DIR}/picture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/alarm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp ${CMAKE_CURRENT_LIST_DIR}/talk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oneshot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_batch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/side_job_test.cpp
  LIBS JTNet devsim_core record PkgConfig::JT_WORKERS_JSONCPP
  TIMEOUT 180
  LABELS workers)
