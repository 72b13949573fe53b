#!/bin/sh
# Compiler launcher of the CUDA units: runs the compile (the rest of the command line, ccache
# included) and keeps ptxas's per-kernel resource lines of the object beside it, as
# <object>.resources, for the build-time resource report. ccache replays ptxas's output on a
# cache hit, so the file is complete either way.
#
# Images that nvcc's fatbinary step adds to the object (-Xfatbin=--options-file=F, F naming them
# as "file=<cubin>") are hashed by ccache too (CCACHE_EXTRAFILES): the command line names them,
# but a cached object must not outlive a change of their bytes.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  case "$arg" in
    -Xfatbin=--options-file=*)
      for image in $(sed -n 's/.*file=\([^,]*\).*/\1/p' "${arg#-Xfatbin=--options-file=}"); do
        CCACHE_EXTRAFILES="${CCACHE_EXTRAFILES:+$CCACHE_EXTRAFILES:}$image"
      done
      export CCACHE_EXTRAFILES
      ;;
  esac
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
