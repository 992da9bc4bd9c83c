# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX
# threading flavour of GCC, which has std::thread and std::mutex), running
# the built programs under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TZ_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TZ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TZ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TZ_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TZ_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TZ_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Programs run under Wine: ctest and gtest_discover_tests go through
# wine-run.sh, which runs wine64 with the program's output in a file of its
# own (see there why).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# Libraries and headers come from the mingw-w64 sysroot; header-only
# packages (CMake package files) may come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# One self-contained executable: no libgcc, libstdc++ or winpthread DLLs
# next to it, only the system's own DLLs in its import table.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
