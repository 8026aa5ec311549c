#!/usr/bin/env bash
# A single-node object store for tests, the demo and benchmarks: the Swift
# proxy (temporary auth, TLS) with account, container and object servers,
# memcached for the tokens and a tinyproxy for the proxy tests, all living in
# one directory.
#
#   local-store.sh start [<dir>]   set up <dir> (a fresh temporary directory
#                                  when none is given) and start everything;
#                                  prints <dir> on stdout when the store answers
#   local-store.sh stop <dir>      stop every process started in <dir>; removes
#                                  <dir> when start created it
#   local-store.sh status <dir>    0 when everything runs and authentication
#                                  answers, 3 when nothing runs, 1 otherwise
#   local-store.sh stop-node <dir> <n>   stop object server n (1 to the number
#                                  of nodes), for outage tests
#   local-store.sh start-node <dir> <n>  start it again; returns once it answers
#
# The authentication endpoint must listen on 127.0.0.1:443 (the plug-in's
# server names carry no port), so this is meant to run inside a private network
# namespace; scripts/with-store.sh provides one.
#
# Environment:
#   NIMBULON_STORE_TOKEN_LIFE     token lifetime in seconds (default 86400)
#   NIMBULON_STORE_START_TIMEOUT  seconds to wait for the store (default 30)
#   NIMBULON_STORE_NODES          object servers: 1 (default) or 3; with 3 the
#                                 object ring keeps three replicas (one per
#                                 server and device d1, d2, d3), so a write
#                                 succeeds with two servers up
#   NIMBULON_STORE_WORKERS        worker processes of each Swift server: 0
#                                 (default) keeps each server in one process;
#                                 N > 0 forks N workers per server, as a
#                                 deployed store runs (the benchmark's
#                                 --store-workers)
#   NIMBULON_STORE_KIND           swift (default): the store described above;
#                                 rgw: the same API served by a RADOS gateway
#                                 (one monitor, one in-memory OSD, radosgw with
#                                 TLS) instead of the Swift servers; one node,
#                                 no memcached (its tokens are signed, so the
#                                 token-flushing tests skip);
#                                 keystone: the Swift store of one node with an
#                                 identity service (version 3) in place of
#                                 version-1.0 logins: Keystone over TLS on
#                                 127.0.0.1:5000 (SQLite, fernet tokens of
#                                 NIMBULON_STORE_TOKEN_LIFE seconds) and the
#                                 proxy's authtoken and keystoneauth filters
#                                 keystone-rgw: the RADOS gateway of the rgw
#                                 kind with that identity service in place of
#                                 its own accounts (rgw keystone url, version
#                                 3); the gateway trusts the store's CA through
#                                 a private mount namespace (see launch_rgw)
#   NIMBULON_STORE_TOKEN_CACHE_TIME  keystone kind: seconds the proxy keeps a
#                                 validated token before asking the identity
#                                 service again (default 10), so a revoked
#                                 token is refused that soon; keystone-rgw: 0
#                                 turns the gateway's token cache off (every
#                                 request is checked with the identity
#                                 service), any other value keeps it on (the
#                                 gateway keeps a token until it expires)
set -euo pipefail

readonly BIND_IP=127.0.0.1
readonly PROXY_PORT=443
readonly OBJECT_PORT=6200
# Object servers 1, 2 and 3 of a three-node store.
readonly OBJECT_NODE_PORTS=(6200 6210 6220)
readonly CONTAINER_PORT=6201
readonly ACCOUNT_PORT=6202
readonly MEMCACHED_PORT=11211
readonly TINYPROXY_PORT=8888
readonly SERVER_NAME="nimbulon:localhost/auth/v1.0"
readonly AUTH_URL="https://localhost/auth/v1.0"
# A second name of the store, which no resolver knows: only a relay that is
# told where it points reaches it. The benchmark's far link uses it for
# clients that never send "localhost" or a loopback address to a proxy.
readonly RELAY_NAME="far.nimbulon.test"
# The throw-away account of this private, loopback-only store.
readonly STORE_USER="test:tester"
readonly STORE_KEY="testing"
# Start order; stop goes the other way. Object server n > 1 is "object<n>".
readonly SERVICES_ONE_NODE=(memcached account container object proxy tinyproxy)
readonly SERVICES_THREE_NODES=(memcached account container object object2 object3 proxy tinyproxy)
readonly SERVICES_RGW=(mon osd rgw tinyproxy)
readonly SERVICES_KEYSTONE=(memcached keystone account container object proxy tinyproxy)
readonly SERVICES_KEYSTONE_RGW=(keystone mon osd rgw tinyproxy)
readonly KEYSTONE_PORT=5000
readonly KEYSTONE_URL="https://localhost:$KEYSTONE_PORT/v3"
# The names the keystone kind gives its domain, region, projects and users.
readonly KEYSTONE_DOMAIN=Default
readonly KEYSTONE_DOMAIN_ID=default
readonly KEYSTONE_REGION=local-1
readonly KEYSTONE_INTERFACE=public
readonly KEYSTONE_PROJECT=nimbulon-test
# A project on which the test user has no role: its logins are refused.
readonly KEYSTONE_BARE_PROJECT=nimbulon-norole
readonly KEYSTONE_USER=nimbulon-tester
readonly KEYSTONE_ADMIN=admin
readonly KEYSTONE_APP_CREDENTIAL=nimbulon-test
readonly MON_PORT=6789
# The services of the store in $dir (set_services picks them by its node
# count, kept in etc/nodes); until then every name, so that stopping finds
# every process.
SERVICES=("${SERVICES_THREE_NODES[@]}" mon osd rgw keystone)
readonly CREATED_MARKER=".created-by-local-store"

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/$(basename "${BASH_SOURCE[0]}")"
nodes=1
kind=swift
# The keystone kind's passwords, ids and times (made by cmd_start, kept in
# etc/keystone/state).
keystone_admin_password="" keystone_swift_password="" keystone_user_password=""
keystone_credential_secret="" keystone_project_id="" keystone_bare_project_id=""
keystone_user_id="" keystone_credential_id="" keystone_token_life="" keystone_cache_time=""

log() { printf 'local-store: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
# True for the kinds whose logins go to the identity service (version 3).
is_keystone_kind() { [ "$kind" = keystone ] || [ "$kind" = keystone-rgw ]; }

usage() {
  echo "usage: $0 start [<dir>] | stop <dir> | status <dir> | stop-node <dir> <n> | start-node <dir> <n>" >&2
  exit 2
}

now_us() {
  # EPOCHREALTIME uses the locale's decimal mark.
  local t=${EPOCHREALTIME//[.,]/}
  echo $((10#$t))
}

# Prints "<state> <start time>" of a process; the start time (clock ticks
# since boot) together with the PID names one process, so a PID reused by an
# unrelated process is never signalled.
proc_identity() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The fields after "pid (comm) " begin with the state (field 3); the start
  # time is field 22.
  stat=${stat##*) }
  local -a fields
  read -r -a fields <<<"$stat"
  echo "${fields[0]} ${fields[19]}"
}

# True while the process recorded in a PID file still runs (zombies count as gone).
pidfile_alive() {
  local file=$1 pid start state now
  [ -f "$file" ] || return 1
  read -r pid start <"$file" || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  read -r state now < <(proc_identity "$pid") || return 1
  [ "$now" = "$start" ] && [ "$state" != Z ] && [ "$state" != X ]
}

pidfile_pid() {
  local pid _start
  read -r pid _start <"$1"
  echo "$pid"
}

absolute_dir() {
  (cd "$1" && pwd -P)
}

# --- configuration ---------------------------------------------------------

current_user() { id -un; }

write_swift_conf() {
  local etc=$1 prefix suffix
  prefix=$(openssl rand -hex 8)
  suffix=$(openssl rand -hex 8)
  cat >"$etc/swift.conf" <<EOF
[swift-hash]
swift_hash_path_prefix = $prefix
swift_hash_path_suffix = $suffix

[storage-policy:0]
name = Policy-0
default = yes

[swift-constraints]
EOF
}

# The three rings (partition power 8), built in one interpreter with the ring
# builder that swift-ring-builder drives: the same steps as "create 8
# <replicas> 1", "add r1z<n>-<ip>:<port>/d<n> 1" per device and "rebalance",
# without paying the interpreter's start-up nine times. An entry is
# "<ring>:<port>[,<port>...]": device n (d1, d2, ...) in zone n on the n-th
# port, and one replica per device.
readonly RING_BUILDER='
import sys
from swift.common.ring import RingBuilder
etc, ip = sys.argv[1:3]
for entry in sys.argv[3:]:
    name, ports = entry.split(":")
    ports = ports.split(",")
    builder = RingBuilder(8, len(ports), 1)
    for n, port in enumerate(ports):
        builder.add_dev({"id": n, "region": 1, "zone": n + 1, "ip": ip,
                         "port": int(port), "device": "d%d" % (n + 1),
                         "weight": 1.0, "meta": ""})
        print("ring %s: device d%d on %s:%s" % (name, n + 1, ip, port))
    builder.rebalance()
    builder.save("%s/%s.builder" % (etc, name))
    builder.get_ring().save("%s/%s.ring.gz" % (etc, name))
'

# Builds the rings in the background (it takes a second, as the certificates
# do); finish_rings waits for it.
rings_pid=""
start_rings() {
  local python object_ports=$OBJECT_PORT
  python=$(swift_python)
  if [ "$nodes" -eq 3 ]; then object_ports=$(IFS=,; echo "${OBJECT_NODE_PORTS[*]}"); fi
  "$python" -c "$RING_BUILDER" "$1" "$BIND_IP" "account:$ACCOUNT_PORT" \
    "container:$CONTAINER_PORT" "object:$object_ports" </dev/null >>"$dir/log/rings.log" 2>&1 &
  rings_pid=$!
}

finish_rings() {
  local etc=$1 ring rc=0
  wait "$rings_pid" || rc=$?
  rings_pid=""
  [ $rc -eq 0 ] || die "building the rings failed (see $dir/log/rings.log)"
  for ring in account container object; do
    [ -s "$etc/$ring.ring.gz" ] || die "ring $ring.ring.gz missing after rebalance"
  done
}

# Shared [DEFAULT] lines of every server: everything under $dir, no mount
# checks, no privilege change, one process per server (workers = 0 keeps the
# server in the process that was started, so its PID file is the whole story;
# with NIMBULON_STORE_WORKERS the started process is the parent of its workers
# and takes them down when it is stopped).
server_defaults() {
  local port=$1 name=$2
  cat <<EOF
[DEFAULT]
bind_ip = $BIND_IP
bind_port = $port
# A busy port fails the start within seconds instead of the default 30.
bind_timeout = 3
workers = ${NIMBULON_STORE_WORKERS:-0}
user = $(current_user)
swift_dir = $dir/etc
devices = $dir/srv
mount_check = false
recon_cache_path = $dir/cache
log_name = $name
log_level = INFO
# Logs go to stderr (the servers run with verbose output) and from there to
# log/<server>.log. Without a syslog socket at log_address Swift falls back to
# UDP on localhost:514, which inside the private namespace reaches nobody; an
# absent path keeps a host's /dev/log out of it when run elsewhere.
log_address = $dir/log/no-syslog
EOF
}

# write_backend_conf <kind> <port> [<service>]: etc/<service>-server.conf
write_backend_conf() {
  local kind=$1 port=$2 name=${3:-$1}
  {
    server_defaults "$port" "$name-server"
    cat <<EOF

[pipeline:main]
pipeline = healthcheck $kind-server

[app:$kind-server]
use = egg:swift#$kind

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
  } >"$dir/etc/$name-server.conf"
}

write_proxy_conf() {
  local token_life=$1
  {
    server_defaults "$PROXY_PORT" proxy-server
    cat <<EOF
cert_file = $dir/etc/server.pem
key_file = $dir/etc/server.key

[pipeline:main]
EOF
    if [ "$kind" = keystone ]; then
      echo "pipeline = catch_errors cache authtoken keystoneauth proxy-server"
    else
      echo "pipeline = catch_errors cache tempauth proxy-server"
    fi
    cat <<EOF

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
EOF
    if [ "$nodes" -eq 3 ]; then
      # Outage tests stop and start object servers: a restarted server must
      # be asked again at once, not after a minute of error suppression (a
      # refused connection on the loopback costs nothing).
      printf '%s\n' "error_suppression_limit = 1000000" "error_suppression_interval = 1"
    fi
    cat <<EOF

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:cache]
use = egg:swift#memcache
memcache_servers = $BIND_IP:$MEMCACHED_PORT

EOF
    if [ "$kind" = keystone ]; then keystone_filters; else
      cat <<EOF
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = $STORE_KEY .admin
storage_url_scheme = https
token_life = $token_life
EOF
    fi
  } >"$dir/etc/proxy-server.conf"
  chmod 600 "$dir/etc/proxy-server.conf"
}

write_tinyproxy_conf() {
  cat >"$dir/etc/tinyproxy.conf" <<EOF
Port $TINYPROXY_PORT
Listen $BIND_IP
Timeout 600
MaxClients 100
Allow 127.0.0.1
ConnectPort $PROXY_PORT
LogFile "$dir/log/tinyproxy.log"
LogLevel Info
EOF
  # Logins through the proxy reach the identity service too.
  if is_keystone_kind; then echo "ConnectPort $KEYSTONE_PORT" >>"$dir/etc/tinyproxy.conf"; fi
  # No User/Group lines: tinyproxy keeps running as the user who started it,
  # and changing groups is not even possible in a user namespace.
}

# A throw-away CA and a server certificate for localhost, 127.0.0.1 and
# RELAY_NAME. The CA key is deleted once the server certificate is signed.
make_certificates() {
  local etc=$1 log="$dir/log/setup.log"
  certificate_steps "$etc" >>"$log" 2>&1 || die "creating the certificates failed (see $log)"
  rm -f "$etc/ca.key" "$etc/server.csr" "$etc/server.ext"
}

certificate_steps() {
  local etc=$1
  (umask 077 && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -out "$etc/ca.key") || return 1
  openssl req -x509 -new -key "$etc/ca.key" -sha256 -days 2 \
    -subj "/CN=nimbulon local store test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$dir/ca.pem" || return 1
  (umask 077 && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -out "$etc/server.key") || return 1
  openssl req -new -key "$etc/server.key" -sha256 -subj "/CN=localhost" \
    -out "$etc/server.csr" || return 1
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:$RELAY_NAME" \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" >"$etc/server.ext" || return 1
  openssl x509 -req -sha256 -days 2 -in "$etc/server.csr" \
    -CA "$dir/ca.pem" -CAkey "$etc/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -extfile "$etc/server.ext" -out "$etc/server.pem" || return 1
  openssl verify -CAfile "$dir/ca.pem" -purpose sslserver "$etc/server.pem"
}

write_env() {
  local file="$dir/env"
  (
    umask 077
    {
      echo "# Shell exports for the local object store in $dir"
      case $kind in
        keystone | keystone-rgw)
          # The store's login is the identity service's (version 3): the
          # member user on its project, and the lines a plug-in needs for it.
          printf 'export NIMBULON_TEST_SERVER=%q\n' "nimbulon:${KEYSTONE_URL#https://}"
          printf 'export NIMBULON_TEST_AUTH_URL=%q\n' "$KEYSTONE_URL"
          printf 'export NIMBULON_TEST_USER=%q\n' "$KEYSTONE_USER"
          printf 'export NIMBULON_TEST_KEY=%q\n' "$keystone_user_password"
          printf 'export NIMBULON_TEST_AUTH_CONFIG=%q\n' "$(keystone_auth_config)"
          ;;
        *)
          printf 'export NIMBULON_TEST_SERVER=%q\n' "$SERVER_NAME"
          printf 'export NIMBULON_TEST_AUTH_URL=%q\n' "$AUTH_URL"
          printf 'export NIMBULON_TEST_USER=%q\n' "$STORE_USER"
          printf 'export NIMBULON_TEST_KEY=%q\n' "$STORE_KEY"
          ;;
      esac
      printf 'export NIMBULON_TEST_CA=%q\n' "$dir/ca.pem"
      printf 'export NIMBULON_TEST_RELAY_NAME=%q\n' "$RELAY_NAME"
      if [ "$kind" = swift ]; then
        printf 'export NIMBULON_TEST_MEMCACHED=%q\n' "$BIND_IP:$MEMCACHED_PORT"
      fi
      printf 'export NIMBULON_TEST_STORE_KIND=%q\n' "$kind"
      printf 'export NIMBULON_TEST_PROXY=%q\n' "$BIND_IP:$TINYPROXY_PORT"
      printf 'export NIMBULON_TEST_STORE_DIR=%q\n' "$dir"
      # Outage tests stop and start object servers through this script.
      printf 'export NIMBULON_TEST_STORE_SCRIPT=%q\n' "$self"
      printf 'export NIMBULON_TEST_STORE_NODES=%q\n' "$nodes"
      case $kind in keystone | keystone-rgw) keystone_env ;; esac
    } >"$file"
  )
}

# The configuration lines of a plug-in that logs in to the keystone kinds'
# identity service as the test user, one a line.
keystone_auth_config() {
  local interface
  interface=$(printf '%s' "$KEYSTONE_INTERFACE" | tr '[:lower:]' '[:upper:]')
  printf '%s\n' AUTH_VERSION=3 "AUTH_USER_DOMAIN=$KEYSTONE_DOMAIN" \
    "AUTH_PROJECT_NAME=$KEYSTONE_PROJECT" "AUTH_PROJECT_DOMAIN=$KEYSTONE_DOMAIN" \
    "CATALOG_REGION=$KEYSTONE_REGION"
  printf '%s' "ENDPOINT_INTERFACE=$interface"
}

# --- the RADOS gateway kind ------------------------------------------------

# One monitor, one OSD in memory and radosgw, all under $dir, without cephx
# (loopback only, inside the private namespace). Each setting below is there
# for a reason:
# - "ms mon client mode = crc": without cephx, radosgw's default secure mode
#   keeps retrying its monitor session for ever;
# - pools of one replica on one host (size 1, chooseleaf type 0);
# - short paxos waits: radosgw creates its pools in about a second instead of
#   more than ten.
write_ceph_conf() {
  local token_life=$1 fsid
  fsid=$(cat /proc/sys/kernel/random/uuid)
  echo "$fsid" >"$dir/etc/fsid"
  {
    cat <<EOF
[global]
fsid = $fsid
mon host = $BIND_IP:$MON_PORT
mon initial members = a
run dir = $dir/run
log file = $dir/log/ceph-\$name.log
admin socket = $dir/run/\$name.\$pid.asok
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
paxos propose interval = 0.05
paxos min wait = 0.01
mon data = $dir/srv/mon
osd data = $dir/srv/osd
osd objectstore = memstore
# A booting OSD may send its crush updates before it knows the cluster's fsid
# and is then refused ("wrong fsid") and exits; the OSD is placed in the crush
# map by the setup instead.
osd class update on start = false
osd crush update on start = false

[client.rgw]
rgw frontends = beast ssl_endpoint=$BIND_IP:$PROXY_PORT ssl_certificate=$dir/etc/server.pem ssl_private_key=$dir/etc/server.key
rgw data = $dir/srv/rgw
EOF
    if [ "$kind" = keystone-rgw ]; then rgw_keystone_conf; else
      cat <<EOF
rgw enable apis = swift, swift_auth, admin
rgw swift token expiration = $token_life
EOF
    fi
  } >"$dir/etc/ceph.conf"
}

# The keystone-rgw kind's gateway: no accounts of its own and no version-1.0
# logins; a token is checked with the identity service (version 3) as the
# service user "swift" of the project "service" (the admin domain is given by
# name, which the gateway compares case-sensitively), and the account in the
# URL is AUTH_<project id>, as Swift's keystoneauth names it. The gateway has
# no setting for the identity service's CA: it trusts the store's CA through
# the system bundle of its own mount namespace (launch_rgw).
rgw_keystone_conf() {
  local cache_size=10000
  [ "$keystone_cache_time" != 0 ] || cache_size=0
  cat <<EOF
rgw enable apis = swift, admin
rgw keystone url = https://localhost:$KEYSTONE_PORT
rgw keystone api version = 3
rgw keystone admin user = swift
rgw keystone admin password path = $dir/etc/keystone/rgw-admin-password
rgw keystone admin project = service
rgw keystone admin domain = $KEYSTONE_DOMAIN
rgw keystone accepted roles = admin, member
rgw keystone token cache size = $cache_size
rgw keystone verify ssl = true
rgw swift account in url = true
EOF
}

ceph_cli() { ceph -c "$dir/etc/ceph.conf" --connect-timeout 5 "$@"; }

mon_ready() { ceph_cli mon stat >/dev/null 2>&1; }
osd_ready() { ceph_cli osd stat 2>/dev/null | grep -q "1 up"; }

# Steps that need the monitor up: the OSD's id and its store, and the
# account with a Swift key (which needs radosgw's pools, so the OSD too).
# The OSD is registered under the uuid its store is made with: a booting OSD
# whose uuid the monitor does not know is refused ("wrong fsid").
prepare_osd() {
  local uuid
  uuid=$(cat /proc/sys/kernel/random/uuid)
  ceph_cli osd create "$uuid" 0 >>"$dir/log/setup.log" 2>&1 ||
    die "ceph osd create failed (see $dir/log/setup.log)"
  ceph_cli osd crush add osd.0 1.0 root=default >>"$dir/log/setup.log" 2>&1 ||
    die "ceph osd crush add failed (see $dir/log/setup.log)"
  ceph-osd -c "$dir/etc/ceph.conf" -i 0 --mkfs --osd-uuid "$uuid" >>"$dir/log/setup.log" 2>&1 ||
    die "ceph-osd --mkfs failed (see $dir/log/setup.log)"
}

rgw_admin() { radosgw-admin -c "$dir/etc/ceph.conf" -n client.rgw "$@" >>"$dir/log/setup.log" 2>&1; }

create_rgw_user() {
  local uid=${STORE_USER%%:*}
  rgw_admin user create --uid="$uid" --display-name="$uid" || die "radosgw-admin user create failed"
  rgw_admin subuser create --uid="$uid" --subuser="$STORE_USER" --access=full ||
    die "radosgw-admin subuser create failed"
  # The secret goes through a file, not the command line of a long-lived process.
  rgw_admin key create --subuser="$STORE_USER" --key-type=swift --secret="$STORE_KEY" ||
    die "radosgw-admin key create failed"
}

# wait_for <what> <deadline in us> <test command...>
wait_for() {
  local what=$1 deadline=$2
  shift 2
  until "$@"; do
    if ! pidfile_alive "$dir/run/$what.pid"; then
      local rc=0
      wait "$(pidfile_pid "$dir/run/$what.pid")" || rc=$?
      die "$what exited during start-up with status $rc (see $dir/log/$what.log)"
    fi
    [ "$(now_us)" -lt "$deadline" ] || die "$what not ready in time"
    sleep 0.1
  done
}

# start_ceph <deadline>: the gateway kinds' monitor and OSD, both up.
start_ceph() {
  local deadline=$1
  ceph-mon -c "$dir/etc/ceph.conf" --mkfs -i a --fsid "$(cat "$dir/etc/fsid")" \
    >>"$dir/log/setup.log" 2>&1 || die "ceph-mon --mkfs failed (see $dir/log/setup.log)"
  start_service mon
  wait_for mon "$deadline" mon_ready
  prepare_osd
  start_service osd
  wait_for osd "$deadline" osd_ready
}

start_rgw_kind() {
  local timeout_s=$1 deadline
  deadline=$(($(now_us) + timeout_s * 1000000))
  start_ceph "$deadline"
  start_service rgw
  wait_for rgw "$deadline" rgw_answers
  create_rgw_user
  wait_for rgw "$deadline" check_ready rgw
  start_service tinyproxy
  wait_for tinyproxy "$deadline" check_ready tinyproxy
}

# radosgw listens (any HTTP status from the authentication endpoint).
rgw_answers() { [ "$(auth_status)" != 000 ]; }

# --- the keystone kind -------------------------------------------------------

# Keystone (uwsgi, TLS with the store's certificate) in front of the one-node
# Swift store: a SQLite database, fernet tokens, and the projects, users,
# application credential and catalogue that provision_keystone creates. Every
# password is made for this run and lives only in files of $dir that only the
# owner can read.

# The proxy's filters: authtoken validates a token with the identity service
# (as the service user "swift") and keystoneauth maps its roles on the
# account's project to access.
keystone_filters() {
  cat <<EOF
[filter:authtoken]
paste.filter_factory = keystonemiddleware.auth_token:filter_factory
www_authenticate_uri = $KEYSTONE_URL
auth_url = $KEYSTONE_URL
auth_type = password
# The catalogue has the identity service's public endpoint only.
interface = public
project_domain_id = $KEYSTONE_DOMAIN_ID
user_domain_id = $KEYSTONE_DOMAIN_ID
project_name = service
username = swift
password = $keystone_swift_password
cafile = $dir/ca.pem
delay_auth_decision = true
memcached_servers = $BIND_IP:$MEMCACHED_PORT
token_cache_time = $keystone_cache_time

[filter:keystoneauth]
use = egg:swift#keystoneauth
operator_roles = admin, member
EOF
}

# keystone_prepare <token life>: the times and throw-away passwords of this
# run, and keystone.conf.
keystone_prepare() {
  keystone_token_life=$1
  keystone_cache_time=${NIMBULON_STORE_TOKEN_CACHE_TIME:-10}
  [[ $keystone_cache_time =~ ^[0-9]+$ ]] ||
    die "NIMBULON_STORE_TOKEN_CACHE_TIME must be a whole number of seconds"
  keystone_admin_password=$(openssl rand -hex 16)
  keystone_swift_password=$(openssl rand -hex 16)
  keystone_user_password=$(openssl rand -hex 16)
  keystone_credential_secret=$(openssl rand -hex 24)
  write_keystone_conf "$1"
}

# The object store's URL for a project: Swift's proxy, or the gateway's
# Swift API with the account in the URL.
keystone_storage_url() {
  if [ "$kind" = keystone-rgw ]; then echo "https://localhost/swift/v1/AUTH_$1"; else
    echo "https://localhost/v1/AUTH_$1"
  fi
}

# keystone.conf: everything under $dir; tokens live token_life seconds.
write_keystone_conf() {
  local token_life=$1 etc="$dir/etc/keystone"
  mkdir -p "$etc" "$dir/srv/keystone"
  (
    umask 077
    cat >"$etc/keystone.conf" <<EOF
[DEFAULT]
use_stderr = true

[database]
connection = sqlite:///$dir/srv/keystone/keystone.db

[token]
provider = fernet
expiration = $token_life

[fernet_tokens]
key_repository = $etc/fernet-keys

[fernet_receipts]
key_repository = $etc/fernet-keys

[credential]
key_repository = $etc/credential-keys

[identity]
# Hashing at the default cost takes most of a login's time; a throw-away
# store needs none of it.
password_hash_rounds = 4

[cache]
enabled = false
EOF
  )
}

# keystone_manage <log name> <arguments...>: one keystone-manage step,
# logging to log/<log name>.log.
keystone_manage() {
  local log="$dir/log/$1.log"
  shift
  keystone-manage --config-file "$dir/etc/keystone/keystone.conf" "$@" >>"$log" 2>&1
}

# The database.
keystone_database() {
  keystone_manage keystone-db db_sync || return 1
  # SQLite's default journal locks the whole file per write: parallel
  # requests then fail with "database is locked".
  "$(keystone_python)" -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA journal_mode=WAL")' \
    "$dir/srv/keystone/keystone.db" >>"$dir/log/keystone-db.log" 2>&1
}

# The admin user, project and role in the database (bootstrap also makes the
# member and reader roles and the identity service's own catalogue entry).
# Needs the key repositories as well as the database.
keystone_bootstrap() {
  # The password goes through the environment, not the command line.
  OS_BOOTSTRAP_PASSWORD=$keystone_admin_password keystone_manage keystone-db bootstrap \
    --bootstrap-username "$KEYSTONE_ADMIN" --bootstrap-project-name admin \
    --bootstrap-role-name admin --bootstrap-service-name keystone \
    --bootstrap-region-id "$KEYSTONE_REGION" --bootstrap-public-url "$KEYSTONE_URL/"
}

# Each keystone-manage step spends about two seconds starting up; the
# database and the two key repositories do not depend on each other, so
# they run side by side (and beside the certificates and the rings).
# keystone_keys_finish waits for the key repositories, which the identity
# service checks as it loads (it exits when they are missing);
# keystone_setup_finish waits for the database too and then bootstraps it
# (which needs both), while the identity service is loading.
keystone_key_pids=()
keystone_db_pids=()
keystone_setup_start() {
  local user group
  user=$(current_user)
  group=$(id -gn)
  keystone_database </dev/null &
  keystone_db_pids=($!)
  keystone_manage keystone-keys fernet_setup --keystone-user "$user" --keystone-group "$group" </dev/null &
  keystone_key_pids=($!)
  keystone_manage keystone-credentials credential_setup --keystone-user "$user" \
    --keystone-group "$group" </dev/null &
  keystone_key_pids+=($!)
}

# keystone_wait <pid...>: each step's status; a failed one ends the start.
keystone_wait() {
  local pid failed=0
  for pid in "$@"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] ||
    die "setting up keystone failed (see $dir/log/keystone-db.log, keystone-keys.log, keystone-credentials.log)"
}

keystone_keys_finish() {
  keystone_wait "${keystone_key_pids[@]}"
  keystone_key_pids=()
}

keystone_setup_finish() {
  keystone_keys_finish
  keystone_wait "${keystone_db_pids[@]}"
  keystone_db_pids=()
  keystone_bootstrap ||
    die "bootstrapping keystone failed (see $dir/log/keystone-db.log)"
}

# Creates, with the admin's token: the service project and the store's
# service user (admin there, so it may validate tokens), the test project
# with the test user as member, a project without a role for that user, an
# application credential made with the test user's own token, and the
# object store's public and internal endpoints. Reads the passwords from its
# environment; prints "name=value" lines of the ids it made.
readonly KEYSTONE_PROVISION='
import concurrent.futures, json, os, ssl, sys, urllib.request, urllib.error
url, ca = sys.argv[1:3]
store_url = sys.argv[3]
names = dict(arg.split("=", 1) for arg in sys.argv[4:])
context = ssl.create_default_context(cafile=ca)

def call(method, path, body=None, token=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("X-Auth-Token", token)
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            text = answer.read()
            return answer.headers.get("X-Subject-Token"), json.loads(text) if text else None
    except urllib.error.HTTPError as error:
        if error.code == 401 and token is not None and token == admin[0]:
            raise Expired()
        sys.exit("%s %s: HTTP %d" % (method, path, error.code))

class Expired(Exception):
    pass

def login(user, password, project):
    body = {"auth": {"identity": {"methods": ["password"], "password": {"user": {
        "name": user, "domain": {"id": names["domain"]}, "password": password}}},
        "scope": {"project": {"name": project, "domain": {"id": names["domain"]}}}}}
    return call("POST", "/auth/tokens", body)[0]

# The admin token may expire on the way when a run makes tokens live a few
# seconds: it is renewed once per call that it did not open.
admin = [None]
def as_admin(method, path, body=None):
    for attempt in (0, 1):
        if admin[0] is None or attempt:
            admin[0] = login(names["admin"], os.environ["KS_ADMIN_PASSWORD"], "admin")
        try:
            return call(method, path, body, admin[0])[1]
        except Expired:
            if attempt:
                sys.exit("%s %s: HTTP 401 with a fresh admin token" % (method, path))
def make(kind, body):
    return as_admin("POST", "/" + kind + "s", {kind: body})[kind]["id"]
def role_id(name):
    return as_admin("GET", "/roles?name=" + name)["roles"][0]["id"]
def grant(project, user, role):
    as_admin("PUT", "/projects/%s/users/%s/roles/%s" % (project, user, role))

# Each call takes a few hundred milliseconds of the service; those that do
# not depend on each other go out side by side, in three rounds.
domain = names["domain"]
pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)
def together(*calls):
    return [future.result() for future in [pool.submit(*c) for c in calls]]
admin[0] = login(names["admin"], os.environ["KS_ADMIN_PASSWORD"], "admin")
service, swift, project, bare, user, store, admin_role, member_role = together(
    (make, "project", {"name": "service", "domain_id": domain}),
    (make, "user", {"name": "swift", "domain_id": domain,
                    "password": os.environ["KS_SWIFT_PASSWORD"]}),
    (make, "project", {"name": names["project"], "domain_id": domain}),
    (make, "project", {"name": names["bare"], "domain_id": domain}),
    (make, "user", {"name": names["user"], "domain_id": domain,
                    "password": os.environ["KS_USER_PASSWORD"]}),
    (make, "service", {"type": "object-store", "name": "swift"}),
    (role_id, "admin"), (role_id, "member"))
together((grant, service, swift, admin_role), (grant, project, user, member_role),
         *[(make, "endpoint", {"service_id": store, "interface": interface,
                               "region_id": names["region"], "url": store_url})
           for interface in ("public", "internal")])
own = login(names["user"], os.environ["KS_USER_PASSWORD"], names["project"])
credential = call("POST", "/users/%s/application_credentials" % user, {"application_credential": {
    "name": names["credential"], "secret": os.environ["KS_CREDENTIAL_SECRET"]}}, own)[1]
print("project_id=" + project)
print("bare_project_id=" + bare)
print("user_id=" + user)
print("credential_id=" + credential["application_credential"]["id"])
'

provision_keystone() {
  local out line
  out=$(KS_ADMIN_PASSWORD=$keystone_admin_password KS_SWIFT_PASSWORD=$keystone_swift_password \
    KS_USER_PASSWORD=$keystone_user_password KS_CREDENTIAL_SECRET=$keystone_credential_secret \
    "$(keystone_python)" -c "$KEYSTONE_PROVISION" "$KEYSTONE_URL" "$dir/ca.pem" \
    "$(keystone_storage_url '%(project_id)s')" "admin=$KEYSTONE_ADMIN" \
    "domain=$KEYSTONE_DOMAIN_ID" "project=$KEYSTONE_PROJECT" "bare=$KEYSTONE_BARE_PROJECT" \
    "user=$KEYSTONE_USER" "region=$KEYSTONE_REGION" "credential=$KEYSTONE_APP_CREDENTIAL" \
    2>>"$dir/log/keystone-provision.log") || die "provisioning keystone failed (see $dir/log/keystone-provision.log)"
  while IFS='=' read -r name value; do
    case $name in
      project_id) keystone_project_id=$value ;;
      bare_project_id) keystone_bare_project_id=$value ;;
      user_id) keystone_user_id=$value ;;
      credential_id) keystone_credential_id=$value ;;
    esac
  done <<<"$out"
  [ -n "$keystone_credential_id" ] || die "provisioning keystone printed no application credential"
  # What status and the env file need later.
  (
    umask 077
    for line in keystone_admin_password keystone_swift_password keystone_user_password \
      keystone_credential_secret keystone_project_id keystone_bare_project_id keystone_user_id \
      keystone_credential_id; do
      printf '%s=%q\n' "$line" "${!line}"
    done >"$dir/etc/keystone/state"
  )
}

# Reads what provision_keystone kept (for status and write_env).
load_keystone_state() {
  # shellcheck source=/dev/null
  [ -f "$dir/etc/keystone/state" ] && source "$dir/etc/keystone/state"
}

keystone_env() {
  printf 'export NIMBULON_TEST_KEYSTONE_URL=%q\n' "$KEYSTONE_URL"
  printf 'export NIMBULON_TEST_KEYSTONE_USER=%q\n' "$KEYSTONE_USER"
  printf 'export NIMBULON_TEST_KEYSTONE_USER_ID=%q\n' "$keystone_user_id"
  printf 'export NIMBULON_TEST_KEYSTONE_PASSWORD=%q\n' "$keystone_user_password"
  printf 'export NIMBULON_TEST_KEYSTONE_USER_DOMAIN=%q\n' "$KEYSTONE_DOMAIN"
  printf 'export NIMBULON_TEST_KEYSTONE_PROJECT=%q\n' "$KEYSTONE_PROJECT"
  printf 'export NIMBULON_TEST_KEYSTONE_PROJECT_ID=%q\n' "$keystone_project_id"
  printf 'export NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN=%q\n' "$KEYSTONE_DOMAIN"
  printf 'export NIMBULON_TEST_KEYSTONE_DOMAIN_ID=%q\n' "$KEYSTONE_DOMAIN_ID"
  printf 'export NIMBULON_TEST_KEYSTONE_BARE_PROJECT=%q\n' "$KEYSTONE_BARE_PROJECT"
  printf 'export NIMBULON_TEST_KEYSTONE_BARE_PROJECT_ID=%q\n' "$keystone_bare_project_id"
  printf 'export NIMBULON_TEST_KEYSTONE_REGION=%q\n' "$KEYSTONE_REGION"
  printf 'export NIMBULON_TEST_KEYSTONE_INTERFACE=%q\n' "$KEYSTONE_INTERFACE"
  printf 'export NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_ID=%q\n' "$keystone_credential_id"
  printf 'export NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_SECRET=%q\n' "$keystone_credential_secret"
  printf 'export NIMBULON_TEST_KEYSTONE_ADMIN_USER=%q\n' "$KEYSTONE_ADMIN"
  printf 'export NIMBULON_TEST_KEYSTONE_ADMIN_PASSWORD=%q\n' "$keystone_admin_password"
  printf 'export NIMBULON_TEST_KEYSTONE_ADMIN_PROJECT=%q\n' admin
  printf 'export NIMBULON_TEST_KEYSTONE_STORAGE_URL=%q\n' \
    "$(keystone_storage_url "$keystone_project_id")"
  printf 'export NIMBULON_TEST_KEYSTONE_TOKEN_LIFE=%q\n' "$keystone_token_life"
  printf 'export NIMBULON_TEST_KEYSTONE_TOKEN_CACHE_TIME=%q\n' "$keystone_cache_time"
}

# keystone_login <curl arguments...>: a password login of the test user to
# its project; the password reaches curl on stdin.
keystone_login() {
  local body
  body=$(printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"id":"%s"},"password":"%s"}}},"scope":{"project":{"id":"%s"}}}}' \
    "$KEYSTONE_USER" "$KEYSTONE_DOMAIN_ID" "$keystone_user_password" "$keystone_project_id")
  printf 'data = "%s"\n' "${body//\"/\\\"}" |
    curl -K - -s --max-time 5 --cacert "$dir/ca.pem" -H 'Content-Type: application/json' \
      "$@" "$KEYSTONE_URL/auth/tokens"
}

# HTTP status of that login ("000" when nothing answered).
keystone_login_status() { keystone_login -o /dev/null -w '%{http_code}' || true; }

# The token of that login (empty when it failed).
keystone_login_token() {
  keystone_login -o /dev/null -D - | sed -n 's/^[Xx]-[Ss]ubject-[Tt]oken: *\([^[:space:]]*\).*/\1/p'
}

# HTTP status of a GET of the store's capabilities (the proxy's /info, the
# gateway's /swift/info), which need no token.
info_status() {
  local path=/info
  [ "$kind" != keystone-rgw ] || path=/swift/info
  curl -s -o /dev/null -w '%{http_code}' --max-time 3 --cacert "$dir/ca.pem" "$@" \
    "https://localhost$path" || true
}

keystone_answers() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 --cacert "$dir/ca.pem" "$KEYSTONE_URL" || true)" = 200 ]
}

# Every server starts while keystone's database and keys are still being
# made: the proxy asks the identity service only when a request with a token
# comes, and the identity service, once its keys exist, reads its database
# per request (loading it takes seconds of its own).
start_keystone_kind() {
  local timeout_s=$1 deadline name
  deadline=$(($(now_us) + timeout_s * 1000000))
  for name in memcached account container object proxy tinyproxy; do start_service "$name"; done
  keystone_keys_finish
  start_service keystone
  keystone_setup_finish
  wait_for keystone "$deadline" keystone_answers
  provision_keystone
  for name in account container object proxy; do
    wait_for "$name" "$deadline" check_ready "$name"
  done
  wait_for proxy "$deadline" keystone_store_ok
  wait_for tinyproxy "$deadline" check_ready tinyproxy
}

# A login to the test project, and its token accepted by the proxy.
keystone_store_ok() {
  local token
  token=$(keystone_login_token) || return 1
  [ -n "$token" ] || return 1
  # 200 or 204: an account not yet made answers as an empty one.
  auth_ok "$(printf 'header = "X-Auth-Token: %s"\n' "$token" |
    curl -K - -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$dir/ca.pem" -I \
      "$(keystone_storage_url "$keystone_project_id")" || true)"
}

# The gateway comes up beside the identity service: the monitor and the OSD
# while keystone-manage makes the database and keys, then radosgw, which asks
# the identity service only when a request with a token comes.
start_keystone_rgw_kind() {
  local timeout_s=$1 deadline
  deadline=$(($(now_us) + timeout_s * 1000000))
  start_ceph "$deadline"
  keystone_keys_finish
  start_service keystone
  start_service rgw
  keystone_setup_finish
  wait_for keystone "$deadline" keystone_answers
  provision_keystone
  wait_for rgw "$deadline" check_ready rgw
  wait_for rgw "$deadline" keystone_store_ok
  start_service tinyproxy
  wait_for tinyproxy "$deadline" check_ready tinyproxy
}

# --- processes ---------------------------------------------------------------

# Runs a Swift server in the foreground, logging to stderr. The servers read
# swift.conf from the directory given first, not from /etc/swift.
readonly SWIFT_LAUNCHER='
import sys
from swift.common import utils
swift_dir, conf_path, app_section = sys.argv[1:4]
utils.set_swift_dir(swift_dir)
from swift.common import constraints, storage_policy
constraints.reload_constraints()
storage_policy.reload_storage_policies()
from swift.common.wsgi import run_wsgi
sys.exit(run_wsgi(conf_path, app_section, verbose=True))
'

# The interpreter the Swift packages were installed for (the one named by
# their server scripts), not whichever python3 comes first in PATH.
swift_python() {
  local script line
  script=$(command -v swift-proxy-server) || die "swift-proxy-server not found (run scripts/install-deps.sh)"
  read -r line <"$script"
  line=${line#\#!}
  line=${line# }
  line=${line%% *}
  [ -x "$line" ] || die "cannot find the interpreter of $script"
  echo "$line"
}

# The interpreter of the identity service's packages (the keystone-rgw kind
# has no Swift packages to ask).
keystone_python() {
  local script line
  script=$(command -v keystone-manage) || die "keystone-manage not found (run scripts/install-deps.sh keystone)"
  read -r line <"$script"
  line=${line#\#!}
  line=${line# }
  line=${line%% *}
  [ -x "$line" ] || die "cannot find the interpreter of $script"
  echo "$line"
}

# Closes every descriptor above 2 of this (sub)shell. A server started by
# start-node from inside a test process would otherwise hold the test's
# sockets open for as long as it runs.
close_inherited_fds() {
  local path fd
  for path in "/proc/$BASHPID/fd/"*; do
    fd=${path##*/}
    if ! [[ $fd =~ ^[0-9]+$ ]] || [ "$fd" -le 2 ]; then continue; fi
    eval "exec $fd>&-" 2>/dev/null || true
  done
}
close_fds=0

# launch <name> <command...>: runs the command in the background with its
# output in log/<name>.log and records it in run/<name>.pid.
launch() {
  local name=$1 pid start
  shift
  if [ "$close_fds" -eq 1 ]; then
    # The subshell is parsed whole before it runs, so closing the script's
    # own descriptor there is harmless; exec keeps the PID.
    (close_inherited_fds; exec "$@") </dev/null >"$dir/log/$name.log" 2>&1 &
  else
    "$@" </dev/null >"$dir/log/$name.log" 2>&1 &
  fi
  pid=$!
  start=$(proc_identity "$pid") || die "$name exited at once (see $dir/log/$name.log)"
  start=${start#* }
  echo "$pid $start" >"$dir/run/$name.pid"
}

start_service() {
  local name=$1
  case $name in
    memcached)
      local user_args=()
      # memcached refuses to run as root unless told which user to be.
      if [ "$(id -u)" -eq 0 ]; then user_args=(-u "$(current_user)"); fi
      launch memcached memcached -l "$BIND_IP" -p "$MEMCACHED_PORT" -U 0 -m 64 "${user_args[@]}"
      ;;
    account | container | object | object[0-9] | proxy)
      # object2 and object3 are object servers too.
      launch "$name" "$(swift_python)" -c "$SWIFT_LAUNCHER" "$dir/etc" \
        "$dir/etc/$name-server.conf" "${name%%[0-9]}-server"
      ;;
    tinyproxy)
      launch tinyproxy tinyproxy -d -c "$dir/etc/tinyproxy.conf"
      ;;
    mon) launch mon ceph-mon -f -c "$dir/etc/ceph.conf" -i a ;;
    osd) launch osd ceph-osd -f -c "$dir/etc/ceph.conf" -i 0 ;;
    rgw)
      if [ "$kind" = keystone-rgw ]; then launch_rgw; else
        launch rgw radosgw -f -c "$dir/etc/ceph.conf" -n client.rgw
      fi
      ;;
    keystone)
      # Processes, not threads: the SQLite connections of the identity
      # service must not cross threads.
      launch keystone uwsgi --plugin python3 --master --die-on-term --no-orphans --need-app \
        --processes 4 --buffer-size 65535 \
        --https-socket "$BIND_IP:$KEYSTONE_PORT,$dir/etc/server.pem,$dir/etc/server.key" \
        --env "OS_KEYSTONE_CONFIG_DIR=$dir/etc/keystone" --env OS_KEYSTONE_CONFIG_FILES=keystone.conf \
        --wsgi-file /usr/bin/keystone-wsgi-public
      ;;
  esac
}

# The keystone-rgw kind's gateway checks the identity service's certificate
# against the system bundle that its libcurl was built with, and has no
# setting of its own for a CA. It runs in a mount namespace of its own in
# which that bundle is the system's CAs plus the store's CA, so it verifies
# the certificate as any client does, and nothing outside that process sees
# the change. unshare and sh exec, so the recorded PID is radosgw's.
launch_rgw() {
  local bundle=/etc/ssl/certs/ca-certificates.crt trust="$dir/etc/rgw-trust.pem" ns=(unshare -m)
  [ -f "$bundle" ] || die "$bundle not found: the gateway's libcurl reads its CAs there"
  { cat "$bundle" && cat "$dir/ca.pem"; } >"$trust" || die "writing $trust failed"
  # An ordinary user gets the mount namespace through a user namespace.
  [ "$(id -u)" -eq 0 ] || ns=(unshare -rm)
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  launch rgw "${ns[@]}" -- sh -c 'mount --bind "$1" "$2" || exit 1; shift 2; exec "$@"' sh \
    "$trust" "$bundle" radosgw -f -c "$dir/etc/ceph.conf" -n client.rgw
}

# Sends the store's credentials through curl's configuration on stdin, so they
# never appear in a process list.
curl_with_credentials() {
  printf 'header = "X-Auth-User: %s"\nheader = "X-Auth-Key: %s"\n' "$STORE_USER" "$STORE_KEY" |
    curl -K - "$@"
}

# HTTP status of an authentication GET ("000" when nothing answered).
auth_status() {
  curl_with_credentials -s -o /dev/null -w '%{http_code}' --max-time 3 \
    --cacert "$dir/ca.pem" "$@" "$AUTH_URL" || true
}

healthcheck_ok() {
  [ "$(curl -s --max-time 2 "http://$BIND_IP:$1/healthcheck" || true)" = OK ]
}

# A successful login: 200 from Swift's tempauth, 204 from radosgw.
auth_ok() { [ "$1" = 200 ] || [ "$1" = 204 ]; }

check_ready() {
  local what=$1
  case $what in
    account) healthcheck_ok "$ACCOUNT_PORT" ;;
    container) healthcheck_ok "$CONTAINER_PORT" ;;
    object) healthcheck_ok "$OBJECT_PORT" ;;
    object[0-9]) healthcheck_ok "${OBJECT_NODE_PORTS[${what#object} - 1]}" ;;
    # The keystone kind's proxy has no version-1.0 logins: its /info answers.
    proxy) if [ "$kind" = keystone ]; then [ "$(info_status)" = 200 ]; else auth_ok "$(auth_status)"; fi ;;
    # Authentication needs the proxy, TLS with our CA and memcached.
    rgw) if [ "$kind" = keystone-rgw ]; then [ "$(info_status)" = 200 ]; else auth_ok "$(auth_status)"; fi ;;
    tinyproxy)
      if is_keystone_kind; then
        [ "$(info_status --proxy "http://$BIND_IP:$TINYPROXY_PORT")" = 200 ]
      else
        auth_ok "$(auth_status --proxy "http://$BIND_IP:$TINYPROXY_PORT")"
      fi
      ;;
    *) return 0 ;;
  esac
}

print_logs() {
  local f
  for f in "$dir"/log/*.log; do
    [ -f "$f" ] || continue
    echo "----- ${f#"$dir"/} (last 30 lines) -----" >&2
    tail -n 30 "$f" >&2 || true
  done
}

# Names of the services whose recorded process still runs, one per line.
running_services() {
  local name
  for name in "${SERVICES[@]}"; do
    if pidfile_alive "$dir/run/$name.pid"; then echo "$name"; fi
  done
}

# wait_gone <seconds>: true once none of the recorded processes runs.
wait_gone() {
  local deadline=$(($(now_us) + $1 * 1000000))
  while [ -n "$(running_services)" ]; do
    [ "$(now_us)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Picks the services of the store in $dir by its kind and node count.
set_services() {
  nodes=1
  kind=swift
  if [ -f "$dir/etc/nodes" ]; then read -r nodes <"$dir/etc/nodes" || nodes=1; fi
  if [ -f "$dir/etc/kind" ]; then read -r kind <"$dir/etc/kind" || kind=swift; fi
  if [ "$kind" = rgw ]; then
    nodes=1
    SERVICES=("${SERVICES_RGW[@]}")
  elif [ "$kind" = keystone ]; then
    nodes=1
    SERVICES=("${SERVICES_KEYSTONE[@]}")
  elif [ "$kind" = keystone-rgw ]; then
    nodes=1
    SERVICES=("${SERVICES_KEYSTONE_RGW[@]}")
  elif [ "$nodes" = 3 ]; then
    SERVICES=("${SERVICES_THREE_NODES[@]}")
  else
    nodes=1
    SERVICES=("${SERVICES_ONE_NODE[@]}")
  fi
}

signal_services() {
  local sig=$1 name file
  shift
  for name in "$@"; do
    file="$dir/run/$name.pid"
    if pidfile_alive "$file"; then kill "-$sig" "$(pidfile_pid "$file")" 2>/dev/null || true; fi
  done
}

# Stops every process that has a PID file in run/: TERM first (in reverse
# start order), KILL for those still there after 10 seconds. Returns non-zero
# when one could not be stopped.
stop_processes() {
  local i reversed=() left
  [ -n "$dir" ] && [ -d "$dir/run" ] || return 0
  for ((i = ${#SERVICES[@]} - 1; i >= 0; i--)); do reversed+=("${SERVICES[i]}"); done
  signal_services TERM "${reversed[@]}"
  if ! wait_gone 10; then
    left=$(running_services | tr '\n' ' ')
    log "still running 10 s after TERM, killing: $left"
    # shellcheck disable=SC2086
    signal_services KILL $left
    if ! wait_gone 5; then
      log "could not stop: $(running_services | tr '\n' ' ')"
      return 1
    fi
  fi
  rm -f "$dir"/run/*.pid
}

remove_dir_if_created() {
  if [ -n "$dir" ] && [ "$dir" != / ] && [ -f "$dir/$CREATED_MARKER" ]; then
    rm -rf -- "$dir"
  fi
}

# An existing directory is used only when it is empty or holds an earlier
# store (whose files are then replaced), so a mistyped path cannot lose data.
check_reusable_dir() {
  local name
  if [ -z "$(ls -A -- "$dir")" ]; then return 0; fi
  if { [ ! -f "$dir/etc/swift.conf" ] && [ ! -f "$dir/etc/ceph.conf" ]; } || [ ! -d "$dir/run" ]; then
    die "$dir is neither empty nor an earlier store directory"
  fi
  for name in "${SERVICES[@]}"; do
    if pidfile_alive "$dir/run/$name.pid"; then die "a store already runs in $dir"; fi
  done
  rm -rf -- "${dir:?}/etc" "${dir:?}/srv" "${dir:?}/cache" "${dir:?}/run" "${dir:?}/log" \
    "${dir:?}/env" "${dir:?}/ca.pem"
}

start_ok=0
owns_dir=0
# EXIT trap of start: unless the store came up, show the logs, stop what was
# started and remove the directory if start created it.
on_start_exit() {
  local rc=$1
  trap - EXIT
  [ "$start_ok" -eq 1 ] && return
  [ "$rc" -ne 0 ] || rc=1
  # Nothing of ours to clean up yet (or the directory belongs to a running store).
  [ "$owns_dir" -eq 1 ] || exit "$rc"
  if [ -n "$rings_pid" ]; then
    kill -TERM "$rings_pid" 2>/dev/null || true
    wait "$rings_pid" 2>/dev/null || true
  fi
  # keystone-manage steps end on their own within seconds; the directory
  # goes only after them.
  local pid
  for pid in "${keystone_key_pids[@]}" "${keystone_db_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  log "start failed in $dir"
  print_logs
  stop_processes || true
  remove_dir_if_created
  exit "$rc"
}

# --- commands ----------------------------------------------------------------

cmd_start() {
  local token_life=${NIMBULON_STORE_TOKEN_LIFE:-86400}
  local timeout_s=${NIMBULON_STORE_START_TIMEOUT:-30}
  nodes=${NIMBULON_STORE_NODES:-1}
  [ "$nodes" = 1 ] || [ "$nodes" = 3 ] || die "NIMBULON_STORE_NODES must be 1 or 3"
  [[ $token_life =~ ^[1-9][0-9]*$ ]] || die "NIMBULON_STORE_TOKEN_LIFE must be a positive number of seconds"
  [[ $timeout_s =~ ^[1-9][0-9]*$ ]] || die "NIMBULON_STORE_START_TIMEOUT must be a positive number of seconds"
  [[ ${NIMBULON_STORE_WORKERS:-0} =~ ^([0-9]|[1-5][0-9]|6[0-4])$ ]] \
    || die "NIMBULON_STORE_WORKERS must be a number of worker processes from 0 to 64"
  kind=${NIMBULON_STORE_KIND:-swift}
  local tools=(tinyproxy openssl curl)
  case $kind in
    swift) tools+=(swift-proxy-server memcached) ;;
    rgw)
      [ "$nodes" = 1 ] || die "NIMBULON_STORE_KIND=rgw runs one node only"
      tools+=(ceph-mon ceph-osd radosgw radosgw-admin ceph)
      ;;
    keystone)
      [ "$nodes" = 1 ] || die "NIMBULON_STORE_KIND=keystone runs one node only"
      tools+=(swift-proxy-server memcached keystone-manage keystone-wsgi-public uwsgi)
      ;;
    keystone-rgw)
      [ "$nodes" = 1 ] || die "NIMBULON_STORE_KIND=keystone-rgw runs one node only"
      tools+=(ceph-mon ceph-osd radosgw ceph keystone-manage keystone-wsgi-public uwsgi unshare mount)
      ;;
    *) die "NIMBULON_STORE_KIND must be swift, rgw, keystone or keystone-rgw" ;;
  esac
  local tool
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || die "$tool not found (run scripts/install-deps.sh)"
  done

  local t0 created=0
  t0=$(now_us)
  # From here on a failure or a signal stops what was started and cleans up.
  trap 'on_start_exit $?' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ $# -ge 1 ] && [ -n "$1" ]; then
    if [ ! -e "$1" ]; then
      mkdir -p -- "$1"
      created=1
    fi
    [ -d "$1" ] || die "$1 is not a directory"
    dir=$(absolute_dir "$1")
  else
    dir=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-store.XXXXXX")
    created=1
  fi
  if [ $created -eq 1 ]; then
    : >"$dir/$CREATED_MARKER"
    owns_dir=1
    chmod 700 "$dir"
  else
    check_reusable_dir
    owns_dir=1
  fi

  mkdir -p "$dir/etc" "$dir/srv/d1" "$dir/cache" "$dir/run" "$dir/log"
  echo "$nodes" >"$dir/etc/nodes"
  echo "$kind" >"$dir/etc/kind"
  set_services
  local t_setup
  if [ "$kind" = rgw ]; then
    mkdir -p "$dir/srv/mon" "$dir/srv/osd" "$dir/srv/rgw"
    make_certificates "$dir/etc"
    write_ceph_conf "$token_life"
    write_tinyproxy_conf
    t_setup=$(now_us)
    start_rgw_kind "$timeout_s"
  elif [ "$kind" = keystone-rgw ]; then
    keystone_prepare "$token_life"
    mkdir -p "$dir/srv/mon" "$dir/srv/osd" "$dir/srv/rgw"
    keystone_setup_start
    make_certificates "$dir/etc"
    write_ceph_conf "$token_life"
    (umask 077 && printf '%s' "$keystone_swift_password" >"$dir/etc/keystone/rgw-admin-password")
    write_tinyproxy_conf
    t_setup=$(now_us)
    start_keystone_rgw_kind "$timeout_s"
  elif [ "$kind" = keystone ]; then
    keystone_prepare "$token_life"
    write_swift_conf "$dir/etc"
    start_rings "$dir/etc"
    keystone_setup_start
    make_certificates "$dir/etc"
    finish_rings "$dir/etc"
    write_backend_conf account "$ACCOUNT_PORT"
    write_backend_conf container "$CONTAINER_PORT"
    write_backend_conf object "$OBJECT_PORT"
    write_proxy_conf "$token_life"
    write_tinyproxy_conf
    t_setup=$(now_us)
    start_keystone_kind "$timeout_s"
  else
    if [ "$nodes" -eq 3 ]; then mkdir -p "$dir/srv/d2" "$dir/srv/d3"; fi
    write_swift_conf "$dir/etc"
    start_rings "$dir/etc"
    make_certificates "$dir/etc"
    finish_rings "$dir/etc"
    write_backend_conf account "$ACCOUNT_PORT"
    write_backend_conf container "$CONTAINER_PORT"
    write_backend_conf object "$OBJECT_PORT"
    if [ "$nodes" -eq 3 ]; then
      write_backend_conf object "${OBJECT_NODE_PORTS[1]}" object2
      write_backend_conf object "${OBJECT_NODE_PORTS[2]}" object3
    fi
    write_proxy_conf "$token_life"
    write_tinyproxy_conf
    t_setup=$(now_us)

    local name
    for name in "${SERVICES[@]}"; do start_service "$name"; done

    local deadline=$(($(now_us) + timeout_s * 1000000))
    local pending=("${SERVICES[@]}")
    while :; do
      for name in "${SERVICES[@]}"; do
        pidfile_alive "$dir/run/$name.pid" || die "$name exited during start-up"
      done
      # In start order: each check relies on those before it (the proxy check
      # on the servers, the tinyproxy check on the proxy).
      while [ ${#pending[@]} -gt 0 ] && check_ready "${pending[0]}"; do
        pending=("${pending[@]:1}")
      done
      [ ${#pending[@]} -gt 0 ] || break
      [ "$(now_us)" -lt "$deadline" ] || die "not ready after ${timeout_s}s: ${pending[*]}"
      sleep 0.2
    done
  fi

  write_env
  start_ok=1
  trap - EXIT INT TERM
  local t_end
  t_end=$(now_us)
  local shape=""
  [ "$nodes" -eq 1 ] || shape=" with $nodes object servers"
  [ "$kind" = swift ] || shape=" ($kind)"
  log "$(printf 'up in %d ms (setup %d ms, servers %d ms) in %s%s' \
    $(((t_end - t0) / 1000)) $(((t_setup - t0) / 1000)) $(((t_end - t_setup) / 1000)) "$dir" \
    "$shape")"
  echo "$dir"
}

cmd_stop() {
  if [ $# -lt 1 ] || [ -z "$1" ]; then usage; fi
  if [ ! -d "$1" ]; then
    log "$1 does not exist; nothing to stop"
    return 0
  fi
  dir=$(absolute_dir "$1")
  local rc=0
  stop_processes || rc=1
  if [ $rc -eq 0 ]; then
    remove_dir_if_created
  else
    log "left $dir in place"
  fi
  return $rc
}

cmd_status() {
  if [ $# -lt 1 ] || [ -z "$1" ]; then usage; fi
  [ -d "$1" ] || { echo "no store in $1"; return 3; }
  dir=$(absolute_dir "$1")
  set_services
  local name running=0 stopped=0 file
  for name in "${SERVICES[@]}"; do
    file="$dir/run/$name.pid"
    if pidfile_alive "$file"; then
      echo "$name: running (pid $(pidfile_pid "$file"))"
      running=$((running + 1))
    else
      echo "$name: stopped"
      stopped=$((stopped + 1))
    fi
  done
  if [ $running -eq 0 ]; then return 3; fi
  if [ $stopped -gt 0 ]; then return 1; fi
  local code
  if is_keystone_kind; then
    load_keystone_state
    code=$(keystone_login_status)
    echo "authentication: HTTP $code"
    [ "$code" = 201 ] || return 1
    return 0
  fi
  code=$(auth_status)
  echo "authentication: HTTP $code"
  auth_ok "$code" || return 1
}

# The service name of object server <n> of the store in $dir.
node_service() {
  local n=$1
  set_services
  if [ "$kind" != swift ]; then
    log "a $kind store has no object servers to stop or start"
    return 1
  fi
  if ! [[ $n =~ ^[1-9]$ ]] || [ "$n" -gt "$nodes" ]; then
    log "no object server $n in $dir (it has $nodes)"
    return 1
  fi
  if [ "$n" -eq 1 ]; then echo object; else echo "object$n"; fi
}

# wait_pid_gone <pid file> <seconds>: true once its process is gone.
wait_pid_gone() {
  local deadline=$(($(now_us) + $2 * 1000000))
  while pidfile_alive "$1"; do
    [ "$(now_us)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

cmd_stop_node() {
  if [ $# -lt 2 ] || [ -z "$1" ]; then usage; fi
  [ -d "$1" ] || die "no store in $1"
  dir=$(absolute_dir "$1")
  local name file
  name=$(node_service "$2") || exit 1
  file="$dir/run/$name.pid"
  if ! pidfile_alive "$file"; then
    log "$name is not running"
    return 0
  fi
  kill -TERM "$(pidfile_pid "$file")" 2>/dev/null || true
  if ! wait_pid_gone "$file" 10; then
    log "$name still running 10 s after TERM, killing it"
    kill -KILL "$(pidfile_pid "$file")" 2>/dev/null || true
    wait_pid_gone "$file" 5 || die "could not stop $name"
  fi
  rm -f "$file"
  log "stopped $name"
}

cmd_start_node() {
  if [ $# -lt 2 ] || [ -z "$1" ]; then usage; fi
  [ -d "$1" ] || die "no store in $1"
  dir=$(absolute_dir "$1")
  local name file timeout_s=${NIMBULON_STORE_START_TIMEOUT:-30}
  [[ $timeout_s =~ ^[1-9][0-9]*$ ]] || die "NIMBULON_STORE_START_TIMEOUT must be a positive number of seconds"
  name=$(node_service "$2") || exit 1
  file="$dir/run/$name.pid"
  if pidfile_alive "$file"; then
    log "$name already runs"
    return 0
  fi
  close_fds=1
  start_service "$name"
  local deadline=$(($(now_us) + timeout_s * 1000000))
  until check_ready "$name"; do
    pidfile_alive "$file" || die "$name exited during start-up (see $dir/log/$name.log)"
    [ "$(now_us)" -lt "$deadline" ] || die "$name not ready after ${timeout_s}s"
    sleep 0.2
  done
  log "started $name"
}

dir=""
[ $# -ge 1 ] || usage
command=$1
shift
case $command in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  status) cmd_status "$@" ;;
  stop-node) cmd_stop_node "$@" ;;
  start-node) cmd_start_node "$@" ;;
  *) usage ;;
esac
