# db2convert for Windows (included from app/CMakeLists.txt): the front-end
# files of app/ that know no Qt, the Windows dialog of app/windows/ and the
# resources. A program of the windowing kind (no console window of its own).
enable_language(RC)
add_library(db2app STATIC
  ${PROJECT_SOURCE_DIR}/app/command_line.cpp
  ${PROJECT_SOURCE_DIR}/app/engine_calls.cpp
  ${PROJECT_SOURCE_DIR}/app/table_steps.cpp
  ${PROJECT_SOURCE_DIR}/app/front_end.cpp
  ${PROJECT_SOURCE_DIR}/app/terminal.cpp
  ${PROJECT_SOURCE_DIR}/app/terminal_modes.cpp
  ${PROJECT_SOURCE_DIR}/app/windows/progress_dialog_win32.cpp)
target_include_directories(db2app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(db2app PUBLIC db2conv db2isam comctl32)
target_compile_options(db2app PRIVATE ${DB2_WARNINGS})
target_compile_definitions(db2app PRIVATE DB2_VERSION="${PROJECT_VERSION}")

add_executable(db2convert WIN32 ${PROJECT_SOURCE_DIR}/app/windows/db2convert_main.cpp
  ${PROJECT_SOURCE_DIR}/resources/db2convert.rc)
target_link_libraries(db2convert PRIVATE db2app)
target_compile_options(db2convert PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${DB2_WARNINGS}>)
# The GUI program's entry point is still main().
target_link_options(db2convert PRIVATE -mwindows)
install(TARGETS db2convert RUNTIME DESTINATION bin)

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
