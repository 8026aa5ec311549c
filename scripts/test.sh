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
# The suites run in parallel; their builds take turns. A summary with each
# suite's result and wall time ends the run; the exit status is non-zero when
# any suite failed.
#
# Extra arguments go to ctest of the normal suite (for example -L transport,
# or -R Registration). Environment:
#   NIMBULON_SANITIZERS   1 (default): all suites; 0: the normal suite only;
#                         or a list of sanitizer suites, e.g. "asan" or "tsan"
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

state=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-test.XXXXXX")
pids=()
# shellcheck disable=SC2317  # called from the traps
stop_steps() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap 'stop_steps; rm -rf -- "$state"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Builds take turns: one build at a time uses the compile jobs, while the
# suites already built run their tests.
build() {  # build <dir> <build type> [sanitizers]
  local dir=$1 type=$2 sanitize=${3:-}
  (
    flock 9
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DNIMBULON_SANITIZE="$sanitize"
    cmake --build "$dir" -j"$build_jobs"
  ) 9>"$state/build.lock"
}

# ctest of one build under its own store: <build dir> <ctest arguments...>
run_suite() {
  local dir=$1
  shift
  NIMBULON_PLUGIN_DIR="$root/$dir/lib" ./scripts/with-store.sh \
    ctest --test-dir "$dir" --output-on-failure "$@"
}

suite_normal() {
  local dir=${NIMBULON_BUILD_DIR:-build}
  build "$dir" "${NIMBULON_BUILD_TYPE:-RelWithDebInfo}"
  run_suite "$dir" --timeout "$timeout" -j"${NIMBULON_TEST_JOBS:-4}" "$@"
}

suite_asan() {
  build build-asan Debug "address,undefined"
  # Findings in third-party libraries only; see the file.
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1 \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizers/ubsan.supp" \
    run_suite build-asan --timeout "$san_timeout" -j"$san_jobs"
}

suite_tsan() {
  build build-tsan Debug thread
  # The tests that run threads against shared state: transport, engine and
  # front end (several handles and sessions at once), the token churn of
  # eight threads (reauth) and the common library (log, libcurl and XML
  # start-up from several threads).
  TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
    run_suite build-tsan --timeout "$san_timeout" -j"$san_jobs" \
      -L '^(transport|engine|frontend|reauth|common)$'
}

# start_step <name> <log file> <show: 1 prints the output too> <command...>:
# runs the command in the background, in its own process group, and records
# its status and wall time.
start_step() {
  local name=$1 log=$2 show=$3
  shift 3
  (
    set +e
    start=$(date +%s)
    mkdir -p "$(dirname "$log")"
    if [ "$show" = 1 ]; then
      "$@" </dev/null 2>&1 | tee "$log"
      rc=${PIPESTATUS[0]}
    else
      "$@" </dev/null >"$log" 2>&1
      rc=$?
    fi
    echo "$rc $(($(date +%s) - start)) $log" >"$state/$name.result"
  ) &
  pids+=("$!")
  steps+=("$name")
}
steps=()

set -m  # each step gets its own process group, so that an abort stops it whole
start_step normal "${NIMBULON_BUILD_DIR:-build}/suite.log" 1 suite_normal "$@"
for s in $sanitizers; do
  start_step "$s" "build-$s/suite.log" 0 "suite_$s"
done
set +m

t0=$(date +%s)
wait "${pids[@]}" || true
pids=()
total=$(($(date +%s) - t0))

failed=0
echo
echo "==================== summary ===================="
for name in "${steps[@]}"; do
  rc=1 secs=0 log=""
  if [ -f "$state/$name.result" ]; then read -r rc secs log <"$state/$name.result"; fi
  counts=""
  if [ -n "$log" ] && [ -f "$log" ]; then
    counts=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -1 || true)
  fi
  verdict=passed
  if [ "$rc" -ne 0 ]; then verdict="FAILED (status $rc)"; failed=1; fi
  printf '%-7s %-20s %4dm%02ds  %s\n' "$name" "$verdict" $((secs / 60)) $((secs % 60)) \
    "${counts:-no test count}"
  if [ -n "$log" ]; then echo "        log: $log"; fi
  if [ "$rc" -ne 0 ] && [ -n "$log" ] && [ -f "$log" ]; then
    sed -n '/The following tests FAILED:/,$p' "$log" | sed 's/^/        /' | head -40
  fi
done
printf 'whole run %dm%02ds\n' $((total / 60)) $((total % 60))
exit "$failed"
