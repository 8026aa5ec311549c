#!/usr/bin/env bash
# Several nimbctl processes back up different files under one image name at
# the same moment: at most one may report success, and the image stored must
# then read back as that one's file byte for byte. Runs with one write buffer
# and with eight, with two and with four writers, and with a second writer
# that arrives after the first has stored half its data and one that arrives
# between the first one's last upload and its close.
#
# NIMBULON_CREATE_ROUNDS sets the rounds of each simultaneous case (default 6).
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}" "${NIMBULON_SOURCE_DIR:?}"
if [ -z "${NIMBULON_TEST_SERVER:-}" ]; then
  if [ "${NIMBULON_TEST_STORE_REQUIRED:-}" = 1 ]; then
    echo "concurrent_create_test: NIMBULON_TEST_SERVER is unset under the test command" >&2
    exit 1
  fi
  echo "skipped: NIMBULON_TEST_SERVER is not set (run through scripts/with-store.sh)"
  exit 77
fi

nimbctl="$NIMBULON_BINARY_DIR/bin/nimbctl"
[ -x "$nimbctl" ] || { echo "concurrent_create_test: $nimbctl is not built" >&2; exit 1; }
rounds="${NIMBULON_CREATE_ROUNDS:-6}"

dir=$(mktemp -d "${TMPDIR:-/tmp}/concurrent-create.XXXXXX")
lsu="cc-$$"
cleanup() {
  NIMBULON_PLUGIN="$dir/one/libnimbulon.so" "$nimbctl" -q image delete --lsu "$lsu" img \
    >/dev/null 2>&1 || true
  NIMBULON_PLUGIN="$dir/one/libnimbulon.so" "$nimbctl" -q lsu delete "$lsu" >/dev/null 2>&1 || true
  rm -rf -- "$dir"
}
trap cleanup EXIT

# Two private copies of the plug-in: data objects of 1 MiB, so a few MiB make
# several of them, with one write buffer and with eight.
for kind in one eight; do
  mkdir -p "$dir/$kind"
  cp -- "$NIMBULON_BINARY_DIR/lib/libnimbulon.so" "$NIMBULON_BINARY_DIR/lib/libplugin-common.so" \
    "$dir/$kind/"
  cp -- "$NIMBULON_TEST_CA" "$dir/$kind/cacert.pem"
  num=1
  [ "$kind" = eight ] && num=8
  sed -e "s/^WRITE_BUFFER_NUM=.*/WRITE_BUFFER_NUM=$num/" \
      -e "s/^WRITE_BUFFER_SIZE=.*/WRITE_BUFFER_SIZE=1048576/" \
      "$NIMBULON_SOURCE_DIR/config/nimbulon.conf" >"$dir/$kind/nimbulon.conf"
  # A version-3 store's login lines (the file's one section is the last).
  if [ -n "${NIMBULON_TEST_AUTH_CONFIG:-}" ]; then
    printf '%s\n' "$NIMBULON_TEST_AUTH_CONFIG" >>"$dir/$kind/nimbulon.conf"
  fi
done

export NIMBULON_SERVER="$NIMBULON_TEST_SERVER" NIMBULON_USER="$NIMBULON_TEST_USER"
export NIMBULON_KEY="$NIMBULON_TEST_KEY" NIMBULON_LOG="$dir/nimbulon.log"
run() {  # run <kind> nimbctl arguments...
  local kind=$1
  shift
  NIMBULON_PLUGIN="$dir/$kind/libnimbulon.so" "$nimbctl" -q "$@"
}

run one lsu create "$lsu" >/dev/null

# Files of different sizes and contents: 2.5, 4, 5.5 and 7 MiB.
for i in 0 1 2 3; do
  head -c $(((5 + 3 * i) * 512 * 1024)) /dev/urandom >"$dir/file$i"
done

fail() {
  echo "concurrent_create_test: $*" >&2
  echo "--- last plug-in log lines" >&2
  tail -n 30 "$dir/nimbulon.log" >&2 || true
  exit 1
}

# After a round: at most one writer succeeded, and the image holds exactly
# that one's file; then the name is freed for the next round.
judge() {  # judge <case> <kind> <file of the winner or "">
  local case=$1 kind=$2 winner=$3
  if [ -n "$winner" ]; then
    run "$kind" verify --lsu "$lsu" img --file "$winner" >/dev/null 2>"$dir/verify.err" ||
      fail "$case: the image reported stored does not read back as its writer's file: $(cat "$dir/verify.err")"
  fi
  # Whatever is left (a taken name's remains) goes before the next round.
  run one image delete --lsu "$lsu" img >/dev/null 2>&1 || true
  if run one image info --lsu "$lsu" img >/dev/null 2>&1; then
    run one image delete --lsu "$lsu" img >/dev/null 2>&1 || true
  fi
}

simultaneous() {  # simultaneous <kind> <writers>
  local kind=$1 writers=$2 round i
  for round in $(seq 1 "$rounds"); do
    local pids=() codes=() winners=()
    for i in $(seq 0 $((writers - 1))); do
      run "$kind" image put --lsu "$lsu" img "$dir/file$i" >"$dir/out$i" 2>&1 &
      pids+=($!)
    done
    for i in $(seq 0 $((writers - 1))); do
      local rc=0
      wait "${pids[$i]}" || rc=$?
      codes+=("$rc")
      [ "$rc" -eq 0 ] && winners+=("$dir/file$i")
    done
    [ "${#winners[@]}" -le 1 ] ||
      fail "$kind buffers, $writers writers, round $round: ${#winners[@]} writers reported success (exit codes ${codes[*]})"
    judge "$kind buffers, $writers writers, round $round" "$kind" "${winners[0]:-}"
  done
  echo "concurrent_create_test: $kind write buffer(s), $writers writers, $rounds rounds: passed"
}

# Sets url and token from a login of the test's own, as the store's kind
# takes it: version 1.0, or behind the identity service (the keystone kinds)
# a version-3 token request whose storage URL is the catalogue's, which the
# env file gives. The key reaches curl on stdin only.
direct_login() {
  case ${NIMBULON_TEST_STORE_KIND:-swift} in
    keystone | keystone-rgw)
      local body
      body=$(printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"name":"%s"},"password":"%s"}}},"scope":{"project":{"name":"%s","domain":{"name":"%s"}}}}}' \
        "$NIMBULON_TEST_USER" "$NIMBULON_TEST_KEYSTONE_USER_DOMAIN" "$NIMBULON_TEST_KEY" \
        "$NIMBULON_TEST_KEYSTONE_PROJECT" "$NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN")
      printf 'header = "Content-Type: application/json"\ndata = "%s"\n' "${body//\"/\\\"}" |
        curl -s -K - --cacert "$NIMBULON_TEST_CA" -D "$dir/login.h" -o /dev/null \
          "$NIMBULON_TEST_AUTH_URL/auth/tokens"
      url=$NIMBULON_TEST_KEYSTONE_STORAGE_URL
      token=$(tr -d '\r' <"$dir/login.h" | sed -n 's/^[Xx]-[Ss]ubject-[Tt]oken: //p')
      ;;
    *)
      printf 'header = "X-Auth-User: %s"\nheader = "X-Auth-Key: %s"\n' "$NIMBULON_TEST_USER" \
        "$NIMBULON_TEST_KEY" |
        curl -s -K - --cacert "$NIMBULON_TEST_CA" -D "$dir/login.h" -o /dev/null \
          "$NIMBULON_TEST_AUTH_URL"
      url=$(tr -d '\r' <"$dir/login.h" | sed -n 's/^[Xx]-[Ss]torage-[Uu]rl: //p')
      token=$(tr -d '\r' <"$dir/login.h" | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
      ;;
  esac
}

# The first writer reads its file through a pipe that the test holds open:
# it has stored what it was given when the second starts, and closes the
# image only when the pipe ends.
staged() {  # staged <kind> <bytes given before the second writer starts> <case>
  local kind=$1 early=$2 case=$3
  local fifo="$dir/pipe"
  rm -f -- "$fifo"
  mkfifo "$fifo"
  run "$kind" image put --lsu "$lsu" img - <"$fifo" >"$dir/first.out" 2>&1 &
  local first=$!
  exec 9>"$fifo"
  head -c "$early" "$dir/file3" >&9
  # The first writer has stored every whole buffer it was given once the
  # store lists that many data objects (asked directly, with a login of the
  # test's own).
  local url token
  direct_login
  local want=$((early / 1048576)) seen=0 polls=0
  while [ "$seen" -lt "$want" ]; do
    seen=$(curl -s --cacert "$NIMBULON_TEST_CA" -H "X-Auth-Token: $token" \
      "$url/$lsu?prefix=img/" | grep -c '^img/[0-9]*$' || true)
    polls=$((polls + 1))
    [ "$polls" -lt 1200 ] || fail "$case: the first writer stored $seen of $want data objects"
    [ "$seen" -ge "$want" ] || sleep 0.05
  done
  local rc2=0
  run "$kind" image put --lsu "$lsu" img "$dir/file1" >"$dir/second.out" 2>&1 || rc2=$?
  tail -c +"$((early + 1))" "$dir/file3" >&9
  exec 9>&-
  local rc1=0
  wait "$first" || rc1=$?
  local winner=""
  [ "$rc1" -eq 0 ] && winner="$dir/file3"
  [ "$rc2" -eq 0 ] && winner="$dir/file1"
  if [ "$rc1" -eq 0 ] && [ "$rc2" -eq 0 ]; then
    fail "$case: both writers reported success"
  fi
  judge "$case" "$kind" "$winner"
  echo "concurrent_create_test: $case: passed (first exit $rc1, second exit $rc2)"
}

for kind in one eight; do
  simultaneous "$kind" 2
  simultaneous "$kind" 4
done
# file3 is 7 MiB: half of it, and all but its last half MiB (every whole
# buffer uploaded, the close not yet begun).
for kind in one eight; do
  staged "$kind" $((3 * 1048576 + 524288)) "$kind buffers, second writer at half the data"
  staged "$kind" $((7 * 1048576)) "$kind buffers, second writer before the first one's close"
done
echo "concurrent_create_test: passed"
