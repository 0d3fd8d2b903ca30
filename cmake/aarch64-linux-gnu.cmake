# Cross-building for 64-bit ARM Linux with the GNU cross toolchain:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The target's libraries (zlib, GoogleTest, ...) are found in the multiarch
# folders of the build machine (/usr/lib/aarch64-linux-gnu, Debian's arm64
# packages) or in the cross toolchain's own root (/usr/aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QEL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QEL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QEL_CROSS_TRIPLE})

# Programs run on the build machine; libraries, headers and packages are the
# target's, from the cross root or from the multiarch folders below /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# With user-mode emulation at hand, ctest and the test discovery run the
# aarch64 programs through it. Dynamically linked ones find the loader and
# libraries in the multiarch folders (Debian's libc6:arm64, libstdc++6:arm64);
# qemu gets no -L sysroot, since qemu 7.2 given one hangs in the child of
# every fork().
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(QEL_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEL_QEMU_AARCH64})
  endif()
endif()
