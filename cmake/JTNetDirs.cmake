# The folders of the device SDK's classes; their headers are included by name.
set(JTNET_SOURCE_DIRS core search protocol lookup session http stream workers tunnel)
get_filename_component(JTNET_ROOT ${CMAKE_CURRENT_LIST_DIR}/../JTNet ABSOLUTE)
set(JTNET_INCLUDE_DIRS ${JTNET_ROOT})
foreach(dir IN LISTS JTNET_SOURCE_DIRS)
  list(APPEND JTNET_INCLUDE_DIRS ${JTNET_ROOT}/${dir})
endforeach()
