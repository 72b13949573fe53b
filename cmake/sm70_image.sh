#!/bin/sh
# 7.0 (Volta) machine code from the PTX this toolkit's front end wrote for compute_75:
#
#   sm70_image.sh <ptxas 12.9> <unit.ptx> <out.cubin>
#
# CUDA 13 has no 7.0 target, but its compute_75 PTX is 7.0 PTX unless the code uses something
# 7.5 added. The PTX is retargeted (".target sm_75" becomes sm_70; ".version" is lowered to 8.8,
# the newest the CUDA 12.9 assembler reads) and assembled by CUDA 12.9's ptxas with every warning
# an error. So the assembler refuses what 7.0 lacks (ldmatrix, cp.async, int8 tensor-core
# mma, ... "requires .target sm_75 or higher"), a feature of a newer PTX ISA ("requires PTX ISA
# .version 9.0"), and any spill. The retargeted PTX stays beside the cubin (<out>.ptx), so the
# line numbers of an error point into a file that exists; ptxas's resource lines go to
# <out>.resources for the resource report, as for the units' own targets.
set -u
ptxas=$1
in=$2
out=$3
ptx=$out.ptx

fail() {
  echo "sm_70 image of $in: $*" >&2
  rm -f "$out"
  exit 1
}

targets=$(grep -c '^\.target sm_75$' "$in") || fail "no PTX for .target sm_75 (the unit's 7.0 front end must be compute_75)"
[ "$targets" -eq 1 ] || fail "$targets .target lines, expected one"
grep -q '^\.version [0-9][0-9]*\.[0-9][0-9]*$' "$in" || fail "no .version line"
sed -e 's/^\.target sm_75$/.target sm_70/' -e 's/^\.version .*$/.version 8.8/' "$in" >"$ptx" || fail "cannot write $ptx"

log=$(mktemp)
"$ptxas" -arch=sm_70 -O3 --generate-line-info --verbose --warn-on-spills --warning-as-error \
  -o "$out" "$ptx" >"$log" 2>&1
rc=$?
cat "$log" >&2
grep -E "ptxas info|bytes stack frame" "$log" >"$out.resources" || : >"$out.resources"
rm -f "$log"
[ "$rc" -eq 0 ] || fail "the CUDA 12.9 assembler refused the retargeted PTX ($ptx): an instruction or feature 7.0 lacks, a warning or a spill (above)"
exit 0
