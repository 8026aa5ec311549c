#!/usr/bin/env bash
# The test command. On a fresh Debian machine it installs what is missing,
# builds out of source, starts a real local object store in a private network
# namespace and runs every test against it; the store is stopped afterwards.
# Extra arguments go to ctest (for example -L transport, or -R Registration).
# After ctest, scripts/fuzz.sh runs every fuzz target for NIMBULON_FUZZ_SECONDS
# seconds (default 30; 0 skips it); it needs no store.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

BUILD=${NIMBULON_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=${NIMBULON_BUILD_TYPE:-RelWithDebInfo}
cmake --build "$BUILD" -j"$(nproc)"

export NIMBULON_PLUGIN_DIR="$PWD/$BUILD/lib"
status=0
./scripts/with-store.sh ctest --test-dir "$BUILD" --output-on-failure \
  --timeout "${NIMBULON_TEST_TIMEOUT:-900}" -j"${NIMBULON_TEST_JOBS:-4}" "$@" || status=$?

fuzz_status=0
./scripts/fuzz.sh || fuzz_status=$?
if [ "$status" -eq 0 ] && [ "$fuzz_status" -ne 0 ]; then status=$fuzz_status; fi
exit "$status"
