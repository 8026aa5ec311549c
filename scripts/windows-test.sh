#!/usr/bin/env bash
# Tests the Windows build under Wine against the local store. Runs inside
# scripts/with-store.sh (which names the store in NIMBULON_TEST_*):
#
#   with-store.sh scripts/windows-test.sh <windows build dir> <linux build dir>
#
# Checks, each printed as "ok - ..." or "not ok - ...":
# - nimbulon.dll exports stspi_init, stspi_init2 and stspi_ismt and nothing
#   else, and imports only Windows' own DLLs;
# - its registration records are those of the Linux build, byte for byte
#   (pointers left out);
# - a whole session through the DLL: a storage unit, an image written in
#   pieces and read back, an inclusion, both deletions, the container empty;
# - the configuration file read is the nimbulon.conf beside the DLL, and the
#   log is nimbulon.log beside it (without the key);
# - the start-up's DLL search directory: the library subdirectory beside the
#   DLL, and without it the host's bin directory named in the registry.
#
# Environment: NIMBULON_WINE_PREFIX, the Wine prefix to use (default: one in
# the cache next to the Windows libraries, made once).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <windows build dir> <linux build dir>" >&2
  exit 2
fi
win_build=$(cd "$1" && pwd -P)
linux_build=$(cd "$2" && pwd -P)
for var in NIMBULON_TEST_SERVER NIMBULON_TEST_USER NIMBULON_TEST_KEY NIMBULON_TEST_CA; do
  [ -n "${!var:-}" ] || { echo "not ok - $var is not set (run under scripts/with-store.sh)"; exit 1; }
done

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "not ok - $wine not found (Debian package wine64)"; exit 1; }
export WINEDEBUG=-all
export WINEPREFIX=${NIMBULON_WINE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbulon-windows/wine}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || { echo "not ok - wineboot failed in $WINEPREFIX"; exit 1; }
fi

failures=0
pass() { echo "ok - $1"; }
fail() {
  echo "not ok - $1"
  failures=$((failures + 1))
}
check() { # check <description> <expected> <actual>
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-windows-test.XXXXXX")
reg_key='HKLM\SOFTWARE\Orvessa\CORVANE\CurrentVersion'
cleanup() {
  "$wine" reg delete "$reg_key" /v INSTALLDIR /f >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT

dll="$win_build/bin/nimbulon.dll"
host_exe="$win_build/bin/wine_host.exe"
[ -f "$dll" ] && [ -f "$host_exe" ] || { echo "not ok - $dll or $host_exe missing (build first)"; exit 1; }
winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# --- what the DLL exports and imports ---
objdump=x86_64-w64-mingw32-objdump
exports=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
check "the DLL exports only the three entry symbols" "stspi_init stspi_init2 stspi_ismt " "$exports"
imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll user32.dll ws2_32.dll wldap32.dll "
others=""
for d in $imports; do
  case "$system_dlls" in *" $d "*) ;; *) others="$others $d" ;; esac
done
check "the DLL imports only Windows' own DLLs ($(echo $imports | tr '\n' ' '))" "" "$others"

# --- the installed folder: nimbulon.dll, nimbulon_libs\, nimbulon.conf, cacert.pem ---
install="$work/host/plugins"
mkdir -p "$install/nimbulon_libs"
cp "$dll" "$host_exe" "$install/"
cp "$NIMBULON_TEST_CA" "$install/cacert.pem"
printf '[NIMB]\nWRITE_BUFFER_SIZE=1048576\n' >"$install/nimbulon.conf"
win_dll=$(winpath "$install/nimbulon.dll")

# --- registration records, against the Linux build ---
linux_host="$linux_build/bin/record_host"
if [ -x "$linux_host" ]; then
  "$linux_host" "$linux_build/lib/libnimbulon.so" --registration | grep 'registration' >"$work/linux.txt" || true
  "$wine" "$install/wine_host.exe" "$win_dll" --registration | tr -d '\r' >"$work/windows.out" || true
  grep 'registration' "$work/windows.out" >"$work/windows.txt" || true
  if [ -s "$work/linux.txt" ] && cmp -s "$work/linux.txt" "$work/windows.txt"; then
    pass "the registration records are those of the Linux build ($(wc -l <"$work/linux.txt") records)"
  else
    fail "the registration records differ from the Linux build's"
    diff "$work/linux.txt" "$work/windows.txt" | head -10 || true
  fi
else
  fail "$linux_host missing (the Linux build makes it)"
fi

# --- a whole session through the DLL ---
container="nimbtest-wine-$$-$RANDOM$RANDOM"
if "$wine" "$install/wine_host.exe" "$win_dll" "$container" | tr -d '\r' >"$work/session.out"; then
  pass "a whole session through the DLL ($(grep -c '^ok:' "$work/session.out") steps)"
else
  fail "the session through the DLL"
  grep -v '^ok:' "$work/session.out" | grep -v registration | head -20 || true
fi
if grep -q 'entry stspi_open_server' "$install/nimbulon.log" 2>/dev/null; then
  pass "the log is nimbulon.log beside the DLL"
else
  fail "no nimbulon.log with the session's lines beside the DLL"
fi
if grep -qF -- "$NIMBULON_TEST_KEY" "$install/nimbulon.log" 2>/dev/null; then
  fail "the key is in the log"
else
  pass "the key is not in the log"
fi
check "the start-up looks for DLLs in the library subdirectory" \
  "dll directory: $(winpath "$install/nimbulon_libs")" "$(grep '^dll directory:' "$work/session.out" || true)"

# --- the configuration file beside the DLL is the one read ---
printf '[NIMB]\nWRITE_BUFFER_SIZE=0\n' >"$install/nimbulon.conf"
"$wine" "$install/wine_host.exe" "$win_dll" "$container-conf" | tr -d '\r' >"$work/conf.out" || true
check "a bad value in the nimbulon.conf beside the DLL refuses the session (2060022)" \
  "FAILED: open server $NIMBULON_TEST_SERVER returned 2060022" \
  "$(grep '^FAILED: open server' "$work/conf.out" || true)"
printf '[NIMB]\nWRITE_BUFFER_SIZE=1048576\n' >"$install/nimbulon.conf"

# --- without the subdirectory: the host's bin directory from the registry ---
rmdir "$install/nimbulon_libs"
mkdir -p "$work/host/Corvane/bin"
install_dir="$(winpath "$work/host")"
case "$install_dir" in *\\) ;; *) install_dir="$install_dir\\" ;; esac
"$wine" reg add "$reg_key" /v INSTALLDIR /t REG_SZ /d "$install_dir" /f >/dev/null 2>&1 ||
  fail "writing INSTALLDIR into Wine's registry"
"$wine" "$install/wine_host.exe" "$win_dll" --registration | tr -d '\r' >"$work/fallback.out" || true
check "without it, the host's bin directory named in the registry" \
  "dll directory: ${install_dir}Corvane\\bin" "$(grep '^dll directory:' "$work/fallback.out" || true)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
