# Cross-building for 64-bit Windows with MinGW-w64 (the posix thread model,
# for std::thread and std::mutex). The programs are linked statically: they
# need no DLL beyond those of Windows itself. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DB2_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DB2_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DB2_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DB2_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${DB2_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C library's thread-safe time conversions (localtime_r, asctime_r), as
# on POSIX; Unicode forms of the Windows API by default.
set(CMAKE_CXX_FLAGS_INIT "-D_POSIX_THREAD_SAFE_FUNCTIONS=200112L -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Test executables run under Wine, through the wrapper that finds it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
