# Packages, made by CPack from the install (in a release build:
# `cmake --build --preset release --target package`, into build/release/packages/).
#
# Two components, one package each:
#   programs     the programs in bin/, their manual pages and a short doc
#                folder (the package "db2convert")
#   development  the engine for programs of its own: its headers, its static
#                libraries, a CMake package (find_package(db2isam), target
#                db2isam::db2isam) and a pkg-config file (the package
#                "db2isam-dev")
#
# The generator is chosen per platform: a Debian package here; on Windows
# cmake/packaging_windows.cmake (when it is there) chooses its own and sets
# what it needs before CPack is included at the end of this file.
include(CMakePackageConfigHelpers)

set(DB2_PACKAGE_CONTACT "db2convert maintainers" CACHE STRING
    "The maintainer the packages name")

# --- programs -----------------------------------------------------------
# The programs install themselves (install(TARGETS ... DESTINATION bin) in
# their folders, in the default component "programs"), and so do their
# manual pages (man/). The doc folder:
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/conversion.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)

# --- development --------------------------------------------------------
# The engine's libraries, from the top of the ladder down, and its public
# headers (include/isam/, nothing of the engine's own folders), under
# include/db2isam/ with the names a program includes them by
# ("isam/isam.h").
set(DB2_ENGINE_LIBRARIES db2isam db2index db2storage db2platform)
file(GLOB DB2_ENGINE_HEADERS RELATIVE ${PROJECT_SOURCE_DIR}/include CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/include/isam/*.h)

set(db2_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/db2isam)
foreach(header ${DB2_ENGINE_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/include/${header} DESTINATION ${db2_include_dir}/${dir}
          COMPONENT development)
endforeach()

# The headers need C++20 wherever they are used.
target_compile_features(db2isam INTERFACE cxx_std_20)
install(TARGETS ${DB2_ENGINE_LIBRARIES} EXPORT db2isamTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${db2_include_dir})
set(db2_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/db2isam)
install(EXPORT db2isamTargets NAMESPACE db2isam:: DESTINATION ${db2_cmake_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/db2isamConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/db2isamConfig.cmake
                              INSTALL_DESTINATION ${db2_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/db2isamConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/db2isamConfig.cmake
              ${PROJECT_BINARY_DIR}/db2isamConfigVersion.cmake
        DESTINATION ${db2_cmake_dir} COMPONENT development)

set(db2_pc_libs "")
foreach(lib ${DB2_ENGINE_LIBRARIES})
  string(APPEND db2_pc_libs " -l${lib}")
endforeach()
# The pkg-config file finds the prefix from its own place, as the CMake
# package does, so that the package may be unpacked anywhere.
file(RELATIVE_PATH db2_pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" db2_pc_prefix "${db2_pc_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/db2isam.pc.in ${PROJECT_BINARY_DIR}/db2isam.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/db2isam.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# --- the packages -------------------------------------------------------
set(CPACK_PACKAGE_NAME db2convert)
set(CPACK_PACKAGE_VENDOR "${DB2_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_CONTACT "${DB2_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Upgrade of a medical practice database to the layouts of version 2")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_COMPONENT_PROGRAMS_DISPLAY_NAME "Programs")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "db2convert converts the thirteen tables of a practice's data folder and of every \
facility folder below it to the layouts of database version 2, keeping the old \
tables in a backup folder; isamcheck, isamdump and db2sample check, print and \
write table files.")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "Engine development files")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The embedded ISAM engine of db2convert as static libraries, with its headers, a \
CMake package (find_package(db2isam)) and a pkg-config file (db2isam).")

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake OPTIONAL)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME db2convert)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME db2isam-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
endif()

include(CPack)

# The packages' test (cmake/package_test.sh) makes the Debian packages,
# unpacks them into a scratch root and runs the programs from there on a
# sample, and builds a program of its own against the development package.
# It runs in builds without sanitizers, which are what a package carries.
find_program(DB2_DPKG dpkg)
if(DB2_BUILD_TESTS AND NOT WIN32 AND DB2_DPKG AND TARGET db2convert AND TARGET db2sample
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_test(NAME package COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh
                                ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${DB2_MAN1_PROGRAMS})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600)
endif()

# The engine's consumers need its public headers alone: every source of
# tools/, convert/, app/ and sample/ that is not a test compiles with the
# installed include folder and the project's non-engine folders
# (cmake/public_headers_check.cmake). And the example program (examples/)
# builds against the installed development files, with the CMake package
# and with pkg-config, and prints what examples/patients.expected holds
# (cmake/example_test.sh).
if(DB2_BUILD_TESTS AND NOT WIN32)
  add_test(NAME public_headers
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DSCRATCH=${PROJECT_BINARY_DIR}/public_headers_check -P
                   ${CMAKE_CURRENT_LIST_DIR}/public_headers_check.cmake)
  set_tests_properties(public_headers PROPERTIES LABELS package TIMEOUT 900)
  add_test(NAME example
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/example_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${CMAKE_CXX_COMPILER} "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}")
  set_tests_properties(example PROPERTIES LABELS package TIMEOUT 600)
endif()
