#!/usr/bin/env bash
# The test command. On a fresh Debian machine it installs what is missing,
# builds out of source, starts a real local object store in a private network
# namespace and runs the tests against it; the store is stopped afterwards.
#
# Suites, each in its own build directory and under its own store:
#   normal  every test, RelWithDebInfo build in build/ (output shown as it runs)
#   asan    every test, AddressSanitizer + UndefinedBehaviorSanitizer with leak
#           checking, Debug build in build-asan/ (log: build-asan/suite.log)
#   tsan    the concurrency, transport, engine and front-end tests under
#           ThreadSanitizer, Debug build in build-tsan/ (log: build-tsan/suite.log)
#   rgw     the tests that use the store (engine, front end, cloud, faults,
#           nimbctl, scripts, ...) against the other kind of store, a RADOS
#           gateway, RelWithDebInfo build in build-rgw/ (log: build-rgw/suite.log)
#   keystone
#           the same tests and the keystone label with version-3 logins:
#           Swift behind the identity service, RelWithDebInfo build in
#           build-keystone/ (log: build-keystone/suite.log)
#   keystone-rgw
#           the same against the RADOS gateway behind the identity service,
#           build-keystone-rgw/ (log: build-keystone-rgw/suite.log)
#   windows nimbulon.dll cross-built with mingw-w64 in build-windows/ (the
#           Windows libraries are built once into a cache outside the clone)
#           and tested under Wine against its own store (log:
#           build-windows/suite.log)
#   fuzz    every fuzz target for NIMBULON_FUZZ_SECONDS seconds (default 30)
#           with clang, AddressSanitizer and UBSan in build-fuzz/
#           (log: build-fuzz/suite.log); needs no store
# The builds run one after the other; each suite's tests start as soon as its
# build is done, beside the next build and the other suites. A summary with
# each suite's result, build and test wall time and test count ends the run;
# the exit status is non-zero when any suite failed.
#
# Extra arguments go to ctest of the normal suite (for example -L transport,
# or -R Registration). Environment:
#   NIMBULON_SANITIZERS   1 (default): the asan and tsan suites; 0: none;
#                         or a list of sanitizer suites, e.g. "asan" or "tsan"
#   NIMBULON_STORE_KINDS  the kinds of store the store tests run against:
#                         "swift rgw keystone keystone-rgw" (default); "swift"
#                         leaves out the other kinds' suites
#   NIMBULON_FUZZ_SECONDS seconds per fuzz target (default 30; 0 leaves out
#                         the fuzz suite)
#   NIMBULON_WINDOWS      1 (default): the windows suite; 0 leaves it out
#   (NIMBULON_SANITIZERS=0 NIMBULON_STORE_KINDS=swift NIMBULON_FUZZ_SECONDS=0
#   NIMBULON_WINDOWS=0 runs the normal suite alone.)
#   NIMBULON_BUILD_JOBS   parallel compile jobs of one build (default: nproc)
#   NIMBULON_TEST_JOBS    parallel tests of the normal suite (default 4)
#   NIMBULON_SAN_JOBS     parallel tests of each sanitizer suite (default 4)
#   NIMBULON_TEST_TIMEOUT time limit of one test, seconds (default 900; the
#                         sanitizer suites get three times as much)
#   NIMBULON_BUILD_DIR, NIMBULON_BUILD_TYPE   the normal suite's build
# shellcheck disable=SC2317  # the suites run through start_step and traps
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh

build_jobs=${NIMBULON_BUILD_JOBS:-$(nproc)}
timeout=${NIMBULON_TEST_TIMEOUT:-900}
san_timeout=$((timeout * 3))
san_jobs=${NIMBULON_SAN_JOBS:-4}

case "${NIMBULON_SANITIZERS:-1}" in
  1 | yes | true) sanitizers="asan tsan" ;;
  0 | no | false | "") sanitizers="" ;;
  *) sanitizers=${NIMBULON_SANITIZERS//,/ } ;;
esac
for s in $sanitizers; do
  case "$s" in
    asan | tsan) ;;
    *) echo "test.sh: unknown sanitizer suite '$s' (asan, tsan)" >&2; exit 2 ;;
  esac
done

store_kinds=${NIMBULON_STORE_KINDS:-swift rgw keystone keystone-rgw}
extra_kinds=""
for k in ${store_kinds//,/ }; do
  case "$k" in
    swift) ;;
    rgw | keystone | keystone-rgw) extra_kinds="$extra_kinds $k" ;;
    *) echo "test.sh: unknown store kind '$k' (swift, rgw, keystone, keystone-rgw)" >&2; exit 2 ;;
  esac
done

fuzz_seconds=${NIMBULON_FUZZ_SECONDS:-30}

state=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-test.XXXXXX")
pids=()
# shellcheck disable=SC2317  # called from the traps
stop_steps() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap 'stop_steps; rm -rf -- "$state"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# build <dir> <build type> [sanitizers] [ON: warnings are errors]
# (prefix /usr: the package test builds the package of the normal build)
build() {
  local dir=$1 type=$2 sanitize=${3:-} werror=${4:-OFF}
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DNIMBULON_SANITIZE="$sanitize" \
    -DNIMBULON_WERROR="$werror" -DCMAKE_INSTALL_PREFIX=/usr
  cmake --build "$dir" -j"$build_jobs"
}

# ctest of one build under its own store: <build dir> <ctest arguments...>
# The plug-in's log of the tests that name no log of their own stays with the
# suite, fresh for each run (it would otherwise grow by about a gigabyte a run
# in the user's default log file).
run_suite() {
  local dir=$1
  shift
  mkdir -p "$root/$dir/Testing"
  rm -f "$root/$dir/Testing/plugin.log"
  NIMBULON_LOG="${NIMBULON_LOG:-$root/$dir/Testing/plugin.log}" \
    NIMBULON_PLUGIN_DIR="$root/$dir/lib" ./scripts/with-store.sh \
    ctest --test-dir "$dir" --output-on-failure "$@"
}

# A sanitizer suite keeps its plug-in copies mapped to the end of each test
# program (for the names in a report): its temporary files go to a directory
# of its own, removed with the run.
suite_tmp() {
  mkdir -p "$state/tmp-$1"
  echo "$state/tmp-$1"
}

# --- the suites: a build function and a test function each ---

normal_dir=${NIMBULON_BUILD_DIR:-build}
build_normal() { build "$normal_dir" "${NIMBULON_BUILD_TYPE:-RelWithDebInfo}" "" ON; }
test_normal() {
  run_suite "$normal_dir" --timeout "$timeout" -j"${NIMBULON_TEST_JOBS:-4}" "$@"
}

build_asan() { build build-asan Debug "address,undefined"; }
test_asan() {
  # Findings in third-party libraries only; see the files.
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizers/ubsan.supp" \
  TMPDIR=$(suite_tmp asan) \
    run_suite build-asan --timeout "$san_timeout" -j"$san_jobs"
}

build_tsan() { build build-tsan Debug thread; }
test_tsan() {
  # The tests that run threads against shared state: transport, engine and
  # front end (several handles and sessions at once), the token churn of
  # eight threads (reauth) and the common library (log, libcurl and XML
  # start-up from several threads).
  TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
  TMPDIR=$(suite_tmp tsan) \
    run_suite build-tsan --timeout "$san_timeout" -j"$san_jobs" \
      -L '^(transport|engine|frontend|reauth|common)$'
}

# The same tests against a RADOS gateway (its own build directory, so that
# the two stores' CAs and the ctest records never meet). Left out: the unit
# tests that never reach a store, and those that need what only the Swift
# servers offer (a token cache to flush, object servers to restart).
store_test_labels='^(common|host|fuzz|outage|layers)$'
build_rgw() { build build-rgw "${NIMBULON_BUILD_TYPE:-RelWithDebInfo}"; }
test_rgw() {
  NIMBULON_STORE_KIND=rgw run_suite build-rgw --timeout "$timeout" \
    -j"${NIMBULON_TEST_JOBS:-4}" -LE "$store_test_labels"
}

# The store tests again with version-3 logins through the identity service,
# in front of Swift and of the gateway: the rgw suite's selection and the
# keystone label. Each has its own build directory, as the two run at the
# same time and with-store.sh puts each store's CA and login lines beside the
# suite's plug-in (and ctest keeps its records there).
build_keystone() { build build-keystone "${NIMBULON_BUILD_TYPE:-RelWithDebInfo}"; }
test_keystone() {
  NIMBULON_STORE_KIND=keystone run_suite build-keystone --timeout "$timeout" \
    -j"${NIMBULON_TEST_JOBS:-4}" -LE "$store_test_labels"
}
build_keystone-rgw() { build build-keystone-rgw "${NIMBULON_BUILD_TYPE:-RelWithDebInfo}"; }
test_keystone-rgw() {
  NIMBULON_STORE_KIND=keystone-rgw run_suite build-keystone-rgw --timeout "$timeout" \
    -j"${NIMBULON_TEST_JOBS:-4}" -LE "$store_test_labels"
}

# The Windows plug-in under Wine; the Linux build's record_host gives the
# registration records to compare with.
build_windows() { ./scripts/windows-build.sh build-windows; }
# (no plug-in directory of its own: build/lib, and its CA, stay the normal
# suite's).
test_windows() {
  NIMBULON_PLUGIN_DIR=- ./scripts/with-store.sh ./scripts/windows-test.sh build-windows "$normal_dir"
}

build_fuzz() { ./scripts/fuzz.sh --build-only; }
test_fuzz() { NIMBULON_FUZZ_SECONDS=$fuzz_seconds ./scripts/fuzz.sh; }

# --- running them ---

steps=()
# step <name> <log file> <show: 1 also prints the output> <build function>
#      <test function> [arguments...]
# Builds run one after the other, in the foreground; as soon as a build is
# done its tests start in the background (in a process group of their own)
# while the next build runs. Status and wall times land in $state/<name>.
step() {
  local name=$1 log=$2 show=$3 build_fn=$4
  shift 4
  steps+=("$name")
  mkdir -p "$(dirname "$log")"
  local t rc=0
  t=$(date +%s)
  if [ "$show" = 1 ]; then
    "$build_fn" </dev/null 2>&1 | tee "$log" || rc=$?
  else
    "$build_fn" </dev/null >"$log" 2>&1 || rc=$?
  fi
  echo "$(($(date +%s) - t))" >"$state/$name.build"
  if [ "$rc" -ne 0 ]; then
    echo "build failed" >>"$log"
    echo "$rc 0" >"$state/$name.result"
    return 0
  fi
  set -m
  (
    set +e
    t=$(date +%s)
    if [ "$show" = 1 ]; then
      "$@" </dev/null 2>&1 | tee -a "$log"
      rc=${PIPESTATUS[0]}
    else
      "$@" </dev/null >>"$log" 2>&1
      rc=$?
    fi
    echo "$rc $(($(date +%s) - t))" >"$state/$name.result"
  ) &
  pids+=("$!")
  set +m
}

mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

t0=$(date +%s)
step normal "$normal_dir/suite.log" 1 build_normal test_normal "$@"
for s in $sanitizers $extra_kinds; do
  step "$s" "build-$s/suite.log" 0 "build_$s" "test_$s"
done
if [ "${NIMBULON_WINDOWS:-1}" != 0 ]; then
  step windows build-windows/suite.log 0 build_windows test_windows
fi
if [ "$fuzz_seconds" != 0 ]; then
  step fuzz build-fuzz/suite.log 0 build_fuzz test_fuzz
fi
wait "${pids[@]}" || true
pids=()
total=$(($(date +%s) - t0))

failed=0
echo
echo "==================== summary ===================="
for name in "${steps[@]}"; do
  rc=1 secs=0 built=0
  [ -f "$state/$name.result" ] && read -r rc secs <"$state/$name.result"
  [ -f "$state/$name.build" ] && read -r built <"$state/$name.build"
  log=build-$name/suite.log
  [ "$name" = normal ] && log=$normal_dir/suite.log
  counts=$(grep -E 'tests passed, [0-9]+ tests? failed out of|^fuzz: [0-9]+ targets|^all checks passed$|^[0-9]+ check\(s\) failed$' "$log" \
    2>/dev/null | tail -1 || true)
  verdict=passed
  if [ "$rc" -ne 0 ]; then verdict="FAILED ($rc)"; failed=1; fi
  printf '%-12s %-12s build %s, tests %s  %s\n' "$name" "$verdict" "$(mmss "$built")" \
    "$(mmss "$secs")" "${counts:-no test count}"
  echo "             log: $log"
  if [ "$rc" -ne 0 ]; then
    { sed -n '/The following tests FAILED:/,$p' "$log"; grep -m1 '^build failed' "$log"; } |
      sed 's/^/             /' | head -40 || true
  fi
done
echo "whole run $(mmss "$total")"
exit "$failed"
