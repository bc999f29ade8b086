#!/usr/bin/env python3
"""What the device sieve costs on GPUs that are not here.

Compiles the kernel file (joined from kernels/ as the build does) with the device sieve (CL_GPU_SIEVE) for gfx803, gfx1030 and
sm_75 as bench/gpu_cost.py does, and prints per sieve kernel the registers, the local memory of a
group and the waves per SIMD the compiler allows; then, for RX 580, RX 6800 and RTX 2080 at the
SievePrimes asked for, the launch geometry that the program's own geometry function chooses
(through the sieve_geometry tool of the build) and a modeled time of the batch of 2^20 survivors
and of a class's preparation, as a share of the modeled factoring time of the same survivors,
counted serialised (no overlap of the sieve and the factoring). bench/README.md says what the
model counts and leaves out.
"""

import argparse
import heapq
import math
import os
import re
import subprocess
import sys
import tempfile

import gpu_cost

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOOL = os.path.join(HERE, "..", "build", "sieve_geometry")

# name: (target, compute units, GHz, local memory per compute unit, SIMDs per compute unit,
#        cycles a SIMD takes for one instruction of a wave, lanes of a wave)
# RX 580: Polaris 20, 36 CUs of four 16-lane SIMDs, 1340 MHz boost; RX 6800: Navi 21, 60 CUs of
# two 32-lane SIMDs, 2105 MHz boost; RTX 2080: TU104, 46 SMs of four partitions with 16 INT32
# lanes, 1710 MHz boost (vendor specifications).
DEVICES = {
    "RX 580": ("gfx803", 36, 1.34, 65536, 4, 4, 64),
    "RX 6800": ("gfx1030", 60, 2.105, 65536, 2, 1, 32),
    "RTX 2080": ("sm_75", 46, 1.71, 65536, 4, 2, 32),
}
# Memory bandwidth in GB/s (vendor specifications), and the bytes a scattered store moves: one
# 32-byte sector of the memory for each, as the writes of neighbouring lanes do not meet.
BANDWIDTH_GBS = {"RX 580": 256, "RX 6800": 512, "RTX 2080": 448}
SCATTERED_STORE_BYTES = 32
SIEVE_KERNELS = ["quelto_sieve_segments", "quelto_sieve_large", "quelto_sieve_compact", "quelto_sieve_finish",
                 "quelto_cl_sieve_init", "quelto_cl_sieve"]

AMD_SIGNS = {"hit": r"^ds_and_b32", "byte": r"_store_byte$", "popcount": r"^v_bcnt_u32_b32",
             "local_write": r"^ds_write_b32", "local_read": r"^ds_read_b32", "convert": r"^v_cvt_f32_u32"}
PTX_SIGNS = {"hit": r"^atom\.shared\.and", "byte": r"^st\.global\.u8", "popcount": r"^popc",
             "local_write": r"^st\.shared", "local_read": r"^ld\.shared", "convert": r"^cvt\.rn\.f32\.u32"}


def kernel_macros(source):
    """The sieve's macros as a GPU compiler sees them (the branch without CPU_FORMS)."""
    macros = {}
    lines = source.splitlines()
    skip = False
    for line in lines[lines.index("#ifdef CL_GPU_SIEVE"):]:
        stripped = line.strip()
        if stripped == "#if CPU_FORMS":
            skip = True
        elif stripped == "#else":
            skip = False
        elif stripped == "#endif":
            skip = False
        m = re.match(r"#define (SIEVE_\w+) (\d+)u?$", stripped)
        if m and not skip:
            macros[m.group(1)] = int(m.group(2))
    macros.setdefault("SIEVE_PATTERN_LIMIT", 0)
    macros["interleaved"] = "SIEVE_LANE_GROUP" in macros
    return macros


class Kernel:
    """One compiled kernel: its loops, what they hold, and the cheapest way through them."""

    def __init__(self, f, model, signs):
        self.f, self.model = f, model
        self.g = gpu_cost.Graph(f)
        self.bodies = self.g.bodies
        self.signs = {k: re.compile(v) for k, v in signs.items()}

    def ops(self, blocks):
        return [op for i in blocks for op in self.f.blocks[i].ops]

    def count(self, blocks, sign):
        return sum(1 for op in self.ops(blocks) if self.signs[sign].search(op.split()[0]))

    def nested(self, h):
        return [x for x in self.bodies if x != h and x in self.bodies[h]]

    def innermost(self, h):
        return not self.nested(h)

    def cost(self, i):
        return sum(self.model.slots(op) for op in self.f.blocks[i].ops)

    def iteration(self, h):
        """Slots of the cheapest way from the loop's header back to it (nested loops passed at most once)."""
        body = self.bodies[h]
        best = {h: self.cost(h)}
        queue = [(best[h], h)]
        latch_best = None
        while queue:
            c, x = heapq.heappop(queue)
            if c > best.get(x, 1 << 60):
                continue
            for s in self.g.succ[x]:
                if s == h:
                    latch_best = c if latch_best is None else min(latch_best, c)
                    continue
                if s in body:
                    v = c + self.cost(s)
                    if v < best.get(s, 1 << 60):
                        best[s] = v
                        heapq.heappush(queue, (v, s))
        return latch_best or 0

    def longest(self, h):
        """Slots of the dearest way through one iteration, nested loops once: an upper bound where
        the compiler laid the two sides of a branch one after the other (the lanes of a wave then
        pass both unless all of them skip one)."""
        body = self.bodies[h]
        back = {(x, y) for y in self.bodies for x in self.bodies[y] if y in self.g.succ[x]}
        memo = {}

        def most(x):
            if x not in memo:
                memo[x] = 0
                ways = [most(s) for s in self.g.succ[x] if s in body and s != h and (x, s) not in back]
                ends = [0] if h in self.g.succ[x] else []
                memo[x] = self.cost(x) + max(ways + ends, default=-(1 << 40))
            return memo[x]

        return max(most(h), 0)

    def straight(self):
        """Slots of the cheapest way from entry to exit with every loop skipped where it can be."""
        n = len(self.f.blocks)
        best = {0: self.cost(0)}
        queue = [(best[0], 0)]
        while queue:
            c, x = heapq.heappop(queue)
            if x == n:
                return c
            if c > best.get(x, 1 << 60):
                continue
            for s in self.g.succ[x]:
                v = c + (self.cost(s) if s < n else 0)
                if v < best.get(s, 1 << 60):
                    best[s] = v
                    heapq.heappush(queue, (v, s))
        return 0

    def loops_with(self, *signs, without=(), inner=None):
        found = []
        for h, body in self.bodies.items():
            if all(self.count(body, s) for s in signs) and not any(self.count(body, s) for s in without):
                if inner is None or self.innermost(h) == inner:
                    found.append(h)
        return sorted(found, key=lambda h: len(self.bodies[h]))


def segment_costs(k):
    """Per-iteration slots of the segment kernel's parts."""
    hit_loops = [h for h in k.loops_with("hit", inner=True)]
    c_hit = min(k.iteration(h) / max(1, k.count(k.bodies[h], "hit")) for h in hit_loops)
    # The per-prime loop: the smallest loop with a conversion that holds every hit loop.
    visits = [h for h in k.loops_with("hit", "convert") if all(x in k.bodies[h] for x in hit_loops)]
    visit = visits[0]
    c_visit = k.iteration(visit)
    # The stride form's pass over one bit number: a loop inside the visit loop holding hit loops.
    passes = [h for h in k.nested(visit) if not k.innermost(h) and any(x in k.bodies[h] for x in hit_loops)]
    c_pass = min((k.iteration(h) for h in passes), default=c_hit)
    segment_loop = [h for h in k.bodies if visit in k.bodies[h] and h != visit]
    outer = min(segment_loop, key=lambda h: len(k.bodies[h])) if segment_loop else None
    c_segment = k.iteration(outer) if outer is not None else 0
    in_segment = k.nested(outer) if outer is not None else []
    words = [h for h in in_segment if k.innermost(h) and h not in k.bodies[visit]]
    c_fill = min((k.iteration(h) for h in words if k.count(k.bodies[h], "local_write")
                  and not k.count(k.bodies[h], "local_read") and not k.count(k.bodies[h], "popcount")), default=0)
    c_out = min((k.iteration(h) for h in words if k.count(k.bodies[h], "popcount")), default=0)
    # The word-parallel small primes: a loop with a conversion (outside the visit loop) whose word
    # loop reads and writes local memory without atomics.
    patterns = [h for h in in_segment if h != visit and h not in k.bodies[visit] and k.count(k.bodies[h], "convert")
                and not k.count(k.bodies[h], "hit")]
    c_pattern, c_pattern_word, c_bit = 0, 0, 0
    if patterns:
        p = max(patterns, key=lambda h: len(k.bodies[h]))
        c_pattern = k.iteration(p)
        word_loops = [h for h in k.nested(p) if k.count(k.bodies[h], "local_write") and not k.innermost(h)]
        if word_loops:
            c_pattern_word = k.iteration(word_loops[0])
            c_bit = min(k.iteration(h) for h in k.nested(word_loops[0]))
    return {"hit": c_hit, "visit": c_visit, "pass": c_pass, "segment": c_segment, "fill": c_fill, "out": c_out,
            "pattern": c_pattern, "pattern_word": c_pattern_word, "bit": c_bit}


def wave_rounds(costs_by_lane, wave):
    """Slots each wave issues when its lanes run in lockstep: per round the dearest lane's share."""
    lanes = len(costs_by_lane)
    issued = []
    for w in range(0, lanes, wave):
        total, r = 0.0, 0
        group = costs_by_lane[w:w + wave]
        while True:
            largest = max((c[r] for c in group if r < len(c)), default=0.0)
            if largest == 0.0 and all(r >= len(c) for c in group):
                break
            total += largest
            r += 1
        issued.append(total)
    return issued


def dealt(items, width, interleaved):
    """Lane of each dealt index, as the kernel file deals (lane groups of 32 when interleaved)."""
    owner = []
    groups = width // 32
    for i in range(items):
        offset, _ = i % width, i // width
        if interleaved and width % 32 == 0:
            b, a = divmod(offset, groups)
            owner.append(32 * a + b)
        else:
            owner.append(offset)
    return owner


def launch_time(groups_waves, resident, device):
    """Cycles of a launch whose groups (dealt round the compute units) issue the given slots per
    wave: per compute unit the larger of its slots spread over its SIMDs and, for each round of
    groups resident at once, the longest wave (a group waits for it at its barriers)."""
    _, units, _, _, simds, cpi, _ = device
    longest = 0.0
    for u in range(min(units, len(groups_waves))):
        mine = groups_waves[u::units]
        spread = sum(sum(w) for w in mine) * cpi / simds
        critical = sum(max(max(w) for w in mine[r:r + resident]) for r in range(0, len(mine), resident)) * cpi
        longest = max(longest, spread, critical)
    return longest


def model_batch(kernels, macros, geometry, primes, device, density, batch):
    _, units, ghz, local_memory, simds, cpi, wave = device
    width, segment = geometry["width"], macros["SIEVE_SEGMENT"]
    small = geometry["small_primes"]
    seg = segment_costs(kernels["quelto_sieve_segments"])
    words_per_lane = segment / 32 / width
    pattern_limit = macros["SIEVE_PATTERN_LIMIT"]
    patterns = [p for p in primes[:small] if p < pattern_limit]
    dealt_primes = primes[len(patterns):small]
    stride = macros.get("SIEVE_STRIDE_LIMIT", 1024)
    per_lane = [[] for _ in range(width)]
    for lane, p in zip(dealt(len(dealt_primes), width, macros["interleaved"]), dealt_primes):
        hits = segment / p
        work = seg["visit"] + hits * seg["hit"] + (32 * seg["pass"] if p < stride else 0)
        per_lane[lane].append(work)
    uniform = seg["segment"] + words_per_lane * (seg["fill"] + seg["out"]) + \
        sum(seg["pattern"] + words_per_lane * (seg["pattern_word"] + seg["bit"] * 32 / p) for p in patterns)
    waves = [uniform + x for x in wave_rounds(per_lane, wave)]
    waves_per_group = max(1, width // wave)
    by_registers = kernels["quelto_sieve_segments"].occupancy_waves
    by_local = local_memory // geometry["group_local_memory"]
    resident = max(1, min(by_local, by_registers * simds // waves_per_group))
    run = geometry["run"]
    segment_cycles = launch_time([[w * run for w in waves]] * geometry["segment_groups"], resident, device)
    # Long primes: one item each, hits over the whole window.
    window = geometry["segments"] * segment
    large = kernels["quelto_sieve_large"]
    large_hit = min(large.iteration(h) for h in large.loops_with("byte", inner=True))
    large_visit = large.straight()
    long_primes = primes[small:]
    large_waves = []
    for start in range(0, len(long_primes), wave):
        chunk = long_primes[start:start + wave]
        large_waves.append(large_visit + max(window / p for p in chunk) * large_hit)
    large_cycles = 0
    if large_waves:
        per_group = max(1, width // wave)
        groups = [large_waves[g:g + per_group] for g in range(0, len(large_waves), per_group)]
        large_cycles = launch_time(groups, 8, device)
    # Compaction: a group per segment, each item its words and its share of the survivors.
    compact = kernels["quelto_sieve_compact"]
    c_word = min(compact.iteration(h) for h in compact.loops_with("popcount", inner=True))
    writes = [compact.iteration(h) for h in compact.bodies if compact.innermost(h)
              and compact.count(compact.bodies[h], "popcount") == 0 and compact.count(compact.bodies[h], "local_read") == 0]
    c_write = min(writes) if writes else 0
    survivors_per_lane = segment * density / width
    compact_wave = compact.straight() + words_per_lane * c_word + survivors_per_lane * c_write + \
        geometry["segments"] / 2 / width * c_word
    compact_cycles = launch_time([[compact_wave] * waves_per_group] * geometry["segments"], resident, device)
    finish_cycles = kernels["quelto_sieve_finish"].straight() * cpi
    cycles = segment_cycles + large_cycles + compact_cycles + finish_cycles
    balance = max(waves) / (sum(waves) / len(waves))
    # Global memory a batch moves: the long primes' scattered stores and the read and reset of the
    # window's bytes (only with long primes), the segment bits written and read back, the k-list.
    long_stores = sum(window / p for p in long_primes)
    memory = 4 * batch + 2 * window / 8
    if long_primes:
        memory += long_stores * SCATTERED_STORE_BYTES + 2 * window
    if os.environ.get("QUELTO_SIEVE_COST_DETAIL"):
        print(f"  segment parts {seg}, uniform {uniform:.0f}, waves {[round(w) for w in waves]}", file=sys.stderr)
    return {"us": cycles / (ghz * 1e3), "segment_us": segment_cycles / (ghz * 1e3),
            "large_us": large_cycles / (ghz * 1e3), "compact_us": compact_cycles / (ghz * 1e3),
            "balance": balance, "resident": resident, "large_stores": long_stores, "memory_bytes": memory}


def model_prepare(kernels, geometry, primes, device):
    _, units, ghz, _, simds, cpi, wave = device
    init = kernels["quelto_cl_sieve_init"]
    outer = max(init.bodies, key=lambda h: len(init.bodies[h]))
    per_prime = init.longest(outer)
    items = geometry["prepare_groups"] * geometry["width"]
    per_item = math.ceil(len(primes) / items)
    waves = [init.straight() + per_item * per_prime] * max(1, geometry["width"] // wave)
    cycles = launch_time([waves] * geometry["prepare_groups"], 8, device)
    return cycles / (ghz * 1e3), per_prime


def geometry_of(tool, device, segment, layout, batch, sieve_primes):
    _, units, _, local_memory, _, _, _ = device
    out = subprocess.run([tool, str(units), str(local_memory), "256", str(segment), "1" if layout == "per-unit" else "0",
                          str(batch), str(sieve_primes)], capture_output=True, text=True, check=True).stdout
    return {k: int(v) for k, v in (pair.split("=") for pair in out.split())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kernel-file", help="a joined kernel file (default: joined from kernels/)")
    parser.add_argument("--compiler", default="clang-19")
    parser.add_argument("--libclc")
    parser.add_argument("--geometry-tool", default=DEFAULT_TOOL, help="the build's sieve_geometry")
    parser.add_argument("--layout", default="gpu", choices=["gpu", "per-unit"],
                        help="the geometry function's GPU layout, or the run of segments per compute unit that "
                             "a CPU device gets (every device's layout before)")
    parser.add_argument("--prepare-groups", type=int,
                        help="groups of the class preparation instead of the geometry's (1: as before it was spread)")
    parser.add_argument("--sieve-primes", default="25000,82486")
    parser.add_argument("--factoring-kernel", default="quelto_cl_barrett79")
    parser.add_argument("--exponent", type=int, default=66362159)
    parser.add_argument("--bit-level", type=int, default=65, help="bit_max of the class whose factoring is compared")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        kernel_file = args.kernel_file or gpu_cost.join_kernel_file(tmp)
        with open(kernel_file) as f:
            source = f.read()
        report(args, kernel_file, source, tmp)


def report(args, kernel_file, source, tmp):
    macros = kernel_macros(source)
    libclc = args.libclc or (gpu_cost.LIBCLC if gpu_cost.clang_major(args.compiler) >= 15 else gpu_cost.LIBCLC_14)
    costs64, costs96 = gpu_cost.plan_costs(source)
    one_limb = gpu_cost.factoring_kernels(source)[args.factoring_kernel]
    limb_bits, (squaring_cost, step_cost) = (64, costs64) if one_limb else (96, costs96)
    plans = gpu_cost.plan_exponent(args.exponent, args.bit_level, limb_bits, squaring_cost, step_cost)
    batch = 1 << 20
    depths = [int(x) for x in args.sieve_primes.split(",")]
    all_primes = gpu_cost.primes_from_13(max(depths) - 4)
    print(f"segment {macros['SIEVE_SEGMENT']} positions, word-parallel primes below {macros['SIEVE_PATTERN_LIMIT']}, "
          f"primes dealt {'round the lane groups' if macros['interleaved'] else 'item by item'}; layout {args.layout}; "
          f"compiler {args.compiler}")
    compiled = {}
    print(f"{'kernel':<24}{'target':>8} | {'VGPRs':>5} {'SGPRs':>5} {'local B':>8} {'waves/SIMD':>10}")
    for target in sorted({d[0] for d in DEVICES.values()}):
        out = os.path.join(tmp, f"{target}.s")
        asm = gpu_cost.compile_kernels(args.compiler, libclc, target, 1, kernel_file, out,
                                       extra=["-DCL_GPU_SIEVE"])
        model = gpu_cost.Model(target)
        functions = gpu_cost.parse_amd(asm) if model.kind == "amd" else gpu_cost.parse_ptx(asm)
        signs = AMD_SIGNS if model.kind == "amd" else PTX_SIGNS
        kernels = {}
        for name in SIEVE_KERNELS:
            k = Kernel(functions[name], model, signs)
            sgprs = re.search(rf"^{name}:.*?; NumSgprs: (\d+)", asm, re.S | re.M)
            lds = re.search(rf"^{name}:.*?; LDSByteSize: (\d+)", asm, re.S | re.M)
            shared = sum(int(m) for m in re.findall(rf"\.shared .*\.b8 {name}_\$_\w+\[(\d+)\]", asm))
            shared += 4 * len(re.findall(rf"\.shared .*\.u32 {name}_\$_\w+;", asm))
            # PTX does not say how many warps its registers allow; 8 per partition is assumed.
            k.occupancy_waves = functions[name].occupancy or 8
            kernels[name] = k
            print(f"{name:<24}{target:>8} | {functions[name].vgprs or '-':>5} "
                  f"{sgprs.group(1) if sgprs and model.kind == 'amd' else '-':>5} "
                  f"{lds.group(1) if lds and model.kind == 'amd' else shared:>8} "
                  f"{functions[name].occupancy or '-':>10}")
        factoring = gpu_cost.analyse(asm, target, args.factoring_kernel, plans, one_limb)["total"]
        compiled[target] = (kernels, factoring)
    print()
    print(f"batch of 2^20 survivors at M{args.exponent}, 2^{args.bit_level - 1}..2^{args.bit_level}, factoring "
          f"by {args.factoring_kernel} (VectorSize 1), sieve and factoring serialised")
    print(f"{'device':<9}{'SieveP.':>8} | {'segs':>4} {'run':>3} {'groups':>6} {'/unit':>5} {'resident':>8} "
          f"{'balance':>7} | {'segments':>8} {'long':>6} {'compact':>7} {'sieve us':>8} {'factor us':>9} "
          f"{'share':>6} | {'long stores':>11} {'memory MB':>9} {'at bw us':>8} {'share':>6} | {'prep us':>7} "
          f"{'/prime':>6} {'prep share':>10}")
    for name, device in DEVICES.items():
        target, units, ghz, _, simds, cpi, wave = device
        kernels, factoring = compiled[target]
        for sieve_primes in depths:
            primes = all_primes[:sieve_primes - 4]
            density = 1.0
            for p in primes:
                density *= 1 - 1 / p
            geometry = geometry_of(args.geometry_tool, device, macros["SIEVE_SEGMENT"], args.layout, batch,
                                   sieve_primes)
            if args.prepare_groups:
                geometry["prepare_groups"] = args.prepare_groups
            result = model_batch(kernels, macros, geometry, primes, device, density, batch)
            factor_us = batch / wave * factoring * cpi / (simds * units) / (ghz * 1e3)
            prepare_us, per_prime = model_prepare(kernels, geometry, primes, device)
            # Survivors of one class of the level: its positions times the density.
            positions = (1 << (args.bit_level - 1)) / (2 * args.exponent) / 4620
            class_factor_us = positions * density / batch * factor_us
            memory_us = result["memory_bytes"] / (BANDWIDTH_GBS[name] * 1e3)
            print(f"{name:<9}{sieve_primes:>8} | {geometry['segments']:>4} {geometry['run']:>3} "
                  f"{geometry['segment_groups']:>6} {geometry['segment_groups'] / units:>5.1f} "
                  f"{result['resident']:>8} {result['balance']:>7.2f} | {result['segment_us']:>8.0f} "
                  f"{result['large_us']:>6.0f} {result['compact_us']:>7.0f} {result['us']:>8.0f} "
                  f"{factor_us:>9.0f} {result['us'] / factor_us:>6.1%} | {result['large_stores']:>11.0f} "
                  f"{result['memory_bytes'] / 1e6:>9.1f} {memory_us:>8.0f} {memory_us / factor_us:>6.1%} | "
                  f"{prepare_us:>7.0f} {per_prime:>6} {prepare_us / class_factor_us:>10.2%}")


if __name__ == "__main__":
    sys.exit(main())
