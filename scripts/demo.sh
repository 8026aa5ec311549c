#!/usr/bin/env bash
# The demo. On a fresh Debian machine: installs what is missing of the
# demo's packages (scripts/install-deps.sh demo), configures and builds the
# plug-in and nimbctl only (no tests, no benchmarks; the build's output goes
# to <build dir>/demo-build.log and is shown only when the build fails), then
# runs scripts/demo-scenario.sh with a real local object
# store up (scripts/with-store.sh starts it in a private network namespace and
# stops it afterwards). The scenario backs a file up with nimbctl, restores
# and verifies it, builds a second image from part of it, deletes both and
# the storage unit. The plug-in runs with the faster transfer settings of
# config/nimbulon-fast.conf (8 pipelined uploads per image, a read-ahead of 4
# windows of 10 MiB); a plug-in that does not take them yet runs with the
# defaults of config/nimbulon.conf, and the demo says so.
#
# Environment: NIMBULON_BUILD_DIR (default build-demo: a build of its own, so
# that the tests' build/ keeps its tests), NIMBULON_BUILD_TYPE
# (default RelWithDebInfo), NIMBULON_BUILD_JOBS (default: the number of CPUs),
# NIMBULON_DEMO_MIB (sample size, default 48), NIMBULON_STORE_KIND (default
# swift; keystone or keystone-rgw run the same job with version-3 logins at
# an identity service, whose packages are then installed too: install-deps
# group keystone).
set -euo pipefail
cd "$(dirname "$0")/.."

groups=(demo)
case ${NIMBULON_STORE_KIND:-swift} in
  keystone | keystone-rgw) groups+=(keystone) ;;
esac
echo "==> Installing what is missing of the demo's packages (scripts/install-deps.sh ${groups[*]})"
./scripts/install-deps.sh "${groups[@]}"

BUILD=${NIMBULON_BUILD_DIR:-build-demo}
mkdir -p -- "$BUILD"
build_log="$BUILD/demo-build.log"
echo "==> Configuring and building the plug-in and nimbctl in $BUILD (output in $build_log)"
if ! { cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="${NIMBULON_BUILD_TYPE:-RelWithDebInfo}" \
         -DNIMBULON_TESTS=OFF &&
       cmake --build "$BUILD" -j"${NIMBULON_BUILD_JOBS:-$(nproc)}" --target nimbulon nimbctl; } \
    >"$build_log" 2>&1; then
  cat -- "$build_log" >&2
  echo "demo: the build failed (its output is above and in $build_log)" >&2
  exit 1
fi
echo "    built $BUILD/lib/libnimbulon.so and $BUILD/bin/nimbctl"

# The demo's own plug-in directory: a copy of the built libnimbulon.so and
# libplugin-common.so, the nimbulon.conf the scenario puts there and, while
# the store runs, the store's CA as cacert.pem. The build tree's own
# configuration stays as it is.
plugin_dir=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-demo-plugin.XXXXXX")
trap 'rm -rf -- "$plugin_dir"' EXIT
cp -- "$BUILD/lib/libnimbulon.so" "$BUILD/lib/libplugin-common.so" "$plugin_dir/"
export NIMBULON_PLUGIN_DIR="$plugin_dir"
NIMBCTL="$(cd "$BUILD" && pwd -P)/bin/nimbctl"
export NIMBCTL
export NIMBULON_DEMO_CONFIG="$PWD/config/nimbulon-fast.conf"
export NIMBULON_DEMO_FALLBACK_CONFIG="$PWD/config/nimbulon.conf"

echo "==> Starting a local object store and running the scenario"
./scripts/with-store.sh ./scripts/demo-scenario.sh
