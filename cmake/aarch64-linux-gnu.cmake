# Cross toolchain for 64-bit ARM Linux (Debian's arm64: Raspberry Pi OS
# 64-bit) with Debian 12's g++-aarch64-linux-gnu. The rest is
# debian-cross-linux.cmake.
#
#   cmake -S . -B build-arm64/build -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DTOLVARE_CROSS_DEPS=$PWD/build-arm64/deps

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOLVARE_CROSS_TRIPLET aarch64-linux-gnu)
set(TOLVARE_DEBIAN_ARCH arm64)
set(TOLVARE_QEMU qemu-aarch64-static)
set(TOLVARE_CROSS_LOADER /lib/ld-linux-aarch64.so.1)
# The oldest core of a 64-bit Raspberry Pi (3, Zero 2 W); 4 and 5 have more.
set(TOLVARE_QEMU_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
