# db2convert for Windows (included from app/CMakeLists.txt): the
# progress dialog on the Windows API from the resource script
# resources/db2convert.rc, in place of the Qt dialog.
enable_language(RC)
set(DB2_PARTS windows)
set(DB2_EXCLUDED_SOURCES progress_dialog.cpp conversion_app.cpp)
db2_library(db2app DEPS db2conv db2platform_windows_ui)
target_compile_definitions(db2app PRIVATE DB2_VERSION="${PROJECT_VERSION}")

# The dialog template, the icon and the manifest; every program that shows
# the dialog links them.
set(db2_resources ${PROJECT_SOURCE_DIR}/resources/db2convert.rc)
set_property(SOURCE ${db2_resources} APPEND PROPERTY OBJECT_DEPENDS
  ${PROJECT_SOURCE_DIR}/resources/app_icon.ico ${PROJECT_SOURCE_DIR}/resources/db2convert.manifest)

# A console program: started from a command prompt it prints there
# (--console) or keeps the prompt waiting while its dialog is open; started
# from the desktop it lets go of the console window the system opened for
# it (app/windows/conversion_app.cpp).
add_executable(db2convert db2convert_main.cpp ${db2_resources})
target_include_directories(db2convert PRIVATE ${PROJECT_SOURCE_DIR}/resources)
target_link_libraries(db2convert PRIVATE db2app db2isam)
target_compile_options(db2convert PRIVATE ${DB2_WARNINGS})
install(TARGETS db2convert RUNTIME DESTINATION bin)

# The dialog's tests show real windows: they run under Wine on a virtual
# display of their own (scripts/wine-display), all in one process, and are
# skipped where Wine or Xvfb is missing.
if(DB2_BUILD_TESTS)
  file(GLOB db2_dialog_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
  # The test below that works db2convert.exe from a program of its own.
  list(REMOVE_ITEM db2_dialog_tests ${CMAKE_CURRENT_SOURCE_DIR}/windows/progress_dialog_win32_test.cpp)
  add_executable(app_dialog_tests ${db2_dialog_tests} ${db2_resources})
  target_include_directories(app_dialog_tests PRIVATE ${PROJECT_SOURCE_DIR}/resources)
  target_link_libraries(app_dialog_tests PRIVATE db2app db2isam db2sample_lib GTest::gtest_main GTest::gmock)
  target_compile_options(app_dialog_tests PRIVATE ${DB2_WARNINGS})
  add_dependencies(app_dialog_tests db2convert)
  target_compile_definitions(app_dialog_tests PRIVATE DB2CONVERT_PATH="$<TARGET_FILE:db2convert>")
  add_test(NAME app_dialog_tests COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-display $<TARGET_FILE:app_dialog_tests>)
  set_tests_properties(app_dialog_tests PROPERTIES SKIP_RETURN_CODE 77 LABELS app_dialog_tests)
endif()

# The dialog's test starts db2convert.exe (and db2sample.exe for its sample)
# and works its window from outside; it needs a display (Xvfb under Wine).
if(DB2_BUILD_TESTS)
  add_executable(app_tests ${PROJECT_SOURCE_DIR}/app/windows/progress_dialog_win32_test.cpp)
  target_link_libraries(app_tests PRIVATE GTest::gtest_main)
  target_compile_options(app_tests PRIVATE ${DB2_WARNINGS}
    -include ${PROJECT_SOURCE_DIR}/testsupport/posix_compat.h)
  target_include_directories(app_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(app_tests PRIVATE db2platform)
  add_dependencies(app_tests db2convert db2sample)
  target_compile_definitions(app_tests PRIVATE DB2CONVERT_PATH="$<TARGET_FILE:db2convert>"
    DB2SAMPLE_PATH="$<TARGET_FILE:db2sample>")
  gtest_discover_tests(app_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS app_tests)
endif()
