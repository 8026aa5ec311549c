#!/usr/bin/env bash
# The Debian package of the build: made with cpack into a directory of the
# test's own, its layout and metadata checked, unpacked into a scratch root
# and run from there against the local store (nimbctl finds the plug-in in
# its own directory, the plug-in its configuration and CA in the scratch
# root's /etc/nimbulon), then installed, removed and purged with dpkg in a
# second scratch root. The real system's dpkg database is never touched: the
# machine runs other tests meanwhile, and every plug-in on it would read an
# installed /etc/nimbulon/nimbulon.conf.
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}" "${NIMBULON_SOURCE_DIR:?}"
if [ -z "${NIMBULON_TEST_SERVER:-}" ]; then
  if [ "${NIMBULON_TEST_STORE_REQUIRED:-}" = 1 ]; then
    echo "package_test: NIMBULON_TEST_SERVER is unset under the test command" >&2
    exit 1
  fi
  echo "skipped: NIMBULON_TEST_SERVER is not set (run through scripts/with-store.sh)"
  exit 77
fi

fail() {
  echo "package_test: $*" >&2
  exit 1
}
for tool in cpack dpkg-deb dpkg readelf gzip; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh package)"
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf -- "$dir"' EXIT

# --- the package ------------------------------------------------------------
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$NIMBULON_BINARY_DIR/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[ -n "$version" ] || fail "no CMAKE_PROJECT_VERSION in the build's cache"
# A distribution's layout needs the prefix /usr; a build directory first
# configured before that became the default keeps /usr/local in its cache.
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
[ "$prefix" = /usr ] ||
  fail "the build's install prefix is $prefix, not /usr (configure it with -DCMAKE_INSTALL_PREFIX=/usr)"
(cd "$NIMBULON_BINARY_DIR" && cpack -G DEB -B "$dir/out") >"$dir/cpack.log" 2>&1 ||
  { cat "$dir/cpack.log"; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
deb="$dir/out/nimbulon_${version}_${arch}.deb"
ddeb="$dir/out/nimbulon-dbgsym_${version}_${arch}.ddeb"
[ -f "$deb" ] || { ls -l "$dir/out"; fail "no $deb"; }
[ -f "$ddeb" ] || { ls -l "$dir/out"; fail "no debug package $ddeb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = nimbulon ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version), not $version"
{ [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ]; } || fail "no maintainer or description"
# Dependencies from the binaries, each installed here.
depends=$(field Depends)
for lib in libc6 libcurl4 libssl3 libpugixml1v5 libstdc++6; do
  [[ ", $depends" == *", $lib"* ]] || fail "Depends lacks $lib: $depends"
done
for name in $(echo "$depends" | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g'); do
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
    fail "dependency $name is not installed on this machine"
done

multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
plugindir="usr/lib/$multiarch/nimbulon"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||; /^$/d' | sort >"$dir/files"
for f in usr/bin/nimbctl "$plugindir/libnimbulon.so" "$plugindir/libplugin-common.so" \
    "$plugindir/nimbulon_libs" etc/nimbulon/nimbulon.conf etc/nimbulon/README.cacert \
    usr/share/man/man1/nimbctl.1.gz usr/share/bash-completion/completions/nimbctl \
    usr/share/doc/nimbulon/install.md usr/share/doc/nimbulon/nimbctl.md; do
  grep -qx -- "$f" "$dir/files" || { cat "$dir/files"; fail "the package lacks $f"; }
done
# Nothing outside the directories a distribution gives a package.
if grep -vE '^(etc(/nimbulon.*)?|usr|usr/bin(/nimbctl)?|usr/lib|usr/lib/'"$multiarch"'|'"$plugindir"'(/.*)?|usr/share(/(man|man/man1|bash-completion|bash-completion/completions|doc|doc/nimbulon)(/.*)?)?)$' \
    "$dir/files"; then
  fail "the files above lie outside the package's places"
fi

dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$dir/conffiles"
grep -qx /etc/nimbulon/nimbulon.conf "$dir/conffiles" || { cat "$dir/conffiles"; fail "nimbulon.conf is not a conffile"; }

# --- unpacked into a scratch root -------------------------------------------
root="$dir/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$ddeb" "$dir/dbg"
conf="$root/etc/nimbulon/nimbulon.conf"
if grep -n '^[^#]*<your_' "$conf"; then fail "the shipped nimbulon.conf holds placeholders"; fi
{ grep -qx 'WRITE_BUFFER_NUM=8' "$conf" && grep -qx 'READ_BUFFER_NUM=4' "$conf"; } ||
  fail "the shipped nimbulon.conf lacks the faster settings"
grep -q '^#.*80 MiB' "$conf" || fail "the shipped nimbulon.conf does not say what its settings cost in memory"

# Stripped, each with its debug information in the debug package under its
# build ID, and a link to it.
for elf in usr/bin/nimbctl "$plugindir/libnimbulon.so" "$plugindir/libplugin-common.so"; do
  sections=$(readelf -S --wide "$root/$elf")
  if grep -qE '\.debug_(info|line)|\.symtab' <<<"$sections"; then fail "$elf is not stripped"; fi
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "$elf has no debug link"
  id=$(readelf -n "$root/$elf" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || fail "$elf has no build ID"
  debug="$dir/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -f "$debug" ] || fail "no debug file $debug for $elf"
  readelf -S --wide "$debug" | grep -q '\.debug_info' || fail "$debug holds no debug information"
done

# The man page and the completion are what nimbctl's help gives.
nimbctl="$root/usr/bin/nimbctl"
bash "$NIMBULON_SOURCE_DIR/scripts/cli-docs.sh" "$nimbctl" "$dir/docs"
gzip -dc "$root/usr/share/man/man1/nimbctl.1.gz" | diff -u "$dir/docs/nimbctl.1" - ||
  fail "the man page differs from nimbctl's help"
diff -u "$dir/docs/nimbctl.bash" "$root/usr/share/bash-completion/completions/nimbctl" ||
  fail "the completion differs from nimbctl's help"
for cmd in $("$nimbctl" --help | awk '/^Subcommands:$/ {on = 1; next} on && /^  [a-z]/ {print $1}'); do
  grep -q "^\.SS \"nimbctl $cmd\"" "$dir/docs/nimbctl.1" || fail "the man page lacks $cmd"
done
# The completion completes: commands, subcommands, a command's options.
complete_words() {
  # shellcheck disable=SC1090,SC2034
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _nimbctl
    printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/nimbctl" "$@"
}
check_completion() {
  local want=$1
  shift
  complete_words "$@" | grep -qx -- "$want" || {
    complete_words "$@"; fail "completing '$*' does not offer $want"; }
}
check_completion image nimbctl im
check_completion put nimbctl image p
check_completion --keep-partial nimbctl --json image put --k
check_completion --lsu nimbctl verify --l
check_completion --server nimbctl lsu list --se

# nimbctl from the scratch root finds the plug-in beside itself, the plug-in
# its configuration and the store's CA in the root's /etc/nimbulon (none
# lies beside the library).
cp -- "$NIMBULON_TEST_CA" "$root/etc/nimbulon/cacert.pem"
# A version-3 store's login lines go into the unpacked configuration (its
# shipped checks are done; its one section is the last).
if [ -n "${NIMBULON_TEST_AUTH_CONFIG:-}" ]; then
  printf '%s\n' "$NIMBULON_TEST_AUTH_CONFIG" >>"$conf"
fi
export NIMBULON_CONFIG_DIR="$root/etc/nimbulon"
export NIMBULON_SERVER="$NIMBULON_TEST_SERVER" NIMBULON_USER="$NIMBULON_TEST_USER"
export NIMBULON_KEY="$NIMBULON_TEST_KEY"
export NIMBULON_LOG="$dir/nimbulon.log"
unset NIMBULON_PLUGIN
(unset NIMBULON_PLUGIN_DIR; "$nimbctl" server info) >"$dir/info.out" 2>&1 ||
  { cat "$dir/info.out"; fail "server info from the scratch root failed"; }
real_plugindir=$(cd "$root/$plugindir" && pwd -P)
grep -qx "plug-in: *$real_plugindir/libnimbulon.so" "$dir/info.out" ||
  { cat "$dir/info.out"; fail "nimbctl did not load the packaged plug-in"; }
grep -q "^transfers: *WRITE_BUFFER_NUM=8 .*(from $root/etc/nimbulon/nimbulon.conf)" "$dir/info.out" ||
  { cat "$dir/info.out"; fail "the plug-in did not read /etc/nimbulon/nimbulon.conf"; }

# The demo's scenario with the packaged nimbctl and plug-in and the
# package's own configuration.
if ! NIMBCTL="$nimbctl" NIMBULON_PLUGIN_DIR="$real_plugindir" NIMBULON_DEMO_MIB=24 \
    NIMBULON_DEMO_LSU="package-demo-$$" \
    bash "$NIMBULON_SOURCE_DIR/scripts/demo-scenario.sh" >"$dir/scenario.out" 2>&1; then
  cat "$dir/scenario.out"
  tail -n 40 "$dir/nimbulon.log" >&2 || true
  fail "the demo scenario failed with the package"
fi
grep -q "Demo finished: every step succeeded" "$dir/scenario.out" || { cat "$dir/scenario.out"; fail "no end"; }

# A change goes back into /etc/nimbulon/nimbulon.conf, whole and alone.
"$nimbctl" --plugin "$real_plugindir/libnimbulon.so" -q config set CURL_TIMEOUT=901 >"$dir/set.out" 2>&1 ||
  { cat "$dir/set.out"; fail "config set failed"; }
grep -qx CURL_TIMEOUT=901 "$conf" || { cat "$conf"; fail "config set did not rewrite $conf"; }
grep -qx WRITE_BUFFER_NUM=8 "$conf" || { cat "$conf"; fail "config set lost the other settings"; }
[ ! -e "$real_plugindir/nimbulon.conf" ] || fail "config set wrote beside the library"
[ "$(cd "$root/etc/nimbulon" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')" = "README.cacert cacert.pem nimbulon.conf " ] ||
  { ls -la "$root/etc/nimbulon"; fail "files left beside the configuration"; }

# --- dpkg in a scratch root: install, remove (the conffile stays), purge ------
admin="$dir/dpkg-root"
mkdir -p "$admin/var/lib/dpkg/info" "$admin/var/lib/dpkg/updates" "$admin/var/lib/dpkg/triggers"
touch "$admin/var/lib/dpkg/status" "$admin/var/lib/dpkg/available"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(--force-not-root)
# Dependencies are those of the real system (checked above), not of the
# empty root.
dpkg_root() { dpkg --root="$admin" "${as_root[@]}" --force-depends "$@" >>"$dir/dpkg.log" 2>&1; }
dpkg_root -i "$deb" || { cat "$dir/dpkg.log"; fail "dpkg -i failed"; }
[ "$(dpkg-query --admindir="$admin/var/lib/dpkg" -W -f='${Status}' nimbulon)" = "install ok installed" ] ||
  fail "the package is not installed after dpkg -i"
{ [ -x "$admin/usr/bin/nimbctl" ] && [ -f "$admin/$plugindir/libnimbulon.so" ]; } || fail "dpkg -i left files out"
dpkg_root -r nimbulon || { cat "$dir/dpkg.log"; fail "dpkg -r failed"; }
[ -f "$admin/etc/nimbulon/nimbulon.conf" ] || fail "dpkg -r removed the conffile"
left=$(cd "$admin" && find . -path ./var -prune -o \( -type f -o -type l \) -print | sort | tr '\n' ' ')
[ "$left" = "./etc/nimbulon/README.cacert ./etc/nimbulon/nimbulon.conf " ] ||
  fail "after dpkg -r, left: $left"
dpkg_root -P nimbulon || { cat "$dir/dpkg.log"; fail "dpkg -P failed"; }
left=$(cd "$admin" && find . -path ./var -prune -o -print | sort | tr '\n' ' ')
[ "$left" = ". " ] || fail "after dpkg -P, left: $left"

echo "package_test: the package passed ($deb)"
