"""What bench/clone and bench/snapshot share: building, the stand-in server and timing."""
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir():
    return os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")


def build(build, targets):
    subprocess.run(["cmake", "--build", build, "--target", *targets], check=True, stdout=subprocess.DEVNULL)


def cli_has_command(cli, name):
    usage = subprocess.run([cli, "--help"], capture_output=True, text=True).stdout
    return re.search(rf"^\s+{re.escape(name)}\b", usage, re.MULTILINE) is not None


class BenchServer:
    """git_bench_server in the background; `env` is our environment with its exports."""

    def __init__(self, build, *args):
        self.process = subprocess.Popen([os.path.join(build, "bench", "git_bench_server"), *map(str, args)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.env = dict(os.environ)
        for line in self.process.stdout:
            if line.startswith("# ready"):
                return
            if line.startswith("export "):
                name, _, value = line[len("export "):].rstrip("\n").partition("=")
                self.env[name] = shlex.split(value)[0] if value else ""
        raise RuntimeError(f"git_bench_server ended before it was ready (exit {self.process.wait()})")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # Closing its stdin ends it; it removes its temporary HOME and stops the Git server.
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()


def timed(argv, env, **kwargs):
    started = time.monotonic()
    result = subprocess.run(argv, env=env, **kwargs)
    return time.monotonic() - started, result


def interleaved(rounds, runs):
    """Runs each named function once per round, alternating the order; seconds by name."""
    seconds = {name: [] for name in runs}
    names = list(runs)
    for round_ in range(rounds):
        for name in (names if round_ % 2 == 0 else list(reversed(names))):
            seconds[name].append(runs[name]())
    return seconds


def report(label_ours, label_theirs, seconds, target):
    ours, theirs = seconds["ours"], seconds["theirs"]
    ratio = statistics.median(o / t for o, t in zip(ours, theirs))
    width = max(len(label_ours), len(label_theirs))
    print(f"  {label_ours:<{width}}  {statistics.median(ours):7.2f} s   rounds: " + " ".join(f"{s:.2f}" for s in ours))
    print(f"  {label_theirs:<{width}}  {statistics.median(theirs):7.2f} s   rounds: " +
          " ".join(f"{s:.2f}" for s in theirs))
    verdict = "met" if ratio <= target else "MISSED"
    print(f"  {'ratio (median of rounds)':<{width}}  {ratio:7.2f}     target <= {target:.2f}: {verdict}")
    return ratio <= target
