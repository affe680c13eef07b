# XXH3 from Debian's libxxhash-dev, used header-only (XXH_INLINE_ALL) by
# the archiver's stream cache and the tool's kept-archive record: nothing
# to link, the same header for every target. The cross toolchains search
# only their own roots, so the build machine's header is taken from
# /usr/include by name, and a copy of it in the build folder goes on the
# include path (for mingw, /usr/include itself would put glibc's headers
# before its own), as a system header, so that clang-tidy leaves it alone.
find_file(XXHASH_HEADER xxhash.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT XXHASH_HEADER)
  message(FATAL_ERROR "xxhash.h not found: install libxxhash-dev")
endif()
file(COPY ${XXHASH_HEADER} DESTINATION ${CMAKE_BINARY_DIR}/xxhash)
add_library(tolvare_xxhash INTERFACE)
target_include_directories(tolvare_xxhash SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/xxhash)
