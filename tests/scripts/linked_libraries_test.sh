#!/usr/bin/env bash
# The plug-in's libraries bring one libcurl into the host's process, and no
# ICU: every library that the loader maps for libnimbulon.so and
# libplugin-common.so (the whole closure, as ldd resolves it) is checked
# against the names below. The check is also run on a library known to pull
# them in (the XML parser the plug-in no longer uses, where it is installed),
# so a check that finds nothing cannot pass unnoticed. Needs no store.
set -euo pipefail

: "${NIMBULON_BINARY_DIR:?}"
lib="$NIMBULON_BINARY_DIR/lib"
# A second libcurl (the GnuTLS build), ICU's libraries, the old XML parser.
refused='^(libcurl-gnutls\.so|libicu[a-z0-9]*\.so|libxerces-c)'

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# offending <library>: prints the refused libraries of its closure, and
# "not found: <name>" for a library the loader could not resolve.
offending() {
  ldd "$1" | awk -v refused="$refused" '
    $2 == "=>" && $3 == "not" { print "not found: " $1; next }
    $1 ~ refused { print $1 }'
}

for name in libnimbulon.so libplugin-common.so; do
  file="$lib/$name"
  if [ ! -f "$file" ]; then
    fail "$file was not built"
    continue
  fi
  bad=$(offending "$file")
  if [ -n "$bad" ]; then
    fail "$name links $(echo "$bad" | tr '\n' ' ')"
  else
    echo "ok: $name ($(ldd "$file" | wc -l) libraries, none of them refused)"
  fi
  # One libcurl in the closure, whatever its build.
  curls=$(ldd "$file" | awk '$1 ~ /^libcurl/ { print $1 }' | sort -u | wc -l)
  [ "$curls" -le 1 ] || fail "$name maps $curls libcurl libraries"
done

# The check itself finds what it looks for.
# (Pipelines read to their end: an early exit would end the script through
# pipefail.)
known=$(ldconfig -p 2>/dev/null | awk '$1 ~ /^libxerces-c/ && !found { print $NF; found = 1 }')
if [ -n "$known" ] && [ -f "$known" ]; then
  found=$(offending "$known")
  if [[ "$found" == *libicu* && "$found" == *libcurl-gnutls* ]]; then
    echo "ok: the check finds ICU and the second libcurl in $(basename "$known")"
  else
    fail "the check found nothing refused in $known, which links ICU and libcurl-gnutls"
  fi
else
  echo "note: no installed library to try the check on; only the plug-in was checked"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "linked libraries: all checks passed"
