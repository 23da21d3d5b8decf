# Job workers against devsim's worker exchanges, on loopback.
pkg_check_modules(JT_WORKERS_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
jt_add_test(jtnet_workers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/workers/upgrade_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workers/picture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers/alarm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workers/download_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers/playback_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workers/talk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers/oneshot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workers/concurrency_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers/frame_batch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workers/side_job_test.cpp
    # Each callback of each worker ending its worker, alone and beside another thread.
    ${CMAKE_CURRENT_LIST_DIR}/workers/callback_end_test.cpp
    # The release of the SDK under live worker and connection handles.
    ${CMAKE_CURRENT_LIST_DIR}/core/release_test.cpp
    # Pack reassembly shared by the live preview and the workers.
    ${CMAKE_CURRENT_LIST_DIR}/workers/pack_frame_test.cpp
  LIBS JTNet devsim_core record PkgConfig::JT_WORKERS_JSONCPP
  TIMEOUT 180
  LABELS workers)

# Files the SDK writes where its caller names them, on small full disks: tmpfs file systems in the
# program's own mount namespace (tests/diskbed; root needed, else the tests skip).
jt_add_test(jtnet_file_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/workers/full_disk_test.cpp
  LIBS JTNet devsim_core diskbed
  TIMEOUT 120
  LABELS workers)
