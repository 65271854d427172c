# db2convert for Windows (included from app/CMakeLists.txt): the front-end
# files of app/ that know no Qt, the Windows dialog of app/windows/ and the
# resources. A program of the windowing kind (no console window of its own).
enable_language(RC)
add_library(db2app STATIC
  ${PROJECT_SOURCE_DIR}/app/command_line.cpp
  ${PROJECT_SOURCE_DIR}/app/engine_calls.cpp
  ${PROJECT_SOURCE_DIR}/app/table_steps.cpp
  ${PROJECT_SOURCE_DIR}/app/terminal.cpp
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
