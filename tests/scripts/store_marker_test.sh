#!/usr/bin/env bash
# A test that needs the local store skips when no store was started, but
# fails when the test command started one (NIMBULON_TEST_STORE_REQUIRED=1) and
# its variables are missing or it does not answer: a broken store set-up must
# not read as a run where every test passed. Checked for a gtest program (the
# NIMB_REQUIRE_STORE fixtures) and for the shell tests. Needs no store itself:
# every case builds its own environment.
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}" "${NIMBULON_SOURCE_DIR:?}"
bin="$NIMBULON_BINARY_DIR/bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/store-marker-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# The fixtures install the store's CA before they ask for the store; any
# file will do, nothing is verified against it.
printf 'not a certificate\n' >"$work/ca.pem"

# Every NIMBULON_TEST_* variable removed; the case adds what it wants.
clean_env=(env)
while IFS= read -r name; do
  clean_env+=(-u "$name")
done < <(compgen -e | grep '^NIMBULON_TEST_' || true)

# A complete store environment whose authentication address refuses
# connections (port 1 of the loopback address), and one with a working-looking
# address but no key.
dead_store=(NIMBULON_TEST_SERVER="nimbulon:127.0.0.1:1/auth/v1.0"
  NIMBULON_TEST_AUTH_URL="https://127.0.0.1:1/auth/v1.0" NIMBULON_TEST_USER=test:tester
  NIMBULON_TEST_KEY=testing NIMBULON_TEST_CA="$work/ca.pem" NIMBULON_TEST_PROXY=127.0.0.1:1
  NIMBULON_TEST_MEMCACHED=127.0.0.1:1 NIMBULON_TEST_STORE_KIND=swift)
keyless_store=(NIMBULON_TEST_SERVER="nimbulon:localhost/auth/v1.0"
  NIMBULON_TEST_AUTH_URL="https://localhost/auth/v1.0" NIMBULON_TEST_USER=test:tester
  NIMBULON_TEST_CA="$work/ca.pem" NIMBULON_TEST_PROXY=127.0.0.1:1 NIMBULON_TEST_STORE_KIND=rgw)

failures=0
# expect <description> <status: 0|77|fail> <text the output must hold> <command...>
expect() {
  local description=$1 want=$2 text=$3 rc=0
  shift 3
  "$@" >"$work/out" 2>&1 || rc=$?
  local got=$rc
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || got=fail
  if [ "$got" != "$want" ]; then
    echo "not ok - $description: exit status $rc, expected $want"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  elif ! grep -qF -- "$text" "$work/out"; then
    echo "not ok - $description: the output lacks '$text'"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok - $description"
  fi
}

# One test of each kind of fixture: a test body that asks for the store, a
# fixture's SetUp that asks for it, one that asks for the token cache, and an
# engine fixture that shares one container per test program (its clean-up
# must cope with the container that was never made).
gtest_cases=(
  "frontend_tests OpenServer.LogsInWithTheStoreCredentials"
  "frontend_tests FakeStoreUnits.AnAccountWithoutContainersListsNothing"
  "reauth_tests Reauthorization.RepeatsTheCallOnceAfterAFreshLogin"
  "engine_tests Rows/JunkBlockMap.OpenAndDeleteFailAndNothingIsDeleted/Junk"
)
for entry in "${gtest_cases[@]}"; do
  read -r program filter <<<"$entry"
  run=("$bin/$program" "--gtest_filter=$filter")
  expect "$program $filter skips without a store" 0 "[  SKIPPED ]" "${clean_env[@]}" "${run[@]}"
  expect "$program $filter fails when the store was started but is not set" fail \
    "the store should be running (NIMBULON_TEST_STORE_REQUIRED=1): no local object store" \
    "${clean_env[@]}" NIMBULON_TEST_STORE_REQUIRED=1 "${run[@]}"
  expect "$program $filter fails when the store does not answer" fail \
    "the store does not answer at 127.0.0.1:1" \
    "${clean_env[@]}" NIMBULON_TEST_STORE_REQUIRED=1 "${dead_store[@]}" "${run[@]}"
  expect "$program $filter fails when a store variable is missing" fail \
    "NIMBULON_TEST_KEY is unset" \
    "${clean_env[@]}" NIMBULON_TEST_STORE_REQUIRED=1 "${keyless_store[@]}" "${run[@]}"
done

for script in local_store_test nimbctl_test; do
  run=(bash "$NIMBULON_SOURCE_DIR/tests/scripts/$script.sh")
  expect "$script.sh skips (77) without a store" 77 "skipped" "${clean_env[@]}" "${run[@]}"
  expect "$script.sh fails when the store was started but is not set" fail \
    "the test command started a local object store" \
    "${clean_env[@]}" NIMBULON_TEST_STORE_REQUIRED=1 "${run[@]}"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
