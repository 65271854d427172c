# Each folder is one static library made of its *.cpp files; its *_test.cpp files
# form one test executable beside it. A folder may name sub-folders of its own
# in DB2_PARTS (set before the calls below): their files belong to the same
# library and test executable. Warnings are errors in our own code.
set(DB2_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror)
# GCC 12 at -O3 reports a false -Wrestrict inside std::string for
# "literal" + std::string (GCC bug 105329); keep it a warning there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND DB2_WARNINGS -Wno-error=restrict)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows_tests.cmake)

function(db2_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(part ${DB2_PARTS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${part}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  # Files of a folder that a build leaves out (one front-end of two).
  foreach(excluded ${DB2_EXCLUDED_SOURCES})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    # The sources' own folder and the engine's public headers (include/)
    # while building; an install names its own (cmake/packaging.cmake).
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                              $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    target_compile_options(${name} PRIVATE ${DB2_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                 $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(db2_tests name)
  if(NOT DB2_BUILD_TESTS)
    return()
  endif()
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(part ${DB2_PARTS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${part}/*_test.cpp)
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${patterns})
  if(WIN32)
    foreach(skipped ${DB2_WINDOWS_SKIPPED_TESTS})
      list(REMOVE_ITEM tests ${PROJECT_SOURCE_DIR}/${skipped})
    endforeach()
  endif()
  if(tests)
    add_executable(${name} ${tests})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_options(${name} PRIVATE ${DB2_WARNINGS})
    target_compile_definitions(${name} PRIVATE
      DB2_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      DB2_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/testdata")
    if(WIN32)
      # The POSIX calls the tests use for scratch folders (mkdtemp, setenv).
      target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/testsupport/posix_compat.h)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${DB2_WINDOWS_SKIPPED_FILTER}"
        PROPERTIES LABELS ${name})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS ${name})
    endif()
  endif()
endfunction()

# A program that `cmake --install` puts into bin/. The target `programs`
# (made at the end of the top CMakeLists.txt) builds every one of them, so
# that a build of that target alone (scripts/demo) can be installed: the
# install needs every program it installs built.
function(db2_program name)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
  set_property(GLOBAL APPEND PROPERTY DB2_PROGRAMS ${name})
endfunction()
