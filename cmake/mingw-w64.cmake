# Cross-build of the Windows programs with Debian's mingw-w64 compilers (the
# posix thread model, for std::thread and winpthreads).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DWYVORN_WIN_DEPS="$(scripts/build-win-deps)"
# WYVORN_WIN_DEPS is the list of prefixes scripts/build-win-deps prints
# (OpenSSL, SQLite and libdeflate built for mingw).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WYVORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WYVORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WYVORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WYVORN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${WYVORN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${WYVORN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(WYVORN_WIN_DEPS "" CACHE STRING "Prefixes of the libraries cross-built for mingw")
set(CMAKE_FIND_ROOT_PATH /usr/${WYVORN_MINGW_TRIPLE} ${WYVORN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the programs run without DLLs beside them.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
# The tools that run the programs in tests.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
