#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own build directory and runs each for a
# bounded time, leak detection on. Prints a table of executions per target and
# exits non-zero when a target crashed, leaked, hung or ran out of memory,
# naming the input that did it.
#
#   fuzz.sh [target...]          all targets, or the ones named
#   fuzz.sh --build-only         only builds them
#
#   NIMBULON_FUZZ_SECONDS    seconds per target (default 30; 0 skips fuzzing)
#   NIMBULON_FUZZ_PARALLEL   targets run at once (default 3)
#   NIMBULON_FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   NIMBULON_FUZZ_JOBS       build jobs (default 6)
#
# New inputs that reach new code stay in <build>/fuzz-corpus/<target>, the
# failing inputs in <build>/fuzz-artifacts/<target>; the seeds in
# tests/fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi

seconds=${NIMBULON_FUZZ_SECONDS:-30}
if [ "$seconds" = "0" ] && [ "$build_only" -eq 0 ]; then
  echo "fuzz: skipped (NIMBULON_FUZZ_SECONDS=0)"
  exit 0
fi
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz: NIMBULON_FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac
parallel=${NIMBULON_FUZZ_PARALLEL:-3}
build=${NIMBULON_FUZZ_BUILD_DIR:-build-fuzz}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNIMBULON_FUZZ=ON >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 2; }
cmake --build "$build" -j"${NIMBULON_FUZZ_JOBS:-6}" --target nimbulon_fuzz_targets \
  >"$build/build.log" 2>&1 || { tail -50 "$build/build.log" >&2; exit 2; }

[ "$build_only" -eq 0 ] || exit 0

list="$build/fuzz-targets.txt"
[ -s "$list" ] || { echo "fuzz: no targets in $list" >&2; exit 2; }

results="$build/fuzz-results"
rm -rf "$results"
mkdir -p "$results"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The plug-in's log of refused inputs goes nowhere.
export NIMBULON_LOG=/dev/null

# run_target <name> <program> <max_len> <timeout> <corpus> <regressions>
run_target() {
  local name=$1 program=$2 max_len=$3 timeout=$4 seeds=$5 regressions=$6
  local work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name"
  local log="$results/$name.log"
  mkdir -p "$work" "$artifacts"
  rm -f "$artifacts"/*
  local dirs=("$work" "$seeds")
  [ -d "$regressions" ] && dirs+=("$regressions")
  local rc=0
  "$program" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" \
    -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  local executions
  executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  if [ -z "$executions" ]; then
    executions=$(sed -n 's/^#\([0-9]*\)[[:space:]]*DONE.*/\1/p' "$log" | tail -1)
  fi
  local found
  found=$(find "$artifacts" -type f | head -1)
  local corpus_size
  corpus_size=$(find "$work" -type f | wc -l)
  printf '%s %s %s %s %s\n' "$rc" "${executions:-?}" "$corpus_size" "${found:--}" "$log" \
    >"$results/$name.result"
}

names=()
while read -r name program max_len timeout seeds regressions; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    wanted=0
    for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
    [ $wanted -eq 1 ] || continue
  fi
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$name" "$program" "$max_len" "$timeout" "$seeds" "$regressions" &
done <"$list"
wait || true

if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no target matches: $*" >&2
  exit 2
fi

failed=0
failures=0
printf '\n%-20s %8s %12s %8s  %s\n' target seconds executions corpus result
for name in "${names[@]}"; do
  if [ ! -f "$results/$name.result" ]; then
    printf '%-20s %8s %12s %8s  %s\n' "$name" "$seconds" "?" "?" "did not run"
    failed=1
    failures=$((failures + 1))
    continue
  fi
  read -r rc executions corpus_size found log <"$results/$name.result"
  if [ "$rc" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $rc): $found"
    failed=1
    failures=$((failures + 1))
  fi
  printf '%-20s %8s %12s %8s  %s\n' "$name" "$seconds" "$executions" "$corpus_size" "$result"
done
echo "fuzz: ${#names[@]} targets, $failures failed, $seconds s each"

if [ $failed -ne 0 ]; then
  echo
  for name in "${names[@]}"; do
    [ -f "$results/$name.result" ] || continue
    read -r rc executions corpus_size found log <"$results/$name.result"
    [ "$rc" -eq 0 ] && continue
    echo "=== $name: $log (last lines)"
    tail -40 "$log"
    echo "=== $name: failing input: $found"
    echo "    replay: $build/bin/${name}_fuzz $found"
    echo "    keep it as a regression test: cp $found tests/fuzz/regressions/$name/"
  done
  exit 1
fi
