# Cross-builds the Windows program on Debian with MinGW-w64 (packages g++-mingw-w64-x86-64,
# opencl-headers, nlohmann-json3-dev): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUELTO_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX thread model brings std::thread and friends through winpthreads.
set(CMAKE_C_COMPILER ${QUELTO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELTO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELTO_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QUELTO_MINGW_PREFIX}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${QUELTO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Header-only and target-neutral: the OpenCL and JSON headers of the build machine serve as they are.
set(QUELTO_HOST_INCLUDE_DIR /usr/include)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
