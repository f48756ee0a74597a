# Cross build for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DZUTE_GUEST=ON
#
# cmake/cross-linux-gnu.cmake with its triplet; see there for the
# libraries (ZUTE_CROSS_ROOT).
set(ZUTE_CROSS_TRIPLET aarch64-linux-gnu CACHE STRING "The cross compiler's triplet, as in g++-TRIPLET")
set(ZUTE_GUEST_ARCH arm64 CACHE STRING "The runner's name for the architecture")
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
