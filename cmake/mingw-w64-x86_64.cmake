# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread works). Everything is linked statically: the exe imports only
# system DLLs.
#
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
#
# CMAKE_PREFIX_PATH defaults to the prefixes scripts/build-mingw-deps.sh wrote
# to $THISTLECOVE_CACHE/mingw/prefix-path.txt.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Dependencies built by scripts/build-mingw-deps.sh live under the cache; it is
# a find root so the prefixes in CMAKE_PREFIX_PATH are searched as they are,
# while the host's /usr (Linux headers and libraries) never is.
if(DEFINED ENV{THISTLECOVE_CACHE})
  set(_thistlecove_cache "$ENV{THISTLECOVE_CACHE}")
else()
  set(_thistlecove_cache "$ENV{HOME}/.cache/thistlecove")
endif()
if(NOT CMAKE_PREFIX_PATH AND EXISTS "${_thistlecove_cache}/mingw/prefix-path.txt")
  file(STRINGS "${_thistlecove_cache}/mingw/prefix-path.txt" CMAKE_PREFIX_PATH LIMIT_COUNT 1)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_mingw} "${_thistlecove_cache}/mingw" ${CMAKE_PREFIX_PATH})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into the exe instead of beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
