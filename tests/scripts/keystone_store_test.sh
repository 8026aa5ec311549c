#!/usr/bin/env bash
# Checks the keystone kind of the local store (identity-service logins of
# version 3): a password login and an application-credential login each get a
# token and a catalogue whose object-store endpoint is the storage URL; the
# token writes, reads and deletes a scratch object there; a wrong password and
# a project without a role are refused, and a request without a token too.
#
# Run by hand:
#   NIMBULON_STORE_KIND=keystone ./scripts/with-store.sh bash tests/scripts/keystone_store_test.sh
# Outside the keystone kind it reports "skipped" and exits 77.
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
  NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_SECRET NIMBULON_TEST_KEYSTONE_STORAGE_URL; do
  if [ -z "${!var:-}" ]; then
    echo "not ok - $var is not set although NIMBULON_TEST_KEYSTONE_URL is"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/keystone-store-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
url=$NIMBULON_TEST_KEYSTONE_URL
storage=$NIMBULON_TEST_KEYSTONE_STORAGE_URL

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
check "HEAD without a token" 401 "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$NIMBULON_TEST_CA" \
  -I "$storage" || true)"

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
