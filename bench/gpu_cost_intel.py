#!/usr/bin/env python3
"""What the factoring kernels cost on Intel GPUs, which are not here.

Compiles the kernel file (joined from the parts in kernels/) with Intel's offline compiler ocloc
(Debian's intel-opencl-icd, the compiler of Intel's OpenCL driver) for Gen9 (skl), Gen12 (tgllp)
and Xe-HPG (dg2-g10) with the options the program builds with on Intel (no "-O3"), and reads the
ISA that the compiler dumps for each kernel: its SIMD width, the bytes it spills to scratch memory
per thread, the issue cycles of its squaring loop and of its cheapest way per candidate (the loops
found as gpu_cost.py finds them), and from those a modeled rate in GHz-days per day for one
exponent and bit level on a typical GPU of each generation. bench/README.md states the model.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

import gpu_cost

# Typical GPUs: execution units, the clock the model runs them at (MHz).
TARGETS = {
    "skl": ("UHD Graphics 630 (Gen9)", 24, 1150),
    "tgllp": ("Iris Xe, 96 EU (Gen12)", 96, 1300),
    "dg2-g10": ("Arc A770 (Xe-HPG)", 512, 2100),
}
# An EU issues 8 lanes of 32-bit ALU work per clock on all three generations.
LANE_BYTES_PER_CLOCK = 32
TYPE_BYTES = {"b": 1, "ub": 1, "w": 2, "uw": 2, "hf": 2, "d": 4, "ud": 4, "f": 4, "q": 8, "uq": 8, "df": 8}
# Instructions that do not occupy the ALU: messages (memory), control flow and synchronisation.
NOT_ALU = re.compile(r"^(send|sendc|sends|sendsc|jmpi|goto|join|while|brc|brd|if|else|endif|halt|nop|sync|"
                     r"wait|call|ret|illegal)\b")
INSTRUCTION = re.compile(r"^\s*(?:\([^)]*\)\s*)?([a-z][a-z0-9_.]*)\s*\((\d+)\|M\d+\)\s*(.*)$")
BLOCK = re.compile(r"^// (B\d+):.*Succs:\{([^}]*)\}")


def ocloc_dump(kernel_file, target, vector_size, extra, directory):
    """The dump directory of one compilation; ocloc writes the ISA of each kernel there."""
    dump = os.path.join(directory, f"{target}_{vector_size}{'_sieve' if extra else ''}")
    os.makedirs(dump, exist_ok=True)
    options = f"-I. -DBARRETT_VECTOR_SIZE={vector_size} -DVECTOR_SIZE={vector_size}{' ' + extra if extra else ''}"
    environment = dict(os.environ, IGC_ShaderDumpEnable="1", IGC_DumpToCustomDir=dump + "/")
    result = subprocess.run(["ocloc", "compile", "-q", "-file", kernel_file, "-device", target, "-out_dir",
                             os.path.join(dump, "bin"), "-options", options],
                            capture_output=True, text=True, env=environment)
    if result.returncode != 0:
        raise RuntimeError(f"ocloc {target} VectorSize {vector_size}: {result.stdout}{result.stderr}"[:600])
    return dump


def final_listings(dump):
    """kernel name: path of the ISA listing the compiler kept. When the compiler compiles a kernel
    again (after spills), the listing of the last retry, "<hash>_<n>_simd..", is the binary's."""
    chosen = {}
    for path in glob.glob(os.path.join(dump, "*_simd*_entry_*.asm")):
        with open(path) as f:
            head = f.read(4096)
        name = re.search(r"^//\.kernel (\w+)", head, re.M)
        if not name:
            continue
        retry = re.search(r"_(\d+)_simd\d+_entry_", os.path.basename(path))
        rank = int(retry.group(1)) if retry else 0
        if name.group(1) not in chosen or rank > chosen[name.group(1)][0]:
            chosen[name.group(1)] = (rank, path)
    return {name: path for name, (_, path) in chosen.items()}


def operand_types(text):
    return re.findall(r":(uq|ud|uw|ub|df|hf|q|d|w|b|f)\b", text.split("{")[0].split("//")[0])


def cycles(mnemonic, lanes, operands):
    """Modeled issue clocks of one instruction on one EU (see bench/README.md)."""
    if NOT_ALU.match(mnemonic):
        return 0
    types = operand_types(operands)
    width = max((TYPE_BYTES[t] for t in types), default=4)
    clocks = max(1.0, lanes * width / LANE_BYTES_PER_CLOCK)
    base = mnemonic.split(".")[0]
    sources = types[1:]
    # 32x32-bit products (and their high halves): the multiplier takes 32x16 bits at a time.
    if base in ("mul", "mach", "mad", "madw") and sum(1 for t in sources if t in ("d", "ud")) >= 2:
        clocks *= 2
    if base == "math":
        clocks *= 4
    return clocks


class IntelModel:
    """The instruction classes that gpu_cost.Analysis asks for, on op texts "mnemonic types"."""
    multiply = re.compile(r"^(mul|mach|mad|madw)\b")
    convert = re.compile(r"^mov\S* f u?d\b")          # an integer made a float: a quotient estimate
    truncate = re.compile(r"^mov\S* u?d f\b")
    atomic = re.compile(r"^send\S* atomic")

    def __init__(self):
        self.costs = {}
        self.counting = False  # instructions that use the ALU instead of their clocks

    def slots(self, op):
        cost = self.costs.get(op, 0)
        return (1 if cost else 0) if self.counting else cost


def parse_listing(path, model):
    """The kernel as a gpu_cost.Function, each block with its successors from the listing, plus
    the SIMD width, spill bytes and instruction count the listing states."""
    with open(path) as f:
        text = f.read()
    simd = int(re.search(r"_simd(\d+)_entry_", os.path.basename(path)).group(1))
    spill = re.search(r"^//\.spill size (\d+)", text, re.M)
    count = re.search(r"^//\.instCount (\d+)", text, re.M)
    function = gpu_cost.Function("kernel")
    current = None
    for line in text.splitlines():
        m = BLOCK.match(line)
        if m:
            current = gpu_cost.Block(m.group(1))
            current.targets = [s.strip() for s in m.group(2).split(",") if s.strip()]
            current.falls = False
            function.blocks.append(current)
            continue
        if current is None or line.startswith("//"):
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        mnemonic, lanes, operands = m.group(1), int(m.group(2)), m.group(3)
        types = operand_types(operands)
        atomic = mnemonic.startswith("send") and "atomic" in line.split("//")[-1]
        op = f"{mnemonic} atomic" if atomic else f"{mnemonic} {' '.join(types)}"
        # Each instruction is its own op text, so that its clocks can be looked up by it.
        key = f"{op} #{len(model.costs)}"
        model.costs[key] = cycles(mnemonic, lanes, operands)
        current.ops.append(key)
    return function, simd, int(spill.group(1)) if spill else 0, int(count.group(1)) if count else 0


def candidates_per_second_factor(exp, bit_min, bit_max, sieve_primes):
    """Candidates tested in the range (k values of the 960 classes that survive the sieve with
    the first sieve_primes odd primes from 13) and its credit in GHz-days, as the program counts it."""
    k_range = (2 ** (bit_max - 1) - 2 ** (bit_min - 1)) / exp
    limit = 4_000_000
    sieve = bytearray([1]) * limit
    sieve[0:2] = b"\x00\x00"
    for i in range(2, int(limit ** 0.5) + 1):
        if sieve[i]:
            sieve[i * i::i] = bytearray(len(range(i * i, limit, i)))
    survive, used = 1.0, 0
    for p in range(13, limit):
        if used == sieve_primes:
            break
        if sieve[p]:
            used += 1
            if exp % p:
                survive *= 1 - 1 / p
    candidates = k_range * 960 / 4620 * survive
    credit = 2.0 ** (bit_min - 47) * 0.016968 * 1680 / exp * (2.0 ** (bit_max - bit_min) - 1)
    return candidates, credit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kernel-file", help="a joined kernel file (default: the parts in kernels/ as "
                        "the build joins them)")
    parser.add_argument("--targets", default=",".join(TARGETS))
    parser.add_argument("--vector-sizes", default="1,2,4,8,16")
    parser.add_argument("--kernels", help="a comma-separated list (default: every factoring kernel)")
    parser.add_argument("--exponent", type=int, default=115000009)
    parser.add_argument("--bits", default="74,75", help="the bit level of the GHz-days figure")
    parser.add_argument("--sieve-primes", type=int, default=25000)
    parser.add_argument("--rate-kernels", default="quelto_cl_barrett79,quelto_cl_barrett92",
                        help="the kernels the GHz-days figure is modeled for: those that cover the level")
    parser.add_argument("--device-sieve", action="store_true", help="compile with -DCL_GPU_SIEVE as well")
    args = parser.parse_args()
    bit_min, bit_max = map(int, args.bits.split(","))

    with tempfile.TemporaryDirectory() as tmp:
        kernel_file = args.kernel_file or gpu_cost.join_kernel_file(tmp)
        with open(kernel_file) as f:
            source = f.read()
        costs64, costs96 = gpu_cost.plan_costs(source)
        kernels = gpu_cost.factoring_kernels(source)
        if costs64 is None or costs96 is None or not kernels:
            sys.exit("gpu_cost_intel: no factoring kernels or exponent-plan costs in the kernel file")
        chosen = args.kernels.split(",") if args.kernels else list(kernels)
        candidates, credit = candidates_per_second_factor(args.exponent, bit_min, bit_max, args.sieve_primes)
        print(f"M{args.exponent}; clocks of an EU per squaring and per candidate at 2^63..2^64 (one-limb) and "
              f"2^69..2^70 (three-limb), as gpu_cost.py counts slots; GHz-days/day at 2^{bit_min}..2^{bit_max} "
              f"({candidates:.4g} candidates after the sieve at SievePrimes {args.sieve_primes}, {credit:.4g} "
              f"GHz-days) for {args.rate_kernels}")
        print(f"{'kernel':<24}{'target':>8}{'VS':>3}{'SIMD':>5}{'spill':>7}{'insts':>7} | {'sq.insts':>8} "
              f"{'squaring':>8} {'/candidate':>10} | {'GHz-d/day':>9}")
        for target in args.targets.split(","):
            name, units, clock = TARGETS[target]
            for vs in map(int, args.vector_sizes.split(",")):
                try:
                    dump = ocloc_dump(kernel_file, target, vs, "-DCL_GPU_SIEVE" if args.device_sieve else "", tmp)
                except RuntimeError as error:
                    print(f"{target} VectorSize {vs}: compile failed: {error}")
                    continue
                listings = final_listings(dump)
                for kernel in chosen:
                    if kernel not in listings:
                        print(f"{kernel:<24}{target:>8}{vs:>3}  no listing")
                        continue
                    one_limb = kernels[kernel]
                    limb_bits, (squaring_cost, step_cost) = (64, costs64) if one_limb else (96, costs96)
                    plans = gpu_cost.plan_exponent(args.exponent, gpu_cost.FIGURE_BIT_LEVEL[one_limb], limb_bits,
                                                   squaring_cost, step_cost)
                    model = IntelModel()
                    function, simd, spill, count = parse_listing(listings[kernel], model)
                    total, loops = gpu_cost.Analysis({"kernel": function}, model, plans, one_limb).function_cost(
                        "kernel")
                    lanes = simd * vs
                    squaring = [lp for lp in loops if lp[0] == "squaring"]
                    square = f"{squaring[0][1] / lanes:.1f}" if squaring else "-"
                    model.counting = True
                    _, counted = gpu_cost.Analysis({"kernel": function}, model, plans, one_limb).function_cost("kernel")
                    model.counting = False
                    instructions = [lp[1] for lp in counted if lp[0] == "squaring"]
                    square_instructions = f"{instructions[0]}" if instructions else "-"
                    rate = "-"
                    if kernel in args.rate_kernels.split(","):
                        at_level = gpu_cost.plan_exponent(args.exponent, bit_max, limb_bits, squaring_cost, step_cost)
                        clocks, _ = gpu_cost.Analysis({"kernel": function}, model, at_level, one_limb).function_cost(
                            "kernel")
                        per_second = units * clock * 1e6 / (clocks / lanes)
                        rate = f"{credit / (candidates / per_second / 86400):.1f}"
                    print(f"{kernel:<24}{target:>8}{vs:>3}{simd:>5}{spill:>7}{count:>7} | {square_instructions:>8} "
                          f"{square:>8} {total / lanes:>10.1f} | {rate:>9}")
            print(f"  {target}: {name}, {units} EU at {clock} MHz")


if __name__ == "__main__":
    main()
