#!/usr/bin/env bash
# Checks the keystone kinds of the local store (identity-service logins of
# version 3, in front of Swift or of the RADOS gateway): a password login and
# an application-credential login each get a token and a catalogue whose
# object-store endpoint is the storage URL; the token writes, reads and
# deletes a scratch object there; a wrong password and a project without a
# role are refused, and so are a request without a token and a token past
# its expiry.
#
# Run by hand:
#   NIMBULON_STORE_KIND=keystone ./scripts/with-store.sh bash tests/scripts/keystone_store_test.sh
#   NIMBULON_STORE_KIND=keystone-rgw ./scripts/with-store.sh bash tests/scripts/keystone_store_test.sh
# Outside the keystone kinds it reports "skipped" and exits 77.
set -euo pipefail

if [ -z "${NIMBULON_TEST_KEYSTONE_URL:-}" ]; then
  echo "skipped: no keystone store (run under NIMBULON_STORE_KIND=keystone scripts/with-store.sh)"
  exit 77
fi
for var in NIMBULON_TEST_CA NIMBULON_TEST_KEYSTONE_USER NIMBULON_TEST_KEYSTONE_PASSWORD \
  NIMBULON_TEST_KEYSTONE_USER_DOMAIN NIMBULON_TEST_KEYSTONE_PROJECT \
  NIMBULON_TEST_KEYSTONE_PROJECT_ID NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN \
  NIMBULON_TEST_KEYSTONE_BARE_PROJECT NIMBULON_TEST_KEYSTONE_REGION \
  NIMBULON_TEST_KEYSTONE_INTERFACE NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_ID \
  NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_SECRET NIMBULON_TEST_KEYSTONE_STORAGE_URL \
  NIMBULON_TEST_STORE_DIR; do
  if [ -z "${!var:-}" ]; then
    echo "not ok - $var is not set although NIMBULON_TEST_KEYSTONE_URL is"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/keystone-store-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
url=$NIMBULON_TEST_KEYSTONE_URL
storage=$NIMBULON_TEST_KEYSTONE_STORAGE_URL
kind=${NIMBULON_TEST_STORE_KIND:-keystone}
# Swift's keystoneauth asks for a token (401); the gateway refuses an
# anonymous request outright (403).
anonymous_refused=401
[ "$kind" != keystone-rgw ] || anonymous_refused=403

failures=0
check() { # check <description> <expected> <actual>
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    echo "not ok - $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}

# The request bodies; the secrets reach curl through its configuration on
# stdin, never its command line.
password_body() { # password_body <password> <project name>
  printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"name":"%s"},"password":"%s"}}},"scope":{"project":{"name":"%s","domain":{"name":"%s"}}}}}' \
    "$NIMBULON_TEST_KEYSTONE_USER" "$NIMBULON_TEST_KEYSTONE_USER_DOMAIN" "$1" "$2" \
    "$NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN"
}
credential_body() {
  printf '{"auth":{"identity":{"methods":["application_credential"],"application_credential":{"id":"%s","secret":"%s"}}}}' \
    "$NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_ID" "$NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_SECRET"
}
# login <name> <body>: the status; the body in $work/<name>.json, the token
# in $work/<name>.token.
login() {
  local status token
  status=$(printf 'data = "%s"\n' "${2//\"/\\\"}" |
    curl -K - -s --cacert "$NIMBULON_TEST_CA" -H 'Content-Type: application/json' \
      -D "$work/$1.headers" -o "$work/$1.json" -w '%{http_code}' "$url/auth/tokens" || true)
  token=$(sed -n 's/^[Xx]-[Ss]ubject-[Tt]oken: *\([^[:space:]]*\).*/\1/p' "$work/$1.headers" 2>/dev/null || true)
  printf '%s' "$token" >"$work/$1.token"
  echo "$status"
}
# store <token name> <curl arguments...>: the status of a request with that
# token (the token in a header of curl's configuration).
store() {
  local name=$1
  shift
  printf 'header = "X-Auth-Token: %s"\n' "$(cat "$work/$name.token")" |
    curl -K - -s --cacert "$NIMBULON_TEST_CA" -o "$work/answer" -w '%{http_code}' "$@" || true
}
# The object-store URL of the region and interface in a login answer's catalogue.
catalogue_url() {
  python3 -c '
import json, sys
body = json.load(open(sys.argv[1]))
print(" ".join(e["url"] for s in body["token"]["catalog"] if s["type"] == "object-store"
               for e in s["endpoints"] if e["region_id"] == sys.argv[2] and e["interface"] == sys.argv[3]))
' "$work/$1.json" "$NIMBULON_TEST_KEYSTONE_REGION" "$NIMBULON_TEST_KEYSTONE_INTERFACE"
}

check "password login" 201 "$(login password "$(password_body "$NIMBULON_TEST_KEYSTONE_PASSWORD" \
  "$NIMBULON_TEST_KEYSTONE_PROJECT")")"
check "password login's token" 1 "$([ -s "$work/password.token" ] && echo 1 || echo 0)"
check "password login's storage URL" "$storage" "$(catalogue_url password)"
check "application credential login" 201 "$(login credential "$(credential_body)")"
check "application credential login's storage URL" "$storage" "$(catalogue_url credential)"

container="keystone-test-$$-$RANDOM"
object="$storage/$container/scratch"
printf 'scratch object of keystone_store_test\n' >"$work/scratch"
check "container PUT" 201 "$(store password -X PUT "$storage/$container")"
check "object PUT" 201 "$(store password -X PUT -T "$work/scratch" "$object")"
check "object GET with the application credential's token" 200 "$(store credential "$object")"
check "object GET returns what was written" "$(cat "$work/scratch")" "$(cat "$work/answer")"
check "object DELETE" 204 "$(store credential -X DELETE "$object")"
check "object GET after DELETE" 404 "$(store password "$object")"
check "container DELETE" 204 "$(store password -X DELETE "$storage/$container")"
check "HEAD without a token" "$anonymous_refused" "$(curl -s -o /dev/null -w '%{http_code}' \
  --cacert "$NIMBULON_TEST_CA" -I "$storage" || true)"

# An expired token without waiting for one: the password login's token is
# opened with the store's own fernet keys, its expiry moved into the past and
# sealed again. The same token sealed again with its own expiry must still be
# accepted, so the refusal is the expiry's and not the resealing's.
keystone_python=$(sed -n '1s/^#! *\([^ ]*\).*/\1/p' "$(command -v keystone-manage)")
reseal() { # reseal <token name> <new token name> <seconds to add to its expiry, or "keep">
  "$keystone_python" -c '
import base64, os, sys, time
import msgpack
from cryptography.fernet import Fernet, MultiFernet
keys_dir, token, shift = sys.argv[1:4]
numbers = sorted((int(n) for n in os.listdir(keys_dir) if n.isdigit()), reverse=True)
keys = [Fernet(open(os.path.join(keys_dir, str(n)), "rb").read()) for n in numbers]
crypto = MultiFernet(keys)
token += "=" * (-len(token) % 4)
payload = list(msgpack.unpackb(crypto.decrypt(token.encode()), raw=False))
# Every payload of a scoped token keeps its expiry, a float, after the user,
# the methods and the project.
if not isinstance(payload[4], float):
    sys.exit("no expiry where a scoped token keeps it: %r" % type(payload[4]))
if shift != "keep":
    payload[4] = time.time() + float(shift)
sys.stdout.write(keys[0].encrypt(msgpack.packb(payload)).decode().rstrip("="))
' "$NIMBULON_TEST_STORE_DIR/etc/keystone/fernet-keys" "$(cat "$work/$1.token")" "$3" \
    >"$work/$2.token" || true
}
reseal password resealed keep
check "the token sealed again with its own expiry is accepted" 1 \
  "$(case $(store resealed -I "$storage") in 200 | 204) echo 1 ;; *) echo 0 ;; esac)"
reseal password expired -60
check "a token past its expiry is refused" 401 "$(store expired -I "$storage")"

check "wrong password refused" 401 "$(login wrong "$(password_body "not-the-password" \
  "$NIMBULON_TEST_KEYSTONE_PROJECT")")"
check "wrong password gets no token" 0 "$([ -s "$work/wrong.token" ] && echo 1 || echo 0)"
check "project without a role refused" 401 "$(login bare "$(password_body \
  "$NIMBULON_TEST_KEYSTONE_PASSWORD" "$NIMBULON_TEST_KEYSTONE_BARE_PROJECT")")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
