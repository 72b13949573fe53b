#!/bin/sh
# Compiler launcher of the CUDA units: runs the compile (the rest of the command line, ccache
# included) and keeps ptxas's per-kernel resource lines of the object beside it, as
# <object>.resources, for the build-time resource report. ccache replays ptxas's output on a
# cache hit, so the file is complete either way.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
log=$(mktemp)
"$@" 2>"$log"
rc=$?
cat "$log" >&2
if [ "$rc" -eq 0 ] && [ -n "$out" ]; then
  grep -E "ptxas info|bytes stack frame" "$log" >"$out.resources" || : >"$out.resources"
fi
rm -f "$log"
exit "$rc"
