# Main window, title bar, tool bar and dialogs; included from this folder's CMakeLists.txt.
jt_add_test(app_mainwindow_tests
  SOURCES
    QtAppEnvironment.cpp
    shell/MainWindowTestMain.cpp
    shell/ToolBarFrameTest.cpp
    shell/TitleBarFrameTest.cpp
    shell/MainFrameTest.cpp
    shell/DialogsTest.cpp
    shell/CatalogueCoverageTest.cpp
    ${JT_APP_RESOURCES}
  LIBS jtapp Qt5::Test
  QT TIMEOUT 120)
target_compile_definitions(app_mainwindow_tests PRIVATE JT_APP_SOURCE_DIR="${PROJECT_SOURCE_DIR}/app")
