#!/usr/bin/env bash
# The demo. On a fresh Debian machine: installs what is missing, configures
# and builds, then runs scripts/demo-scenario.sh with a real local object
# store up (scripts/with-store.sh starts it in a private network namespace and
# stops it afterwards). The scenario backs a file up with nimbctl, restores
# and verifies it, builds a second image from part of it, deletes both and
# the storage unit. The plug-in runs with the faster transfer settings of
# config/nimbulon-fast.conf (8 pipelined uploads per image, a read-ahead of 4
# windows of 10 MiB); a plug-in that does not take them yet runs with the
# defaults of config/nimbulon.conf, and the demo says so.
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

# The demo's own plug-in directory: a copy of the built libnimbulon.so and
# libplugin-common.so, the nimbulon.conf the scenario puts there and, while
# the store runs, the store's CA as cacert.pem. The build tree's own
# configuration stays as it is.
plugin_dir=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-demo-plugin.XXXXXX")
trap 'rm -rf -- "$plugin_dir"' EXIT
cp -- "$BUILD/lib/libnimbulon.so" "$BUILD/lib/libplugin-common.so" "$plugin_dir/"
export NIMBULON_PLUGIN_DIR="$plugin_dir"
export NIMBCTL="$PWD/$BUILD/bin/nimbctl"
export NIMBULON_DEMO_CONFIG="$PWD/config/nimbulon-fast.conf"
export NIMBULON_DEMO_FALLBACK_CONFIG="$PWD/config/nimbulon.conf"

echo "==> Starting a local object store and running the scenario"
./scripts/with-store.sh ./scripts/demo-scenario.sh
