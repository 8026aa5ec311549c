#!/usr/bin/env bash
# Cross-builds the three libraries the Windows plug-in links statically
# (OpenSSL, libcurl, pugixml) with the mingw-w64 compilers, once, into a
# cache directory outside the clone, and puts the header-only JSON library
# (nlohmann-json) beside them. The sources are Debian's own source
# packages (apt checks them against the signed archive), so the Windows build
# uses the same upstream versions as the Linux one. A later run reuses the
# cache while the versions stay the same.
#
#   windows-deps.sh            prints the prefix (include/, lib/) on stdout
#
# Environment:
#   NIMBULON_WINDOWS_CACHE   cache directory
#                            (default ${XDG_CACHE_HOME:-$HOME/.cache}/nimbulon-windows)
#   NIMBULON_BUILD_JOBS      parallel compile jobs (default: nproc)
#
# Needs: g++-mingw-w64-x86-64 (the posix thread model: std::thread and
# std::mutex), mingw-w64-tools, nlohmann-json3-dev, and deb-src lines in the
# apt sources (added here when missing, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

log() { printf 'windows-deps: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

cache=${NIMBULON_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbulon-windows}
jobs=${NIMBULON_BUILD_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
for tool in "$host-gcc-posix" "$host-g++-posix" "$host-windres" apt-get dpkg-query; do
  command -v "$tool" >/dev/null || die "$tool not found (Debian packages g++-mingw-w64-x86-64 and mingw-w64-tools)"
done

# The upstream versions of the Linux build's libraries (Debian's versions
# without their revision), so both builds speak the same library code.
upstream() {
  local v
  v=$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
  [ -n "$v" ] || return 1
  v=${v#*:}
  echo "${v%-*}"
}

# deb-src lines are needed for apt-get source; Debian 12 keeps its sources in
# a deb822 file.
ensure_source_lines() {
  if apt-cache showsrc openssl >/dev/null 2>&1 && [ -n "$(upstream openssl || true)" ]; then
    return 0
  fi
  local file=/etc/apt/sources.list.d/debian.sources
  [ -f "$file" ] || die "no deb-src lines for apt-get source, and no $file to add them to"
  [ "$(id -u)" -eq 0 ] || die "deb-src lines are missing from $file (add 'deb-src' to its Types: lines as root)"
  log "adding deb-src to the Types: lines of $file"
  sed -i 's/^Types: deb$/Types: deb deb-src/' "$file"
  apt-get update -qq
}

ensure_source_lines
openssl_v=$(upstream openssl) || die "no source package for openssl"
curl_v=$(upstream curl) || die "no source package for curl"
pugixml_v=$(upstream pugixml) || die "no source package for pugixml"
key="openssl-$openssl_v curl-$curl_v pugixml-$pugixml_v $($host-gcc-posix -dumpversion)"
prefix="$cache/prefix"

# The JSON library is headers and a CMake package file, the same for every
# target: the Linux build's own (Debian's nlohmann-json3-dev) are copied into
# the prefix, so both builds read the same version. Kept apart from the
# compiled libraries' key: a new version replaces the headers only.
json_v=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null || true)
add_json_headers() {
  [ -n "$json_v" ] || die "nlohmann-json3-dev is not installed (scripts/install-deps.sh build)"
  if [ -f "$prefix/.json" ] && [ "$(cat "$prefix/.json")" = "$json_v" ]; then return 0; fi
  log "nlohmann-json $json_v"
  local staging="$cache/json.$$"
  rm -rf "$staging"
  mkdir -p "$staging/include" "$staging/share/cmake" "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$staging/include/" &&
    cp -r /usr/share/cmake/nlohmann_json "$staging/share/cmake/" || die "copying the JSON headers failed"
  rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  mv "$staging/include/nlohmann" "$prefix/include/" &&
    mv "$staging/share/cmake/nlohmann_json" "$prefix/share/cmake/" || die "installing the JSON headers failed"
  rm -rf "$staging"
  echo "$json_v" >"$prefix/.json"
}

if [ -f "$prefix/.built" ] && [ "$(cat "$prefix/.built")" = "$key" ]; then
  add_json_headers
  echo "$prefix"
  exit 0
fi

log "building $key into $prefix"
rm -rf "$cache/src" "$cache/build" "$prefix"
mkdir -p "$cache/src" "$cache/build" "$prefix"
(cd "$cache/src" && apt-get source --download-only openssl curl pugixml >"$cache/src/fetch.log" 2>&1) || true
tarball() { # tarball <package>: the upstream tarball apt fetched
  local t
  t=$(ls "$cache/src/$1"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)
  [ -n "$t" ] || die "apt-get source did not fetch the $1 tarball (see $cache/src/fetch.log)"
  echo "$t"
}
unpack() { # unpack <package>: prints the directory it unpacked to
  local t dir
  t=$(tarball "$1")
  dir=$(tar tf "$t" | head -1 | cut -d/ -f1)
  tar xf "$t" -C "$cache/build"
  echo "$cache/build/$dir"
}

# The Windows system libraries that OpenSSL's static library needs.
windows_libs="-lcrypt32 -lbcrypt -lws2_32 -ladvapi32 -luser32"

src=$(unpack openssl)
log "OpenSSL $openssl_v"
(cd "$src" &&
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix="$host-" \
    no-shared no-tests --prefix="$prefix" --libdir=lib &&
  make -j"$jobs" build_sw && make install_sw) >"$cache/build/openssl.log" 2>&1 ||
  die "OpenSSL failed (see $cache/build/openssl.log)"

src=$(unpack curl)
log "libcurl $curl_v"
(cd "$src" &&
  CC="$host-gcc-posix" LIBS="$windows_libs" ./configure --host="$host" --with-openssl="$prefix" \
    --disable-shared --enable-static --without-libpsl --without-brotli --without-zstd \
    --without-nghttp2 --without-libidn2 --disable-ldap --without-zlib --disable-manual \
    --prefix="$prefix" &&
  make -j"$jobs" -C lib && make -C lib install && make -C include install) \
  >"$cache/build/curl.log" 2>&1 || die "libcurl failed (see $cache/build/curl.log)"

src=$(unpack pugixml)
log "pugixml $pugixml_v"
# The library alone (its own CMake build installs the config file that
# find_package(pugixml) reads); no tests.
(cmake -S "$src" -B "$cache/build/pugixml-build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBUILD_SHARED_LIBS=OFF \
    -DPUGIXML_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib &&
  cmake --build "$cache/build/pugixml-build" -j"$jobs" &&
  cmake --install "$cache/build/pugixml-build") >"$cache/build/pugixml.log" 2>&1 ||
  die "pugixml failed (see $cache/build/pugixml.log)"

for lib in libssl.a libcrypto.a libcurl.a libpugixml.a; do
  [ -f "$prefix/lib/$lib" ] || die "$lib missing after the build"
done
echo "$key" >"$prefix/.built"
add_json_headers
rm -rf "$cache/build"
log "done"
echo "$prefix"
