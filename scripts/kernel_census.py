#!/usr/bin/env python3
"""Static census of the tensor-core mining kernels' machine code, beside CUTLASS's own int8 GEMM.

Disassembles every mining kernel of every family and target (Hopper's warp-specialised GEMM
included) and the CUTLASS reference GEMMs (bench/cutlass_reference_sm*.cu), finds each kernel's main K loop (the loop holding the most
MMA instructions), and walks its control-flow graph for two iterations:

  fold      the longest path through the loop body that does not write the jackpot dump
            (no global store or global atomic): an iteration that folds the transcripts;
  no fold   the path that also avoids the fold: no shuffle, shared atomic or jump table, and
            the fewest instructions of the fold's source (the `Transcript` template, found
            by the line table of the -lineinfo build), then the longest: an ordinary K step.

The report puts side by side per kernel and target: MMA instructions in the loop, instructions
per MMA in both iterations with the ratio to the reference of the same generation and tile
width, barriers and shared-memory atomics per iteration, LDSM and cp.async per MMA, and the
registers, shared memory per block and resident blocks per multiprocessor of the resource
report. It is a benchmark: it never fails the build.

With --check it also checks the structure of every tensor-core kernel (mining, debug tile) per
target, and exits non-zero on a finding: the main loop's MMA, LDSM and cp.async counts equal
the ones that the tile and MMA atom shapes give, no local memory (LDL/STL), every PTX ldmatrix
read by something, and the PTX's ldmatrix count equal to the SASS's LDSM count (a fragment
copy past its register array shows as PTX loads that nothing reads and ptxas drops).
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

# ---------------------------------------------------------------------------------------------
# Families: the tile and atom shapes that give the expected main-loop counts.
#   tile (M, N, K), MMA atom (m, n, k), warps along (M, N), threads, matrices per LDSM of A and
#   B (0: the operand is not read with ldmatrix), cp.async pipeline.
FAMILIES = {
    "ada": dict(tile=(128, 256, 128), atom=(16, 8, 32), warps=(2, 4), threads=256,
                ldsm=(4, 2), async_copy=True),
    "blackwell": dict(tile=(128, 256, 128), atom=(16, 8, 32), warps=(2, 4), threads=256,
                      ldsm=(4, 2), async_copy=True),
    "ampere": dict(tile=(128, 128, 64), atom=(16, 8, 32), warps=(2, 2), threads=128,
                   ldsm=(4, 4), async_copy=True),
    "cmp170hx": dict(tile=(128, 128, 128), atom=(16, 8, 32), warps=(2, 2), threads=128,
                     ldsm=(4, 0), async_copy=True),
    "turing": dict(tile=(128, 128, 64), atom=(8, 8, 16), warps=(2, 2), threads=128,
                   ldsm=(4, 4), async_copy=False),
    # Hopper's warp-specialised GEMM: two consumer warp groups of 64 rows each issue the
    # 64x256x32 wgmma; the producer warp group's TMA loads run in a loop of their own.
    "hopper": dict(tile=(128, 256, 128), atom=(64, 256, 32), warps=(2, 1), threads=384,
                   ldsm=(0, 0), async_copy=False),
}

# CUTLASS references: generation (75: Turing, 80: every later target) and tile.
REFERENCES = {
    "reference_sm80_128x256x64_s3": dict(generation=80, tile=(128, 256, 64)),
    "reference_sm80_128x128x64_s3": dict(generation=80, tile=(128, 128, 64)),
    "reference_sm75_128x256x64_s2": dict(generation=75, tile=(128, 256, 64)),
}


def expected_counts(family):
    """Per thread and K step: (MMA, LDSM, cp.async) from the tile and atom shapes (for
    Hopper, `warps` counts the warp groups that issue the wgmma)."""
    f = FAMILIES[family]
    (tm, tn, tk), (am, an, ak) = f["tile"], f["atom"]
    warps_m, warps_n = f["warps"]
    warps = warps_m * warps_n
    mma = tm * tn * tk // (am * an * ak) // warps
    ldsm = 0
    for rows, wn, mats in ((tm, warps_m, f["ldsm"][0]), (tn, warps_n, f["ldsm"][1])):
        if mats:
            # A warp's share of the operand, spread over its 32 lanes; one 8x8 b16 matrix is
            # 4 bytes per lane.
            ldsm += rows * tk // wn // 32 // (4 * mats)
    cp_async = (tm + tn) * tk // 16 // f["threads"] if f["async_copy"] else 0
    return mma, ldsm, cp_async


# ---------------------------------------------------------------------------------------------
# Names.

KERNEL_RE = re.compile(
    r"^_ZN\d+vorex_(ada|ampere|blackwell|cmp170hx|turing|volta)\d+"
    r"(headless_mine_kernel|debug_gemm_tile_kernel|dump_headless_coords_kernel)(ILb([01])E)?")
HOPPER_RE = re.compile(r"^_ZN5vorex(14hopper_gemm_ws|20hopper_gemm_ws_debug)")
REFERENCE_RE = re.compile(
    r"^_ZN7cutlass6Kernel.*?(MmaMultistage|MmaPipelined)INS1_9GemmShapeILi(\d+)ELi(\d+)ELi(\d+)EEE")


def kernel_name(mangled):
    """(display name, family or None, kind) of a kernel, or None for kernels not in the census."""
    m = KERNEL_RE.match(mangled)
    if m:
        family, kind, _, flag = m.groups()
        name = "vorex_%s::%s" % (family, kind)
        if flag is not None:
            name += "<%s>" % ("true" if flag == "1" else "false")
        return name, family, kind
    m = HOPPER_RE.match(mangled)
    if m:
        name = "vorex::hopper_gemm_ws" + ("_debug" if m.group(1).endswith("debug") else "")
        return name, "hopper", "headless_mine_kernel"
    m = REFERENCE_RE.match(mangled)
    if m:
        mainloop, tm, tn, tk = m.groups()
        if mainloop == "MmaPipelined":
            stages, generation = 2, 75
        else:
            s = re.search(r"Li(\d+)ELNS1_23SharedMemoryClearOption", mangled)
            stages, generation = int(s.group(1)) if s else 0, 80
        return ("cutlass::reference_sm%d_%sx%sx%s_s%d" % (generation, tm, tn, tk, stages),
                None, "reference")
    return None


# Targets that nvdisasm no longer reads: 7.0 went with CUDA 13.1, and no older nvdisasm is on
# PyPI. Their rows (Volta's sm_70 image) carry cuobjdump's resource usage, and the structure check
# asks them for no local memory; the machine-code columns stay empty.
UNREADABLE_TARGETS = {"sm_70"}


def resource_usage(cuobjdump, cubin):
    """{mangled kernel name: {"REG": n, "STACK": n, "SHARED": n, "LOCAL": n, ...}} of a cubin."""
    text = subprocess.run([cuobjdump, "-res-usage", cubin], check=True, capture_output=True,
                          text=True).stdout
    usage, current = {}, None
    for line in text.splitlines():
        m = re.match(r"\s*Function (\S+):$", line)
        if m:
            current = usage.setdefault(m.group(1), {})
        elif current is not None and "REG:" in line:
            current.update((k, int(v)) for k, v in re.findall(r"(\w+):(\d+)", line))
    return usage


def target_generation(target):
    return 75 if target == "sm_75" else 80


# ---------------------------------------------------------------------------------------------
# Disassembly.

INSTR_RE = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)\s*(.*?)\s*;")
LABEL_RE = re.compile(r"^(\.L_x_\d+):")
FUNC_RE = re.compile(r"^\.text\.(\S+):")
TARGET_RE = re.compile(r"`\((\.L_x_\d+)\)")
BRX_TARGETS_RE = re.compile(r'BRANCH_TARGETS ([^"*]+)')


class Instr:
    __slots__ = ("addr", "pred", "op", "text", "fold")

    def __init__(self, addr, pred, op, text):
        self.addr, self.pred, self.op, self.text = addr, pred, op, text
        self.fold = False


def find_tool(name):
    path = shutil.which(name)
    if path:
        return path
    candidates = ["/usr/local/cuda/bin/" + name]
    try:
        import nvidia  # the PyPI packages nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm

        for base in nvidia.__path__:
            candidates += glob.glob(os.path.join(base, "*", "bin", name))
    except ImportError:
        pass
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    sys.exit("kernel census: %s not found (scripts/install-deps.sh installs it)" % name)


def cubins(cuobjdump, obj, workdir):
    """{target: cubin path} of one object file (or of a cubin: itself)."""
    m = re.search(r"\.(sm_\d+a?)\.cubin$", obj)
    if m:
        return {m.group(1): obj}
    out = os.path.join(workdir, re.sub(r"\W", "_", os.path.basename(obj)))
    os.makedirs(out, exist_ok=True)
    subprocess.run([cuobjdump, "-xelf", "all", os.path.abspath(obj)], cwd=out, check=True,
                   stdout=subprocess.DEVNULL)
    found = {}
    for path in glob.glob(os.path.join(out, "*.cubin")):
        m = re.search(r"\.(sm_\d+a?)\.cubin$", path)
        if m:
            found[m.group(1)] = path
    return found


LINE_RE = re.compile(r'File "([^"]+)", line (\d+)')


FOLD_SOURCES = ("tensor_core/tc_kernel.cuh", "gemm/hopper_gemm_ws.cuh")


def fold_lines(path, cache={}):
    """Source lines of the transcript fold (the `Transcript` struct) in the kernel template
    file `path` (the tensor-core kernel or the Hopper GEMM); empty for other files."""
    if path not in cache:
        lines = set()
        if path.endswith(FOLD_SOURCES) and os.path.exists(path):
            with open(path) as f:
                text = f.read().splitlines()
            start = None
            for n, line in enumerate(text, 1):
                if start is None and re.match(r"struct Transcript\b", line):
                    start = n
                elif start is not None and line.startswith("};"):
                    lines = set(range(start, n + 1))
                    break
        cache[path] = lines
    return cache[path]


def disassemble(nvdisasm, cubin):
    """{mangled kernel name: (instructions, {label: address})}; an instruction is marked
    `fold` when it comes from the transcript fold (by the line information of -lineinfo
    builds, inlined frames included)."""
    text = subprocess.run([nvdisasm, "-c", "-gi", cubin], check=True, capture_output=True,
                          text=True).stdout
    functions = {}
    current = None
    pending = []  # labels waiting for the address of the next instruction
    frames, in_fold, new_block = [], False, True
    for line in text.splitlines():
        m = FUNC_RE.match(line)
        if m:
            current = functions.setdefault(m.group(1), ([], {}))
            pending = []
            continue
        if current is None:
            continue
        if line.lstrip().startswith("//##"):
            if new_block:
                frames, new_block = [], False
            frames += [(f, int(n)) for f, n in LINE_RE.findall(line)]
            in_fold = any(n in fold_lines(f) for f, n in frames)
            continue
        new_block = True
        m = LABEL_RE.match(line)
        if m:
            pending.append(m.group(1))
            continue
        m = INSTR_RE.match(line)
        if m:
            addr = int(m.group(1), 16)
            instr = Instr(addr, (m.group(2) or "").strip(), m.group(3), line)
            instr.fold = in_fold
            current[0].append(instr)
            for label in pending:
                current[1][label] = addr
            pending = []
    return functions


# ---------------------------------------------------------------------------------------------
# Control flow.

class Block:
    def __init__(self, index, instrs):
        self.index, self.instrs = index, instrs
        self.start = instrs[0].addr
        self.succ = []

    def count(self, ops):
        return sum(1 for i in self.instrs if i.op.split(".")[0] in ops)

    def has(self, ops):
        return any(i.op.split(".")[0] in ops for i in self.instrs)


def build_cfg(instrs, labels):
    def targets(i):
        if i.op.startswith("BRX") or i.op.startswith("JMX"):
            m = BRX_TARGETS_RE.search(i.text)
            return [labels[t.strip()] for t in m.group(1).split(",")] if m else []
        m = TARGET_RE.search(i.text)
        return [labels[m.group(1)]] if m and m.group(1) in labels else []

    leaders = {instrs[0].addr} | {a for a in labels.values() if a is not None}
    for k, i in enumerate(instrs[:-1]):
        if i.op.split(".")[0] in ("BRA", "BRX", "JMP", "JMX", "EXIT", "RET", "BREAK", "KILL"):
            leaders.add(instrs[k + 1].addr)
        leaders.update(targets(i))
    blocks, current = [], []
    for i in instrs:
        if i.addr in leaders and current:
            blocks.append(Block(len(blocks), current))
            current = []
        current.append(i)
    if current:
        blocks.append(Block(len(blocks), current))
    at = {b.start: b for b in blocks}
    for k, b in enumerate(blocks):
        last = b.instrs[-1]
        op = last.op.split(".")[0]
        # A branch is conditional with a guard predicate, or with a (uniform) predicate as its
        # first operand (BRA.U !UP0, target).
        conditional = last.pred or re.search(r"\b%s\S*\s+!?U?P\d" % re.escape(last.op.split(".")[0]),
                                             last.text)
        ends = op in ("BRA", "BRX", "JMP", "JMX", "EXIT", "RET", "KILL") and not conditional
        for t in targets(last):
            if t in at:
                b.succ.append(at[t])
        if not ends and k + 1 < len(blocks):
            b.succ.append(blocks[k + 1])
    return blocks


def loops(blocks):
    """Natural loops: [(header, set of blocks)] of every back edge (an edge to a block that
    dominates its source), merged per header. An out-of-line block that branches back into
    the code it came from (a barrier wait's retry) is no loop."""
    preds = {b.index: [] for b in blocks}
    for b in blocks:
        for s in b.succ:
            preds[s.index].append(b)
    # Dominator sets as bit masks, by the iterative data-flow solution.
    everything = (1 << len(blocks)) - 1
    dom = [everything] * len(blocks)
    dom[0] = 1
    changed = True
    while changed:
        changed = False
        for b in blocks[1:]:
            d = everything
            for p in preds[b.index]:
                d &= dom[p.index]
            d = (d if preds[b.index] else 0) | (1 << b.index)
            if d != dom[b.index]:
                dom[b.index], changed = d, True
    by_header = {}
    for b in blocks:
        for s in b.succ:
            if dom[b.index] >> s.index & 1:
                body = by_header.setdefault(s.index, {s.index})
                stack = [b]
                while stack:
                    x = stack.pop()
                    if x.index not in body:
                        body.add(x.index)
                        stack.extend(preds[x.index])
    return [(blocks[h], {blocks[i] for i in body}) for h, body in by_header.items()]


MMA_OPS = {"IMMA", "HMMA", "IGMMA", "HGMMA"}  # the last two: Hopper's wgmma
DUMP_OPS = {"STG", "RED", "ATOMG", "ATOM", "REDG"}
FOLD_OPS = {"SHFL", "ATOMS", "BRX", "JMX"}
BARRIER_OPS = {"BAR"}


def longest_path(header, body, avoid, fold_weight=0):
    """The blocks of the heaviest path from the header around the loop once, through blocks
    without any of the `avoid` opcodes; a block weighs its instruction count plus
    `fold_weight` per instruction of the fold. None when no path avoids them."""
    def weight(b):
        return len(b.instrs) + fold_weight * sum(1 for i in b.instrs if i.fold)

    if header.has(avoid):
        return None
    best = {header.index: (weight(header), [header])}
    result = None
    for b in sorted(body, key=lambda b: b.start):
        if b.index not in best:
            continue
        n, path = best[b.index]
        for s in b.succ:
            if s is header:
                if result is None or n > result[0]:
                    result = (n, path)
            elif s in body and s.start > b.start and not s.has(avoid):
                cand = n + weight(s)
                if s.index not in best or cand > best[s.index][0]:
                    best[s.index] = (cand, path + [s])
    return result[1] if result else None


def analyse(instrs, labels):
    blocks = build_cfg(instrs, labels)
    best = None
    for header, body in loops(blocks):
        mma = sum(b.count(MMA_OPS) for b in body)
        # The main loop: the most MMAs; of equals the smallest (innermost).
        if mma and (best is None or mma > best[0] or (mma == best[0] and len(body) < len(best[2]))):
            best = (mma, header, body)
    whole = dict(
        ldsm=sum(1 for i in instrs if i.op.startswith("LDSM")),
        local=sum(1 for i in instrs if i.op.split(".")[0] in ("LDL", "STL")),
    )
    if best is None:
        return None, whole
    mma, header, body = best

    def stats(path):
        if path is None:
            return None
        ins = [i for b in path for i in b.instrs if i.op != "NOP"]
        return dict(
            instrs=len(ins),
            barriers=sum(1 for i in ins if i.op.split(".")[0] in BARRIER_OPS),
            atoms=sum(1 for i in ins if i.op.startswith("ATOMS")),
            shfl=sum(1 for i in ins if i.op.startswith("SHFL")),
            ldsm=sum(1 for i in ins if i.op.startswith("LDSM")),
            cp_async=sum(1 for i in ins if i.op.startswith("LDGSTS")),
        )

    loop = dict(
        mma=mma,
        ldsm=sum(b.count({"LDSM"}) for b in body),
        cp_async=sum(b.count({"LDGSTS"}) for b in body),
        fold=stats(longest_path(header, body, DUMP_OPS)),
        # Of the paths without the fold's shuffles, atomics and jump tables, the one with the
        # fewest instructions of the fold's source (a few may be scheduled into blocks every
        # iteration runs), then the longest.
        plain=stats(longest_path(header, body, DUMP_OPS | FOLD_OPS, fold_weight=-10000)),
    )
    return loop, whole


def ptx_ldmatrix(ptx_files):
    """{mangled kernel name: (ldmatrix loads, dead ones)} over the PTX files.

    Loads are counted by their destination registers: the front end may duplicate a load
    (a loop rotated so that the first fragments are loaded before the loop and again at its
    end) into the same registers, which ptxas merges back into one. A dead load writes
    registers that nothing reads: ptxas drops it, and in a mining kernel it means a fragment
    copy indexed past its register array."""
    result = {}
    for path in ptx_files:
        with open(path) as f:
            text = f.read()
        for m in re.finditer(r"\.entry\s+(\S+?)\((.*?)\n\}", text, re.S):
            body = m.group(2)
            loads = re.findall(r"^\s*ldmatrix\S*\s+\{([^}]*)\}", body, re.M)
            dests = {tuple(r.strip() for r in d.split(",")) for d in loads}
            reads = {}
            for line in body.splitlines():
                line = line.split("//")[0]
                if line.lstrip().startswith("ldmatrix"):
                    line = line.split("}", 1)[1]  # an ldmatrix reads only its address
                for r in re.findall(r"%r\d+\b", line):
                    reads[r] = reads.get(r, 0) + 1
            dead = sum(1 for d in dests if not any(reads.get(r) for r in d))
            result[m.group(1)] = (len(dests), dead)
    return result


def read_resources(path):
    """{(name, target): (registers, block shared memory, blocks per multiprocessor)}."""
    table = {}
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                p = line.split()
                if len(p) >= 10:
                    table[(p[0], p[1])] = (int(p[2]), int(p[5]), int(p[9]))
    return table


# ---------------------------------------------------------------------------------------------
# Report.

def fmt(x, digits=2):
    if x is None:
        return "-"
    return ("%%.%df" % digits) % x if isinstance(x, float) else str(x)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--objects", nargs="+", required=True,
                    help="objects of the mining units and of the CUTLASS reference")
    ap.add_argument("--ptx", nargs="*", default=[], help="PTX of the tensor-core units")
    ap.add_argument("--resources", help="the tensor-core resource report")
    ap.add_argument("--report", required=True, help="file the census table is written to")
    ap.add_argument("--cuobjdump", help="cuobjdump (default: found on PATH, in the toolkit or the "
                    "nvidia-cuda-cuobjdump package)")
    ap.add_argument("--nvdisasm", help="nvdisasm (default: found as cuobjdump)")
    ap.add_argument("--check", action="store_true",
                    help="check the kernels' structure; exit 1 on a finding")
    args = ap.parse_args()

    cuobjdump = args.cuobjdump or find_tool("cuobjdump")
    nvdisasm = args.nvdisasm or find_tool("nvdisasm")
    resources = read_resources(args.resources)
    ptx = ptx_ldmatrix(args.ptx)
    rows, refs, findings = [], {}, []
    with tempfile.TemporaryDirectory(prefix="kernel-census-") as work:
        for obj in args.objects:
            for target, cubin in sorted(cubins(cuobjdump, obj, work).items()):
                if target in UNREADABLE_TARGETS:
                    for mangled, use in sorted(resource_usage(cuobjdump, cubin).items()):
                        named = kernel_name(mangled)
                        if named is None or named[2] == "dump_headless_coords_kernel":
                            continue
                        rows.append(dict(name=named[0], family=named[1], kind=named[2],
                                         target=target, loop=None,
                                         res=resources.get((named[0], target))))
                        if use.get("LOCAL") or use.get("STACK"):
                            findings.append("%s %s: %d bytes local memory, %d bytes stack" % (
                                named[0], target, use.get("LOCAL", 0), use.get("STACK", 0)))
                    continue
                for mangled, (instrs, labels) in sorted(disassemble(nvdisasm, cubin).items()):
                    named = kernel_name(mangled)
                    if named is None or not instrs:
                        continue
                    name, family, kind = named
                    if kind == "reference":
                        if target_generation(target) != REFERENCES[name.split("::")[1]]["generation"]:
                            continue
                    elif kind == "dump_headless_coords_kernel":
                        continue
                    loop, whole = analyse(instrs, labels)
                    row = dict(name=name, family=family, kind=kind, target=target, loop=loop,
                               res=resources.get((name, target)))
                    if kind == "reference":
                        refs.setdefault(target, []).append(row)
                    else:
                        rows.append(row)
                    if family:
                        findings += structure_findings(name, family, target, loop, whole,
                                                       ptx.get(mangled))

    text = render(rows, refs)
    with open(args.report, "w") as f:
        f.write(text)
        if args.check:
            f.write("\nstructure check: %s\n" % ("; ".join(findings) if findings else "passed"))
    sys.stdout.write(text)
    if args.check:
        if findings:
            sys.stderr.write("kernel structure check failed:\n  " + "\n  ".join(findings) + "\n")
            return 1
        print("kernel structure check: %d kernel images passed" % len(rows))
    return 0


def structure_findings(name, family, target, loop, whole, ptx_ldsm):
    where = "%s %s" % (name, target)
    found = []
    if whole["local"]:
        found.append("%s: %d local-memory instructions" % (where, whole["local"]))
    if not any(FAMILIES[family]["ldsm"]):
        # Operands read by the tensor cores from shared memory (wgmma): no ldmatrix at all.
        if whole["ldsm"]:
            found.append("%s: %d LDSM in a kernel without ldmatrix" % (where, whole["ldsm"]))
    elif ptx_ldsm is None:
        found.append("%s: no PTX to compare the ldmatrix count with" % where)
    else:
        loads, dead = ptx_ldsm
        if dead:
            found.append("%s: %d ldmatrix in the PTX load registers that nothing reads" % (where,
                                                                                       dead))
        if loads != whole["ldsm"]:
            found.append("%s: %d ldmatrix in the PTX, %d LDSM in the SASS" % (where, loads,
                                                                                whole["ldsm"]))
    if loop is None:
        found.append("%s: no main loop with MMA instructions" % where)
        return found
    mma, ldsm, cp_async = expected_counts(family)
    for what, got, want in (("MMA", loop["mma"], mma), ("LDSM", loop["ldsm"], ldsm),
                            ("cp.async", loop["cp_async"], cp_async)):
        if got != want:
            found.append("%s: %d %s in the main loop, the tile and atom give %d" % (where, got,
                                                                                  what, want))
    return found


def reference_for(row, refs):
    """The reference of the row's generation with the same tile width, else the first one."""
    if row["family"] not in FAMILIES:
        return None
    candidates = refs.get(row["target"], [])
    tn = FAMILIES[row["family"]]["tile"][1]
    for r in candidates:
        if REFERENCES[r["name"].split("::")[1]]["tile"][1] == tn:
            return r
    return candidates[0] if candidates else None


def per_mma(row, which, key="instrs"):
    loop = row["loop"]
    if not loop or not loop[which]:
        return None
    return loop[which][key] / loop["mma"]


def render(rows, refs):
    head = ("%-44s %-7s %5s %9s %6s %9s %6s %5s %5s %6s %6s %6s %5s %7s %4s"
            % ("kernel", "target", "MMA", "fold/MMA", "ratio", "plain/MMA", "ratio", "BARf",
               "BARp", "ATOMSf", "LDSM/", "LDGSTS/", "regs", "smem", "blk"))
    lines = ["Main K loop per kernel and target: instructions per MMA in an iteration that folds",
             "the transcripts (fold) and in one that does not (plain), with the ratio to the",
             "CUTLASS reference of the same generation and tile width; barriers (BAR) and shared",
             "atomics (ATOMS) per iteration; LDSM and cp.async (LDGSTS) per MMA; registers, shared",
             "memory per block and resident blocks per multiprocessor. Hopper (sm_90a): an MMA is",
             "one 64x256x32 wgmma (IGMMA) of a consumer warp group, the work of 32 16x8x32 MMAs",
             "per warp; its fold needs no barrier or atomic (a thread's accumulators are one",
             "transcript). Volta (sm_70, dp4a, no MMA): nvdisasm no longer reads 7.0, so its rows",
             "carry the resource columns only.", "", head]

    def line(row, ref):
        loop, res = row["loop"], row["res"]
        fold, plain = per_mma(row, "fold"), per_mma(row, "plain")
        rfold = per_mma(ref, "plain") if ref else None
        ratio = lambda x: x / rfold if x is not None and rfold else None
        it = (loop or {}).get("fold") or (loop or {}).get("plain") or {}
        pl = (loop or {}).get("plain") or {}
        return ("%-44s %-7s %5s %9s %6s %9s %6s %5s %5s %6s %6s %6s %5s %7s %4s" % (
            row["name"], row["target"], fmt(loop and loop["mma"]), fmt(fold),
            fmt(ratio(fold)) if ref else "", fmt(plain), fmt(ratio(plain)) if ref else "",
            fmt(it.get("barriers")), fmt(pl.get("barriers")), fmt(it.get("atoms")),
            fmt(loop and loop["ldsm"] / loop["mma"]), fmt(loop and loop["cp_async"] / loop["mma"]),
            fmt(res and res[0]), fmt(res and res[1]), fmt(res and res[2])))

    targets = {r["target"] for r in rows} | set(refs)
    for target in sorted(targets, key=lambda t: (int(re.sub(r"\D", "", t)), t)):
        for ref in refs.get(target, []):
            lines.append(line(ref, None))
        for row in rows:
            if row["target"] == target:
                lines.append(line(row, reference_for(row, refs)))
        lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
