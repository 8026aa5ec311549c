#!/usr/bin/env bash
# The steps of the demo, run by scripts/demo.sh inside scripts/with-store.sh:
# everything goes through nimbctl, which loads the built plug-in and drives
# it through its entry points as the backup application would.
#
# Needs NIMBCTL (the nimbctl binary), NIMBULON_PLUGIN_DIR (the plug-in
# directory, holding cacert.pem) and the NIMBULON_TEST_* variables of the
# local store. NIMBULON_DEMO_MIB sets the sample size (default 48 MiB),
# NIMBULON_DEMO_LSU the storage unit's name (default demo-backups).
# NIMBULON_DEMO_CONFIG, when set, is copied into the plug-in directory as its
# nimbulon.conf first (scripts/demo.sh gives config/nimbulon-fast.conf). A
# plug-in that takes WRITE_BUFFER_NUM only up to a smaller value than that
# file gives (it predates pipelined uploads) refuses the file; the scenario
# then runs with NIMBULON_DEMO_FALLBACK_CONFIG and says so. Any other refusal
# fails the scenario.
#
# Against a store of the keystone kinds the scenario logs in with version 3:
# the identity service's server name, user and password, and the lines of
# NIMBULON_TEST_AUTH_CONFIG (AUTH_VERSION=3, the domains, project, region and
# interface) added to the nimbulon.conf it writes. Without
# NIMBULON_DEMO_CONFIG it writes none, and the plug-in's own nimbulon.conf
# must hold those lines.
set -euo pipefail

: "${NIMBCTL:?NIMBCTL must name the nimbctl binary}"
: "${NIMBULON_PLUGIN_DIR:?NIMBULON_PLUGIN_DIR must name the plug-in directory}"
: "${NIMBULON_TEST_SERVER:?run this inside scripts/with-store.sh}"

# nimbctl's own settings; the key travels in the environment, never on the
# command line.
export NIMBULON_PLUGIN="$NIMBULON_PLUGIN_DIR/libnimbulon.so"
export NIMBULON_SERVER="$NIMBULON_TEST_SERVER"
export NIMBULON_USER="$NIMBULON_TEST_USER"
export NIMBULON_KEY="$NIMBULON_TEST_KEY"
# The version-3 login of a keystone store. An env file that names the
# identity service but not yet the login's lines gets them from its
# NIMBULON_TEST_KEYSTONE_* variables, with that service's server name and the
# member user.
auth_config=${NIMBULON_TEST_AUTH_CONFIG:-}
if [ -z "$auth_config" ] && [ -n "${NIMBULON_TEST_KEYSTONE_URL:-}" ]; then
  auth_config=$(printf '%s\n' AUTH_VERSION=3 \
    "AUTH_USER_DOMAIN=${NIMBULON_TEST_KEYSTONE_USER_DOMAIN:?}" \
    "AUTH_PROJECT_NAME=${NIMBULON_TEST_KEYSTONE_PROJECT:?}" \
    "AUTH_PROJECT_DOMAIN=${NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN:?}" \
    "CATALOG_REGION=${NIMBULON_TEST_KEYSTONE_REGION:?}" \
    "ENDPOINT_INTERFACE=$(tr '[:lower:]' '[:upper:]' <<<"${NIMBULON_TEST_KEYSTONE_INTERFACE:?}")")
  NIMBULON_SERVER="nimbulon:${NIMBULON_TEST_KEYSTONE_URL#https://}"
  NIMBULON_USER=${NIMBULON_TEST_KEYSTONE_USER:?}
  NIMBULON_KEY=${NIMBULON_TEST_KEYSTONE_PASSWORD:?}
fi
# The plug-in's own log, for a look afterwards.
work=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-demo.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
export NIMBULON_LOG="${NIMBULON_LOG:-$work/nimbulon.log}"

LSU=${NIMBULON_DEMO_LSU:-demo-backups}
FULL=daily_1
SYNTH=synthetic_1
MIB=${NIMBULON_DEMO_MIB:-48}
PART_OFFSET_MIB=8
PART_MIB=16
if [ "$MIB" -lt $((PART_OFFSET_MIB + PART_MIB)) ]; then
  echo "demo: NIMBULON_DEMO_MIB must be at least $((PART_OFFSET_MIB + PART_MIB))" >&2
  exit 2
fi

n=0
step() {
  n=$((n + 1))
  printf '\n==> Step %d: %s\n' "$n" "$*"
}
nimbctl() {
  printf '$ nimbctl %s\n' "$*"
  "$NIMBCTL" "$@"
}
fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

echo "Server ${NIMBULON_SERVER}, user ${NIMBULON_USER}, plug-in ${NIMBULON_PLUGIN}"

# The value of `key` in a nimbulon.conf (the last line that sets it).
conf_value() {
  sed -n "s/^$2=//p" "$1" | tail -n 1
}
# The largest value the plug-in's key table allows for `key`, as the
# session's configuration text reports it ("" when it does not know the key).
plugin_max() {
  "$NIMBCTL" --quiet config get --raw | tr ';' '\n' | sed -n "s/^name=$1,.*,max=\([0-9]*\).*/\1/p"
}
conf="$NIMBULON_PLUGIN_DIR/nimbulon.conf"
settings="WRITE_BUFFER_NUM WRITE_BUFFER_SIZE READ_BUFFER_SIZE READ_BUFFER_NUM"
# use_config <file>: the file as the plug-in's nimbulon.conf, with the
# version-3 login's lines after it (the file's one section is [NIMB]).
use_config() {
  cp -- "$1" "$conf"
  if [ -n "$auth_config" ]; then printf '%s\n' "$auth_config" >>"$conf"; fi
}
if [ -n "${NIMBULON_DEMO_CONFIG:-}" ]; then
  step "Configure the plug-in with the faster transfer settings of $NIMBULON_DEMO_CONFIG"
  use_config "$NIMBULON_DEMO_CONFIG"
  if [ -n "$auth_config" ]; then
    echo "and the identity service's login (version 3):"
    while IFS= read -r line; do echo "  $line"; done <<<"$auth_config"
  fi
  for key in $settings; do
    value=$(conf_value "$conf" "$key")
    echo "$key=${value:-(the default)}"
  done
  if "$NIMBCTL" --quiet config get WRITE_BUFFER_NUM >"$work/config.out" 2>"$work/config.err"; then
    echo "the plug-in takes these settings ($conf)"
  else
    wanted=$(conf_value "$conf" WRITE_BUFFER_NUM)
    : "${NIMBULON_DEMO_FALLBACK_CONFIG:?}"
    use_config "$NIMBULON_DEMO_FALLBACK_CONFIG"
    max=$(plugin_max WRITE_BUFFER_NUM) || max=""
    case "$max:$wanted" in
      [0-9]*:[0-9]*) ;;
      *) max=""; wanted="" ;;
    esac
    if [ -z "$max" ] || [ "$max" -ge "$wanted" ]; then
      cat "$work/config.err" >&2
      fail "the plug-in refuses $NIMBULON_DEMO_CONFIG"
    fi
    echo "demo: this plug-in takes WRITE_BUFFER_NUM only up to $max (it predates pipelined" \
      "uploads) and refuses that file; the demo runs with the defaults of" \
      "$NIMBULON_DEMO_FALLBACK_CONFIG instead"
  fi
fi

step "Log in and show the server and the plug-in"
nimbctl server info

step "Create the storage unit \"$LSU\""
nimbctl lsu create "$LSU"
nimbctl lsu list

step "Make a sample file of $MIB MiB of random bytes"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$work/sample.bin"
ls -l "$work/sample.bin"
sha256sum "$work/sample.bin"

step "Back the file up as the image \"$FULL\""
nimbctl image put --lsu "$LSU" "$FULL" "$work/sample.bin"

step "List the images of \"$LSU\""
nimbctl image list --lsu "$LSU" --long
nimbctl image info --lsu "$LSU" "$FULL"

step "Restore \"$FULL\" into a new file"
nimbctl image get --lsu "$LSU" "$FULL" "$work/restored.bin"

step "Verify the image byte for byte"
nimbctl verify --lsu "$LSU" "$FULL" --file "$work/sample.bin"
cmp "$work/sample.bin" "$work/restored.bin" || fail "the restored file differs from the sample"
echo "cmp: the restored file is identical to the sample"

step "Include $PART_MIB MiB of \"$FULL\" (from offset $PART_OFFSET_MIB MiB) in a new image \"$SYNTH\", without copying data"
nimbctl image include --lsu "$LSU" "$SYNTH" --from "$FULL:${PART_OFFSET_MIB}M:${PART_MIB}M"
nimbctl image list --lsu "$LSU" --long

step "Verify that part: \"$SYNTH\" against bytes $PART_OFFSET_MIB..$((PART_OFFSET_MIB + PART_MIB)) MiB of the sample"
nimbctl verify --lsu "$LSU" "$SYNTH" --file "$work/sample.bin" --file-offset "${PART_OFFSET_MIB}M" --length "${PART_MIB}M"
nimbctl image get --lsu "$LSU" "$SYNTH" "$work/part.bin"
dd if="$work/sample.bin" of="$work/expected-part.bin" bs=1M skip="$PART_OFFSET_MIB" count="$PART_MIB" status=none
cmp "$work/expected-part.bin" "$work/part.bin" || fail "the included part differs from the sample"
echo "cmp: the restored part is identical to the sample's bytes"

step "Delete both images"
nimbctl image delete --lsu "$LSU" "$SYNTH" "$FULL"

step "Show that the storage unit is empty again"
nimbctl image list --lsu "$LSU"
left=$("$NIMBCTL" --quiet image list --lsu "$LSU")
[ -z "$left" ] || fail "the storage unit still holds: $left"
echo "\"$LSU\" holds no images"

step "Delete the storage unit"
nimbctl lsu delete "$LSU"
nimbctl lsu list
if "$NIMBCTL" --quiet lsu list | grep -qx -- "$LSU"; then
  fail "the storage unit \"$LSU\" is still listed"
fi

printf '\nDemo finished: every step succeeded. The store stops now.\n'
