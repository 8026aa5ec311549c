#!/usr/bin/env bash
# Checks the include graph of the plug-in's layers:
#   host headers (include/host) < common (include/common, common/)
#   < records, layout < transport, boundary < cloud < engine, frontend
#   < registration
# A file may include headers of its own layer and of the lower ones it builds
# on only (two layers of one rank do not include each other; the transport
# does not use the layout), every quoted include names
# a layer's root ("<layer>/<file>.h", or a file beside it), and no chain of
# includes comes back to where it started.
#
#   scripts/check-layers.sh [<source tree>]     (default: this repository)
#
# Prints one line per finding and exits 1 when there is any, 0 otherwise.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

files=()
while IFS= read -r f; do files+=("$f"); done < <(
  find include/host include/common common plugin -type f \( -name '*.h' -o -name '*.cpp' \) \
    2>/dev/null | LC_ALL=C sort)
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-layers: no sources under $root" >&2
  exit 2
fi

awk '
function layerOf(path,   parts) {
  split(path, parts, "/")
  if (parts[1] == "include") return parts[2]
  if (parts[1] == "common") return "common"
  if (parts[1] == "plugin") return parts[2]
  return ""
}
# The file a quoted include names, seen from the including file.
function resolve(from, name,   prefix, dir) {
  if (index(name, "/") == 0) {
    dir = from
    sub(/\/[^\/]*$/, "", dir)
    return dir "/" name
  }
  prefix = name
  sub(/\/.*/, "", prefix)
  if (prefix == "host" || prefix == "common") return "include/" name
  return "plugin/" name
}
function visit(node,   i, j, next_, path) {
  state[node] = 1
  stack[++depth] = node
  for (i = 1; i <= nedges[node]; i++) {
    next_ = edge[node, i]
    if (state[next_] == 1) {
      for (j = depth; j > 1 && stack[j] != next_; j--) {}
      path = stack[j]
      for (j++; j <= depth; j++) path = path " -> " stack[j]
      print "cycle: " path " -> " next_
      found = 1
    } else if (state[next_] == 0 && (next_ in known)) {
      visit(next_)
    }
  }
  depth--
  state[node] = 2
}
BEGIN {
  rank["host"] = 0; rank["common"] = 1; rank["records"] = 2; rank["layout"] = 2
  rank["transport"] = 3; rank["boundary"] = 3; rank["cloud"] = 4; rank["engine"] = 5; rank["frontend"] = 5
  rank["registration"] = 6
  # What each layer builds on (the libraries it links): the transport takes
  # object names, so it does not reach the layout.
  uses["host"] = ""
  uses["common"] = " host "
  uses["records"] = " common host "
  uses["layout"] = " common host "
  uses["transport"] = " records common host "
  uses["boundary"] = " records common host "
  uses["cloud"] = " transport layout records common host "
  uses["engine"] = " cloud boundary transport layout records common host "
  uses["frontend"] = " cloud boundary transport layout records common host "
  uses["registration"] = " engine frontend cloud boundary transport layout records common host "
  found = 0
}
FNR == 1 { known[FILENAME] = 1; state[FILENAME] = 0 }
/^[ \t]*#[ \t]*include[ \t]*"/ {
  line = $0
  sub(/^[^"]*"/, "", line)
  sub(/".*$/, "", line)
  from = FILENAME
  own = layerOf(from)
  if (!(own in rank)) {
    print from ": not in a layer"
    found = 1
    next
  }
  target = resolve(from, line)
  other = layerOf(target)
  if (index(line, "/") > 0 && !(other in rank)) {
    print from ":" FNR ": \"" line "\" names no layer"
    found = 1
    next
  }
  if (other != own && index(uses[own], " " other " ") == 0) {
    why = rank[other] > rank[own] ? "a higher layer" \
        : rank[other] == rank[own] ? "a layer beside it" : "a layer it does not build on"
    print from ":" FNR ": " own " includes \"" line "\" of " other " (" why ")"
    found = 1
  }
  edge[from, ++nedges[from]] = target
}
END {
  for (f in known) if (state[f] == 0) visit(f)
  exit found
}
' "${files[@]}"
