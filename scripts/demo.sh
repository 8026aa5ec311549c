#!/usr/bin/env bash
# The demo. On a fresh Debian machine: installs what is missing, configures
# and builds, then runs scripts/demo-scenario.sh with a real local object
# store up (scripts/with-store.sh starts it in a private network namespace and
# stops it afterwards). The scenario backs a file up with nimbctl, restores
# and verifies it, builds a second image from part of it, deletes both and
# the storage unit.
#
# Environment: NIMBULON_BUILD_DIR (default build), NIMBULON_BUILD_TYPE
# (default RelWithDebInfo), NIMBULON_DEMO_MIB (sample size, default 48).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "==> Installing what is missing (scripts/install-deps.sh)"
./scripts/install-deps.sh

BUILD=${NIMBULON_BUILD_DIR:-build}
echo "==> Configuring and building in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="${NIMBULON_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$BUILD" -j"$(nproc)"

# The plug-in directory of the build tree: libnimbulon.so, nimbulon.conf and,
# while the store runs, the store's CA as cacert.pem.
export NIMBULON_PLUGIN_DIR="$PWD/$BUILD/lib"
export NIMBCTL="$PWD/$BUILD/bin/nimbctl"

echo "==> Starting a local object store and running the scenario"
exec ./scripts/with-store.sh ./scripts/demo-scenario.sh
