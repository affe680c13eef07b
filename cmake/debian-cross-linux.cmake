# Cross toolchain for Linux on ARM with Debian 12's cross compilers, read by
# the file of each architecture (aarch64-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake) once it has set TOLVARE_CROSS_TRIPLET,
# TOLVARE_DEBIAN_ARCH, TOLVARE_QEMU, TOLVARE_QEMU_CPU, TOLVARE_CROSS_LOADER
# (the dynamic loader, from libc6 of that architecture) and
# CMAKE_SYSTEM_PROCESSOR.
#
# The target's libraries are Debian's packages of that architecture,
# installed beside the native ones (multiarch: libdeflate-dev:ARCH,
# zlib1g-dev:ARCH, libgtest-dev:ARCH), so they are found under
# /usr/lib/<triplet> and their .pc files in /usr/lib/<triplet>/pkgconfig.
# zopfli's package has no Multi-Arch field: installing another
# architecture's would replace the native one, so scripts/build-cross.sh
# unpacks it into a folder of its own instead, TOLVARE_CROSS_DEPS (cache
# variable, or the environment variable of that name), which is searched
# first. Never the build machine's own libraries.
#
# ctest and the test discovery run the ARM programs through qemu-user
# (CMAKE_CROSSCOMPILING_EMULATOR); a program that a test's program starts
# needs the kernel to start it, through binfmt_misc (see build-cross.sh).
# The emulated processor is TOLVARE_QEMU_CPU, a Raspberry Pi's core rather
# than qemu's own, which has every extension of the architecture. The
# emulator is started with it in QEMU_CPU, which qemu reads and hands on
# in the emulated program's environment, so that every ARM program a test
# starts through binfmt_misc runs on that core too, however ctest is run.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOLVARE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOLVARE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOLVARE_CROSS_TRIPLET})

if(NOT TOLVARE_CROSS_DEPS AND DEFINED ENV{TOLVARE_CROSS_DEPS})
  set(TOLVARE_CROSS_DEPS "$ENV{TOLVARE_CROSS_DEPS}")
endif()
set(TOLVARE_CROSS_DEPS "${TOLVARE_CROSS_DEPS}" CACHE PATH
    "Root of the unpacked ${TOLVARE_DEBIAN_ARCH} packages that are not multi-arch (zopfli)")
# try_compile projects read this file again and must see the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVARE_CROSS_DEPS)

# The unpacked packages first (they keep Debian's usr/ layout), then the
# machine's own root, where only the <triplet> folders hold this
# architecture's libraries.
set(CMAKE_FIND_ROOT_PATH /)
if(TOLVARE_CROSS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TOLVARE_CROSS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, limited to this architecture's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TOLVARE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(TOLVARE_QEMU_EXECUTABLE ${TOLVARE_QEMU})
find_program(TOLVARE_ENV_EXECUTABLE env)
if(TOLVARE_QEMU_EXECUTABLE AND TOLVARE_ENV_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${TOLVARE_ENV_EXECUTABLE};QEMU_CPU=${TOLVARE_QEMU_CPU};${TOLVARE_QEMU_EXECUTABLE}")
endif()
