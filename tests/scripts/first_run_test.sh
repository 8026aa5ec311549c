#!/usr/bin/env bash
# The first run stays light: the demo's packages are not the tests' (no
# second store, cross compilers, Wine, clang or test libraries), the demo's
# build (tests off) has no test program and needs no test library, and a
# command run by with-store.sh is set up for nimbctl as its shell is.
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}" "${NIMBULON_SOURCE_DIR:?}"
if [ -z "${NIMBULON_TEST_SERVER:-}" ]; then
  if [ "${NIMBULON_TEST_STORE_REQUIRED:-}" = 1 ]; then
    echo "first_run_test: NIMBULON_TEST_SERVER is unset under the test command" >&2
    exit 1
  fi
  echo "skipped: NIMBULON_TEST_SERVER is not set (run through scripts/with-store.sh)"
  exit 77
fi

failures=0
fail() { echo "not ok - $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok - $*"; }

# --- the demo's packages ----------------------------------------------------
demo=$("$NIMBULON_SOURCE_DIR/scripts/install-deps.sh" --list demo)
all=$("$NIMBULON_SOURCE_DIR/scripts/install-deps.sh" --list)
heavy=$(grep -E '^(ceph|radosgw|wine|g\+\+-mingw|mingw|clang|libclang|libgtest|libgmock|libcpp-httplib|lib[a-z]*san[0-9])' <<<"$demo" || true)
if [ -z "$heavy" ]; then ok "the demo's packages are $(wc -l <<<"$demo") of $(wc -l <<<"$all")"
else fail "the demo's packages name the tests' $(echo "$heavy" | tr '\n' ' ')"; fi
# What the demo names, the whole list names too (test.sh installs all).
extra=$(comm -23 <(sort -u <<<"$demo") <(sort -u <<<"$all"))
[ -z "$extra" ] || fail "the demo's packages $extra are missing from the full list"

# --- the demo's build: plug-in and nimbctl, no test program ---------------------
dir=$(mktemp -d "${TMPDIR:-/tmp}/first-run-test.XXXXXX")
trap 'rm -rf -- "$dir"' EXIT
if cmake -S "$NIMBULON_SOURCE_DIR" -B "$dir/build" -DNIMBULON_TESTS=OFF >"$dir/configure.log" 2>&1; then
  targets=$(cmake --build "$dir/build" --target help 2>/dev/null)
  for needed in nimbulon plugin-common nimbctl; do
    grep -q "^\.\.\. $needed\$" <<<"$targets" || fail "the demo's build has no target $needed"
  done
  tests=$(grep -E '_tests$|_fuzz$|_bench$|^\.\.\. delay_relay$' <<<"$targets" || true)
  [ -z "$tests" ] || fail "the demo's build has test programs: $(echo "$tests" | tr '\n' ' ')"
  if grep -qiE '^(GTest|httplib)_DIR:PATH=/' "$dir/build/CMakeCache.txt"; then
    fail "the demo's configuration looked for a test library"
  else
    ok "the demo's build (tests off) has the plug-in and nimbctl, no test program and no test library"
  fi
else
  cat "$dir/configure.log" >&2
  fail "the demo's configuration failed"
fi

# --- a command under with-store.sh has nimbctl's environment ---------------------
# This test runs under with-store.sh: nimbctl is to work with no option.
if ! command -v nimbctl >/dev/null; then
  fail "nimbctl is not on the PATH that with-store.sh gives a command"
elif out=$(nimbctl server info 2>&1); then
  ok "nimbctl server info runs with the environment with-store.sh gives a command"
else
  fail "nimbctl server info under with-store.sh: $out"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "first run: all checks passed"
