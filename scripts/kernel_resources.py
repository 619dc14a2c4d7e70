"""Resource report of the kernels in a built module: registers, stack frame, local and static
shared memory, and local-memory traffic, per kernel instance, read from the device code with
cuobjdump; and for every attention instance the block loop of each warpgroup, as the
instructions from each of its waits to the next (sass_pipeline.py).

  kernel_resources.py [MODULE] [--tables] [--kernels REGEX] [--check] [--check-pipeline]
                      [--require-sass OPCODE[@REGEX] ...]

--tables prints the report; without it one line says what was checked, with every failure above it.
--check fails (exit status 1) when a kernel has a stack frame, local memory, or any local load or
store in its SASS (a spill); --check-pipeline when an attention instance's block loops are not
pipelined as designed, or it needs more registers than the ceiling; --require-sass when a
selected kernel lacks an instruction (e.g. HGMMA); --kernels selects the kernels (a regular
expression searched in the readable name) for the report and the checks. The build keeps no
ptxas log, so the spill counts of `ptxas -v` are not at hand: the SASS itself is the record. (The
kernels' device assertions print a fixed format string, which needs no argument buffer on a
stack; the attention kernel's print nothing on the GPU, see sass_pipeline.py.)
"""
import argparse
import dataclasses
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import sass_pipeline

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_MODULE = ROOT / "build" / "sm90" / "_vorel_mla_qgsddurmm4eh6.abi3.so"

ACCESS_WIDTH = {"U8": 1, "S8": 1, "U16": 2, "S16": 2, "64": 8, "128": 16}


@dataclasses.dataclass
class Kernel:
    name: str = ""  # readable
    registers: int = 0
    stack: int = 0
    local: int = 0
    shared: int = 0
    spill_loads: int = 0  # bytes read by LDL
    spill_stores: int = 0  # bytes written by STL
    code: list = dataclasses.field(default_factory=list)  # sass_pipeline.Instruction

    def faults(self):
        found = []
        if self.spill_loads or self.spill_stores:
            found.append(f"spills: {self.spill_stores} bytes stored, {self.spill_loads} bytes loaded")
        if self.local:
            found.append(f"{self.local} bytes of local memory")
        if self.stack:
            found.append(f"stack frame of {self.stack} bytes")
        return found

    def has(self, opcode):
        return any(ins.is_(opcode) for ins in self.code)


def cuobjdump() -> str:
    # The environment's own packages first, then those it sees through its path (a worktree's
    # environment reaches the main one's that way).
    places = [sysconfig.get_paths()["purelib"]] + [p for p in sys.path if p.endswith("site-packages")]
    venv_tool = [tool for place in places for tool in sorted(pathlib.Path(place).glob("nvidia/*/bin/cuobjdump"))]
    tool = str(venv_tool[0]) if venv_tool else shutil.which("cuobjdump")
    if not tool:
        sys.exit("cuobjdump not found: install the nvidia-cuda-cuobjdump wheel (make deps)")
    return tool


def dumps(module: pathlib.Path, *options: str) -> list:
    """cuobjdump's output for each option, the tools run side by side (each takes seconds)."""
    runs = [subprocess.Popen([cuobjdump(), option, str(module)], stdout=subprocess.PIPE, text=True)
            for option in options]
    outputs = [run.communicate()[0] for run in runs]
    for run in runs:
        if run.returncode:
            raise subprocess.CalledProcessError(run.returncode, run.args)
    return outputs


def read_resource_usage(text: str, kernels: dict):
    current = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Function "):
            name = line[len("Function "):].rstrip(":")
            current = kernels.setdefault(name, Kernel())
        elif current and line.startswith("REG:"):
            fields = dict(item.split(":", 1) for item in line.split())
            current.registers, current.stack = int(fields["REG"]), int(fields["STACK"])
            current.local, current.shared = int(fields["LOCAL"]), int(fields["SHARED"])
            current = None


def access_bytes(opcode: str) -> int:
    return ACCESS_WIDTH.get(opcode.split(".")[-1], 4)


def read_function_sass(kernel: Kernel, lines: list):
    kernel.code = sass_pipeline.parse(lines)
    for ins in kernel.code:
        if ins.is_("LDL"):
            kernel.spill_loads += access_bytes(ins.opcode)
        elif ins.is_("STL"):
            kernel.spill_stores += access_bytes(ins.opcode)


def read_sass(text: str, kernels: dict):
    parts = re.split(r"^\s*Function : (\S+)\s*$", text, flags=re.M)
    for name, body in zip(parts[1::2], parts[2::2]):
        read_function_sass(kernels.setdefault(name, Kernel()), body.splitlines())


def readable(demangled: str) -> str:
    """Drops the return type and the parameter list: the template arguments tell instances apart."""
    if demangled.endswith(")"):
        depth = 0
        for i in range(len(demangled) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(demangled[i], 0)
            if depth == 0:
                demangled = demangled[:i]
                break
    return demangled.removeprefix("void ")


def load(module: pathlib.Path) -> list:
    kernels = {}
    usage, sass = dumps(module, "--dump-resource-usage", "--dump-sass")
    read_resource_usage(usage, kernels)
    read_sass(sass, kernels)
    names = list(kernels)
    demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                               text=True).stdout.splitlines()
    for mangled, name in zip(names, demangled):
        kernels[mangled].name = readable(name)
    return sorted(kernels.values(), key=lambda k: k.name)


def attention_instances(kernels: list) -> list:
    return [(k, sass_pipeline.attention_instance(k.name, k.code)) for k in kernels
            if sass_pipeline.ATTENTION_KERNEL.search(k.name)]


def print_report(module: pathlib.Path, kernels: list):
    print(f"{module}: {len(kernels)} kernels")
    print("bytes of stack frame, local and static shared memory; bytes of the SASS's local stores (spill st)"
          " and loads (spill ld)")
    print(f"{'regs':>5} {'stack':>6} {'local':>6} {'shared':>7} {'spill st':>8} {'spill ld':>8}  kernel")
    for k in kernels:
        print(f"{k.registers:>5} {k.stack:>6} {k.local:>6} {k.shared:>7} {k.spill_stores:>8} {k.spill_loads:>8}"
              f"  {k.name}")
    instances = attention_instances(kernels)
    if instances:
        print("\nblock loops: each wait, barrier or arrive [instructions to the next, the last round the back edge]")
    for k, inst in instances:
        print(f"{k.name}")
        print("\n".join(sass_pipeline.report_lines(inst)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module", nargs="?", type=pathlib.Path, default=DEFAULT_MODULE)
    parser.add_argument("--tables", action="store_true", help="print the resources of every kernel and the block loops")
    parser.add_argument("--kernels", default="", help="regular expression searched in the readable kernel names")
    parser.add_argument("--check", action="store_true",
                        help="fail when a kernel has a stack frame, uses local memory or spills")
    parser.add_argument("--check-pipeline", action="store_true",
                        help="fail when an attention instance's block loops are serialised or its registers exceed "
                             f"{sass_pipeline.REGISTER_CEILING}")
    parser.add_argument("--require-sass", action="append", default=[], metavar="OPCODE[@REGEX]",
                        help="fail when a selected kernel (one matching REGEX) has no instruction OPCODE (or "
                             "OPCODE.*)")
    args = parser.parse_args()

    kernels = [k for k in load(args.module) if re.search(args.kernels, k.name)]
    if args.tables:
        print_report(args.module, kernels)
    failures = []
    if not kernels:
        failures.append(f"no kernel matches {args.kernels!r}")
    failures += [f"no kernel matches {pattern!r} to hold {op}" for op, pattern in requirements(args)
                 if kernels and not any(re.search(pattern, k.name) for k in kernels)]
    for k in kernels:
        if args.check:
            failures += [f"{k.name}: {fault}" for fault in k.faults()]
        failures += [f"{k.name}: no {op} instruction" for op, pattern in requirements(args)
                     if re.search(pattern, k.name) and not k.has(op)]
    if args.check_pipeline:
        instances = attention_instances(kernels)
        if not instances:
            failures.append("no attention kernel instance to check the pipeline of")
        for k, inst in instances:
            failures += [f"{k.name}: {fault}" for fault in sass_pipeline.pipeline_faults(inst, k.registers)]
    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    print(summary(args, kernels, failures))
    sys.exit(1 if failures else 0)


def requirements(args) -> list:
    """(opcode, kernel name pattern) of each --require-sass."""
    return [tuple(r.split("@", 1)) if "@" in r else (r, "") for r in args.require_sass]


def summary(args, kernels: list, failures: list) -> str:
    """One line: the module, the kernels selected, what was checked and the verdict."""
    checked = []
    if args.check:
        checked.append("no stack frame, local memory or spill")
    if args.check_pipeline:
        checked.append(f"block loops of {len(attention_instances(kernels))} attention instances pipelined, "
                       f"registers within {sass_pipeline.REGISTER_CEILING}")
    if args.require_sass:
        checked.append("holding " + " and ".join(args.require_sass))
    module = args.module.resolve()
    name = module.relative_to(ROOT) if module.is_relative_to(ROOT) else module
    selection = f" matching {args.kernels!r}" if args.kernels else ""
    verdict = f"{len(failures)} FAILED" if failures else "ok"
    return f"{name}: {len(kernels)} kernels{selection}; {'; '.join(checked) or 'nothing checked'}: {verdict}"



if __name__ == "__main__":
    main()
