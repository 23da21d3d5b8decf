# device/: the device model (records, lists, dispatcher, roads) inside the jtapp library.
target_sources(jtapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoLogin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoDispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoNetwork.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoMulticast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoUpgrade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoExport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ParamBackup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoPassword.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamParams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoOsd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OsdParams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoRecovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoReboot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RebootCommand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoInitial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoChange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoAutoUpgrade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BatchUpgradeMachine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BatchRefindSearch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoMng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceRoads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiSearchReply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoWebApi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebApiCrypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DevicePassword.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebApiSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OperationStop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AccountRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FirmwareImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MaintenanceRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfo.h
  ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoMng.h)
pkg_check_modules(JT_DEVMODEL_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
target_link_libraries(jtapp PUBLIC JTNet multicast PkgConfig::JT_DEVMODEL_JSONCPP)
