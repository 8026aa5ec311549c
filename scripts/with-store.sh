#!/usr/bin/env bash
# Runs a command with the local object store up, inside a private network
# namespace (the store takes 127.0.0.1:443 there, and nothing outside can
# reach it or collide with it).
#
#   with-store.sh <command...>  the command with the store up
#   with-store.sh --shell       an interactive shell with the store up, for
#                               trying nimbctl by hand
#
# Both get nimbctl's environment: NIMBULON_SERVER, NIMBULON_USER and
# NIMBULON_KEY of the store, NIMBULON_PLUGIN_DIR (default: the build tree's
# build/lib when it holds the plug-in; --shell needs one; "-" for none, for a
# command that brings its own plug-in and must not touch build/lib),
# NIMBULON_PLUGIN (its libnimbulon.so) and the bin/ beside it on PATH; so
# `with-store.sh nimbctl server info` works as in the shell.
#
# The command sees the NIMBULON_TEST_* variables that scripts/local-store.sh
# writes, and NIMBULON_TEST_STORE_REQUIRED=1: tests that need the store fail
# rather than skip when those are missing or the store does not answer. When
# NIMBULON_PLUGIN_DIR is set, the store's CA is put there as cacert.pem for
# the duration of the command (a file that was there before is put back
# afterwards). A store whose login needs configuration lines (the keystone
# kinds' version 3: NIMBULON_TEST_AUTH_CONFIG) gets them merged into that
# directory's nimbulon.conf the same way, after its [NIMB] header (a file that
# sets AUTH_VERSION itself is left alone), so that nimbctl and the scripts log
# in as the plug-in's own tests do. The store is always stopped; the exit
# status is the command's.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <command...> | --shell" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
shell_mode=0
if [ "$1" = "--shell" ]; then
  [ $# -eq 1 ] || { echo "usage: $0 --shell" >&2; exit 2; }
  shell_mode=1
  : "${NIMBULON_PLUGIN_DIR:=$here/../build/lib}"
  [ -e "$NIMBULON_PLUGIN_DIR/libnimbulon.so" ] || {
    echo "with-store: no plug-in in $NIMBULON_PLUGIN_DIR; build first (cmake --build build)" >&2
    exit 1
  }
elif [ "${NIMBULON_PLUGIN_DIR:-}" = - ]; then
  # Kept as "-" for the second pass inside the namespace, where an unset
  # variable would default to build/lib again.
  no_plugin_dir=1
  unset NIMBULON_PLUGIN_DIR
elif [ -z "${NIMBULON_PLUGIN_DIR:-}" ] && [ -e "$here/../build/lib/libnimbulon.so" ]; then
  NIMBULON_PLUGIN_DIR=$here/../build/lib
fi
if [ -n "${NIMBULON_PLUGIN_DIR:-}" ] && [ -d "$NIMBULON_PLUGIN_DIR" ]; then
  NIMBULON_PLUGIN_DIR=$(cd "$NIMBULON_PLUGIN_DIR" && pwd -P)
  export NIMBULON_PLUGIN_DIR
fi
self="$here/$(basename "${BASH_SOURCE[0]}")"

if [ -z "${NIMBULON_IN_NETNS:-}" ]; then
  command -v unshare >/dev/null || { echo "with-store: unshare not found" >&2; exit 1; }
  if [ "$(id -u)" -eq 0 ]; then
    netns=(unshare -n)
  else
    # An ordinary user gets the network namespace through a user namespace.
    netns=(unshare -rn)
  fi
  export NIMBULON_IN_NETNS=1
  if [ "${no_plugin_dir:-0}" = 1 ]; then export NIMBULON_PLUGIN_DIR=-; fi
  exec "${netns[@]}" -- bash "$self" "$@"
fi

log() { printf 'with-store: %s\n' "$*" >&2; }

ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbulon-with-store.XXXXXX")
store_dir="$work/store"
ca_target=""
ca_saved="$work/cacert.pem.saved"
conf_target=""
conf_saved="$work/nimbulon.conf.saved"
store_started=0

# shellcheck disable=SC2317  # called from the EXIT trap
cleanup() {
  local rc=$1
  trap - EXIT INT TERM HUP
  if [ -n "$ca_target" ]; then
    if [ -f "$ca_saved" ]; then
      cp -p -- "$ca_saved" "$ca_target" || log "could not restore $ca_target"
    elif [ -n "${NIMBULON_TEST_CA:-}" ] && cmp -s -- "$NIMBULON_TEST_CA" "$ca_target"; then
      rm -f -- "$ca_target"
    fi
  fi
  if [ -n "$conf_target" ]; then
    if [ -f "$conf_saved" ]; then
      cp -p -- "$conf_saved" "$conf_target" || log "could not restore $conf_target"
    else
      rm -f -- "$conf_target"
    fi
  fi
  if [ "$store_started" -eq 1 ] || [ -d "$store_dir" ]; then
    if ! "$here/local-store.sh" stop "$store_dir"; then
      log "the store did not stop cleanly"
      [ "$rc" -ne 0 ] || rc=1
    fi
  fi
  rm -rf -- "$work"
  exit "$rc"
}
trap 'cleanup $?' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$here/local-store.sh" start "$store_dir" >/dev/null
store_started=1
# shellcheck source=/dev/null
source "$store_dir/env"
export NIMBULON_TEST_STORE_REQUIRED=1

if [ -n "${NIMBULON_PLUGIN_DIR:-}" ]; then
  [ -d "$NIMBULON_PLUGIN_DIR" ] || { log "NIMBULON_PLUGIN_DIR $NIMBULON_PLUGIN_DIR is not a directory"; exit 1; }
  ca_target="$NIMBULON_PLUGIN_DIR/cacert.pem"
  if [ -f "$ca_target" ]; then cp -p -- "$ca_target" "$ca_saved"; fi
  cp -- "$NIMBULON_TEST_CA" "$ca_target"
  if [ -n "${NIMBULON_TEST_AUTH_CONFIG:-}" ]; then
    conf_file="$NIMBULON_PLUGIN_DIR/nimbulon.conf"
    merged="$work/nimbulon.conf.merged"
    if [ -f "$conf_file" ]; then
      cp -p -- "$conf_file" "$conf_saved"
      if grep -Eq '^[[:space:]]*AUTH_VERSION[[:space:]]*=' "$conf_file"; then
        cp -p -- "$conf_file" "$merged"
      elif grep -Eq '^\[NIMB\][[:space:]]*$' "$conf_file"; then
        AUTH_LINES=$NIMBULON_TEST_AUTH_CONFIG awk '
          { print }
          !done && /^\[NIMB\][[:space:]]*$/ { print ENVIRON["AUTH_LINES"]; done = 1 }
        ' "$conf_file" >"$merged"
      else
        { printf '[NIMB]\n%s\n' "$NIMBULON_TEST_AUTH_CONFIG"; cat -- "$conf_file"; } >"$merged"
      fi
    else
      printf '[NIMB]\n%s\n' "$NIMBULON_TEST_AUTH_CONFIG" >"$merged"
    fi
    # From here on the exit puts the file back (or removes the new one).
    conf_target=$conf_file
    cp -- "$merged" "$conf_target"
  fi
fi

# nimbctl's environment, for the shell and the command alike.
export NIMBULON_SERVER="$NIMBULON_TEST_SERVER" NIMBULON_USER="$NIMBULON_TEST_USER"
export NIMBULON_KEY="$NIMBULON_TEST_KEY"
if [ -n "${NIMBULON_PLUGIN_DIR:-}" ]; then
  export NIMBULON_PLUGIN="$NIMBULON_PLUGIN_DIR/libnimbulon.so"
  bin_dir=$(cd "$NIMBULON_PLUGIN_DIR/.." && pwd -P)/bin
  if [ -d "$bin_dir" ]; then export PATH="$bin_dir:$PATH"; fi
fi

rc=0
if [ "$shell_mode" -eq 1 ]; then
  log "store up; NIMBULON_SERVER=$NIMBULON_SERVER NIMBULON_USER=$NIMBULON_USER (key exported);" \
      "type exit to stop it"
  "${SHELL:-bash}" -i || rc=$?
else
  "$@" || rc=$?
fi
exit "$rc"
