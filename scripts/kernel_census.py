#!/usr/bin/env python3
"""Static census of the tensor-core mining kernels' machine code, beside CUTLASS's own int8 GEMM,
and a model of the tensor-pipe utilisation each kernel reaches on the common mining GPUs.

Disassembles every mining kernel of every family and target (Hopper's warp-specialised GEMM,
the native Blackwell kernel, the external GEMM kernel and the xp and xk finders' images
included) and the CUTLASS reference GEMMs (bench/cutlass_reference_sm*.cu), finds each
kernel's main K loop (the loop holding the most MMA instructions; of equals the one that
loads through TMA, then the innermost), and walks its control-flow graph for the iterations:

  fold      the longest path through the loop body that does not write the jackpot dump
            (no global store or global atomic): an iteration that folds the transcripts;
  fold, n   of those, the one with the fewest barriers: a fold that is not followed by
            another one K step later (rank of two K steps or more);
  no fold   the path that also avoids the fold: no shuffle, shared atomic or jump table, and
            the fewest instructions of the fold's source (the `Transcript` template, found
            by the line table of the -lineinfo build), then the longest: an ordinary K step.

The first table puts side by side per kernel and target: MMA instructions in the loop,
instructions per MMA in both iterations with the ratio to the reference of the same
generation and tile width, barriers and shared-memory atomics per iteration, LDSM and
cp.async per MMA, and the registers, shared memory per block and resident blocks per
multiprocessor of the resource report. The second gives the modelled utilisation U of the
tensor pipe per kernel and GPU (the model and its assumptions are MODEL below; the report
prints them at its top). Both are benchmarks: they never fail the build.

With --check it also checks the structure of every tensor-core kernel (mining, debug tile) per
target, and exits non-zero on a finding: the main loop's MMA, LDSM and cp.async counts equal
the ones that the tile and MMA atom shapes give, no local memory (LDL/STL), every PTX ldmatrix
read by something, and the SASS's LDSM count between the PTX's loads counted by their
destination registers and its ldmatrix instructions (a fragment copy past its register array
shows as PTX loads that nothing reads and ptxas drops).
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
    # The native mining kernel's main loop is its TMA pipeline: one box per operand and K
    # step, issued by one thread; its debug tile copies with cp.async.
    "blackwell_native": dict(tile=(128, 256, 128), atom=(16, 8, 32), warps=(2, 4),
                             threads=256, ldsm=(4, 2), async_copy=True, tma=True),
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


def expected_counts(family, kind="headless_mine_kernel"):
    """Per thread and K step: (MMA, LDSM, cp.async) from the tile and atom shapes (for
    Hopper, `warps` counts the warp groups that issue the wgmma; a TMA family's mining
    kernel copies nothing with cp.async)."""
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
    tma = f.get("tma") and kind == "headless_mine_kernel"
    cp_async = (tm + tn) * tk // 16 // f["threads"] if f["async_copy"] and not tma else 0
    return mma, ldsm, cp_async


# ---------------------------------------------------------------------------------------------
# Names.

KERNEL_RE = re.compile(
    r"^_ZN\d+vorex_(ada|ampere|blackwell_native|blackwell|cmp170hx|turing|volta)(_impl)?\d+"
    r"(headless_mine_kernel|debug_gemm_tile_kernel|dump_headless_coords_kernel)"
    r"(ILb([01])E(Li([01])E)?)?")
# Kernels of GPU images loaded through the driver: the external GEMM kernel, the xp finder's
# two entries and the xk finder's main stage (function 3 of its images).
IMAGE_KERNELS = (
    (re.compile(r"^_ZN13vorex_extgemm11mine_kernel"), "vorex_extgemm::mine_kernel", "extgemm"),
    (re.compile(r"^vorex_xp_mine_sm(89|120)$"), "xp::vorex_xp_mine", "xp"),
    (re.compile(r"^(blockproc|procstage)3$"), "xk::main stage (function 3)", "xk"),
)
HOPPER_RE = re.compile(r"^_ZN5vorex(14hopper_gemm_ws|20hopper_gemm_ws_debug)")
REFERENCE_RE = re.compile(
    r"^_ZN7cutlass6Kernel.*?(MmaMultistage|MmaPipelined)INS1_9GemmShapeILi(\d+)ELi(\d+)ELi(\d+)EEE")


def kernel_name(mangled):
    """(display name, family or None, kind) of a kernel, or None for kernels not in the census."""
    m = KERNEL_RE.match(mangled)
    if m:
        family, impl, kind, _, flag, _, rank_step = m.groups()
        name = "vorex_%s%s::%s" % (family, impl or "", kind)
        if flag is not None:
            name += "<%s%s>" % ("true" if flag == "1" else "false",
                                "," + rank_step if rank_step is not None else "")
        return name, family, kind
    for pattern, display, family in IMAGE_KERNELS:
        m = pattern.match(mangled)
        if m:
            return display, family, "image"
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

INSTR_RE = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Za-z0-9_.]*)\s*(.*?)\s*;")
LABEL_RE = re.compile(r"^(\.L_x_\d+):")
FUNC_RE = re.compile(r"^\.text\.(\S+):")
TARGET_RE = re.compile(r"`\((\.L_x_\d+)\)")
BRX_TARGETS_RE = re.compile(r'BRANCH_TARGETS ([^"*]+)')


class Instr:
    __slots__ = ("addr", "pred", "op", "args", "text", "fold")

    def __init__(self, addr, pred, op, args, text):
        self.addr, self.pred, self.op, self.args, self.text = addr, pred, op, args, text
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


IMAGE_TARGET_RE = re.compile(r"_(sm_?\d+[af]?)(?:_[^/]*)?\.cubin$")


def cubins(cuobjdump, obj, workdir):
    """{target: cubin path} of one object file, or of a cubin: itself, its target from its
    name ("volta_mining_kernel.sm_70.cubin", or a GPU image the build named after its target,
    "xp_sm89.cubin")."""
    m = re.search(r"\.(sm_\d+[af]?)\.cubin$", obj)
    if m:
        return {m.group(1): obj}
    if obj.endswith(".cubin"):
        m = IMAGE_TARGET_RE.search(obj)
        return {m.group(1).replace("sm", "sm_").replace("__", "_"): obj} if m else {}
    out = os.path.join(workdir, re.sub(r"\W", "_", os.path.basename(obj)))
    os.makedirs(out, exist_ok=True)
    subprocess.run([cuobjdump, "-xelf", "all", os.path.abspath(obj)], cwd=out, check=True,
                   stdout=subprocess.DEVNULL)
    found = {}
    for path in glob.glob(os.path.join(out, "*.cubin")):
        m = re.search(r"\.(sm_\d+[af]?)\.cubin$", path)
        if m:
            found[m.group(1)] = path
    return found


LINE_RE = re.compile(r'File "([^"]+)", line (\d+)')


# The kernel templates whose `Transcript` struct is the fold, as paths in this source tree.
FOLD_SOURCES = ("miner/backends/tensor_core/tc_kernel.cuh", "miner/vorex-gemm/csrc/gemm/hopper_gemm_ws.cuh")
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fold_lines(path, cache={}):
    """Source lines of the transcript fold (the `Transcript` struct) in the kernel template
    file `path` (the tensor-core kernel or the Hopper GEMM); empty for other files. The lines
    are read from this tree's copy of the file: the path a line table names may be another
    checkout's (the compiler cache hands out an object built there, whose preprocessed source,
    line numbers included, was the same) or one that no longer exists."""
    if path not in cache:
        lines = set()
        source = next((s for s in FOLD_SOURCES if path.endswith("/" + s)), None)
        if source is not None:
            with open(os.path.join(SOURCE_ROOT, source)) as f:
                text = f.read().splitlines()
            start = None
            for n, line in enumerate(text, 1):
                if start is None and re.match(r"struct Transcript\b", line):
                    start = n
                elif start is not None and line.startswith("};"):
                    lines = set(range(start, n + 1))
                    break
            if not lines:
                raise SystemExit("kernel_census: no `struct Transcript` in " + source)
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
            instr = Instr(addr, (m.group(2) or "").strip(), m.group(3), m.group(4), line)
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


def longest_path(header, body, avoid, fold_weight=0, barrier_weight=0):
    """The blocks of the heaviest path from the header around the loop once, through blocks
    without any of the `avoid` opcodes; a block weighs its instruction count plus
    `fold_weight` per instruction of the fold and `barrier_weight` per barrier. None when no
    path avoids them."""
    def weight(b):
        return (len(b.instrs) + fold_weight * sum(1 for i in b.instrs if i.fold) +
                barrier_weight * b.count(BARRIER_OPS))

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


TMA_OPS = {"UTMALDG"}


def analyse(instrs, labels):
    blocks = build_cfg(instrs, labels)
    best = None
    for header, body in loops(blocks):
        mma = sum(b.count(MMA_OPS) for b in body)
        # The main loop: the most MMAs; of equals the one that loads through TMA, then the
        # smallest (innermost).
        key = (mma, any(b.has(TMA_OPS) for b in body), -len(body))
        if mma and (best is None or key > best[0]):
            best = (key, header, body)
    whole = dict(
        ldsm=sum(1 for i in instrs if i.op.startswith("LDSM")),
        local=sum(1 for i in instrs if i.op.split(".")[0] in ("LDL", "STL")),
    )
    if best is None:
        return None, whole
    (mma, _, _), header, body = best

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
            path=ins,
        )

    loop = dict(
        mma=mma,
        ldsm=sum(b.count({"LDSM"}) for b in body),
        cp_async=sum(b.count({"LDGSTS"}) for b in body),
        fold=stats(longest_path(header, body, DUMP_OPS)),
        # A fold that no fold follows one K step later: of the paths with the fold, the one
        # with the fewest barriers (the same as `fold` where folds add no barrier).
        fold_n=stats(longest_path(header, body, DUMP_OPS, barrier_weight=-10000)),
        # Of the paths without the fold's shuffles, atomics and jump tables, the one with the
        # fewest instructions of the fold's source (a few may be scheduled into blocks every
        # iteration runs), then the longest.
        # (A fold that no shuffle or atomic marks, the external kernel's, is left out by its
        # barrier.)
        plain=stats(longest_path(header, body, DUMP_OPS | FOLD_OPS, fold_weight=-10000,
                                 barrier_weight=-1000)),
    )
    # The same paths without the TMA issue, which one thread of the block runs: the warps
    # that share a scheduler with its warp take these.
    if any(b.has(TMA_OPS) for b in body):
        loop.update(
            fold_other=stats(longest_path(header, body, DUMP_OPS | TMA_OPS)),
            fold_n_other=stats(longest_path(header, body, DUMP_OPS | TMA_OPS,
                                            barrier_weight=-10000)),
            plain_other=stats(longest_path(header, body, DUMP_OPS | FOLD_OPS | TMA_OPS,
                                           fold_weight=-10000, barrier_weight=-1000)),
        )
    return loop, whole


def ptx_ldmatrix(ptx_files):
    """{mangled kernel name: (ldmatrix loads, ldmatrix instructions, dead loads)} over the
    PTX files.

    Loads are counted by their destination registers: the front end may duplicate a load
    (a loop rotated so that the first fragments are loaded before the loop and again at its
    end) into the same registers, which ptxas may merge back into one, or keep as two (a
    K step's first fragments loaded before the loop and again under the previous K step's
    MMAs); the SASS then has between the loads and the instructions. A dead load writes
    registers that nothing reads: ptxas drops it, and in a mining kernel it means a fragment
    copy indexed past its register array."""
    result = {}
    for path in ptx_files:
        with open(path) as f:
            text = f.read()
        # An entry runs to the next entry or function (inline assembly may put a closing
        # brace in the first column inside a body).
        starts = [m for m in re.finditer(r"^(?:\.visible\s+|\.weak\s+)?\.(entry|func)\s+(\S+?)\(",
                                         text, re.M)]
        for k, m in enumerate(starts):
            if m.group(1) != "entry":
                continue
            end = starts[k + 1].start() if k + 1 < len(starts) else len(text)
            body = text[m.end():end]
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
            result[m.group(2)] = (len(dests), len(loads), dead)
    return result


def read_resources(path):
    """{(name, target): (registers, static, dynamic and block shared memory, threads, blocks
    per multiprocessor)}."""
    table = {}
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                p = line.split()
                if len(p) >= 10:
                    table[(p[0], p[1])] = tuple(int(p[i]) for i in (2, 3, 4, 5, 6, 9))
    return table


def image_row_resources(family, target, use):
    """The resource record of an image's kernel: its registers and static shared memory (of
    resource_usage) with the threads and dynamic shared memory of its launch, resident on its
    target's GPU."""
    regs, static = use["REG"], use["SHARED"]
    fam = UMODEL[family]
    dynamic = fam.get("dynamic", 0)
    gpu = next((g for g in GPUS if image_for(g, [target]) == target), None)
    blocks = resident_blocks(gpu, regs, fam["threads"], static + dynamic) if gpu else 0
    return (regs, static, dynamic, static + dynamic, fam["threads"], blocks)


# ---------------------------------------------------------------------------------------------
# Utilisation model of the tensor pipe.

MODEL = """\
Utilisation model. U is the fraction of the clocks in which a scheduler's tensor pipe works,
over one period of the main K loop (one fold: rank / K-step iterations, the first of which
folds the transcripts), per scheduler (SM sub-partition):

  U = T_tensor / (max(T_tensor, T_issue, T_smem, T_L2) + T_exposed)

  T_tensor   MMAs of the scheduler's warps x clocks per MMA, c = the MMA's int8 multiply-adds
             x 2 / (the GPU's dense int8 operations per SM per clock / 4 schedulers);
  T_issue    instructions of the scheduler's warps (one issued per clock);
  T_smem     shared-memory wavefronts of the multiprocessor (128 bytes per clock, so a
             scheduler's share is a quarter): LDSM x1/x2/x4 = 1/2/4 times the bank-conflict
             degree of its 8-row phases under the layout's swizzle, LDS/STS/ATOMS by width
             (a 32-lane ATOMS on distinct banks is one), cp.async 16 bytes per lane = 4, TMA
             writes bytes / 128, wgmma operand reads bytes / 128, global loads through L1 the
             larger of bytes / 128 and the rows one request touches;
  T_L2       operand bytes the multiprocessor reads from L2 / its L2 bandwidth;
  T_exposed  the clocks the tensor pipe waits at a barrier: from the end of the last MMA
             before a barrier (block barrier or a wait for a TMA stage) to the start of the
             first MMA after it, summed over the period. It is taken from an in-order
             simulation of one warp on the period's instruction path (three periods, the last
             measured): every warp of a barrier domain runs the same path in phase, the w
             warps of a scheduler share its issue slot (an instruction every w clocks) and its
             tensor pipe (an MMA every w x c clocks), an instruction waits for its source
             registers, a barrier for the warp's shared-memory accesses, and latencies are
             the table below; a scheduler's pipe restarts with the first of its warps, so
             where it has two or more, the path that skips the TMA issue of thread 0. A resident block or warp group in another barrier domain
             covers it: T_exposed = max(0, E - (D - 1) x T_domain), with E the simulated wait,
             D the barrier domains per multiprocessor and T_domain one domain's T_tensor.

Assumptions: warps spread evenly over the 4 schedulers; a warp's MMAs run on its scheduler's
tensor pipe at the GPU's public dense int8 rate (also mma.sync on Hopper, whose public rate
is wgmma's); operands come from L2 (no L1 reuse, except the loads that the kernel's record
below says go through L1, counted by the block's unique bytes); cp.async and TMA copies land
before they are waited for (the pipeline is deep enough); branches cost their issue slot;
warps that issue no MMA (TMA producers, the external kernel's loader) are left out of T_issue;
other warps' instructions never stall on bank conflicts. Latencies in clocks, from public
microbenchmarks of Turing to Hopper: integer and logic 5, LDS 26, LDSM 30, shuffle 24,
shared atomic 40 (to the barrier), STS 20 (to the barrier), global load 300 (an L2 hit),
barrier 20 after the last arrival, mbarrier wait 20, MMA result 16 after the pipe has done it.
"""

# GPUs of the model. Public figures, each from its maker's architecture whitepaper:
#   RTX 2080 Ti: NVIDIA Turing GPU Architecture whitepaper (2018), Table 1 (reference board):
#                68 SMs, 1545 MHz boost, 215.2 dense INT8 tensor TOPS.
#   A100 SXM4:   NVIDIA A100 Tensor Core GPU Architecture whitepaper (2020), Tables 1 and 3:
#                108 SMs, 1410 MHz boost, 624 dense INT8 tensor TOPS; L2 read bandwidth
#                5120 bytes per clock.
#   RTX 3090:    NVIDIA Ampere GA102 GPU Architecture whitepaper (2020), Table 2: 82 SMs,
#                1695 MHz boost, 284.7 dense INT8 tensor TOPS.
#   RTX 4090:    NVIDIA Ada GPU Architecture whitepaper (2022), Table 1: 128 SMs, 2520 MHz
#                boost, 660.6 dense INT8 tensor TOPS.
#   H100 SXM5:   NVIDIA H100 Tensor Core GPU Architecture whitepaper (2022), Table 3: 132 SMs,
#                1979 dense INT8 tensor TOPS; 1830 MHz, the clock at which that table's peak
#                figures are given (1979e12 / (132 x 8192 x 1830e6) = 1.00).
#   RTX 5090:    NVIDIA RTX Blackwell GPU Architecture whitepaper (2025), Table 1: 170 SMs,
#                2407 MHz boost, 838 dense INT8 tensor TOPS.
# Dense int8 operations per SM per clock = TOPS / (SMs x clock): 2048 (2080 Ti, 3090, 4090,
# 5090), 4096 (A100), 8192 (H100); a scheduler does a quarter, so an m16n8k32 MMA (4096
# multiply-adds, 8192 operations) takes 16 clocks on the GeForce parts and 8 on an A100, an
# m8n8k16 (2048 operations) 4 on a 2080 Ti, and a 64x256x32 wgmma (a quarter of it, 262144
# operations, per scheduler) 128 on an H100: the issue slots the tensor pipe leaves per MMA.
# Shared memory per SM and per block's reservation, threads and blocks per SM: the CUDA C++
# Programming Guide's table of compute capabilities. L2 bandwidth per SM per clock: A100
# from its whitepaper (5120 / 108); NVIDIA publishes none for the others, so these are
# assumptions of the order public microbenchmarks report: 16 for the GeForce parts (about
# 5.2 TB/s on an RTX 4090), 32 for the H100 (about 7.7 TB/s).
GPUS = (
    dict(name="RTX 2080 Ti", cc=(7, 5), sms=68, mhz=1545, tops=215.2, l2=16.0,
         smem_sm=65536, reserved=0, threads_sm=1024, blocks_sm=16),
    dict(name="A100", cc=(8, 0), sms=108, mhz=1410, tops=624.0, l2=5120 / 108,
         smem_sm=167936, reserved=1024, threads_sm=2048, blocks_sm=32),
    dict(name="RTX 3090", cc=(8, 6), sms=82, mhz=1695, tops=284.7, l2=16.0,
         smem_sm=102400, reserved=1024, threads_sm=1536, blocks_sm=16),
    dict(name="RTX 4090", cc=(8, 9), sms=128, mhz=2520, tops=660.6, l2=16.0,
         smem_sm=102400, reserved=1024, threads_sm=1536, blocks_sm=24),
    dict(name="H100 SXM", cc=(9, 0), sms=132, mhz=1830, tops=1979.0, l2=32.0,
         smem_sm=233472, reserved=1024, threads_sm=2048, blocks_sm=32),
    dict(name="RTX 5090", cc=(12, 0), sms=170, mhz=2407, tops=838.0, l2=16.0,
         smem_sm=102400, reserved=1024, threads_sm=1536, blocks_sm=32),
)


def int8_ops_per_sm_clock(gpu):
    """Dense int8 operations per SM per clock, from the public TOPS, SM count and clock."""
    ops = gpu["tops"] * 1e12 / (gpu["sms"] * gpu["mhz"] * 1e6)
    rounded = 1024 * round(ops / 1024)
    assert abs(ops / rounded - 1) < 0.01, (gpu["name"], ops)
    return rounded


# Per kernel family of the model: threads per block, warps that issue MMAs, barrier domains
# per block (warp groups or warps that no block barrier couples), K per main-loop iteration,
# the ranks an instance folds at (None: any multiple of its K step), the rows the LDSM read
# (bytes per row and swizzle <B, M, S>, for the bank conflicts of an 8-row phase), bytes per
# iteration and block that TMA writes to shared memory and reads from L2 (multicast shares
# the L2 reads among a cluster), dynamic shared memory of images, and, for loads through L1,
# the rows one warp request touches and the block's unique bytes per iteration from L2.
UMODEL = {
    "ada": dict(k_step=128, rows=(128, (2, 4, 3))),
    "blackwell": dict(k_step=128, rows=(128, (2, 4, 3))),
    "blackwell_native": dict(k_step=128, rows=(128, (3, 4, 3)), tma=(49152, 49152)),
    "ampere": dict(k_step=64, rows=(64, (2, 4, 3))),
    "cmp170hx": dict(k_step=128, rows=(128, (2, 4, 3))),
    "turing": dict(k_step=64, rows=(64, (2, 4, 3))),
    # Two consumer warp groups that meet the producer only at mbarriers; A multicast over
    # the 1 x 8 cluster.
    "hopper": dict(k_step=128, mma_warps=8, domains=2, tma=(49152, 16384 // 8 + 32768)),
    # The external kernel's fold hands the XORs over through shared memory behind a barrier
    # of its own at every fold.
    "extgemm": dict(k_step=128, tile_n=256, threads=288, mma_warps=8, dynamic=98432,
                    rows=(128, (3, 4, 3)), tma=(49152, 49152), fold_barrier=True),
    # 128 x 256 tiles of eight 64 x 64 warp corners; 64-byte stage rows, 16-byte chunks XORed
    # with row bits 1-2; the eight slabs of a fold unrolled in one iteration.
    "xp": dict(k_step=512, tile_n=256, threads=256, dynamic=81920, rows=(64, (2, 4, 3)), ranks=(512,)),
    # 128 x 256 tiles of sixteen 32 x 64 warp corners, one barrier per 32-byte slab; 32-byte
    # stage rows, the 16-byte chunk XORed with row bit 2. The main loop is the fold loop: a
    # path through it is the fold's first slab (with the fold) and one of the seven others,
    # so a period of four paths counts the first slab's late barrier four times where a fold
    # has it once (U is a lower bound).
    "xk": dict(k_step=64, tile_n=256, threads=512, rows=(32, (1, 4, 3)), ranks=(256,)),
    None: dict(k_step=64, rows=None),  # the CUTLASS references (conflict-free layouts)
}

LATENCY = dict(LDS=26, LDSM=30, SHFL=24, ATOMS=40, STS=20, LDG=300, LD=300, S2R=20, S2UR=20,
               SYNCS=20, BAR=20)
MMA_EXTRA_LATENCY = 16
ALU_LATENCY = 5
# Cross-warp waits: the tensor pipe's idle time around them is T_exposed.
WAIT_OPS = ("BAR.SYNC", "BAR.RED", "SYNCS.PHASECHK")


def conflict_degree(row_bytes, swizzle):
    """Bank-conflict degree of an ldmatrix phase: 8 consecutive rows, one 16-byte chunk each,
    under the XOR swizzle <B, M, S> (bits M+S .. M+S+B-1 of the offset into bits M .. M+B-1)."""
    if row_bytes is None:
        return 1
    b, m, sh = swizzle
    worst = 1
    for chunk in range(row_bytes // 16):
        banks = {}
        for r in range(8):
            o = r * row_bytes + 16 * chunk
            o ^= ((o >> (m + sh)) & ((1 << b) - 1)) << m
            group = (o % 128) // 16
            banks[group] = banks.get(group, 0) + 1
        worst = max(worst, max(banks.values()))
    return worst


def width_bytes(op):
    """Bytes per lane of a memory instruction, from its size suffix."""
    for suffix, n in ((".128", 16), (".64", 8), (".U8", 1), (".S8", 1), (".U16", 2), (".S16", 2)):
        if suffix in op:
            return n
    return 4


def mma_operations(op):
    """int8 operations of one warp's MMA instruction (a wgmma: the warp's quarter)."""
    m = re.search(r"\.(\d+)x(\d+)x(\d+)", op)  # IGMMA.64x256x32
    if m:
        a, b, c = map(int, m.groups())
        return 2 * a * b * c // 4
    m = re.search(r"MMA\.(\d\d?)(\d)(\d\d)\b", op)  # IMMA.16832 / IMMA.8816
    shapes = {"16832": (16, 8, 32), "8816": (8, 8, 16), "1688": (16, 8, 8), "16816": (16, 8, 16)}
    for key, (a, b, c) in shapes.items():
        if ("." + key + ".") in op + ".":
            return 2 * a * b * c
    return 2 * 16 * 8 * 32


REG_RE = re.compile(r"\b(U?R\d+|U?P\d+)")


def operands(ins):
    """(source registers, destination registers) of an instruction, register vectors expanded
    by the widths the opcode implies."""
    op = ins.op
    base = op.split(".")[0]
    parts = [p.strip() for p in re.split(r",(?![^\[]*\])", ins.args)] if ins.args else []

    def regs(text, width=1):
        out = []
        for r in REG_RE.findall(text):
            prefix = re.match(r"U?[RP]", r).group(0)
            n = int(r[len(prefix):])
            out += ["%s%d" % (prefix, n + k) for k in range(width if prefix.endswith("R") else 1)]
        return out

    dests, srcs = [], regs(ins.pred)
    stores = ("ST", "STS", "STG", "STL", "RED", "BAR", "BRA", "EXIT", "LDGSTS", "UTMALDG",
              "SYNCS", "WARPGROUP", "DEPBAR", "LDGDEPBAR", "MEMBAR", "NOP", "CALL", "RET")
    if base in MMA_OPS:
        if base == "IGMMA":
            m = re.search(r"\.\d+x(\d+)x", op)
            w = int(m.group(1)) // 2 if m else 128
            dests = regs(parts[0], w)
            srcs += [r for p in parts[1:] for r in regs(p, w if p.startswith("R") else 1)]
        else:
            big = "16832" in op or "16816" in op
            widths = (4, 2, 4) if big else (1, 1, 2)
            dests = regs(parts[0], widths[2])
            for p, w in zip(parts[1:], widths):
                srcs += regs(p, w)
        return srcs, dests
    if base in stores or base.startswith("ATOMS") and parts and parts[0] == "RZ":
        for p in parts:
            srcs += regs(p, width_bytes(op) // 4 if not p.startswith("[") else 1)
        return srcs, dests
    width = 1
    if base == "LDSM":
        width = 4 if op.endswith(".4") else 2 if op.endswith(".2") else 1
    elif base in ("LDS", "LDG", "LD", "LDC") or ".WIDE" in op or op.endswith(".64"):
        width = max(1, width_bytes(op) // 4)
    # Leading predicate destinations (ISETP P0, PT, ...; SHFL.BFLY PT, R2, ...), then one
    # register destination where the instruction has one.
    k = 0
    while k < len(parts) and re.fullmatch(r"!?U?P(\d+|T)", parts[k]):
        dests += regs(parts[k])
        k += 1
    if k < len(parts) and re.match(r"U?R(\d+|Z)", parts[k]) and base not in ("ISETP", "PLOP3",
                                                                           "UISETP", "UPLOP3"):
        dests += regs(parts[k], width)
        k += 1
    for p in parts[k:]:
        srcs += regs(p)
    return srcs, dests


def latency(ins):
    base = ins.op.split(".")[0]
    if base.startswith("U") and base not in ("UTMALDG",) and base[1:] not in LATENCY:
        return ALU_LATENCY
    return LATENCY.get(base, ALU_LATENCY)


def simulate(period, w, c, repeats=3):
    """Clocks the tensor pipe waits at cross-warp waits in the last of `repeats` periods of one
    warp's instruction path: the warp issues in order, one instruction per w clocks (its
    scheduler's other warps run the same path in phase), its MMAs take w x c clocks of the
    pipe in order, and an instruction waits for its sources (a barrier also for the warp's
    shared-memory accesses, a wgmma wait for the warp's wgmmas)."""
    ready, t, mem_done, pipe_free, mma_done = {}, -w, 0, 0, 0
    waited, idle = False, 0
    last = len(period) * (repeats - 1)
    for n, ins in enumerate(period * repeats):
        if ins.pred == "@!PT":
            continue
        base = ins.op.split(".")[0]
        srcs, dests = operands(ins)
        start = max([t + w] + [ready.get(r, 0) for r in srcs])
        if base == "BAR" or ins.op.startswith("SYNCS.PHASECHK"):
            start = max(start, mem_done)
        if ins.op.startswith("WARPGROUP.DEPBAR"):
            start = max(start, mma_done)
        if base in MMA_OPS:
            exec_start = max(start, pipe_free)
            if base != "IGMMA":
                start = exec_start  # mma.sync issues when the pipe takes it
            if waited and n >= last:
                idle += max(0, exec_start - pipe_free)
            waited = False
            pipe_free = exec_start + w * c
            mma_done = pipe_free + MMA_EXTRA_LATENCY
            for d in dests:
                ready[d] = mma_done
            t = start
            continue
        if ins.op.startswith(WAIT_OPS):
            waited = True
        done = start + latency(ins)
        for d in dests:
            if d not in ("RZ", "PT", "URZ", "UPT"):
                ready[d] = done
        if base in ("LDS", "LDSM", "STS", "ATOMS", "SHFL", "LDG", "LD"):
            mem_done = max(mem_done, done)
        t = start
        if base == "BAR" or ins.op.startswith("SYNCS.PHASECHK"):
            t = done - w  # the warp resumes when the wait is over
    return idle


def path_traffic(path, fam, conflict):
    """Per warp over an instruction path: (MMAs, their operations, instructions, shared-memory
    wavefronts, L2 bytes)."""
    mma = ops = wavefronts = l2 = 0
    ldg_rows = fam.get("ldg_rows")
    for ins in path:
        if ins.pred == "@!PT":
            continue
        base = ins.op.split(".")[0]
        if base in MMA_OPS:
            mma += 1
            ops += mma_operations(ins.op)
            if base == "IGMMA":  # A (64 x k) and B (n x k) read by the warp group, a quarter each
                m = re.search(r"\.(\d+)x(\d+)x(\d+)", ins.op)
                a, b, k = map(int, m.groups())
                wavefronts += (a + b) * k / 4 / 128
        elif base == "LDSM":
            mats = 4 if ins.op.endswith(".4") else 2 if ins.op.endswith(".2") else 1
            wavefronts += mats * conflict
        elif base in ("LDS", "STS"):
            wavefronts += max(1, 32 * width_bytes(ins.op) // 128)
        elif base == "ATOMS":
            wavefronts += 1
        elif base == "LDGSTS":
            wavefronts += 32 * width_bytes(ins.op) // 128
            l2 += 32 * width_bytes(ins.op)
        elif base in ("LDG", "LD"):
            n = 32 * width_bytes(ins.op)
            wavefronts += max(n / 128, ldg_rows or 0)
            l2 += n
    return mma, ops, len([i for i in path if i.pred != "@!PT"]), wavefronts, l2


def kernel_ranks(row, fam):
    """The ranks of the report's columns an instance folds at."""
    k = fam["k_step"]
    ranks = [r for r in RANKS if r % k == 0 and r >= k]
    if fam.get("ranks"):
        ranks = [r for r in ranks if r in fam["ranks"]]
    if row["name"].endswith(",1>"):  # the rank-128 instance
        ranks = [r for r in ranks if r == k]
    elif row["name"].endswith(",0>"):  # every other rank
        ranks = [r for r in ranks if r != k]
    return ranks


RANKS = (128, 256, 512)


def resident_blocks(gpu, regs, threads, block_smem):
    warp_regs = (regs * 32 + 255) // 256 * 256
    warps = (threads + 31) // 32
    by_regs = 65536 // (warp_regs * warps)
    by_smem = gpu["smem_sm"] // (block_smem + gpu["reserved"]) if block_smem else by_regs
    return max(0, min(by_regs, by_smem, gpu["threads_sm"] // threads, gpu["blocks_sm"]))


def image_for(gpu, targets):
    """The target of `targets` whose machine code a GPU runs: the same major capability, the
    highest minor at or below the GPU's ("a" targets only on their own capability)."""
    best = None
    major, minor = gpu["cc"]
    for t in targets:
        m = re.fullmatch(r"sm_(\d+?)(\d)([af]?)", t)
        tmaj, tmin, suffix = int(m.group(1)), int(m.group(2)), m.group(3)
        if tmaj != major or tmin > minor or (suffix == "a" and tmin != minor):
            continue
        if best is None or (tmin, suffix) > best[0]:
            best = ((tmin, suffix), t)
    return best[1] if best else None


def utilisation(row, gpu):
    """U per rank of the report's columns, with the terms of the first rank's period, for a
    kernel image on a GPU; None when it cannot be modelled."""
    loop, res = row["loop"], row["res"]
    if row["family"] not in UMODEL or not loop or not res:
        return None  # a kernel without MMAs (Volta's), or one the census cannot read
    fam = dict(UMODEL[row["family"]])
    regs, static, dynamic, _, threads, _ = res
    threads = fam.get("threads", threads)
    dynamic = fam.get("dynamic", dynamic)
    blocks = resident_blocks(gpu, regs, threads, static + dynamic)
    if blocks < 1:
        return None
    mma_warps = fam.get("mma_warps", threads // 32)
    domains = fam.get("domains", 1)
    w = -(-mma_warps // domains // 4)  # warps of a domain per scheduler
    rows = fam.get("rows")
    conflict = conflict_degree(*rows) if rows else 1
    sched = int8_ops_per_sm_clock(gpu) / 4
    result = {}
    for rank in kernel_ranks(row, fam):
        k = rank // fam["k_step"]

        def period(suffix=""):
            first = loop["fold" + suffix] if k == 1 or fam.get("fold_barrier") else \
                loop["fold_n" + suffix]
            if first is None:
                return None
            rest = loop["plain" + suffix] or first
            return [i for p in [first["path"]] + [rest["path"]] * (k - 1) for i in p]

        flat = period()
        mma, ops, instrs, wavefronts, l2 = path_traffic(flat, fam, conflict)
        if not mma:
            continue
        c = ops / mma / sched  # clocks per MMA instruction of a warp
        per_sched = mma_warps * blocks / 4
        t_tensor = mma * per_sched * c
        t_issue = instrs * per_sched
        tma_smem, tma_l2 = fam.get("tma", (0, 0))
        t_smem = (wavefronts * mma_warps + k * tma_smem / 128) * blocks
        l2_block = fam["l2_bytes"] * k if "l2_bytes" in fam else l2 * mma_warps + k * tma_l2
        t_l2 = l2_block * blocks / gpu["l2"]
        d = blocks * domains
        # The pipe of a scheduler waits for the first of its warps: where another warp of the
        # domain shares it, the path that skips the TMA issue of thread 0.
        other = period("_other") if w >= 2 and "fold_other" in loop else None
        exposed = simulate(other or flat, w, c)
        t_exposed = max(0.0, exposed - (d - 1) * t_tensor / d)
        bound = max(t_tensor, t_issue, t_smem, t_l2)
        terms = dict(tensor=t_tensor, issue=t_issue, smem=t_smem, l2=t_l2, wait=exposed,
                     exposed=t_exposed, c=c, w=w, blocks=blocks, domains=d,
                     # the domains in phase, none covering another's wait
                     in_phase=t_tensor / (bound + exposed))
        u = t_tensor / (bound + t_exposed)
        result[rank] = (u, terms)
    return result


def limiter(terms):
    """What bounds U: the largest of the issue, shared-memory and L2 terms when it exceeds the
    tensor time, and the exposed wait when there is one."""
    named = [(terms[k], k) for k in ("issue", "smem", "l2")]
    top, what = max(named)
    parts = []
    if top > terms["tensor"]:
        parts.append({"issue": "issue", "smem": "smem", "l2": "L2"}[what])
    if terms["exposed"] > 0.5:
        parts.append("barrier wait")
    return "+".join(parts) or "tensor"


def render_utilisation(rows, refs):
    lines = MODEL.splitlines() + [""]
    lines.append("GPUs: " + "; ".join(
        "%s %d.%d, %d SMs, %d MHz, %g dense int8 TOPS (%d ops/SM/clk), L2 %.1f B/SM/clk" %
        (g["name"], g["cc"][0], g["cc"][1], g["sms"], g["mhz"], g["tops"],
         int8_ops_per_sm_clock(g), g["l2"]) for g in GPUS))
    lines += ["",
              "U per mining kernel and GPU (the image the GPU runs), at the ranks the instance",
              "folds at; the terms of the first rank's period relative to T_tensor (c: clocks",
              "per MMA; w: MMA warps per scheduler and barrier domain; D: barrier domains per",
              "SM; wait: the simulated pipe wait per period, clocks; exp: T_exposed / T_tensor;",
              "phase: U at the first rank if the D domains ran in phase, none covering another).",
              "",
              "%-46s %-11s %-7s %4s %2s %2s %6s %6s %6s %6s %6s %6s %6s %6s %6s  %s" % (
                  "kernel", "GPU", "image", "c", "w", "D", "issue", "smem", "L2", "wait",
                  "exp", "U128", "U256", "U512", "phase", "limit")]
    mining = [r for r in rows if r["kind"] in ("headless_mine_kernel", "image") and
              not r["name"].endswith(("<true>", "<true,0>", "_debug"))]
    by_name = {}
    for r in mining + [r for t in sorted(refs) for r in refs[t]]:
        by_name.setdefault(r["name"], {})[r["target"]] = r
    for name, images in by_name.items():
        for gpu in GPUS:
            target = image_for(gpu, images)
            if target is None:
                continue
            u = utilisation(images[target], gpu)
            if not u:
                continue
            first = u[min(u)][1]
            t = first["tensor"]
            cells = [("%.3f" % u[r][0]) if r in u else "-" for r in RANKS]
            lines.append("%-46s %-11s %-7s %4g %2d %2d %6.2f %6.2f %6.2f %6.0f %6.3f %s %6.3f  %s" % (
                name, gpu["name"], target, first["c"], first["w"], first["domains"],
                first["issue"] / t, first["smem"] / t, first["l2"] / t, first["wait"],
                first["exposed"] / t, " ".join("%6s" % x for x in cells), first["in_phase"],
                limiter(first)))
        lines.append("")
    return "\n".join(lines)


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
    rows, refs, findings, seen_images = [], {}, [], set()
    with tempfile.TemporaryDirectory(prefix="kernel-census-") as work:
        for obj in args.objects:
            for target, cubin in sorted(cubins(cuobjdump, obj, work).items()):
                image_res = resource_usage(cuobjdump, cubin) if obj.endswith(".cubin") else {}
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
                    res = next((resources[(name, t)] for t in (target, target + "f", target + "a")
                                if (name, t) in resources), None)
                    if kind == "image":
                        if (name, target) in seen_images:  # the main stage of another band
                            continue
                        seen_images.add((name, target))
                        res = image_row_resources(family, target, image_res[mangled])
                    row = dict(name=name, family=family, kind=kind, target=target, loop=loop,
                               res=res)
                    if kind == "reference":
                        refs.setdefault(target, []).append(row)
                    else:
                        rows.append(row)
                    if family in FAMILIES:
                        findings += structure_findings(name, family, kind, target, loop, whole,
                                                       ptx.get(mangled))

    text = render_utilisation(rows, refs) + "\n" + render(rows, refs)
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


def structure_findings(name, family, kind, target, loop, whole, ptx_ldsm):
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
        loads, instructions, dead = ptx_ldsm
        if dead:
            found.append("%s: %d ldmatrix in the PTX load registers that nothing reads" % (where,
                                                                                       dead))
        if not loads <= whole["ldsm"] <= instructions:
            found.append("%s: %d ldmatrix loads (%d instructions) in the PTX, %d LDSM in the "
                         "SASS" % (where, loads, instructions, whole["ldsm"]))
    if loop is None:
        found.append("%s: no main loop with MMA instructions" % where)
        return found
    mma, ldsm, cp_async = expected_counts(family, kind)
    for what, got, want in (("MMA", loop["mma"], mma), ("LDSM", loop["ldsm"], ldsm),
                            ("cp.async", loop["cp_async"], cp_async)):
        if got != want:
            found.append("%s: %d %s in the main loop, the tile and atom give %d" % (where, got,
                                                                                  what, want))
    return found


def reference_for(row, refs):
    """The reference of the row's generation with the same tile width, else the first one."""
    if row["family"] in FAMILIES:
        tn = FAMILIES[row["family"]]["tile"][1]
    elif row["family"] in UMODEL:
        tn = UMODEL[row["family"]].get("tile_n")
    else:
        return None  # no MMA: no reference
    candidates = refs.get(row["target"], [])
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
    head = ("%-58s %-7s %5s %9s %6s %9s %6s %5s %5s %6s %6s %6s %5s %7s %4s"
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
        return ("%-58s %-7s %5s %9s %6s %9s %6s %5s %5s %6s %6s %6s %5s %7s %4s" % (
            row["name"], row["target"], fmt(loop and loop["mma"]), fmt(fold),
            fmt(ratio(fold)) if ref else "", fmt(plain), fmt(ratio(plain)) if ref else "",
            fmt(it.get("barriers")), fmt(pl.get("barriers")), fmt(it.get("atoms")),
            fmt(loop and loop["ldsm"] / loop["mma"]), fmt(loop and loop["cp_async"] / loop["mma"]),
            fmt(res and res[0]), fmt(res and res[3]), fmt(res and res[5])))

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
