# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64-posix: the POSIX thread model, which std::thread
# needs), and runs what it builds under Wine: ctest, the test discovery and
# the tests' own child processes all go through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELO_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PELO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine, with a prefix of the build's own (so runs never share state with a
# user's ~/.wine) and without its diagnostics on standard error, which the
# tests read. Wine maps the drive Z: to the Unix root, so a path of the build
# tree is Z: followed by the Unix path.
find_program(PELO_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(PELO_WINE64 NAMES wine64 wine)
if(PELO_WINE64)
  set(PELO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "WINEPREFIX=${PELO_WINE_PREFIX}" WINEDEBUG=-all ${PELO_WINE64})
  set(PELO_EMULATOR_PATH_PREFIX "Z:")
endif()
