#!/usr/bin/env python3
"""Checks the signedness of the integer dot products and MMAs in the build's machine code.

The tests run the kernels' device code on the host, but a device policy's member is one
instruction there, taken from the PTX ISA: what the device compiler made of the member (an
intrinsic called with unsigned operands, an MMA atom of another type) only the machine code
shows. Every mining operand is signed int8, so in every target's image of every object given:

  IDP.4A      must be IDP.4A.S8.S8         (dp4a.s32.s32)
  IDP.2A      must be IDP.2A.LO|HI.S16.S8  (dp2a.lo|hi.s32.s32)
  IMMA        must be IMMA.<shape>.S8.S8   (mma.sync ... .s32.s8.s8.s32)
  IGMMA       must be IGMMA.<shape>.S8.S8  (wgmma.mma_async ... .s32.s8.s8)

and each object named with --expect OBJECT=KIND (KIND: IDP.4A, IDP.2A, IMMA, IGMMA) has at least
one such instruction in every target's image, so that a unit whose dot products went elsewhere
does not pass by having none. Targets the disassembler no longer reads (sm_70) are checked in the
PTX their image was assembled from (<cubin>.ptx beside the sm_70 cubin), whose dp4a/dp2a/mma
types give the machine code's.

Exit status 1 on a finding. With --expect-finding TEXT (a build seeded with a fault) the exit
status is 0 only when a finding names TEXT.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

from kernel_census import cubins  # {target: cubin} of an object or a cubin

SASS_RULES = {
    "IDP.4A": re.compile(r"^IDP\.4A\.S8\.S8$"),
    "IDP.2A": re.compile(r"^IDP\.2A\.(LO|HI)\.S16\.S8$"),
    "IMMA": re.compile(r"^IMMA\.\w+\.S8\.S8(\.SAT)?$"),
    "IGMMA": re.compile(r"^IGMMA\.\w+\.S8\.S8$"),
}
PTX_RULES = {
    "IDP.4A": (re.compile(r"\bdp4a\.[a-z0-9.]+"), re.compile(r"^dp4a\.s32\.s32$")),
    "IDP.2A": (re.compile(r"\bdp2a\.[a-z0-9.]+"), re.compile(r"^dp2a\.(lo|hi)\.s32\.s32$")),
    "IMMA": (re.compile(r"\bmma\.sync\.aligned\.[a-z0-9.]+"), re.compile(r"\.s32\.s8\.s8\.s32$")),
}
# Targets nvdisasm no longer reads (kernel_census.py has the same list).
UNREADABLE_TARGETS = {"sm_70"}

INSTR_RE = re.compile(r"/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.x]*)")
FUNC_RE = re.compile(r"^\s*Function : (\S+)")


def kind_of(op):
    for kind in SASS_RULES:
        if op == kind or op.startswith(kind + "."):
            return kind
    return None


def sass_instructions(cuobjdump, cubin):
    """[(kernel, mnemonic)] of the dot-product and MMA instructions of a cubin."""
    text = subprocess.run([cuobjdump, "-sass", cubin], check=True, capture_output=True, text=True).stdout
    out, kernel = [], "?"
    for line in text.splitlines():
        m = FUNC_RE.match(line)
        if m:
            kernel = m.group(1)
            continue
        m = INSTR_RE.search(line)
        if m and kind_of(m.group(1)):
            out.append((kernel, m.group(1)))
    return out


def ptx_instructions(ptx):
    """[(kernel, kind, instruction)] of the PTX an image was assembled from."""
    out, kernel = [], "?"
    with open(ptx) as f:
        for line in f:
            m = re.search(r"\.entry\s+(\w+)", line)
            if m:
                kernel = m.group(1)
            for kind, (find, _) in PTX_RULES.items():
                for ins in find.findall(line):
                    out.append((kernel, kind, ins))
    return out


def check_image(cuobjdump, path, target, cubin, expected, sm70_cubins):
    """Findings of one target's image of an object or cubin. An object's sm_70 image is the
    cubin the build assembled for its source (<source>.sm_70.cubin, given among the objects),
    read through its PTX."""
    findings, seen = [], set()
    if target in UNREADABLE_TARGETS:
        if not path.endswith(".cubin"):
            cubin = sm70_cubins.get(os.path.basename(path).split(".")[0], cubin)
        ptx = cubin + ".ptx"
        if not os.path.exists(ptx):
            return ["%s %s: no PTX beside the image to read (%s)" % (path, target, ptx)]
        for kernel, kind, ins in ptx_instructions(ptx):
            seen.add(kind)
            if not PTX_RULES[kind][1].search(ins):
                findings.append("%s %s %s: %s (from PTX) is not signed int8" % (path, target, kernel, ins))
    else:
        for kernel, op in sass_instructions(cuobjdump, cubin):
            kind = kind_of(op)
            seen.add(kind)
            if not SASS_RULES[kind].match(op):
                findings.append("%s %s %s: %s is not signed int8" % (path, target, kernel, op))
    for kind in expected:
        if kind not in seen:
            findings.append("%s %s: no %s instruction" % (path, target, kind))
    return findings


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cuobjdump", required=True)
    ap.add_argument("--objects", nargs="+", action="extend", required=True, help="objects and cubins to check")
    ap.add_argument("--expect", action="append", default=[],
                    help="OBJECT=KIND[,KIND]: instructions each target's image of OBJECT must have")
    ap.add_argument("--expect-finding", help="a seeded build: succeed only if a finding names this")
    args = ap.parse_args()

    expected = {}
    for e in args.expect:
        obj, kinds = e.rsplit("=", 1)
        expected.setdefault(obj, []).extend(k for k in kinds.split(",") if k)
    sm70_cubins = {os.path.basename(o)[:-len(".sm_70.cubin")]: o for o in args.objects if o.endswith(".sm_70.cubin")}
    findings = []
    with tempfile.TemporaryDirectory(prefix="device-code-check-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        images = list(pool.map(lambda o: cubins(args.cuobjdump, o, work), args.objects))
        jobs = []
        for obj, found in zip(args.objects, images):
            if not found:
                findings.append("%s: no machine code" % obj)
            for target, cubin in sorted(found.items()):
                jobs.append(pool.submit(check_image, args.cuobjdump, obj, target, cubin, expected.get(obj, []),
                                        sm70_cubins))
        for job in jobs:
            findings += job.result()
    checked = len(args.objects)
    for f in findings:
        print(f)
    if args.expect_finding is not None:
        if any(args.expect_finding in f for f in findings):
            print("device code check: the seeded fault shows (%s)" % args.expect_finding)
            return 0
        print("device code check: no finding names %s" % args.expect_finding)
        return 1
    print("device code check: %d objects, %d findings" % (checked, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
