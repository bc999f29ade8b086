#!/usr/bin/env python3
"""What the factoring kernels cost on GPUs that are not here.

Compiles the kernel file (joined from the parts in kernels/) for AMD GCN/RDNA (clang + ROCm device library) and NVIDIA
PTX (clang + libclc) with the program's build options, finds the squaring loop and the
starting-value loop of each factoring kernel, weights their instructions with the rate table
below and prints, per kernel and target: vector slots per squaring (plus the extra of a one-bit
of the exponent), slots per candidate at one exponent and bit level, VGPRs and waves per SIMD.
A slot is one full-rate vector instruction of a wave (wave64 on GCN, wave32 on RDNA, a warp
on NVIDIA). Then the PTX assembled by NVIDIA's ptxas for sm_61, sm_75, sm_86 and sm_89: per
kernel the SASS instructions of the squaring loop per candidate and their mix, registers, warps
per SM, and the GHz-days/day of a device of each architecture at two work items, from the
issue rules of each pipe. bench/README.md says what the models leave out.
"""

import argparse
import collections
import heapq
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
JOIN_SCRIPT = os.path.join(HERE, "..", "kernels", "join.cmake")
ROCM_BITCODE = "/usr/lib/x86_64-linux-gnu/amdgcn/bitcode"
LIBCLC = "/usr/lib/clc"
# Debian's libclc-14 conflicts with libclc-19; scripts/setup unpacks it here instead.
LIBCLC_14 = "/opt/quelto-libclc-14/usr/lib/clc"

# The bit level of the per-candidate figure: 2^63..2^64 for a kernel on the one-limb core
# (test_candidates64), 2^69..2^70 for one on the three-limb core (test_candidates96).
FIGURE_BIT_LEVEL = {True: 64, False: 70}


def factoring_kernels(source):
    """name: one-limb core?, from the factoring kernels' lines of the kernel file (FACTORING_KERNELS),
    the one-limb kernels first."""
    lines = re.findall(r"KERNEL\((\w+), \d+, test_candidates(64|96), \w+\)", source)
    # Older kernel files write each kernel out.
    lines = lines or re.findall(r"__kernel void (?!residue_)(\w+)\([^)]*\)\s*\{\s*test_candidates(64|96)\(", source)
    return dict(sorted(((name, width == "64") for name, width in lines), key=lambda k: not k[1]))

# Vector slots per instruction. Sources:
#  [gcn3]  AMD, "Graphics Core Next Architecture, Generation 3" ISA reference guide (2016):
#          instruction set, VOP3 encodings, 64-bit shifts/compares as double-width operations.
#  [appsdk] AMD, "Accelerated Parallel Processing OpenCL Optimization Guide" (2014), GCN
#          throughput table: 32-bit integer multiplies run at a quarter of the 32-bit add rate,
#          24-bit multiplies at full rate, double-precision operations at 1/4 (Hawaii, Vega 20)
#          or 1/16 (Polaris, Fiji) of single precision.
#  [llvm]  LLVM, lib/Target/AMDGPU/SISchedule.td: v_mul_lo/hi_u32 and v_mad_u64_u32 are
#          quarter rate (WriteQuarterRate32/WriteIntMul), 64-bit shifts and compares are
#          Write64Bit, transcendentals (v_rcp_f32) quarter rate.
#  [rdna2] AMD, "RDNA 2 Instruction Set Architecture" reference guide (2020): wave32 on a
#          32-lane SIMD, same quarter-rate integer multiplies and transcendentals.
#  [cuda]  NVIDIA, "CUDA C++ Programming Guide", arithmetic instruction throughput table,
#          compute capability 7.5: 32-bit integer add, logic, shift, compare and
#          multiply(-add) at 64 results per clock per SM, i.e. full rate for a warp of the
#          sub-partition; 64-bit integer operations are emulated by 32-bit ones.
# LLVM's rates can be listed with `llvm-mca -mtriple=amdgcn -mcpu=gfx803 -instruction-info`:
# quarter rate (4 slots) for 32-bit multiplies, v_mad_u64_u32, conversions between float and
# integer and transcendentals; half rate (2 slots) for 64-bit shifts and compares, on every GCN
# part. Everything else that uses the vector ALU is one slot.
AMD_QUARTER = re.compile(r"^v_(mul_lo_u32|mul_hi_u32|mul_lo_i32|mul_hi_i32|mad_u64_u32|mad_i64_i32|"
                         r"cvt_f32_[ui]32|cvt_[ui]32_f32|rcp_|rsq_|sqrt_|log_|exp_|sin_|cos_)")
AMD_WIDE = re.compile(r"^v_(lshlrev_b64|lshrrev_b64|ashrrev_i64|lshl_b64|lshr_b64|ashr_i64|"
                      r"cmpx?_[a-z]+_[ui]64)")
AMD_MULTIPLY = re.compile(r"^v_(mul_lo_u32|mul_hi_u32|mad_u64_u32|mul_u32_u24|mad_u32_u24)")
AMD_FLOAT_CONVERT = re.compile(r"^v_cvt_f32_u32")
# The truncation of a quotient estimate: one per starting-value step, none elsewhere.
AMD_TRUNCATE = re.compile(r"^v_cvt_u32_f32")
AMD_ATOMIC = re.compile(r"^(flat|global|buffer)_atomic")


def amd_slots(wide_rate):
    def slots(op):
        if not op.startswith("v_"):
            return 0  # scalar, memory, branch and wait instructions leave the vector ALU free
        if AMD_QUARTER.match(op):
            return 4
        if AMD_WIDE.match(op):
            return wide_rate
        return 1
    return slots


def ptx_slots(instruction):
    """PTX instructions in 32-bit operations, as ptxas expands them [cuda]; what only picks a
    half of a register pair (shifts by 32, masks of the low half, width conversions) is free."""
    words = instruction.replace(",", " ").split()
    op, operands = words[0], words[1:]
    parts = op.split(".")
    base = parts[0]
    wide = any(p in ("u64", "s64", "b64") for p in parts[1:])
    if base in ("ld", "st", "bra", "ret", "call", "atom", "mov", "cvta", "param", "exit", "{", "}"):
        return 0
    if base == "cvt" and not any(p.startswith(("f", "r")) for p in parts[1:]):
        return 0
    if base in ("shl", "shr") and wide and operands[-1:] == ["32"]:
        return 0
    if base == "and" and wide and "4294967295" in operands:
        return 0
    if base in ("mul", "mad") and "wide" in parts:
        return 2
    if base == "mul" and wide:
        return 8 if "hi" in parts else 3
    if base == "mad" and wide:
        return 4
    if base in ("rcp", "sqrt", "rsqrt", "lg2", "ex2", "div", "rem"):
        return 4
    return 2 if wide else 1


PTX_MULTIPLY = re.compile(r"^(mul|mad)\.")
PTX_FLOAT_CONVERT = re.compile(r"^cvt\.rn\.f32\.u32")
PTX_TRUNCATE = re.compile(r"^cvt\.rzi\.u32\.f32")
PTX_ATOMIC = re.compile(r"^atom\.")

TARGETS = {
    # name: (kind, cpu, slots of a 64-bit shift or compare)
    "gfx803": ("amd", "gfx803", 2),
    "gfx906": ("amd", "gfx906", 2),
    "gfx1030": ("amd", "gfx1030", 2),
    "sm_75": ("ptx", "sm_75", None),
}


def clang_major(compiler):
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"clang version (\d+)", version)
    return int(m.group(1)) if m else 0


def compile_kernels(compiler, libclc, target, vector_size, source, out_path, extra=(), march=None):
    """The program's build options (and `extra` ones, such as the device sieve's define); a clang
    older than the ROCm device library's bitcode links libclc on AMD targets as well; `march`
    names another architecture of the target's kind."""
    kind, cpu, _ = TARGETS[target]
    cpu = march or cpu
    options = ["-I.", f"-DBARRETT_VECTOR_SIZE={vector_size}", f"-DVECTOR_SIZE={vector_size}", "-O3", *extra]
    command = [compiler, "-x", "cl", "-cl-std=CL1.2", "-S", "-o", out_path, "-Wno-linker-warnings"]
    with_libclc = ["-Xclang", "-finclude-default-header", "-Xclang", "-mlink-builtin-bitcode"]
    if kind == "amd":
        command += ["-target", "amdgcn-amd-amdhsa", f"-mcpu={cpu}"]
        if clang_major(compiler) >= 15:
            command += [f"--rocm-device-lib-path={ROCM_BITCODE}"]
        else:
            command += ["-nogpulib"] + with_libclc + ["-Xclang", f"{libclc}/amdgcn--amdhsa.bc"]
    else:
        # The program builds without -O3 on NVIDIA; the driver's compiler optimises anyway.
        command += ["-target", "nvptx64-nvidia-nvidiacl", f"-march={cpu}"] + with_libclc + \
                   ["-Xclang", f"{libclc}/nvptx64--nvidiacl.bc"]
    command += options + [source]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}\n{result.stderr}")
    with open(out_path) as f:
        return f.read()


class Block:
    def __init__(self, label):
        self.label = label
        self.ops = []
        self.targets = []      # labels this block may branch to
        self.falls = True      # whether it may fall through to the next block
        self.exits = False     # whether it may leave the function (a predicated exit also falls through)
        self.calls = []


class Function:
    def __init__(self, name):
        self.name = name
        self.blocks = []
        self.vgprs = None
        self.occupancy = None


def new_function(functions, name):
    f = Function(name)
    f.blocks.append(Block("entry"))
    functions[name] = f
    return f


AMD_FUNCTION = re.compile(r"^([A-Za-z_][\w]*):\s+; @\1")
AMD_LABEL = re.compile(r"^(\.LBB\d+_\d+):|^; %bb\.\d+:")
AMD_END = re.compile(r"^\.Lfunc_end\d+:")


def parse_amd(text):
    functions = {}
    current = None
    for line in text.splitlines():
        m = AMD_FUNCTION.match(line)
        if m:
            current = new_function(functions, m.group(1))
            continue
        if current is None:
            continue
        m = re.match(r"^; NumVgprs: (\d+)", line)
        if m:
            current.vgprs = int(m.group(1))
            continue
        m = re.match(r"^; Occupancy: (\d+)", line)
        if m:
            current.occupancy = int(m.group(1))
            current = None
            continue
        if AMD_END.match(line):
            continue
        m = AMD_LABEL.match(line)
        if m:
            current.blocks.append(Block(m.group(1) or line.split()[1]))
            continue
        stripped = line.split(";")[0].strip()
        if not stripped or stripped.startswith("."):
            continue
        op = stripped.split()[0]
        block = current.blocks[-1]
        for callee in re.findall(r"(\w+)@rel32@lo", stripped):
            block.calls.append(callee)
        if op.startswith("s_cbranch"):
            block.targets.append(stripped.split()[1])
            block.ops.append(op)
            current.blocks.append(Block(None))
            continue
        if op in ("s_branch", "s_setpc_b64", "s_endpgm"):
            if op == "s_branch":
                block.targets.append(stripped.split()[1])
            block.falls = False
            block.ops.append(op)
            current.blocks.append(Block(None))
            continue
        block.ops.append(op)
    for f in functions.values():
        f.blocks = [b for b in f.blocks if b.ops or b.label]
    return functions


PTX_FUNCTION = re.compile(r"^\.visible \.(entry|func)\s+(?:\(.*?\)\s*)?([A-Za-z_]\w*)\(")


def parse_ptx(text):
    functions = {}
    current = None
    names = set(m.group(2) for m in map(PTX_FUNCTION.match, text.splitlines()) if m)
    in_call = False
    for line in text.splitlines():
        m = PTX_FUNCTION.match(line)
        if m:
            current = new_function(functions, m.group(2))
            continue
        if current is None:
            continue
        if line.startswith("}"):
            current = None
            continue
        stripped = line.split("//")[0].strip()
        if line.strip().startswith("{ // callseq"):
            in_call = True
            continue
        if line.strip().startswith("} // callseq"):
            in_call = False
            continue
        m = re.match(r"^((?:\$L__)?L?BB\d+_\d+):", stripped)
        if m:
            current.blocks.append(Block(m.group(1)))
            continue
        if not stripped or stripped.startswith(".") or stripped in ("{", "}"):
            continue
        block = current.blocks[-1]
        if in_call:
            word = stripped.strip().rstrip(",;").strip()
            if word in names:
                block.calls.append(word)
            if not stripped.startswith(("call", "ld.", "st.")):
                continue
        guarded = stripped.startswith("@")
        body = stripped.split(None, 1)[1] if guarded else stripped
        op = body.split()[0].rstrip(";")
        block.ops.append(body.rstrip(";"))
        if op.startswith("bra"):
            block.targets.append(body.split()[1].rstrip(";"))
            if not guarded:
                block.falls = False
            current.blocks.append(Block(None))
        elif op == "ret":
            block.falls = False
            current.blocks.append(Block(None))
    for f in functions.values():
        f.blocks = [b for b in f.blocks if b.ops or b.label]
    return functions


class Model:
    """Rates and instruction classes of one target."""

    def __init__(self, target):
        kind, _, wide = TARGETS[target]
        self.kind = kind
        if kind == "amd":
            self.slots = amd_slots(wide)
            self.multiply, self.convert, self.atomic = AMD_MULTIPLY, AMD_FLOAT_CONVERT, AMD_ATOMIC
            self.truncate = AMD_TRUNCATE
        else:
            self.slots = ptx_slots
            self.multiply, self.convert, self.atomic = PTX_MULTIPLY, PTX_FLOAT_CONVERT, PTX_ATOMIC
            self.truncate = PTX_TRUNCATE


def exponent_preprocess(exp, bit_max):
    """ln2b and shiftcount as the host computes them."""
    shift = 31
    while shift > 0 and (exp >> shift) == 0:
        shift -= 1
    leading = exp >> shift
    while shift > 0:
        shift -= 1
        leading = exp >> shift
        if leading >= bit_max:
            break
    return leading, shift


START_STEP_BITS = 17


def plan_exponent(exp, bit_max, limb_bits, squaring_cost, step_cost):
    """The kernel's split of the exponent for the first q of a level starting at 2^(bit_max-1)."""
    ln2b, shiftcount = exponent_preprocess(exp, bit_max)
    e0 = min(bit_max - 1, limb_bits - 1)
    best = None
    for drop in range(ln2b.bit_length()):
        start = ln2b >> drop
        steps = (start + limb_bits - e0 + START_STEP_BITS - 1) // START_STEP_BITS
        cost = drop * squaring_cost + steps * step_cost
        if best is None or cost < best[0]:
            best = (cost, drop, steps)
    _, drop, steps = best
    tail = ((ln2b & ((1 << drop) - 1)) << shiftcount) | (exp & ((1 << shiftcount) - 1))
    return {"squarings": drop + shiftcount, "ones": bin(tail).count("1"), "steps": steps,
            "plan_iterations": ln2b.bit_length()}


def plan_costs(source):
    """The squaring and step costs the kernel's exponent plans weigh with, per limb width."""
    macros = dict(re.findall(r"#define (\w+_COST(?:64|96)) (\d+)u?", source))
    costs = {}
    for width in (64, 96):
        if f"SQUARING_COST{width}" in macros and f"STEP_COST{width}" in macros:
            costs[width] = (int(macros[f"SQUARING_COST{width}"]), int(macros[f"STEP_COST{width}"]))
    # Older kernel files pass the costs as literals.
    for m in re.finditer(r"plan_exponent\(a,\s*(64|96),\s*(\d+),\s*(\d+)\)", source):
        costs.setdefault(int(m.group(1)), (int(m.group(2)), int(m.group(3))))
    return costs.get(64), costs.get(96)


class Graph:
    """Control flow of one function: successors, dominators and natural loops."""

    def __init__(self, f):
        self.f = f
        n = len(f.blocks)
        self.exit = n
        index = {b.label: i for i, b in enumerate(f.blocks) if b.label}
        self.succ = []
        for i, b in enumerate(f.blocks):
            targets = [index[t] for t in b.targets if t in index]
            if b.falls:
                targets.append(i + 1 if i + 1 < n else n)
            if b.exits:
                targets.append(n)
            if not targets:
                targets.append(n)
            self.succ.append(sorted(set(targets)))
        self.pred = [[] for _ in range(n + 1)]
        for i, ss in enumerate(self.succ):
            for t in ss:
                self.pred[t].append(i)
        everything = set(range(n))
        dom = [set(everything) for _ in range(n)]
        dom[0] = {0}
        changed = True
        while changed:
            changed = False
            for i in range(1, n):
                preds = [dom[p] for p in self.pred[i]]
                new = (set.intersection(*preds) if preds else set()) | {i}
                if new != dom[i]:
                    dom[i], changed = new, True
        bodies = collections.defaultdict(set)
        for i, ss in enumerate(self.succ):
            for h in ss:
                if h < n and h in dom[i]:  # back edge i -> h
                    body, work = {h, i}, ([i] if i != h else [])
                    while work:
                        x = work.pop()
                        for p in self.pred[x]:
                            if p not in body:
                                body.add(p)
                                work.append(p)
                    bodies[h] |= body
        # Every natural loop, nested ones included (the device sieve's report reads them).
        self.bodies = dict(bodies)
        self.latches = {h: [i for i in body if h in self.succ[i]] for h, body in bodies.items()}
        self.loops = {h: body for h, body in bodies.items()
                      if not any(h in other and h != oh for oh, other in bodies.items())}
        self.node_of = {}
        for h, body in self.loops.items():
            for i in body:
                self.node_of[i] = h


class Analysis:
    def __init__(self, functions, model, plans, one_limb):
        self.functions = functions
        self.one_limb = one_limb
        self.model = model
        self.plans = plans     # trip counts of each loop kind
        self.memo = {}

    def block_cost(self, block, depth):
        cost = sum(self.model.slots(op) for op in block.ops)
        for callee in block.calls:
            if callee in self.functions and depth < 8:
                cost += self.function_cost(callee, depth + 1)[0]
        return cost

    def ops_of(self, f, blocks, depth=0):
        ops = [op for i in blocks for op in f.blocks[i].ops]
        for i in blocks:
            for callee in f.blocks[i].calls:
                if callee in self.functions and depth < 8:
                    c = self.functions[callee]
                    ops += self.ops_of(c, range(len(c.blocks)), depth + 1)
        return ops

    def classify(self, f, body):
        ops = self.ops_of(f, body)
        if any(self.model.atomic.match(op) for op in ops):
            return "report"
        if any(self.model.convert.match(op) for op in ops):
            return "start"
        if sum(1 for op in ops if self.model.multiply.match(op)) >= 6:
            return "squaring"
        return "other"

    def iteration(self, g, h, depth):
        """Least and most slots of one iteration, header to back edge (the body is acyclic
        once its back edges are dropped; nested loops count once)."""
        body = g.loops[h]
        order = sorted(body)
        least = {h: self.block_cost(g.f.blocks[h], depth)}
        most = dict(least)
        changed = True
        while changed:
            changed = False
            for i in order:
                if i not in least:
                    continue
                for s in g.succ[i]:
                    if s not in body or s == h:
                        continue
                    c = self.block_cost(g.f.blocks[s], depth)
                    if least[i] + c < least.get(s, 1 << 60):
                        least[s], changed = least[i] + c, True
                    if most[i] + c > most.get(s, -1) and most[i] + c < 1 << 20:
                        most[s], changed = most[i] + c, True
        latches = g.latches[h]
        return min(least.get(l, 0) for l in latches), max(most.get(l, 0) for l in latches)

    def loops_of_kind(self, name, kind):
        """Every loop of that kind in a function and the functions it calls, cheapest first."""
        seen, work, found = {name}, [name], []
        while work:
            f = self.functions[work.pop()]
            g = Graph(f)
            for h, body in g.loops.items():
                if self.classify(f, body) == kind:
                    least, most = self.iteration(g, h, 0)
                    trips = self.plans["steps"] if kind == "start" else self.plans["squarings"]
                    found.append((kind, least, most, trips, least * trips))
            for b in f.blocks:
                for callee in b.calls:
                    if callee in self.functions and callee not in seen:
                        seen.add(callee)
                        work.append(callee)
        return sorted(found, key=lambda lp: lp[1])

    def function_cost(self, name, depth=0):
        """Slots of the cheapest way through a function with each loop at its trip count, and
        the loops on that way (also those of the functions it calls)."""
        if name in self.memo:
            return self.memo[name]
        self.memo[name] = (0, [])
        f = self.functions[name]
        g = Graph(f)
        loop_info = {}
        for h, body in g.loops.items():
            kind = self.classify(f, body)
            least, most = self.iteration(g, h, depth)
            trips = {"squaring": self.plans["squarings"], "start": self.plans["steps"],
                     "other": self.plans["plan_iterations"], "report": 0}[kind]
            extra = (most - least) * self.plans["ones"] if kind == "squaring" else 0
            loop_info[h] = (kind, least, most, trips, least * trips + extra)

        def node(i):
            return g.node_of.get(i, i)

        def enter(i):
            if i == g.exit:
                return 0
            if i in loop_info:
                return loop_info[i][4]
            return self.block_cost(f.blocks[i], depth)

        def leaving(x):
            blocks = g.loops[x] if x in g.loops else {x}
            for i in blocks:
                for s in g.succ[i]:
                    if node(s) != x:
                        yield node(s)

        def shortest(source, target):
            best, came = {source: enter(source)}, {source: None}
            queue, done = [(best[source], source)], set()
            while queue:
                cost, x = heapq.heappop(queue)
                if x in done:
                    continue
                done.add(x)
                if x == target:
                    break
                if x == g.exit:
                    continue
                for y in leaving(x):
                    value = cost + enter(y)
                    if value < best.get(y, 1 << 60):
                        best[y], came[y] = value, x
                        heapq.heappush(queue, (value, y))
            return best, came

        def through(points):
            """The cheapest way from the entry through the points in order to the exit, as its
            cost and its nodes, or None where the points do not chain."""
            total, nodes, source = 0, [], start
            for target in points + [g.exit]:
                best, came = shortest(source, target)
                if target not in best:
                    return None
                total += best[target] - (enter(source) if nodes else 0)
                segment, x = [], target
                while x is not None and x != source:
                    segment.append(x)
                    x = came[x]
                nodes += ([source] if not nodes else []) + segment[::-1]
                source = target
            return total, nodes

        # The way must pass through the squaring loop of the kernel's core (the cheaper one for
        # a one-limb kernel, whose three-limb loop is the rare fallback, the dearer otherwise)
        # and, before it, through a starting-value loop: a zero-trip test around that loop
        # (or around its peeled first step) is never taken by the plans counted here.
        squaring = sorted((info[1], h) for h, info in loop_info.items() if info[0] == "squaring")
        starts = [h for h, info in loop_info.items() if info[0] == "start"]
        start = node(0)
        way = None
        if squaring:
            via = squaring[0][1] if self.one_limb else squaring[-1][1]
            ways = [w for w in (through([s, via]) for s in starts) if w]
            way = min(ways) if ways else through([via])
        way = way or through([]) or (0, [])
        total, nodes = way
        # A step peeled off the starting-value loop runs outside it: the loop then runs once
        # less per peeled step, which the truncations of quotient estimates on the way count.
        peeled = sum(1 for x in nodes if x != g.exit and x not in g.loops
                     for op in f.blocks[x].ops if self.model.truncate.match(op))
        on_way = []
        for x in nodes:
            if x in loop_info:
                info = loop_info[x]
                if info[0] == "start" and peeled:
                    trips = max(info[3] - peeled, 0)
                    total -= (info[3] - trips) * info[1]
                    info = info[:3] + (trips, info[1] * trips)
                on_way.append(info)
            if x != g.exit:
                blocks = g.loops[x] if x in g.loops else {x}
                for i in blocks:
                    for callee in f.blocks[i].calls:
                        if callee in self.functions:
                            on_way += self.function_cost(callee, depth + 1)[1]
        self.memo[name] = (total, on_way)
        return self.memo[name]


def analyse(asm, target, kernel, plans, one_limb):
    model = Model(target)
    functions = parse_amd(asm) if model.kind == "amd" else parse_ptx(asm)
    f = functions[kernel]
    analysis = Analysis(functions, model, plans, one_limb)
    total, loops = analysis.function_cost(kernel)
    squaring = [lp for lp in loops if lp[0] == "squaring"]
    start = [lp for lp in loops if lp[0] == "start"]
    row = {"total": total, "vgprs": f.vgprs, "waves": f.occupancy}
    if squaring:
        row["square"], row["one_bit"] = squaring[0][1], squaring[0][2] - squaring[0][1]
    if not start:
        # No starting-value loop precedes the squaring loop on any way through the kernel's own
        # code; the loop runs on every candidate, so it is added at its trip count.
        start = analysis.loops_of_kind(kernel, "start")[:1]
        row["total"] += sum(lp[4] for lp in start)
    if start:
        row["step"] = start[0][1]
    return row


# NVIDIA's own back end: ptxas assembles the PTX for a real architecture and cuobjdump lists the
# SASS, the code the driver's compiler runs. Debian's nvidia-cuda-toolkit (non-free) holds both;
# scripts/setup unpacks its package here.
CUDA_BIN = "/opt/quelto-cuda-toolkit/usr/bin"
# The PTX ISA version of CUDA 11.8's ptxas, which accepts every target below.
PTX_VERSION = "7.8"

# Devices of each architecture (vendor specifications; the RTX 2080 at the clock it holds in
# use): SMs, GHz, warps an SM holds, warp instructions a partition dispatches per clock.
SASS_DEVICES = {
    "sm_61": ("GTX 1080", 20, 1.733, 64, 2),
    "sm_75": ("RTX 2080", 46, 1.8, 32, 1),
    "sm_86": ("RTX 3080", 68, 1.71, 48, 1),
    "sm_89": ("RTX 4090", 128, 2.52, 48, 1),
}
# The work items of the GHz-days/day figures (exponent, bit_min, bit_max) and the sieve depths.
WORK_ITEMS = [(86000063, 69, 70), (115000009, 74, 75)]
SIEVE_DEPTHS = [25000, 82486]

# Issue rules [cuda], per partition of an SM (four per SM) and warp instruction: the clock cycles
# a pipe is busy with it. Pascal (sm_61): one 32-lane core takes every integer and float
# instruction, at full rate (1) except shifts, integer compares and min/max (half rate, 2); the
# 32-bit multiply is a sequence of full-rate 16-bit XMADs. Volta and later (sm_75, sm_86,
# sm_89): a 16-lane integer ALU pipe (2 cycles) and a 16-lane FMA pipe (2 cycles) that takes
# the integer multiply-adds (IMAD and the IMAD.MOV/SHL/IADD forms ptxas uses to offload the
# ALU) besides the float ones; Ampere's second float pipe takes no integer work, and its I2FP
# conversion runs on the ALU pipe. The guide gives no rate for IMAD.WIDE and IMAD.HI, which
# write or take the high half of the 64-bit product: they count as two FMA passes (--wide-passes
# 1 for one). Every target: other conversions, transcendentals, population count and
# find-leading-one on the XU at 32 (sm_61) or 16 (later) results per clock per SM; memory,
# control and uniform-datapath instructions take an issue slot only, and a partition issues one
# warp instruction per clock (two on sm_61). A warp's time is its busiest pipe or its issue slots.
SASS_XU = {"MUFU", "I2F", "F2I", "F2F", "I2I", "POPC", "FLO", "BREV"}
SASS_FMA = {"IMAD", "IMUL", "FFMA", "FADD", "FMUL", "HFMA2", "HADD2", "HMUL2", "XMAD"}
SASS_PASCAL_HALF = {"SHL", "SHR", "SHF", "ISETP", "ICMP", "ISET", "IMNMX"}
SASS_ISSUE_ONLY = re.compile(r"^(U|LD|ST|ATOM|RED|S2R|CS2R|S2UR|R2UR|SHFL|BAR|MEMBAR|BRA|BRX|JMP|CALL|CAL|RET|"
                             r"EXIT|BSSY|BSYNC|BMOV|WARPSYNC|NOP|YIELD|SSY|SYNC|PBK|BRK|PCNT|CONT|VOTE|"
                             r"DEPBAR|ERRBAR|CCTL|KILL)")
SASS_MULTIPLY = re.compile(r"^(IMAD(?!\.(MOV|SHL|IADD))|XMAD|IMUL)")
SASS_FLOAT_CONVERT = re.compile(r"^I2FP?\.")
SASS_TRUNCATE = re.compile(r"^F2I\.")
SASS_ATOMIC = re.compile(r"^(ATOM|RED)")
# The instruction classes the report lists for the squaring loop.
SASS_MIX = ["IMAD.WIDE", "IMAD.HI", "IMAD", "XMAD", "IADD3", "IADD", "SHF", "SHL", "SHR", "LOP3", "LOP", "ISETP",
            "SEL"]


def sass_pipe(op, arch, wide_passes):
    """(pipe, cycles) of one SASS instruction by the issue rules above."""
    opcode = op.split()[0]
    base = opcode.split(".")[0]
    pascal = arch == "sm_61"
    if base in SASS_XU or base == "SHFL" and pascal:
        return "xu", 4 if pascal else 8
    if SASS_ISSUE_ONLY.match(opcode):
        return "issue", 0
    if pascal:
        return "alu", 2 if base in SASS_PASCAL_HALF else 1
    if base in SASS_FMA:
        wide = base == "IMAD" and (".WIDE" in opcode or ".HI" in opcode)
        return "fma", 2 * (wide_passes if wide else 1)
    return "alu", 2


class SassModel:
    """The cycles of one pipe (or the issue slots) per instruction, for the Analysis."""

    def __init__(self, arch, pipe, wide_passes):
        self.kind = "sass"
        self.multiply, self.convert, self.atomic = SASS_MULTIPLY, SASS_FLOAT_CONVERT, SASS_ATOMIC
        self.truncate = SASS_TRUNCATE
        if pipe == "issue":
            self.slots = lambda op: 1
        else:
            self.slots = lambda op: (lambda p, c: c if p == pipe else 0)(*sass_pipe(op, arch, wide_passes))


SASS_LINE = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s*\{?\s*(.*?)\s*;?\s*\}?\s*(?:/\*|$)")
SASS_FUNCTION = re.compile(r"^\s*Function : (\w+)")


def parse_sass(text, registers):
    """cuobjdump -sass listing: blocks split at branch targets, Pascal's SSY/SYNC and PBK/BRK
    reconvergence taken as branches to the innermost pending target."""
    functions = {}
    listing = collections.defaultdict(list)
    name = None
    for line in text.splitlines():
        m = SASS_FUNCTION.match(line)
        if m:
            name = m.group(1)
            continue
        m = SASS_LINE.match(line)
        if name and m and m.group(2):
            listing[name].append((int(m.group(1), 16), m.group(2).strip("{} ")))
    for name, instructions in listing.items():
        f = new_function(functions, name)
        f.vgprs = registers.get(name)
        parsed, targets, pending, jumps = [], set(), [], set()
        for address, text_ in instructions:
            predicated = text_.startswith("@")
            body = text_.split(None, 1)[1] if predicated else text_
            opcode = body.split()[0]
            hexes = [int(x, 16) for x in re.findall(r"0x([0-9a-f]+)", body)]
            target = None
            if opcode.startswith("CALL") and hexes:
                # ptxas also leaves loops by a call that never returns: a call is a jump where
                # the code at its target reaches an EXIT before a RET.
                jumps.add((address, hexes[-1]))
            if opcode.startswith(("SSY", "PBK")):
                pending.append(hexes[-1])
            elif opcode.startswith(("BRA", "SYNC", "BRK")):
                if opcode.startswith("BRA"):
                    target = hexes[-1] if hexes else None
                else:
                    later = [t for t in pending if t > address]
                    target = min(later) if later else None
            if target is not None:
                targets.add(target)
            parsed.append((address, body, opcode, predicated, target))
        # Maxwell and Pascal branch to the control word of a bundle of three instructions: the
        # target is the instruction after it.
        addresses = sorted(a for a, *_ in parsed)
        for address, target in jumps:
            end = next((o for a, _, o, p, _ in parsed if a >= target and not p and o.startswith(("EXIT", "RET"))), "")
            if end.startswith("EXIT"):
                targets.add(target)
                parsed = [(a, b, o, p, target if a == address else t) for a, b, o, p, t in parsed]
        at_or_after = lambda t: next((a for a in addresses if a >= t), t)
        targets = {at_or_after(t) for t in targets}
        parsed = [(a, b, o, p, None if t is None else at_or_after(t)) for a, b, o, p, t in parsed]
        for address, body, opcode, predicated, target in parsed:
            if address in targets:
                f.blocks.append(Block(hex(address)))
            block = f.blocks[-1]
            block.ops.append(body)
            ends = opcode.startswith(("BRA", "SYNC", "BRK", "EXIT", "RET")) or target is not None
            if target is not None:
                block.targets.append(hex(target))
            if ends:
                block.falls = predicated
                block.exits = opcode.startswith(("EXIT", "RET"))
                f.blocks.append(Block(None))
        f.blocks = [b for b in f.blocks if b.ops or b.label]
    return functions


def ptxas_registers(log):
    """Registers per thread of each function, from ptxas -v."""
    found, current = {}, None
    for line in log.splitlines():
        m = re.search(r"Compiling entry function '(\w+)'", line)
        if m:
            current = m.group(1)
        m = re.search(r"Used (\d+) registers", line)
        if m and current:
            found[current] = int(m.group(1))
    return found


def assemble_sass(ptx, arch, tmp, cuda_bin):
    """SASS listing and registers of the PTX assembled for arch; clang's PTX version line is
    lowered to what CUDA 11.8's ptxas reads."""
    ptx_path = os.path.join(tmp, f"{arch}.ptx")
    cubin = os.path.join(tmp, f"{arch}.cubin")
    with open(ptx_path, "w") as f:
        f.write(re.sub(r"^\.version \d+\.\d+", f".version {PTX_VERSION}", ptx, count=1, flags=re.M))
    result = subprocess.run([os.path.join(cuda_bin, "ptxas"), f"-arch={arch}", "-O3", "-v", "-o", cubin, ptx_path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"ptxas -arch={arch}: {result.stderr[:400]}")
    listing = subprocess.run([os.path.join(cuda_bin, "cuobjdump"), "-sass", cubin], capture_output=True, text=True,
                             check=True).stdout
    return listing, ptxas_registers(result.stderr)


def warps_per_sm(registers, arch):
    """Warps an SM holds with this many registers per thread: 64K registers per SM, allocated in
    256 per warp (8 per thread)."""
    max_warps = SASS_DEVICES[arch][3]
    return min(max_warps, 65536 // (32 * (-(-registers // 8) * 8))) if registers else max_warps


def least_way_ops(g, h, slots):
    """The instructions of one iteration of loop h the cheapest way (header to a back edge)."""
    body = g.loops[h]
    cost = lambda i: sum(slots(op) for op in g.f.blocks[i].ops)
    best, came = {h: cost(h)}, {h: None}
    for i in sorted(body):
        if i not in best:
            continue
        for s in g.succ[i]:
            if s in body and s != h and best[i] + cost(s) < best.get(s, 1 << 60):
                best[s], came[s] = best[i] + cost(s), i
    latch = min((l for l in g.latches[h] if l in best), key=lambda l: best[l])
    ops, x = [], latch
    while x is not None:
        ops = g.f.blocks[x].ops + ops
        x = came[x]
    return ops


def primes_from_13(count):
    """The first `count` odd primes from 13, the primes the sieve takes after the classes' 3, 5, 7
    and 11."""
    limit = max(100, int(count * (math.log(count + 10) + math.log(math.log(count + 10))) * 1.2) + 100)
    while True:
        flags = bytearray([1]) * limit
        flags[0:2] = b"\0\0"
        for i in range(2, int(limit ** 0.5) + 1):
            if flags[i]:
                flags[i * i::i] = bytearray(len(range(i * i, limit, i)))
        primes = [p for p in range(13, limit) if flags[p]]
        if len(primes) >= count:
            return primes[:count]
        limit *= 2


def sieve_density(sieve_primes):
    """The share of a class's candidates that survive a sieve of SievePrimes primes, of which the
    classes take the first four, as gpu_sieve_cost.py counts them."""
    density = 1.0
    for p in primes_from_13(sieve_primes - 4):
        density *= 1 - 1 / p
    return density


def level_figures(exp, bit_min, bit_max, depth):
    """Candidates the device tests over a level and the GHz-days it is credited with."""
    candidates = 2.0 ** bit_min * (2.0 ** (bit_max - bit_min) - 1) / (2 * exp) * 960 / 4620 * sieve_density(depth)
    credit = 2.0 ** (bit_min - 47) * 0.016968 * 1680 / exp * (2.0 ** (bit_max - bit_min) - 1)
    return candidates, credit


def sass_report(args, kernel_file, tmp, kernels, chosen, costs64, costs96, libclc):
    cuda_bin = args.cuda_bin
    if not os.path.exists(os.path.join(cuda_bin, "ptxas")):
        print(f"no ptxas in {cuda_bin}: QUELTO_SETUP_GPU_COST=1 scripts/setup unpacks it")
        return
    rates = [(exp, lo, hi, depth) for exp, lo, hi in WORK_ITEMS for depth in SIEVE_DEPTHS]
    densities = {d: sieve_density(d) for d in SIEVE_DEPTHS}
    print()
    print(f"SASS (CUDA 11.8 ptxas -O3 of the PTX at version {PTX_VERSION}): instructions per candidate of the squaring loop without "
          f"the doubling, its mix, registers, warps per SM, and for the three-limb kernels the partition cycles per "
          f"candidate at the first work item and the GHz-days/day, modeled from the busiest pipe of each partition "
          f"(IMAD.WIDE/HI at {args.wide_passes} FMA pass(es); in brackets at "
          f"{3 - args.wide_passes}); sieve density {', '.join(f'{d}: {densities[d]:.4f}' for d in SIEVE_DEPTHS)}")
    rate_heads = " ".join(f"{f'M{e} {lo}-{hi} SP{d // 1000}k':>22}" for e, lo, hi, d in rates)
    print(f"{'kernel':<24}{'arch':>6}{'VS':>3} | {'PTX':>4} {'SASS':>4} | {'mix':<52} | {'regs':>4} {'warps':>5} | "
          f"{'cycles/cand':>11} {'bound':>5} | {rate_heads}")
    for arch in args.sass_archs.split(","):
        _, sms, ghz, _, dispatch = SASS_DEVICES[arch]
        for vs in map(int, args.vector_sizes.split(",")):
            out = os.path.join(tmp, f"sass_{arch}_{vs}.ptx")
            try:
                ptx = compile_kernels(args.compiler, libclc, "sm_75", vs, kernel_file, out, march=arch)
                listing, registers = assemble_sass(ptx, arch, tmp, cuda_bin)
            except (RuntimeError, subprocess.CalledProcessError) as error:
                print(f"{arch} VectorSize {vs}: failed: {str(error)[:400]}")
                continue
            ptx_functions = parse_ptx(ptx)
            sass_functions = parse_sass(listing, registers)
            for kernel in chosen:
                one_limb = kernels[kernel]
                limb_bits, (squaring_cost, step_cost) = (64, costs64) if one_limb else (96, costs96)
                f = sass_functions[kernel]
                g = Graph(f)
                issue = SassModel(arch, "issue", args.wide_passes)
                probe = Analysis(sass_functions, issue, None, one_limb)
                squarings = sorted((probe.iteration(g, h, 0)[0], h) for h, body in g.loops.items()
                                   if probe.classify(f, body) == "squaring")
                # The PTX model's slots per squaring of the same code, for comparison.
                ptx_graph = Graph(ptx_functions[kernel])
                ptx_probe = Analysis(ptx_functions, Model("sm_75"), None, one_limb)
                ptx_counts = sorted(ptx_probe.iteration(ptx_graph, h, 0)[0] for h, body in ptx_graph.loops.items()
                                    if ptx_probe.classify(ptx_graph.f, body) == "squaring")
                if not squarings:
                    print(f"{kernel:<24}{arch:>6}{vs:>3} | no squaring loop found")
                    continue
                loop = squarings[0][1] if one_limb else squarings[-1][1]
                ops = least_way_ops(g, loop, issue.slots)
                # Maxwell's and Pascal's forms with a 32-bit immediate (IADD32I, LOP32I) with the others.
                mix = collections.Counter(
                    next((k for k in SASS_MIX if (op.split()[0].replace("32I", "") + ".").startswith(k + ".")),
                         "other") for op in ops)
                mix_text = " ".join(f"{k} {mix[k] / vs:g}" for k in SASS_MIX + ["other"] if mix[k])
                ptx_count = (ptx_counts[0] if one_limb else ptx_counts[-1]) / vs if ptx_counts else 0
                # The one-limb kernels are not chosen at these levels.
                cells, cycles_shown, bound_shown = [f"{'-':>22}"] * len(rates) if one_limb else [], "-", "-"
                for exp, lo, hi, depth in [] if one_limb else rates:
                    plans = plan_exponent(exp, hi, limb_bits, squaring_cost, step_cost)
                    figures = []
                    for passes in (args.wide_passes, 3 - args.wide_passes):
                        pipes = {}
                        for pipe in ("alu", "fma", "xu", "issue"):
                            model = SassModel(arch, pipe, passes)
                            total, on_way = Analysis(sass_functions, model, plans, one_limb).function_cost(kernel)
                            if not any(lp[0] == "squaring" for lp in on_way):
                                total = math.inf  # the control flow was not understood
                            pipes[pipe] = total / dispatch if pipe == "issue" else total
                        bound = max(pipes, key=pipes.get)
                        # Partition cycles per warp of 32 work items, VS candidates each.
                        per_candidate = pipes[bound] / (32 * vs)
                        candidates, credit = level_figures(exp, lo, hi, depth)
                        per_second = sms * 4 * ghz * 1e9 / per_candidate
                        figures.append((credit * 86400 * per_second / candidates, per_candidate, bound))
                    if not cells:
                        cycles_shown, bound_shown = f"{figures[0][1]:.2f}", figures[0][2]
                    cells.append(f"{figures[0][0]:>10.0f} ({figures[1][0]:>7.0f})" if figures[0][0] > 0
                                 else f"{'-':>22}")
                print(f"{kernel:<24}{arch:>6}{vs:>3} | {ptx_count:>4.0f} {len(ops) / vs:>4.0f} | {mix_text:<52} | "
                      f"{registers.get(kernel, 0):>4} {warps_per_sm(registers.get(kernel), arch):>5} | "
                      f"{cycles_shown:>11} {bound_shown:>5} | {' '.join(f'{c:>22}' for c in cells)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kernel-file", help="a joined kernel file (default: the parts in kernels/ as "
                        "the build joins them)")
    parser.add_argument("--compiler", default="clang-19",
                        help="clang to compile with (clang-14 for Debian's default)")
    parser.add_argument("--libclc", help=f"libclc bitcode directory (default {LIBCLC}, "
                        f"{LIBCLC_14} for clang 14)")
    parser.add_argument("--targets", default="gfx803,gfx906,gfx1030,sm_75")
    parser.add_argument("--vector-sizes", default="1,2,4")
    parser.add_argument("--kernels", help="a comma-separated list (default: every factoring kernel)")
    parser.add_argument("--exponent", type=int, default=66362159)
    parser.add_argument("--sass-archs", default="sm_61,sm_75,sm_86,sm_89",
                        help="NVIDIA architectures of the SASS report ('' for none)")
    parser.add_argument("--cuda-bin", default=CUDA_BIN, help="the directory of ptxas and cuobjdump")
    parser.add_argument("--wide-passes", type=int, default=2, choices=[1, 2],
                        help="FMA-pipe passes of IMAD.WIDE and IMAD.HI in the main figure (the other in brackets)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        kernel_file = args.kernel_file or join_kernel_file(tmp)
        with open(kernel_file) as f:
            source = f.read()
        report(args, kernel_file, source, tmp)


def join_kernel_file(directory):
    """The kernel file as the build joins it, in directory."""
    path = os.path.join(directory, "quelto_Kernels.cl")
    subprocess.run(["cmake", f"-DOUTPUT={path}", "-P", JOIN_SCRIPT], check=True)
    return path


def report(args, kernel_file, source, tmp):
    costs64, costs96 = plan_costs(source)
    if costs64 is None or costs96 is None:
        sys.exit("gpu_cost: no SQUARING_COST64/96 and STEP_COST64/96 in the kernel file")
    kernels = factoring_kernels(source)
    if not kernels:
        sys.exit("gpu_cost: no factoring kernel lines in the kernel file")
    chosen = args.kernels.split(",") if args.kernels else list(kernels)
    unknown = [name for name in chosen if name not in kernels]
    if unknown:
        sys.exit(f"gpu_cost: no factoring kernel {', '.join(unknown)} in the kernel file")
    print(f"M{args.exponent}; slots per candidate at 2^63..2^64 (one-limb) and 2^69..2^70 "
          f"(three-limb), from the first q of the level; compiler {args.compiler}")
    print(f"{'kernel':<24}{'target':>8}{'VS':>3} | {'squaring':>8} {'+1 bit':>6} {'step':>5} | "
          f"{'squarings':>9} {'ones':>4} {'steps':>5} | {'/candidate':>10} | {'VGPRs':>5} {'waves':>5}")
    libclc = args.libclc or (LIBCLC if clang_major(args.compiler) >= 15 else LIBCLC_14)
    for target in args.targets.split(","):
        for vs in map(int, args.vector_sizes.split(",")):
            out = os.path.join(tmp, f"{target}_{vs}.s")
            try:
                asm = compile_kernels(args.compiler, libclc, target, vs, kernel_file, out)
            except RuntimeError as error:
                print(f"{target} VectorSize {vs}: compile failed: {str(error)[:400]}")
                continue
            for kernel in chosen:
                one_limb = kernels[kernel]
                bit_max = FIGURE_BIT_LEVEL[one_limb]
                limb_bits, (squaring_cost, step_cost) = (64, costs64) if one_limb else (96, costs96)
                plans = plan_exponent(args.exponent, bit_max, limb_bits, squaring_cost, step_cost)
                row = analyse(asm, target, kernel, plans, one_limb)
                per_lane = lambda key: f"{row[key] / vs:.0f}" if key in row else "-"
                print(f"{kernel:<24}{target:>8}{vs:>3} | {per_lane('square'):>8} "
                      f"{per_lane('one_bit'):>6} {per_lane('step'):>5} | "
                      f"{plans['squarings']:>9} {plans['ones']:>4} {plans['steps']:>5} | "
                      f"{row['total'] / vs:>10.0f} | {row['vgprs'] or '-':>5} "
                      f"{row['waves'] or '-':>5}")
    if args.sass_archs:
        sass_report(args, kernel_file, tmp, kernels, chosen, costs64, costs96, libclc)


if __name__ == "__main__":
    main()
