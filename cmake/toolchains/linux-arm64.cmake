# Linux on 64-bit ARM (aarch64-linux-gnu), cross-compiled on an x86_64 Debian
# machine: Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64
# libraries that multiarch installs beside the native ones
# (/usr/lib/aarch64-linux-gnu: libssl-dev:arm64, libgtest-dev:arm64, ...).
# scripts/install-deps.sh installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and package files are looked up in /usr/lib/aarch64-linux-gnu
# first: CMake learns that directory from the compiler. FindOpenSSL asks
# pkg-config before searching, and the native pkg-config would describe the
# x86_64 libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Every executable is linked statically, the test programs too: user-mode
# emulation then needs no arm64 loader or library path, and each test process
# starts without the loader's work being emulated.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# ctest runs each test program through user-mode emulation (binfmt_misc need
# not be registered), and so do the tests for the programs they start
# (PELO_EMULATOR in the test support). One program, no arguments.
find_program(PELO_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELO_QEMU_AARCH64})
