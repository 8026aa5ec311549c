#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config
  # sanitizer runtimes of the sanitizer test builds (part of the compiler's
  # libraries; named so that a trimmed toolchain does not lack them)
  libasan8 libubsan1 liblsan0 libtsan2
  # plug-in
  libcurl4-openssl-dev libssl-dev libpugixml-dev
  # tests and tools
  libgtest-dev libgmock-dev libcpp-httplib-dev libcli11-dev zlib1g-dev openssl curl
  # local object store for tests and the demo
  swift swift-proxy swift-account swift-container swift-object memcached
  # the second kind of local store: the same API from a RADOS gateway
  ceph-mon ceph-osd radosgw ceph-common
  # the Windows plug-in: cross compilers, and Wine to test it
  g++-mingw-w64-x86-64 mingw-w64-tools wine64
  # HTTP proxy for the proxy tests
  tinyproxy
  # fuzz targets (scripts/fuzz.sh): clang and its libFuzzer/sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Services from these packages must not start on their own: the tests start
# their own instances in a private network namespace.
policy_created=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  policy_created=1
fi
trap '[ $policy_created -eq 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d' EXIT
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
