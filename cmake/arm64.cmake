# Cross-building for arm64 on a Debian machine of another architecture, with
# Debian's cross compiler (crossbuild-essential-arm64) and the :arm64
# development packages installed beside the native ones through multiarch
# (scripts/setup --arm64):
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
#
# Tests run under qemu-user: CTest and test discovery put qemu-aarch64 in
# front of every arm64 program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# The arm64 libraries and headers are in the same /usr as the native ones, in
# their own multiarch folder; pkg-config must read the arm64 .pc files alone,
# or it hints at the native libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
