#!/usr/bin/env bash
# Captures the identity service's answers that the answer parser's tests read:
# the bodies of a password login and of an application-credential login (each
# with its catalogue), of a wrong password, and of a project on which the user
# has no role. Tokens come in a header and are not kept; the bodies hold only
# the ids of a throw-away store. A new capture brings new ids and times:
# tests/transport/keystone_answer_test.cpp names those it expects. Run it
# under the keystone kind:
#   NIMBULON_STORE_KIND=keystone ./scripts/with-store.sh bash tests/data/keystone/capture.sh
set -euo pipefail
[ -n "${NIMBULON_TEST_KEYSTONE_URL:-}" ] || { echo "capture: not under the keystone kind" >&2; exit 2; }
out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

password_body() { # password_body <password> <project name>
  printf '{"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"%s","domain":{"name":"%s"},"password":"%s"}}},"scope":{"project":{"name":"%s","domain":{"name":"%s"}}}}}' \
    "$NIMBULON_TEST_KEYSTONE_USER" "$NIMBULON_TEST_KEYSTONE_USER_DOMAIN" "$1" "$2" \
    "$NIMBULON_TEST_KEYSTONE_PROJECT_DOMAIN"
}
capture() { # capture <file> <body>: the answer's body, and its status on stdout
  printf 'data = "%s"\n' "${2//\"/\\\"}" |
    curl -K - -s --cacert "$NIMBULON_TEST_CA" -H 'Content-Type: application/json' \
      -o "$out/$1" -w "%{http_code} $1\n" "$NIMBULON_TEST_KEYSTONE_URL/auth/tokens"
}
capture password-login.json "$(password_body "$NIMBULON_TEST_KEYSTONE_PASSWORD" "$NIMBULON_TEST_KEYSTONE_PROJECT")"
capture application-credential-login.json "$(printf '{"auth":{"identity":{"methods":["application_credential"],"application_credential":{"id":"%s","secret":"%s"}}}}' \
  "$NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_ID" "$NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_SECRET")"
capture wrong-password.json "$(password_body not-the-password "$NIMBULON_TEST_KEYSTONE_PROJECT")"
capture project-without-role.json "$(password_body "$NIMBULON_TEST_KEYSTONE_PASSWORD" "$NIMBULON_TEST_KEYSTONE_BARE_PROJECT")"
# No secret of the run may be in what is kept.
for secret in "$NIMBULON_TEST_KEYSTONE_PASSWORD" "$NIMBULON_TEST_KEYSTONE_APP_CREDENTIAL_SECRET" \
  "$NIMBULON_TEST_KEYSTONE_ADMIN_PASSWORD"; do
  if grep -rqF -- "$secret" "$out"/*.json; then echo "capture: a secret is in an answer" >&2; exit 1; fi
done
