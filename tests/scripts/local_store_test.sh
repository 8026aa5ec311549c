#!/usr/bin/env bash
# Checks the local object store that the other tests rely on: token login over
# TLS verified against the store's CA (version 1.0, or version 3 at the
# identity service of the keystone kinds), container and object statuses,
# title-cased metadata names, ranged reads, conflict on deleting a non-empty
# container, empty XML listings, token invalidation through memcached,
# CONNECT through the test proxy, and object servers stopped and started
# again (stop-node, start-node).
#
# Runs inside scripts/with-store.sh (which sets NIMBULON_TEST_* and
# NIMBULON_TEST_STORE_REQUIRED=1); without a store it reports "skipped" and
# exits 77 (ctest's skip), but under with-store.sh a missing store fails it.
set -euo pipefail

if [ -z "${NIMBULON_TEST_SERVER:-}" ]; then
  if [ "${NIMBULON_TEST_STORE_REQUIRED:-}" = 1 ]; then
    echo "not ok - the test command started a local object store, but NIMBULON_TEST_SERVER is unset"
    exit 1
  fi
  echo "skipped: no local store (run under scripts/with-store.sh)"
  exit 77
fi

kind=${NIMBULON_TEST_STORE_KIND:-swift}
required=(NIMBULON_TEST_AUTH_URL NIMBULON_TEST_USER NIMBULON_TEST_KEY NIMBULON_TEST_CA NIMBULON_TEST_PROXY)
# Only the Swift servers keep their tokens in memcached.
[ "$kind" != swift ] || required+=(NIMBULON_TEST_MEMCACHED)
v3=0
case $kind in
  keystone | keystone-rgw)
    v3=1
    required+=(NIMBULON_TEST_KEYSTONE_URL NIMBULON_TEST_KEYSTONE_USER NIMBULON_TEST_KEYSTONE_PASSWORD
      NIMBULON_TEST_KEYSTONE_USER_DOMAIN NIMBULON_TEST_KEYSTONE_PROJECT
      NIMBULON_TEST_KEYSTONE_PROJECT_ID NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN
      NIMBULON_TEST_KEYSTONE_REGION NIMBULON_TEST_KEYSTONE_INTERFACE)
    ;;
esac
for var in "${required[@]}"; do
  if [ -z "${!var:-}" ]; then
    echo "not ok - $var is not set although NIMBULON_TEST_SERVER is"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/local-store-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

failures=0
check() { # check <description> <expected> <actual>
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    echo "not ok - $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
check_match() { # check_match <description> <extended regex> <actual>
  if [[ $3 =~ $2 ]]; then
    echo "ok - $1"
  else
    echo "not ok - $1: '$3' does not match '$2'"
    failures=$((failures + 1))
  fi
}

finish() { # finish <note>: the verdict and the exit status
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed$1"
  exit 0
}

# Credentials and tokens go to curl through its configuration on stdin, so
# they never show in a process list or land in a file.
credential_config() {
  printf 'header = "X-Auth-User: %s"\nheader = "X-Auth-Key: %s"\n' "$NIMBULON_TEST_USER" "$1"
}

# The same for a version-3 login: the password in the body of curl's
# configuration.
v3_config() {
  local body
  body=$(printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"name":"%s"},"password":"%s"}}},"scope":{"project":{"name":"%s","domain":{"name":"%s"}}}}}' \
    "$NIMBULON_TEST_KEYSTONE_USER" "$NIMBULON_TEST_KEYSTONE_USER_DOMAIN" "$1" \
    "$NIMBULON_TEST_KEYSTONE_PROJECT" "$NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN")
  printf 'data = "%s"\nheader = "Content-Type: application/json"\n' "${body//\"/\\\"}"
}

# login <key> [curl args...]: prints the response headers of an authentication
# GET (version 1.0) or POST (version 3, its body in $work/login.json)
# followed by a line "status=<code>".
login() {
  local key=$1
  shift
  if [ "$v3" = 1 ]; then
    v3_config "$key" |
      curl -s -K - --cacert "$NIMBULON_TEST_CA" -D - -o "$work/login.json" \
        -w 'status=%{http_code}\n' "$@" "$NIMBULON_TEST_KEYSTONE_URL/auth/tokens" | tr -d '\r' || true
    return
  fi
  credential_config "$key" |
    curl -s -K - --cacert "$NIMBULON_TEST_CA" -D - -o /dev/null -w 'status=%{http_code}\n' \
      "$@" "$NIMBULON_TEST_AUTH_URL" | tr -d '\r' || true
}

# The object-store URL of the kind's region and interface in the catalogue of
# the last version-3 login.
catalogue_url() {
  python3 -c '
import json, sys
body = json.load(open(sys.argv[1]))
print(" ".join(e["url"] for s in body["token"]["catalog"] if s["type"] == "object-store"
               for e in s["endpoints"] if e["region_id"] == sys.argv[2] and e["interface"] == sys.argv[3]))
' "$work/login.json" "$NIMBULON_TEST_KEYSTONE_REGION" "$NIMBULON_TEST_KEYSTONE_INTERFACE" 2>/dev/null || true
}

header_value() { # header_value <name> <headers>: value of the first matching header
  local name=$1 line
  while IFS= read -r line; do
    if [ "${line%%:*}" = "$name" ]; then
      line=${line#*:}
      echo "${line# }"
      return 0
    fi
  done <<<"$2"
  return 0
}

status_of() { # status_of <login output>
  local line
  line=$(grep '^status=' <<<"$1" || true)
  echo "${line#status=}"
}

# request <method> <path under the storage URL> [curl args...]: sets $status,
# with the response headers in $work/headers and the body in $work/body.
request() {
  local method=$1 path=$2 url=$storage_url
  shift 2
  [ -z "$path" ] || url="$url/$path"
  rm -f "$work/headers" "$work/body"
  # curl must be told that a HEAD answer has no body, or it waits for one.
  local method_args=(-X "$method")
  [ "$method" != HEAD ] || method_args=(-I)
  status=$(printf 'header = "X-Auth-Token: %s"\n' "$token" |
    curl -s -K - --cacert "$NIMBULON_TEST_CA" "${method_args[@]}" -D "$work/headers" \
      -o "$work/body" -w '%{http_code}' --max-time 30 "$@" "$url" || true)
  touch "$work/headers" "$work/body"
  tr -d '\r' <"$work/headers" >"$work/headers.txt"
}

body() { cat "$work/body"; }

# --- authentication ------------------------------------------------------------

# What differs between the kinds of store: the status of a login, the shape
# of the storage URL (an account path, or one path for the whole user) and of
# the token (the keystone kinds' are fernet tokens), and where each is found.
key=$NIMBULON_TEST_KEY
case $kind in
  rgw) login_ok=204 storage_url_form='^https://localhost/swift/v1$' ;;
  keystone) login_ok=201 storage_url_form="^https://localhost/v1/AUTH_$NIMBULON_TEST_KEYSTONE_PROJECT_ID\$" ;;
  keystone-rgw)
    login_ok=201 storage_url_form="^https://localhost/swift/v1/AUTH_$NIMBULON_TEST_KEYSTONE_PROJECT_ID\$"
    ;;
  *) login_ok=200 storage_url_form='^https://localhost/v1/AUTH_' ;;
esac
token_form='^AUTH_[A-Za-z0-9]+$'
if [ "$v3" = 1 ]; then
  key=$NIMBULON_TEST_KEYSTONE_PASSWORD
  token_form='^gAAAAA[A-Za-z0-9_=-]{20,}$'
fi
# login_token <login output>: the token of a login.
login_token() {
  if [ "$v3" = 1 ]; then header_value X-Subject-Token "$1"; else header_value X-Auth-Token "$1"; fi
}

auth=$(login "$key")
check "authentication answers $login_ok" "$login_ok" "$(status_of "$auth")"
if [ "$v3" = 1 ]; then storage_url=$(catalogue_url); else storage_url=$(header_value X-Storage-Url "$auth"); fi
token=$(login_token "$auth")
check_match "storage URL is https" "$storage_url_form" "$storage_url"
check_match "an auth token is handed out" "$token_form" "$token"

check "a wrong key is refused with 401" 401 "$(status_of "$(login wrong-key)")"

if [ "$v3" = 1 ]; then
  no_ca=$(curl -s -o /dev/null -w '%{http_code}' "$NIMBULON_TEST_KEYSTONE_URL" 2>/dev/null || echo " exit=$?")
  check_match "the identity service's certificate is refused without the store's CA" 'exit=60$' "$no_ca"
  no_ca=$(curl -s -o /dev/null -w '%{http_code}' "$storage_url" 2>/dev/null || echo " exit=$?")
else
  no_ca=$(credential_config "$NIMBULON_TEST_KEY" |
    curl -s -K - -o /dev/null -w '%{http_code}' "$NIMBULON_TEST_AUTH_URL" 2>/dev/null || echo " exit=$?")
fi
check_match "the server certificate is refused without the store's CA" 'exit=60$' "$no_ca"

# Only the cipher list the plug-in insists on (TLS 1.2), so the handshake cannot
# fall back to anything else.
plugin_ciphers='DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA:EDH-RSA-DES-CBC3-SHA:EDH-DSS-DES-CBC3-SHA:DES-CBC3-SHA'
check "the plug-in's cipher list completes a TLS 1.2 handshake" "$login_ok" \
  "$(status_of "$(login "$key" --tls-max 1.2 --ciphers "$plugin_ciphers")")"
check "the plug-in's cipher list completes a handshake" "$login_ok" \
  "$(status_of "$(login "$key" --ciphers "$plugin_ciphers")")"

# --- containers and objects ----------------------------------------------------

container="nimbtest-store-$$-$RANDOM$RANDOM"
payload="0123456789abcdefghij"

request PUT "$container"
check "container PUT creates (201)" 201 "$status"
request PUT "$container"
check "container PUT of an existing container accepts (202)" 202 "$status"

request PUT "$container/IMG/IMAGE_PROPERTIES" --data-binary "$payload" \
  -H 'x-object-meta-sts-image-version: 11' -H 'Content-Type: application/octet-stream'
check "object PUT (201)" 201 "$status"

request GET "$container/IMG/IMAGE_PROPERTIES"
check "object GET (200)" 200 "$status"
check "object body comes back unchanged" "$payload" "$(body)"
check "metadata header name comes back title-cased" "X-Object-Meta-Sts-Image-Version: 11" \
  "$(grep '^X-Object-Meta-' "$work/headers.txt" || true)"

request GET "$container/IMG/IMAGE_PROPERTIES" -H 'Range: bytes=5-9'
check "ranged GET answers 206" 206 "$status"
check "ranged GET returns the range" "56789" "$(body)"

request GET "$container?format=xml"
check "listing of a non-empty container (200)" 200 "$status"
check_match "listing names the object" '<name>IMG/IMAGE_PROPERTIES</name>' "$(body)"

request DELETE "$container"
check "DELETE of a non-empty container conflicts (409)" 409 "$status"

request DELETE "$container/IMG/IMAGE_PROPERTIES"
check "object DELETE (204)" 204 "$status"

request GET "$container?format=xml"
check "empty XML listing answers 200 (not 204)" 200 "$status"
check_match "empty XML listing is an empty document element" \
  "^<\\?xml [^>]*\\?>[[:space:]]*<container name=\"$container\"[[:space:]]*(/>|></container>)[[:space:]]*$" \
  "$(body)"

request DELETE "$container"
check "DELETE of the empty container (204)" 204 "$status"
request GET "$container?format=xml"
check "the deleted container is gone (404)" 404 "$status"

# --- tokens live in memcached ----------------------------------------------------

if [ "$kind" = swift ]; then

# Removing just this token's entry shows that the store keeps tokens in the
# memcached the tests are told about, without disturbing tokens of tests that
# run at the same time (the proxy stores the entry under the MD5 of
# "<reseller prefix>/token/<token>").
memcached_host=${NIMBULON_TEST_MEMCACHED%:*}
memcached_port=${NIMBULON_TEST_MEMCACHED##*:}
token_key=$(printf 'AUTH_/token/%s' "$token" | md5sum | cut -d' ' -f1)
reply=""
if exec 3<>"/dev/tcp/$memcached_host/$memcached_port"; then
  printf 'delete %s\r\n' "$token_key" >&3
  IFS= read -r -t 5 reply <&3 || true
  exec 3>&-
fi
check "memcached holds the token" "DELETED" "${reply%$'\r'}"
request HEAD ""
check "a token removed from memcached is refused (401)" 401 "$status"
fi

# --- proxy ---------------------------------------------------------------------

via_proxy=$(login "$key" --proxy "http://$NIMBULON_TEST_PROXY")
check "authentication through the proxy (CONNECT) answers $login_ok" "$login_ok" \
  "$(status_of "$via_proxy")"
check_match "proxy answered the CONNECT" 'HTTP/1\.[01] 200 Connection established' "$via_proxy"

# --- status ---------------------------------------------------------------------

# Every kind's status names each of its services as running and logs in.
if [ -n "${NIMBULON_TEST_STORE_SCRIPT:-}" ] && [ -n "${NIMBULON_TEST_STORE_DIR:-}" ]; then
  if "$NIMBULON_TEST_STORE_SCRIPT" status "$NIMBULON_TEST_STORE_DIR" >"$work/status" 2>&1; then rc=0; else rc=$?; fi
  check "status of the running $kind store" 0 "$rc"
  check_match "status reports the login" "authentication: HTTP $login_ok" "$(cat "$work/status")"
fi

# --- object servers stopped and started one at a time -------------------------

[ "$kind" = swift ] || finish " (a $kind store has no object servers to stop)"

# The environment names the script and the store, for outage tests. This test
# runs alone (RUN_SERIAL), so taking an object server away disturbs nobody.
check_match "the environment names the store's script" 'local-store\.sh$' \
  "${NIMBULON_TEST_STORE_SCRIPT:-}"
check_match "the environment gives the number of object servers" '^(1|3)$' \
  "${NIMBULON_TEST_STORE_NODES:-}"
store_cmd() { "$NIMBULON_TEST_STORE_SCRIPT" "$@" >"$work/node.log" 2>&1; }
# A fresh token: the one above was taken out of memcached.
token=$(login_token "$(login "$key")")
nodes=${NIMBULON_TEST_STORE_NODES:-1}
container="nimbtest-nodes-$$-$RANDOM$RANDOM"
request PUT "$container"
check "container for the node checks (201)" 201 "$status"
if store_cmd stop-node "$NIMBULON_TEST_STORE_DIR" $((nodes + 1)); then rc=0; else rc=$?; fi
check "stop-node refuses a server the store does not have" 1 "$rc"
if [ "$nodes" -eq 1 ]; then
  # The only object server down: writes fail until it is back.
  store_cmd stop-node "$NIMBULON_TEST_STORE_DIR" 1 && rc=0 || rc=$?
  check "stop-node 1 of one" 0 "$rc"
  request PUT "$container/o1" --data-binary x
  check "without its object server the store refuses a write (503)" 503 "$status"
else
  store_cmd stop-node "$NIMBULON_TEST_STORE_DIR" 2 && rc=0 || rc=$?
  check "stop-node 2 of three" 0 "$rc"
  request PUT "$container/o1" --data-binary x
  check "two of three object servers take a write (201)" 201 "$status"
  store_cmd stop-node "$NIMBULON_TEST_STORE_DIR" 3 && rc=0 || rc=$?
  request PUT "$container/o2" --data-binary x
  check "one of three object servers is no quorum (503)" 503 "$status"
  store_cmd start-node "$NIMBULON_TEST_STORE_DIR" 3 && rc=0 || rc=$?
  check "start-node 3 of three" 0 "$rc"
fi
if "$NIMBULON_TEST_STORE_SCRIPT" status "$NIMBULON_TEST_STORE_DIR" >/dev/null 2>&1; then rc=0; else rc=$?; fi
check "status reports a stopped object server" 1 "$rc"
node=$([ "$nodes" -eq 1 ] && echo 1 || echo 2)
store_cmd start-node "$NIMBULON_TEST_STORE_DIR" "$node" && rc=0 || rc=$?
check "start-node $node returns once the server answers" 0 "$rc"
request PUT "$container/o3" --data-binary x
check "a write after start-node (201)" 201 "$status"
if "$NIMBULON_TEST_STORE_SCRIPT" status "$NIMBULON_TEST_STORE_DIR" >/dev/null 2>&1; then rc=0; else rc=$?; fi
check "status after start-node" 0 "$rc"
for object in o1 o2 o3; do request DELETE "$container/$object"; done
request DELETE "$container"
check "the node checks leave no container (204)" 204 "$status"

finish ""
