# Installation and the Debian package.
#
#   cmake --install build --prefix P
#     P/bin/zute-run and P/bin/zute-pack-modules (for lava/make-ramdisk),
#     and the programs with their programs.list in
#     P/libexec/zute/; the runner finds them from its own location.
#   ./suite package (cpack -G DEB)
#     the same layout under /usr, with the shared-library dependencies of
#     every packaged binary (libcap2, libxml2, libc6, ...) worked out by
#     dpkg-shlibdeps.
#
# With ZUTE_STATIC every program and the runner are linked statically, so
# that they can be copied, with programs.list, into one directory of a
# minimal root file system and run under another kernel.

if(ZUTE_STATIC)
  get_property(zute_programs GLOBAL PROPERTY ZUTE_PROGRAMS)
  foreach(entry IN LISTS zute_programs)
    string(REGEX REPLACE "\t.*" "" program "${entry}")
    target_link_options(${program} PRIVATE -static)
  endforeach()
  if(TARGET zute-run)
    target_link_options(zute-run PRIVATE -static)
    target_link_options(zute-pack-modules PRIVATE -static)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zute)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux kernel conformance test programs")
set(CPACK_PACKAGE_DESCRIPTION
  "Seven programs that each check one kernel interface (getsockopt option lengths, huge pages, procfs pidns mounts, id-mapped tmpfs) and report in TAP, and zute-run, which runs them and writes JUnit XML.")
set(ZUTE_PACKAGE_CONTACT "zute developers <root@localhost>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ZUTE_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
