# Pack reassembly shared by the live preview and the workers.
jt_add_test(jtnet_pack_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pack_frame_test.cpp
  LIBS JTNet
  LABELS workers)
