#!/usr/bin/env bash
# The benchmark, in one command: builds what it needs, starts the local store
# (scripts/with-store.sh), and measures, several times over and interleaved,
#   - the plug-in through its tables: backup of one image in host pieces and
#     restore of it, for the default configuration, the 10 MiB read cache and
#     the pipelined settings (WRITE_BUFFER_NUM / READ_BUFFER_NUM = 2, 4, 8);
#   - the limits: the same bytes as 10 MiB objects through plain libcurl on
#     one kept-alive connection and on four;
#   - the peers on the same store and endpoint: rclone (swift backend,
#     version 1 authentication) and the swift command, on the same file;
#   - a far link: the plug-in, libcurl and rclone through a relay that delays
#     each direction by 10 ms;
#   - CPU seconds per GiB, peak resident memory, and the requests and
#     connections of the small operations.
# It prints the table of medians (MB/s = 10^6 bytes per second, with the
# ratios to each limit and peer) and draws the chart.
#
#   scripts/bench.sh [--size-mib 1024] [--reps 3] [--far-size-mib N]
#                    [--rss-size-mib 256] [--list-objects 20000]
#                    [--out bench-results] [--chart [docs/bench.png]] [--no-far]
#                    [--parts speed,rss,small] [--store-workers N]
#
# Results go to <out>/<UTC time>/ (raw figures, the table, the chart, the
# logs); --chart also copies the chart to docs/bench.png (or the path given).
# A configuration the plug-in refuses or ignores, and a peer that is not
# installed, show as n/a. Neither the key nor a token is ever printed.
# --store-workers N starts each Swift server of the store with N worker
# processes, as a deployed store runs (0, the default, is the store the tests
# use: one process per server, which caps every client near what one Python
# proxy process can carry).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/.." && pwd -P)

size_mib=1024
reps=3
far_size_mib=""
rss_size_mib=256
list_objects=20000
out="$root/bench-results"
chart=""
far=1
parts=speed,rss,small
store_workers=0
inner=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --far-size-mib) far_size_mib=$2; shift 2 ;;
    --rss-size-mib) rss_size_mib=$2; shift 2 ;;
    --list-objects) list_objects=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --chart)
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then chart=$2; shift 2; else chart="$root/docs/bench.png"; shift; fi ;;
    --no-far) far=0; shift ;;
    --parts) parts=$2; shift 2 ;;
    --store-workers) store_workers=$2; shift 2 ;;
    --inner) inner=1; shift ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
for n in "$size_mib" "$reps" "$rss_size_mib" "$list_objects" "$store_workers" \
         ${far_size_mib:+"$far_size_mib"}; do
  case "$n" in ''|*[!0-9]*) echo "bench: $n is not a number" >&2; exit 2 ;; esac
done
[ -n "$far_size_mib" ] || far_size_mib=$size_mib
build="$root/build"

if [ "$inner" -eq 0 ]; then
  "$here/install-deps.sh"
  # The benchmark's own tools: optional (a missing peer shows as n/a).
  bench_packages=(rclone python3-swiftclient gnuplot-nox python3)
  missing=()
  for p in "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "bench: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" || echo "bench: could not install ${missing[*]}; going on without" >&2
  fi
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"${NIMBULON_BUILD_JOBS:-6}" --target nimbulon image_bench delay_relay
  stamp=$(date -u +%Y%m%dT%H%M%SZ)
  mkdir -p "$out/$stamp"
  dir=$(cd "$out/$stamp" && pwd -P)
  echo "bench: results in $dir"
  args=(--inner --size-mib "$size_mib" --reps "$reps" --far-size-mib "$far_size_mib"
        --rss-size-mib "$rss_size_mib" --list-objects "$list_objects" --out "$dir" --parts "$parts")
  [ "$far" -eq 1 ] || args+=(--no-far)
  NIMBULON_STORE_WORKERS=$store_workers "$here/with-store.sh" bash "$0" "${args[@]}"
  {
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
         "$(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -sr)"
    if [ "$store_workers" -eq 0 ]; then workers="one process per server"
    else workers="$store_workers worker processes per server (--store-workers $store_workers)"; fi
    echo "store: local Swift (scripts/with-store.sh), $workers, TLS on loopback"
  } > "$dir/machine.txt"
  python3 "$root/benchmarks/bench_report.py" "$dir"
  if ! case ",$parts," in *,speed,*) true ;; *) false ;; esac; then
    :  # no speeds, no chart
  elif command -v gnuplot >/dev/null; then
    gnuplot "$dir/chart.gp" && echo "bench: chart $dir/bench.png"
    if [ -n "$chart" ]; then cp "$dir/bench.png" "$chart" && echo "bench: chart copied to $chart"; fi
  else
    echo "bench: gnuplot missing, no chart" >&2
  fi
  exit 0
fi

part() { case ",$parts," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# --- inside the store's namespace ---
dir=$out
bin="$build/bin"
raw="$dir/raw.txt"
: > "$raw"
export NIMBULON_LOG="$dir/plugin.log"
log() { printf 'bench: %s\n' "$*" >&2; }

# Removes the key and anything shaped like a token from a peer's output.
scrub() {
  sed -e "s/$(printf '%s' "$NIMBULON_TEST_KEY" | sed 's/[][\.*^$/]/\\&/g')/*HIDDEN*/g" \
      -e 's/AUTH_tk[0-9a-fA-F]*/*HIDDEN*/g' -e 's/[Xx]-[Aa]uth-[Tt]oken: .*/X-Auth-Token: *HIDDEN*/'
}

# record <rep> <case> <lines of "RESULT name value">
record() {
  local rep=$1 name=$2
  awk -v rep="$rep" -v c="$name" '$1 == "RESULT" { $1 = ""; sub(/^ /, ""); print rep, c, $0 }' >> "$raw"
}

# plug-in <rep> <case> <size> [image_bench options]
plugin_case() {
  local rep=$1 name=$2 size=$3; shift 3
  log "rep $rep: $name"
  "$bin/image_bench" plugin --size-mib "$size" "$@" 2>>"$dir/errors.log" | record "$rep" "$name" \
    || log "$name failed (see errors.log)"
}
# The limits use libcurl's default transfer buffers, as the plug-in does, so
# that the ratios compare the plug-in's own work only.
curl_case() {
  local rep=$1 name=$2 size=$3; shift 3
  log "rep $rep: $name"
  "$bin/image_bench" curl --size-mib "$size" "$@" \
    2>>"$dir/errors.log" | record "$rep" "$name" \
    || log "$name failed (see errors.log)"
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'; }

# The peers read their settings from the environment, never from the command line.
export RCLONE_CONFIG_NIMBBENCH_TYPE=swift
export RCLONE_CONFIG_NIMBBENCH_USER="$NIMBULON_TEST_USER"
export RCLONE_CONFIG_NIMBBENCH_KEY="$NIMBULON_TEST_KEY"
export RCLONE_CONFIG_NIMBBENCH_AUTH="$NIMBULON_TEST_AUTH_URL"
export RCLONE_CONFIG_NIMBBENCH_AUTH_VERSION=1
export RCLONE_CONFIG=/dev/null
export ST_AUTH="$NIMBULON_TEST_AUTH_URL" ST_USER="$NIMBULON_TEST_USER" ST_KEY="$NIMBULON_TEST_KEY"
export OS_CACERT="$NIMBULON_TEST_CA"

# peer <rep> <case> <tool> <file> [proxy port]
peer_case() {
  local rep=$1 name=$2 tool=$3 file=$4 proxy=${5:-}
  local container="bench-peer-$$-$rep-$RANDOM" got="$dir/peer-download.bin" t
  if ! command -v "$tool" >/dev/null; then
    printf '%s %s backup_s n/a\n%s %s restore_s n/a\n' "$rep" "$name" "$rep" "$name" >> "$raw"
    return
  fi
  log "rep $rep: $name"
  rm -f "$got"
  local env_proxy=()
  if [ -n "$proxy" ]; then
    env_proxy=(env "HTTPS_PROXY=http://127.0.0.1:$proxy" "https_proxy=http://127.0.0.1:$proxy")
    # rclone never sends "localhost" to a proxy: it logs in under the
    # store's relay name instead, which only the relay resolves, and the
    # store's answer names the storage URL under that name too.
    if [ "$tool" = rclone ]; then
      local far_auth=${NIMBULON_TEST_AUTH_URL/\/\/localhost/\/\/${NIMBULON_TEST_RELAY_NAME:-}}
      if [ -z "${NIMBULON_TEST_RELAY_NAME:-}" ] || [ "$far_auth" = "$NIMBULON_TEST_AUTH_URL" ]; then
        log "$name: no relay name for $NIMBULON_TEST_AUTH_URL; rclone would pass the relay by"
        printf '%s %s backup_s n/a\n%s %s restore_s n/a\n' "$rep" "$name" "$rep" "$name" >> "$raw"
        return
      fi
      env_proxy+=("RCLONE_CONFIG_NIMBBENCH_AUTH=$far_auth")
    fi
  fi
  local ok=1
  if [ "$tool" = rclone ]; then
    local rc=("${env_proxy[@]}" rclone --ca-cert "$NIMBULON_TEST_CA" -q)
    "${rc[@]}" mkdir "nimbbench:$container" 2> >(scrub >> "$dir/errors.log") || ok=0
    t=$(now)
    "${rc[@]}" copyto "$file" "nimbbench:$container/image" 2> >(scrub >> "$dir/errors.log") || ok=0
    [ $ok -eq 1 ] && echo "$rep $name backup_s $(elapsed "$t")" >> "$raw"
    t=$(now)
    "${rc[@]}" copyto "nimbbench:$container/image" "$got" 2> >(scrub >> "$dir/errors.log") || ok=0
    [ $ok -eq 1 ] && cmp -s "$file" "$got" && echo "$rep $name restore_s $(elapsed "$t")" >> "$raw"
    "${rc[@]}" purge "nimbbench:$container" 2>/dev/null || true
  else
    local sw=("${env_proxy[@]}" swift -q)
    t=$(now)
    "${sw[@]}" upload "$container" "$file" --object-name image 2> >(scrub >> "$dir/errors.log") >/dev/null || ok=0
    [ $ok -eq 1 ] && echo "$rep $name backup_s $(elapsed "$t")" >> "$raw"
    t=$(now)
    "${sw[@]}" download "$container" image -o "$got" 2> >(scrub >> "$dir/errors.log") >/dev/null || ok=0
    [ $ok -eq 1 ] && cmp -s "$file" "$got" && echo "$rep $name restore_s $(elapsed "$t")" >> "$raw"
    "${sw[@]}" delete "$container" >/dev/null 2>&1 || true
  fi
  [ $ok -eq 1 ] || log "$name failed (see errors.log)"
  rm -f "$got"
}

cache=(--read-conf READ_BUFFER_SIZE=10485760)
pipelined() {  # the backup and restore settings of N buffers
  echo --write-conf "WRITE_BUFFER_NUM=$1" --read-conf READ_BUFFER_SIZE=10485760 \
       --read-conf "READ_BUFFER_NUM=$1"
}

relay_pid=""
# shellcheck disable=SC2317  # called from the EXIT trap
stop_relay() { [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true; }
trap stop_relay EXIT
relay_port=""
if [ "$far" -eq 1 ]; then
  "$bin/delay_relay" --delay-ms 10 --port-file "$dir/relay.port" \
    --resolve "$NIMBULON_TEST_RELAY_NAME:127.0.0.1" > /dev/null &
  relay_pid=$!
  for _ in $(seq 50); do [ -s "$dir/relay.port" ] && break; sleep 0.1; done
  relay_port=$(cat "$dir/relay.port")
  log "delay relay (10 ms each way) on 127.0.0.1:$relay_port"
fi

{
  echo "size_mib $size_mib"; echo "far_size_mib $far_size_mib"; echo "reps $reps"
  echo "rss_size_mib $rss_size_mib"; echo "list_objects $list_objects"
  echo "rclone $(rclone version 2>/dev/null | head -1 || echo none)"
  echo "swift $(swift --version 2>/dev/null | head -1 || echo none)"
  echo "curl $(curl --version | head -1 | cut -d' ' -f1-2)"
} > "$dir/settings.txt"

if part speed; then
  file="$dir/image.bin"
  "$bin/image_bench" file --size-mib "$size_mib" --out "$file" > /dev/null
  far_file="$file"
  if [ "$far_size_mib" != "$size_mib" ]; then
    far_file="$dir/far-image.bin"
    "$bin/image_bench" file --size-mib "$far_size_mib" --out "$far_file" > /dev/null
  fi

  for rep in $(seq "$reps"); do
    plugin_case "$rep" plugin-default "$size_mib"
    plugin_case "$rep" plugin-cache "$size_mib" "${cache[@]}"
    for n in 2 4 8; do
      # shellcheck disable=SC2046
      plugin_case "$rep" "plugin-pipe$n" "$size_mib" $(pipelined "$n")
    done
    curl_case "$rep" curl-1 "$size_mib" --connections 1
    curl_case "$rep" curl-4 "$size_mib" --connections 4
    peer_case "$rep" rclone rclone "$file"
    peer_case "$rep" swift swift "$file"
    if [ "$far" -eq 1 ]; then
      plugin_case "$rep" far-plugin-default "$far_size_mib" --proxy-port "$relay_port"
      plugin_case "$rep" far-plugin-cache "$far_size_mib" --proxy-port "$relay_port" "${cache[@]}"
      # shellcheck disable=SC2046
      plugin_case "$rep" far-plugin-pipe4 "$far_size_mib" --proxy-port "$relay_port" $(pipelined 4)
      # shellcheck disable=SC2046
      plugin_case "$rep" far-plugin-pipe8 "$far_size_mib" --proxy-port "$relay_port" $(pipelined 8)
      curl_case "$rep" far-curl-1 "$far_size_mib" --connections 1 --proxy-port "$relay_port"
      curl_case "$rep" far-curl-4 "$far_size_mib" --connections 4 --proxy-port "$relay_port"
      peer_case "$rep" far-rclone rclone "$far_file" "$relay_port"
    fi
  done
  rm -f "$file" "$far_file"
fi

# Peak resident memory: the idle process, one image, eight images on eight
# threads, for the default and the pipelined (4) settings.
rss_case() {
  local name=$1; shift
  log "rss: $name"
  "$bin/image_bench" rss --size-mib "$rss_size_mib" "$@" 2>>"$dir/errors.log" | record 1 "$name" \
    || log "rss $name failed (see errors.log)"
}
if part rss; then
  rss_case rss-idle --images 0
  rss_case rss-default-1 --images 1
  rss_case rss-default-8 --images 8
  pipe4_conf=(--conf WRITE_BUFFER_NUM=4 --conf READ_BUFFER_SIZE=10485760 --conf READ_BUFFER_NUM=4)
  rss_case rss-pipe4-1 --images 1 "${pipe4_conf[@]}"
  rss_case rss-pipe4-8 --images 8 "${pipe4_conf[@]}"
fi

part small || exit 0
log "small operations (a storage unit of $list_objects other objects)"
"$bin/image_bench" small --objects "$list_objects" 2>>"$dir/errors.log" > "$dir/small.txt" \
  || log "small operations failed (see errors.log)"
grep '^REQUEST ' "$dir/small.txt" > "$dir/small-requests.txt" || true
grep '^RESULT ' "$dir/small.txt" | record 1 small
