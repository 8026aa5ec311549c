#!/usr/bin/env bash
# Builds nimbulon.dll, the Windows x86-64 plug-in, with the mingw-w64 cross
# compilers, and the Wine test host beside it:
#
#   windows-build.sh [<build dir>]      default build-windows
#
# The libraries it links statically come from scripts/windows-deps.sh (built
# once into a cache outside the clone). Results: <build dir>/bin/nimbulon.dll
# and <build dir>/bin/wine_host.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-windows}
prefix=$(./scripts/windows-deps.sh)
# A build directory keeps the library paths it found the first time, even when
# the cache of libraries has moved since (another NIMBULON_WINDOWS_CACHE, or a
# cache that was removed): configure such a directory afresh.
if [ -f "$build/CMakeCache.txt" ] &&
   grep -E '^(CURL|OPENSSL|pugixml|LIB_EAY|SSL_EAY)[A-Za-z_]*:(PATH|FILEPATH)=/' "$build/CMakeCache.txt" |
     grep -v -F "=$prefix/" | grep -q .; then
  echo "windows-build: $build found its libraries outside $prefix; configuring it afresh" >&2
  rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DNIMBULON_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"${NIMBULON_BUILD_JOBS:-$(nproc)}" --target nimbulon wine_host
x86_64-w64-mingw32-strip --strip-unneeded "$build/bin/nimbulon.dll"
echo "$build/bin/nimbulon.dll"
