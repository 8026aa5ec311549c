#!/usr/bin/env bash
# The demo's scenario through the nimbctl binary against the local store:
# storage unit, backup, listing, restore, byte-for-byte checks, inclusion,
# deletion. Runs on a private copy of the plug-in (its own cacert.pem) and a
# storage unit of its own, so it can run beside the other tests.
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}" "${NIMBULON_SOURCE_DIR:?}"
# Without a store it skips (exit 77), unless with-store.sh started one for it.
if [ -z "${NIMBULON_TEST_SERVER:-}" ]; then
  if [ "${NIMBULON_TEST_STORE_REQUIRED:-}" = 1 ]; then
    echo "nimbctl_test: the test command started a local object store, but NIMBULON_TEST_SERVER is unset" >&2
    exit 1
  fi
  echo "skipped: NIMBULON_TEST_SERVER is not set (run through scripts/with-store.sh)"
  exit 77
fi

nimbctl="$NIMBULON_BINARY_DIR/bin/nimbctl"
[ -x "$nimbctl" ] || { echo "nimbctl_test: $nimbctl is not built" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/nimbctl-script-test.XXXXXX")
trap 'rm -rf -- "$dir"' EXIT
cp -- "$NIMBULON_BINARY_DIR/lib/libnimbulon.so" "$NIMBULON_BINARY_DIR/lib/libplugin-common.so" "$dir/"
cp -- "$NIMBULON_TEST_CA" "$dir/cacert.pem"

# The plain command-line contract first: help, usage errors.
"$nimbctl" --help >/dev/null
rc=0
"$nimbctl" image put --lsu x 2>/dev/null || rc=$?
[ "$rc" -eq 2 ] || { echo "nimbctl_test: a usage error exited with $rc, not 2" >&2; exit 1; }

# An openrc file's variables alone, at the identity service of the keystone
# kinds: `env -i` leaves nimbctl nothing else. The plug-in's nimbulon.conf
# says other things and stays byte for byte as it was; no secret reaches an
# output, the log or a file, and the run leaves nothing in TMPDIR but the log.
if [ -n "${NIMBULON_TEST_KEYSTONE_URL:-}" ]; then
  printf '[NIMB]\nAUTH_VERSION=1\nCATALOG_REGION=nowhere\n' >"$dir/nimbulon.conf"
  conf_sum=$(sha256sum <"$dir/nimbulon.conf")
  rc_tmp="$dir/rc-tmp"
  mkdir -m 700 "$rc_tmp"
  rc_lsu="nimbctl-openrc-$$"
  openrc() {
    env -i TMPDIR="$rc_tmp" OS_AUTH_URL="$NIMBULON_TEST_KEYSTONE_URL" \
      OS_USERNAME="$NIMBULON_TEST_KEYSTONE_USER" OS_PASSWORD="$NIMBULON_TEST_KEYSTONE_PASSWORD" \
      OS_USER_DOMAIN_NAME="$NIMBULON_TEST_KEYSTONE_USER_DOMAIN" \
      OS_PROJECT_NAME="$NIMBULON_TEST_KEYSTONE_PROJECT" \
      OS_PROJECT_DOMAIN_NAME="$NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN" \
      OS_REGION_NAME="$NIMBULON_TEST_KEYSTONE_REGION" OS_INTERFACE=publicURL \
      "$nimbctl" --plugin "$dir/libnimbulon.so" "$@"
  }
  head -c 2500000 /dev/urandom >"$dir/rc.in"
  for step in "server info" "lsu create $rc_lsu" "image put --lsu $rc_lsu img $dir/rc.in" \
      "image get --lsu $rc_lsu img $dir/rc.out" "--json server info" \
      "image delete --lsu $rc_lsu img" "lsu delete $rc_lsu"; do
    # shellcheck disable=SC2086
    if ! openrc $step >"$dir/rc.step.out" 2>"$dir/rc.step.err"; then
      cat "$dir/rc.step.out" "$dir/rc.step.err"
      echo "nimbctl_test: '$step' from the OS_* variables alone failed" >&2
      exit 1
    fi
    cat "$dir/rc.step.out" "$dir/rc.step.err" >>"$dir/rc.all"
  done
  cmp -s "$dir/rc.in" "$dir/rc.out" || { echo "nimbctl_test: the openrc round trip changed the image" >&2; exit 1; }
  grep -q "^authentication: *version 3, password$" "$dir/rc.all" &&
    grep -q "^region: *$NIMBULON_TEST_KEYSTONE_REGION$" "$dir/rc.all" &&
    grep -q '"token_expires": "20' "$dir/rc.all" || {
    cat "$dir/rc.all"; echo "nimbctl_test: server info does not show the version-3 login" >&2; exit 1; }
  [ "$(sha256sum <"$dir/nimbulon.conf")" = "$conf_sum" ] || {
    echo "nimbctl_test: the OS_* run changed nimbulon.conf" >&2; exit 1; }
  left=$(find "$rc_tmp" -mindepth 1 ! -name "nimbulon-$(id -u).log*")
  [ -z "$left" ] || { echo "nimbctl_test: the OS_* run left $left" >&2; exit 1; }
  if grep -rqF -- "$NIMBULON_TEST_KEYSTONE_PASSWORD" "$dir"; then
    echo "nimbctl_test: the OS_PASSWORD reached an output or a file" >&2
    exit 1
  fi
  rm -f -- "$dir/nimbulon.conf" "$dir/rc.in" "$dir/rc.out"
  echo "nimbctl_test: the openrc variables passed"
fi

out="$dir/scenario.out"
if ! NIMBCTL="$nimbctl" NIMBULON_PLUGIN_DIR="$dir" NIMBULON_DEMO_MIB=24 \
    NIMBULON_DEMO_LSU="nimbctl-demo-$$" NIMBULON_LOG="$dir/nimbulon.log" \
    NIMBULON_DEMO_CONFIG="$NIMBULON_SOURCE_DIR/config/nimbulon-fast.conf" \
    NIMBULON_DEMO_FALLBACK_CONFIG="$NIMBULON_SOURCE_DIR/config/nimbulon.conf" \
    bash "$NIMBULON_SOURCE_DIR/scripts/demo-scenario.sh" >"$out" 2>&1; then
  cat "$out"
  echo "--- last plug-in log lines" >&2
  tail -n 40 "$dir/nimbulon.log" >&2 || true
  echo "nimbctl_test: the demo scenario failed" >&2
  exit 1
fi
grep -q "Demo finished: every step succeeded" "$out" || { cat "$out"; exit 1; }
# It ran with the faster settings, or said why it could not.
grep -q "^transfers: .*(from $dir/nimbulon.conf)" "$out" || {
  cat "$out"; echo "nimbctl_test: server info did not name the demo's nimbulon.conf" >&2; exit 1; }
if ! grep -q "^transfers: *WRITE_BUFFER_NUM=8 WRITE_BUFFER_SIZE=10485760 READ_BUFFER_SIZE=10485760" "$out" &&
    ! grep -q "^demo: this plug-in takes WRITE_BUFFER_NUM only up to" "$out"; then
  cat "$out"; echo "nimbctl_test: the demo ran neither with the faster settings nor said why" >&2; exit 1
fi
# The key never shows in what the scenario printed.
if grep -qF -- "$NIMBULON_TEST_KEY" "$out"; then
  echo "nimbctl_test: the key appears in nimbctl's output" >&2
  exit 1
fi
echo "nimbctl_test: the demo scenario passed"

# Without NIMBULON_LOG the plug-in logs to a file of the user's own, created
# private, and under -q nothing but nimbctl's own error reaches standard error.
tmp="$dir/tmp"
mkdir "$tmp"
run_default_log() {
  env -u NIMBULON_LOG TMPDIR="$tmp" NIMBULON_PLUGIN="$dir/libnimbulon.so" \
    NIMBULON_SERVER="$NIMBULON_TEST_SERVER" NIMBULON_USER="$NIMBULON_TEST_USER" \
    NIMBULON_KEY="$1" "$nimbctl" -q lsu list >"$dir/q.out" 2>"$dir/q.err"
}
run_default_log "$NIMBULON_TEST_KEY" || { cat "$dir/q.err"; echo "nimbctl_test: lsu list failed" >&2; exit 1; }
[ ! -s "$dir/q.err" ] || { cat "$dir/q.err"; echo "nimbctl_test: -q wrote to standard error" >&2; exit 1; }
log_file="$tmp/nimbulon-$(id -u).log"
[ -s "$log_file" ] || { ls -la "$tmp"; echo "nimbctl_test: no per-user log $log_file" >&2; exit 1; }
mode=$(stat -c %a "$log_file")
[ "$mode" = 600 ] || { echo "nimbctl_test: $log_file has mode $mode, not 600" >&2; exit 1; }
[ ! -e "$tmp/nimbulon.log" ] || { echo "nimbctl_test: the shared nimbulon.log was used" >&2; exit 1; }
rc=0
run_default_log "not-the-key" || rc=$?
[ "$rc" -eq 5 ] || { echo "nimbctl_test: a wrong key exited with $rc, not 5" >&2; exit 1; }
if grep -v '^nimbctl: ' "$dir/q.err"; then
  echo "nimbctl_test: lines other than nimbctl's reached standard error under -q" >&2
  exit 1
fi
grep -q '^nimbctl: open server failed: 2060029 authorization failure' "$dir/q.err" || {
  cat "$dir/q.err"; echo "nimbctl_test: the failure was not reported" >&2; exit 1; }
if grep -qF -- "not-the-key" "$log_file" "$dir/q.err" "$dir/q.out"; then
  echo "nimbctl_test: the key reached the log or the output" >&2
  exit 1
fi
echo "nimbctl_test: the per-user log passed"

# Exit statuses a script can tell apart, each against the real store: one
# row per kind of failure (docs/nimbctl.md lists them).
lsu="nimbctl-exit-$$"
exit_env=(env NIMBULON_PLUGIN="$dir/libnimbulon.so" NIMBULON_SERVER="$NIMBULON_TEST_SERVER"
  NIMBULON_USER="$NIMBULON_TEST_USER" NIMBULON_KEY="$NIMBULON_TEST_KEY"
  NIMBULON_LOG="$dir/exit.log")
"${exit_env[@]}" "$nimbctl" -q lsu create "$lsu" >/dev/null
trap '"${exit_env[@]}" "$nimbctl" -q lsu delete "$lsu" >/dev/null 2>&1 || true; rm -rf -- "$dir"' EXIT
# expected status | what stderr names | environment changes | command
rows=(
  "4|look up image \"missing\" failed: 2060013||image info --lsu $lsu missing"
  "4|look up storage unit \"$lsu-none\" failed: 2060013||image list --lsu $lsu-none"
  "5|2060029 authorization failure|NIMBULON_KEY=not-the-key|lsu list"
  "6|connect to 127.0.0.2 port 443 failed|NIMBULON_SERVER=nimbulon:127.0.0.2/auth/v1.0|lsu list"
  "7|open file \"$dir/no-such-file\" failed||image put --lsu $lsu x $dir/no-such-file"
  "2|cannot be a container name||lsu create a/b"
)
for row in "${rows[@]}"; do
  IFS='|' read -r want says change command <<<"$row"
  rc=0
  # shellcheck disable=SC2086
  "${exit_env[@]}" ${change:+"$change"} "$nimbctl" -q $command >"$dir/x.out" 2>"$dir/x.err" || rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qE -- "$says" "$dir/x.err"; then
    cat "$dir/x.err"
    echo "nimbctl_test: '$command' exited with $rc, expected $want naming '$says'" >&2
    exit 1
  fi
done
if grep -qF -- "not-the-key" "$dir/x.err" "$dir/exit.log"; then
  echo "nimbctl_test: the wrong key reached the log or the output" >&2
  exit 1
fi
# lsu info reports the store's own counts of the empty unit.
"${exit_env[@]}" "$nimbctl" lsu info "$lsu" | grep -q "^used: *0 bytes (0 B) in 0 objects, as the store counts them$" || {
  "${exit_env[@]}" "$nimbctl" lsu info "$lsu"; echo "nimbctl_test: lsu info shows no store counts" >&2; exit 1; }
echo "nimbctl_test: the exit statuses passed"
