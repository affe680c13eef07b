# Cross toolchain for 64-bit Windows with Debian 12's mingw-w64.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTOLVARE_WINDOWS_DEPS=$PWD/build-windows/deps
#
# TOLVARE_WINDOWS_DEPS (cache variable, or the environment variable of that
# name) is the prefix that scripts/build-windows-deps.sh filled: lib/,
# include/, lib/pkgconfig/ and lib/cmake/. find_package, find_library,
# find_path and pkg-config look there and in mingw-w64's own sysroot
# (/usr/x86_64-w64-mingw32, which has zlib), never in the build machine's
# /usr. Entries of CMAKE_PREFIX_PATH are searched too.
#
# Programs link statically (libgcc, libstdc++, winpthread and, where a
# static archive exists, every other library), so an .exe needs only the
# DLLs that Windows itself ships.
#
# ctest runs test programs through Wine (CMAKE_CROSSCOMPILING_EMULATOR),
# quietly and in the Wine prefix TOLVARE_WINEPREFIX (default: the
# environment's WINEPREFIX, else wineprefix/ in the build folder). Create
# that prefix once before ctest, as `wineboot -i` would do it on a first
# test anyway, slowly and in parallel with the other tests:
#   WINEPREFIX=<it> WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wineboot -i

# Read a second time as CMAKE_USER_MAKE_RULES_OVERRIDE, after CMake's MinGW
# platform file: there it prefers import libraries (libz.dll.a) to static
# archives (libz.a), which would make the .exe need zlib1.dll.
if(CMAKE_FIND_LIBRARY_SUFFIXES)
  list(REMOVE_ITEM CMAKE_FIND_LIBRARY_SUFFIXES .dll.a)
  return()
endif()
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_FILE}")

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVARE_MINGW_TRIPLET x86_64-w64-mingw32)

# The posix flavour: its libstdc++ implements std::thread and std::mutex on
# winpthread; the win32 flavour of GCC 12 has no std::thread.
set(CMAKE_C_COMPILER ${TOLVARE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVARE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVARE_MINGW_TRIPLET}-windres)
# CMake derives binutils' names from the compiler's only when the compiler
# has no suffix such as -posix; the host's ar would otherwise be taken.
set(CMAKE_AR ${TOLVARE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLVARE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_NM ${TOLVARE_MINGW_TRIPLET}-gcc-nm-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TOLVARE_MINGW_TRIPLET}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${TOLVARE_MINGW_TRIPLET}-strip CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

if(NOT TOLVARE_WINDOWS_DEPS AND DEFINED ENV{TOLVARE_WINDOWS_DEPS})
  set(TOLVARE_WINDOWS_DEPS "$ENV{TOLVARE_WINDOWS_DEPS}")
endif()
set(TOLVARE_WINDOWS_DEPS "${TOLVARE_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows libraries")
# try_compile projects read this file again and must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVARE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVARE_MINGW_TRIPLET})
if(TOLVARE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TOLVARE_WINDOWS_DEPS}")
  # Already inside a root, so not re-rooted; listed for config packages
  # (lib/cmake/*) and for FindPkgConfig's use of CMAKE_PREFIX_PATH.
  list(APPEND CMAKE_PREFIX_PATH "${TOLVARE_WINDOWS_DEPS}")
endif()
# A prefix given through CMAKE_PREFIX_PATH instead would otherwise be
# re-rooted under the sysroot and never found.
foreach(_tolvare_prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_tolvare_prefix}")
endforeach()
unset(_tolvare_prefix)
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, limited to the Windows .pc files: without this it
# would hand out the build machine's -I/usr/include and Linux libraries.
set(_tolvare_pc_dirs /usr/${TOLVARE_MINGW_TRIPLET}/lib/pkgconfig)
if(TOLVARE_WINDOWS_DEPS)
  list(PREPEND _tolvare_pc_dirs "${TOLVARE_WINDOWS_DEPS}/lib/pkgconfig")
endif()
string(REPLACE ";" ":" _tolvare_pc_dirs "${_tolvare_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_tolvare_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
unset(_tolvare_pc_dirs)

# Wine as the emulator: ctest and add_custom_command run the .exe files.
# WINEDEBUG=-all silences Wine's fixme lines and Debian's "wine32 is
# missing" hint; the DLL overrides keep a new prefix from offering to
# download Mono and Gecko, which nobody could answer in CI.
find_program(TOLVARE_WINE NAMES wine wine64 wine-stable)
if(TOLVARE_WINE)
  if(NOT TOLVARE_WINEPREFIX)
    if(DEFINED ENV{WINEPREFIX})
      set(TOLVARE_WINEPREFIX "$ENV{WINEPREFIX}")
    else()
      set(TOLVARE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
    endif()
  endif()
  set(TOLVARE_WINEPREFIX "${TOLVARE_WINEPREFIX}" CACHE PATH "Wine prefix for running tests")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVARE_WINEPREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_COMMAND};-E;env;WINEPREFIX=${TOLVARE_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;${TOLVARE_WINE}")
endif()
