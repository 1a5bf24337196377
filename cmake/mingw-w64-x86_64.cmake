# Cross-builds for 64-bit Windows with MinGW-w64 from a Linux host, and runs the results under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix-threads variants: their C++ runtime has std::thread and std::mutex, which the win32
# variants of GCC 12 lack.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)

# Libraries, headers and packages come from the MinGW tree, or from roots the user adds (such as a
# GoogleTest built for the target), never from the host; programs run on the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, and gtest_discover_tests at build time, run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
