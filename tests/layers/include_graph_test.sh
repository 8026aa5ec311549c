#!/usr/bin/env bash
# The layer check (scripts/check-layers.sh): the source tree passes, and each
# kind of fault planted in a copy of it is found and named: an include of a
# higher layer, of a layer beside it, of no layer, and a cycle of includes.
set -euo pipefail
source_dir=${NIMBULON_SOURCE_DIR:?}
check=$source_dir/scripts/check-layers.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/layers-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0

if ! out=$("$check" "$source_dir" 2>&1); then
  echo "not ok - the source tree breaks its layers:"
  echo "$out"
  failures=1
else
  echo "ok - the source tree keeps its layers"
fi

# plant <name> <file> <line to add> <expected finding (grep -F)>
plant() {
  local name=$1 file=$2 line=$3 expected=$4 tree=$work/$1
  mkdir -p "$tree"
  cp -r "$source_dir/include" "$source_dir/common" "$source_dir/plugin" "$tree/"
  printf '%s\n' "$line" >>"$tree/$file"
  local out rc=0
  out=$("$check" "$tree" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "not ok - $name: the check exited $rc, not 1"
    failures=1
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "not ok - $name: no finding '$expected' in:"
    echo "$out"
    failures=1
  else
    echo "ok - $name"
  fi
}

plant "records includes transport" plugin/records/ServerHandle.h \
  '#include "transport/CurlClient.h"' \
  'records includes "transport/CurlClient.h" of transport (a higher layer)'
plant "transport includes layout" plugin/transport/RequestCatalogue.cpp \
  '#include "layout/StoreLayout.h"' \
  'transport includes "layout/StoreLayout.h" of layout (a layer it does not build on)'
plant "engine includes frontend" plugin/engine/ImageReadPath.cpp \
  '#include "frontend/ConfigText.h"' \
  'engine includes "frontend/ConfigText.h" of frontend (a layer beside it)'
plant "common includes the plug-in" common/Log.cpp \
  '#include "records/LogIdentity.h"' \
  'common includes "records/LogIdentity.h" of records (a higher layer)'
plant "host headers include common" include/host/stspi.h \
  '#include "common/Log.h"' \
  'host includes "common/Log.h" of common (a higher layer)'
plant "an include of no layer" plugin/cloud/AnswerJudge.cpp \
  '#include "support/Capture.h"' \
  '"support/Capture.h" names no layer'
plant "a header that includes itself" plugin/engine/ImageHandle.h \
  '#include "engine/ImageHandle.h"' \
  'cycle: plugin/engine/ImageHandle.h -> plugin/engine/ImageHandle.h'
plant "a cycle of two headers" plugin/records/ServerHandle.h \
  '#include "records/LsuHandle.h"' \
  'plugin/records/LsuHandle.h -> plugin/records/ServerHandle.h'
exit "$failures"
