# Cross build with Debian's cross compiler g++-TRIPLET (its package name
# has '-' for '_'), for any architecture in `zute-run --arches`:
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux-gnu.cmake \
#     -DZUTE_CROSS_TRIPLET=i686-linux-gnu -DZUTE_GUEST_ARCH=i386 -DZUTE_GUEST=ON
#
# ZUTE_GUEST_ARCH is the runner's name for the architecture (the guest part
# is installed as guest-NAME). Libraries for it (libcap; for the runner of
# a static build libxml2, ICU, zlib, liblzma and libzstd) come from
# Debian's packages of that architecture: installed through multiarch
# (dpkg --add-architecture ARCH; apt-get install libcap-dev:ARCH ...), or
# unpacked into a directory named by ZUTE_CROSS_ROOT by
# cmake/fetch-cross-libs (as ./suite and the boot tests do, so the
# machine's package set stays as it was). ZUTE_CROSS_MULTIARCH is the
# library directory's name under usr/lib (dpkg-architecture's
# DEB_HOST_MULTIARCH; by default the triplet, with i386 for any x86 one).
set(ZUTE_CROSS_TRIPLET "" CACHE STRING "The cross compiler's triplet, as in g++-TRIPLET")
if(NOT ZUTE_CROSS_TRIPLET)
  message(FATAL_ERROR "cmake/cross-linux-gnu.cmake needs -DZUTE_CROSS_TRIPLET (zute-run --arches)")
endif()
string(REGEX REPLACE "-.*" "" zute_cross_cpu "${ZUTE_CROSS_TRIPLET}")
string(REGEX REPLACE "^i[3-6]86-" "i386-" zute_default_multiarch "${ZUTE_CROSS_TRIPLET}")
set(ZUTE_CROSS_MULTIARCH "${zute_default_multiarch}" CACHE STRING "The library directory under usr/lib")
set(ZUTE_CROSS_ROOT "" CACHE PATH "Debian packages of the architecture unpacked here (dpkg-deb -x), if not installed through multiarch")
# Seen by try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUTE_CROSS_ROOT ZUTE_CROSS_TRIPLET ZUTE_CROSS_MULTIARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${zute_cross_cpu})
set(CMAKE_C_COMPILER ${ZUTE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZUTE_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZUTE_CROSS_TRIPLET} ${ZUTE_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config names the library directories exactly; they are not under
# the compiler's own root.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the architecture's .pc files only.
if(ZUTE_CROSS_ROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZUTE_CROSS_ROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${ZUTE_CROSS_ROOT}/usr/lib/${ZUTE_CROSS_MULTIARCH}/pkgconfig:${ZUTE_CROSS_ROOT}/usr/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZUTE_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig")
endif()
