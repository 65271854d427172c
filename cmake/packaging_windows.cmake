# The Windows package: `cmake --install` of the windows preset gives a folder
# with the four programs (bin/) and the practice's short text; CPack makes a
# .zip of it (cpack -G ZIP in build/windows).
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-practice.txt DESTINATION . RENAME README.txt)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME db2convert)
set(CPACK_PACKAGE_VENDOR "db2convert")
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_PACKAGE_FILE_NAME "db2convert-${PROJECT_VERSION}-windows-x64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
