#!/usr/bin/env bash
# with-store.sh and the plug-in directory: the store's CA (and a version-3
# store's login lines) go into the directory it is given, or build/lib by
# default, for the command's run only; "-" leaves every plug-in directory
# alone, also in the second pass inside the namespace (where build/lib would
# otherwise be taken again: two suites at once then put the other store's CA
# beside the first suite's plug-in). Runs a copy of with-store.sh in a tree of
# its own, beside a stand-in for local-store.sh, so no store is started and
# nothing of the real build tree is touched.
set -euo pipefail

: "${NIMBULON_SOURCE_DIR:?}"
command -v unshare >/dev/null || { echo "skipped: unshare not found"; exit 77; }

work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/with-store-test.XXXXXX")" && pwd -P)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/scripts" "$work/build/lib" "$work/other"
cp -- "$NIMBULON_SOURCE_DIR/scripts/with-store.sh" "$work/scripts/"
# The stand-in store: a CA file and the env file that local-store.sh writes.
cat >"$work/scripts/local-store.sh" <<'EOF'
#!/usr/bin/env bash
set -eu
case $1 in
  start)
    mkdir -p "$2"
    printf 'the store CA\n' >"$2/ca.pem"
    {
      printf 'export NIMBULON_TEST_CA=%q\n' "$2/ca.pem"
      printf 'export NIMBULON_TEST_SERVER=nimbulon:localhost/auth/v1.0\n'
      printf 'export NIMBULON_TEST_USER=u NIMBULON_TEST_KEY=k\n'
      printf 'export NIMBULON_TEST_AUTH_CONFIG=%q\n' "${STAND_IN_AUTH_CONFIG:-}"
    } >"$2/env"
    ;;
  stop) rm -rf -- "$2" ;;
esac
EOF
chmod +x "$work/scripts/local-store.sh"

failures=0
fail() { echo "not ok - $*"; failures=$((failures + 1)); }

# What the command sees: its NIMBULON_PLUGIN_DIR and the two files of each
# plug-in directory.
show='printf "dir=%s\n" "${NIMBULON_PLUGIN_DIR-unset}"
for d in build/lib other; do
  printf "%s: %s | %s\n" "$d" "$(cat "$d/cacert.pem" 2>/dev/null || echo none)" \
    "$({ tr "\n" " " <"$d/nimbulon.conf"; } 2>/dev/null || echo none)"
done'

# case <label> <NIMBULON_PLUGIN_DIR ("unset" for none)> <auth lines> <expected output...>
check_case() {
  local label=$1 plugin_dir=$2 auth=$3
  shift 3
  local expected
  expected=$(printf '%s\n' "$@")
  : >"$work/build/lib/libnimbulon.so"
  printf 'the user CA\n' >"$work/build/lib/cacert.pem"
  printf '[NIMB]\nREGION=UK\n' >"$work/build/lib/nimbulon.conf"
  rm -f "$work/other/cacert.pem" "$work/other/nimbulon.conf"
  local env_args=(env -u NIMBULON_IN_NETNS -u NIMBULON_PLUGIN_DIR -u NIMBULON_TEST_AUTH_CONFIG
    STAND_IN_AUTH_CONFIG="$auth")
  [ "$plugin_dir" = unset ] || env_args+=(NIMBULON_PLUGIN_DIR="$plugin_dir")
  local got rc=0
  got=$(cd "$work" && "${env_args[@]}" ./scripts/with-store.sh bash -c "$show" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$label: with-store.sh exited $rc: $got"
  elif [ "$got" != "$expected" ]; then
    fail "$label: the command saw"
    echo "$got" | sed 's/^/    /'
    echo "  instead of"
    echo "$expected" | sed 's/^/    /'
  else
    echo "ok - $label"
  fi
  local after
  after="$(cat "$work/build/lib/cacert.pem") | $(tr '\n' ' ' <"$work/build/lib/nimbulon.conf")"
  [ "$after" = "the user CA | [NIMB] REGION=UK " ] ||
    fail "$label: build/lib afterwards holds: $after"
  [ ! -e "$work/other/cacert.pem" ] && [ ! -e "$work/other/nimbulon.conf" ] ||
    fail "$label: the other directory keeps files of the run"
}

check_case "\"-\" touches no plug-in directory" - "" \
  "dir=unset" "build/lib: the user CA | [NIMB] REGION=UK " "other: none | none"
check_case "\"-\" with a version-3 store's lines touches none either" - "AUTH_VERSION=3" \
  "dir=unset" "build/lib: the user CA | [NIMB] REGION=UK " "other: none | none"
check_case "unset: build/lib gets the store's CA for the run" unset "" \
  "dir=$work/build/lib" "build/lib: the store CA | [NIMB] REGION=UK " "other: none | none"
check_case "a directory named gets the CA and the login lines for the run" "$work/other" \
  "AUTH_VERSION=3" \
  "dir=$work/other" "build/lib: the user CA | [NIMB] REGION=UK " \
  "other: the store CA | [NIMB] AUTH_VERSION=3 "

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "with-store: all checks passed"
