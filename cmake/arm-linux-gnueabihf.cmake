# Cross toolchain for 32-bit ARM Linux with hardware floating point
# (Debian's armhf: ARMv7, Thumb-2, VFPv3-D16) with Debian 12's
# g++-arm-linux-gnueabihf. The rest is debian-cross-linux.cmake.
#
#   cmake -S . -B build-armhf/build -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DTOLVARE_CROSS_DEPS=$PWD/build-armhf/deps

set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOLVARE_CROSS_TRIPLET arm-linux-gnueabihf)
set(TOLVARE_DEBIAN_ARCH armhf)
set(TOLVARE_QEMU qemu-arm-static)
set(TOLVARE_CROSS_LOADER /lib/ld-linux-armhf.so.3)
# The oldest core that Debian's armhf runs on in a Raspberry Pi (2).
set(TOLVARE_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
