"""Runs a build command and shows its progress, not its output: the build tool's step lines
("[n/N] ..." as ninja reports each finished step, the object's path shortened to its file), and a
line every HEARTBEAT seconds without one, so that a long compile step still shows that work goes
on and how much is left. The whole output goes to LOG; when the command fails, LOG is printed.

  build_progress.py LABEL LOG COMMAND [ARGUMENT ...]

With ninja as COMMAND, a dry run first counts the steps, so even the first heartbeat says how many
there are.
"""
import pathlib
import re
import subprocess
import sys
import threading
import time

HEARTBEAT = 15.0  # seconds
STEP = re.compile(r"^\s*\[(\d+)/(\d+)\] (.*)$")


def shortened(description: str) -> str:
    """'Building CXX object a/CMakeFiles/b.dir/c.cpp.o' -> 'Building CXX object c.cpp'."""
    return re.sub(r" \S*/([^/\s]+?)(\.o|\.obj)?$", r" \1", description)


def step_count(command: list) -> int:
    """The steps a ninja command will run, from its dry run; 0 if unknown."""
    if not pathlib.Path(command[0]).name.startswith("ninja"):
        return 0
    dry = subprocess.run(command + ["-n"], capture_output=True, text=True)
    counts = [int(m.group(2)) for m in map(STEP.match, dry.stdout.splitlines()) if m]
    return counts[-1] if counts else 0


def minutes(seconds: float) -> str:
    return f"{int(seconds) // 60}:{int(seconds) % 60:02d}"


class Progress:
    def __init__(self, label: str, total: int):
        self.label, self.done, self.total = label, 0, total
        self.start = self.last_line = time.monotonic()
        self.lock = threading.Lock()

    def say(self, text: str):
        with self.lock:
            print(f"{self.label}: {text}", flush=True)
            self.last_line = time.monotonic()

    def step(self, done: int, total: int, description: str):
        self.done, self.total = done, total
        self.say(f"[{done}/{total}] {shortened(description)}")

    def beat(self, finished: threading.Event):
        while not finished.wait(1.0):
            if time.monotonic() - self.last_line >= HEARTBEAT:
                of = f"/{self.total}" if self.total else ""
                self.say(f"{self.done}{of} steps done, {minutes(time.monotonic() - self.start)} so far")


def main():
    label, log, command = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3:]
    progress = Progress(label, step_count(command))
    if progress.total:
        progress.say(f"{progress.total} steps to run")
    elif not pathlib.Path(command[0]).name.startswith("ninja"):
        progress.say("started")
    finished = threading.Event()
    threading.Thread(target=progress.beat, args=(finished,), daemon=True).start()
    with open(log, "a") as record:
        run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        for line in run.stdout:
            record.write(line)
            step = STEP.match(line.rstrip("\n"))
            if step:
                progress.step(int(step.group(1)), int(step.group(2)), step.group(3))
        status = run.wait()
    finished.set()
    if status != 0:
        print(log.read_text(), end="", file=sys.stderr)
        print(f"{label}: failed (exit status {status}) after {minutes(time.monotonic() - progress.start)}; "
              f"the output above is in {log}", file=sys.stderr)
    sys.exit(status)


if __name__ == "__main__":
    main()
