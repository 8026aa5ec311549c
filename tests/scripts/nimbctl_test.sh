#!/usr/bin/env bash
# The demo's scenario through the nimbctl binary against the local store:
# storage unit, backup, listing, restore, byte-for-byte checks, inclusion,
# deletion. Runs on a private copy of the plug-in (its own cacert.pem) and a
# storage unit of its own, so it can run beside the other tests.
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}" "${NIMBULON_SOURCE_DIR:?}"
if [ -z "${NIMBULON_TEST_SERVER:-}" ]; then
  echo "skipped: NIMBULON_TEST_SERVER is not set (run through scripts/with-store.sh)"
  exit 0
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

out="$dir/scenario.out"
if ! NIMBCTL="$nimbctl" NIMBULON_PLUGIN_DIR="$dir" NIMBULON_DEMO_MIB=24 \
    NIMBULON_DEMO_LSU="nimbctl-demo-$$" NIMBULON_LOG="$dir/nimbulon.log" \
    bash "$NIMBULON_SOURCE_DIR/scripts/demo-scenario.sh" >"$out" 2>&1; then
  cat "$out"
  echo "--- last plug-in log lines" >&2
  tail -n 40 "$dir/nimbulon.log" >&2 || true
  echo "nimbctl_test: the demo scenario failed" >&2
  exit 1
fi
grep -q "Demo finished: every step succeeded" "$out" || { cat "$out"; exit 1; }
# The key never shows in what the scenario printed.
if grep -qF -- "$NIMBULON_TEST_KEY" "$out"; then
  echo "nimbctl_test: the key appears in nimbctl's output" >&2
  exit 1
fi
echo "nimbctl_test: the demo scenario passed"
