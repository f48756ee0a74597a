# Cross build for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DZUTE_GUEST=ON
#
# Libraries for arm64 (libcap; for the runner of a static build libxml2,
# ICU, zlib, liblzma and libzstd) come from Debian's arm64 packages:
# installed through multiarch (dpkg --add-architecture arm64; apt-get
# install libcap-dev:arm64 ...), or unpacked into a directory named by
# ZUTE_CROSS_ROOT by cmake/fetch-cross-libs (as `./suite package static
# arm64` and the boot tests do, so the machine's package set stays as it
# was).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(ZUTE_CROSS_ROOT "" CACHE PATH "Debian arm64 packages unpacked here (dpkg-deb -x), if not installed through multiarch")
# Seen by try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUTE_CROSS_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${ZUTE_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config names the arm64 library directories exactly; they are not
# under the compiler's own root.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads arm64 .pc files only.
if(ZUTE_CROSS_ROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZUTE_CROSS_ROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${ZUTE_CROSS_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ZUTE_CROSS_ROOT}/usr/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
endif()
