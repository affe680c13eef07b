# What an operator installs: the manual page and the README beside the
# programs, and the Debian package that `cpack -G DEB` makes of exactly what
# the install rules put in place. The programs' own install rules stay with
# their targets.

# Debian ships manual pages compressed; gzip -n keeps the package
# reproducible (no name or time stamp in the header).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(TOLVARE_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/tolvare.1)
set(TOLVARE_MAN_PAGE_GZ ${PROJECT_BINARY_DIR}/doc/tolvare.1.gz)
add_custom_command(
  OUTPUT ${TOLVARE_MAN_PAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${TOLVARE_MAN_PAGE} > ${TOLVARE_MAN_PAGE_GZ}
  DEPENDS ${TOLVARE_MAN_PAGE}
  COMMENT "Compressing the manual page"
  VERBATIM)
# The Debian changelog, compressed the same way; with the copyright file it
# is what Debian's policy asks of every package's documentation directory.
set(TOLVARE_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${TOLVARE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${TOLVARE_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(tolvare_man_page ALL DEPENDS ${TOLVARE_MAN_PAGE_GZ} ${TOLVARE_CHANGELOG_GZ})
install(FILES ${TOLVARE_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${TOLVARE_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvare)
set(CPACK_PACKAGE_VENDOR "TOLVARE")
set(CPACK_PACKAGE_CONTACT "TOLVARE developers <tolvare@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack a bulletin board's bulletins into one ZIP archive")
set(CPACK_PACKAGE_DESCRIPTION "\
TOLVARE packs the bulletins of a bulletin board system, the bulletin
menu BULLETIN.CLR/.BBS and every numbered bulletin BULLETxx.CLR/.BBS,
into one ZIP archive with a notice file README.NOW and a one-line
archive comment. It reads its five-line settings file TOLVARE.CFG from
the current directory and drives its own command interpreter and
archiver, which it keeps in its own libexec directory.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's architecture is the programs': a cross build's from its
# toolchain file (arm64, armhf), else the build machine's.
if(TOLVARE_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOLVARE_DEBIAN_ARCH})
else()
  find_program(DPKG_EXECUTABLE dpkg)
  if(DPKG_EXECUTABLE)
    execute_process(COMMAND ${DPKG_EXECUTABLE} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
# The libraries the programs link (libdeflate, zlib; the C++ runtime and
# zopfli are linked in) become the package's dependencies through dpkg-shlibdeps,
# which finds a cross build's in the multiarch folders of its architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The programs look for their interpreter under the prefix they were
# configured with, so the package installs under that prefix too.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
