#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, by
# group. Idempotent: only packages that are missing are installed.
#
#   install-deps.sh [group...]          default: all
#   install-deps.sh --list [group...]   prints the groups' packages, installs nothing
#
#   build     compiler, CMake and the libraries of the plug-in and nimbctl
#   store     the local Swift store of scripts/local-store.sh (swift,
#             memcached, tinyproxy, openssl, curl, ip)
#   demo      build + store: what scripts/demo.sh needs
#   package   what `cpack -G DEB` needs (dpkg-shlibdeps, file, objcopy)
#   tests     build + store + package, and the test libraries, the sanitizer
#             runtimes and the second kind of store (a RADOS gateway)
#   windows   the cross compilers of the Windows plug-in, and Wine to test it
#   fuzz      clang and its libFuzzer runtimes (scripts/fuzz.sh)
#   keystone  store + the identity service of NIMBULON_STORE_KIND=keystone
#             (Keystone, the proxy's authtoken filter, uwsgi) and the RADOS
#             gateway that NIMBULON_STORE_KIND=keystone-rgw puts behind it
#   all       every group: what scripts/test.sh needs
set -euo pipefail

group_packages() {
  case "$1" in
    build) echo build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev \
      libpugixml-dev libcli11-dev nlohmann-json3-dev ;;
    store) echo swift swift-proxy swift-account swift-container swift-object memcached \
      tinyproxy openssl curl iproute2 ;;
    demo) group_packages build; group_packages store ;;
    package) echo dpkg-dev file binutils ;;
    # The sanitizer runtimes of the sanitizer test builds are part of the
    # compiler's libraries; named so that a trimmed toolchain does not lack them.
    tests) group_packages build; group_packages store; group_packages package
      echo libasan8 libubsan1 liblsan0 libtsan2 \
        libgtest-dev libgmock-dev libcpp-httplib-dev zlib1g-dev \
        ceph-mon ceph-osd radosgw ceph-common ;;
    windows) echo g++-mingw-w64-x86-64 mingw-w64-tools wine64 ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    keystone) group_packages store
      echo keystone python3-keystonemiddleware uwsgi-core uwsgi-plugin-python3 \
        ceph-mon ceph-osd radosgw ceph-common ;;
    all) for g in tests windows fuzz keystone; do group_packages "$g"; done ;;
    *) echo "install-deps: unknown group \"$1\" (build store demo package tests windows fuzz keystone all)" >&2
      return 2 ;;
  esac
}

list_only=0
if [ "${1:-}" = --list ]; then list_only=1; shift; fi
[ $# -gt 0 ] || set -- all
PACKAGES=()
for group in "$@"; do
  list=$(group_packages "$group") || exit 2
  # shellcheck disable=SC2206  # package names are single words
  PACKAGES+=($list)
done

if [ $list_only -eq 1 ]; then
  printf '%s\n' "${PACKAGES[@]}" | sort -u
  exit 0
fi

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
