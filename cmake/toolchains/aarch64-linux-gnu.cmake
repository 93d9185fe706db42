# Cross-building for linux/arm64 with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed beside the
# machine's own by multiarch (libssl-dev:arm64 and the others that
# scripts/install-deps.sh installs):
#
#   cmake -S . -B build/arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# Headers come from /usr/include (shared by every architecture) and
# /usr/include/aarch64-linux-gnu, libraries from /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config for the arm64 .pc files (pkgconf picks them by its name).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

