#!/usr/bin/env python3
"""Times two commands in interleaved pairs (A B, B A, A B, ...) and prints
each pair's ratio B / A of wall and CPU time, with their medians.

On a shared host the speed of a core drifts by tens of per cent from one
minute to the next; a change of a few per cent shows only in ratios of runs
made side by side, many times over.

    bench/interleaved_pairs.py [--pairs N] [--reported] "command A" "command B"

Each command runs through the shell, its output discarded. With --reported
the time of a run is the first number the command prints (a benchmark that
times its own call, such as quorvel_inprocess_speed) instead of its wall
time; the CPU time is always the whole process's (user + system).
"""

import argparse
import re
import resource
import statistics
import subprocess
import sys
import time


def run(command, reported):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(command, shell=True, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"interleaved_pairs: '{command}' exited with {done.returncode}:\n{done.stderr.strip()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if reported:
        number = re.search(r"[-+]?\d+(\.\d+)?([eE][-+]?\d+)?", done.stdout)
        if number is None:
            sys.exit(f"interleaved_pairs: '{command}' printed no number")
        wall = float(number.group(0))
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=10, help="pairs of runs (default 10)")
    parser.add_argument("--reported", action="store_true", help="time a run by the first number it prints")
    parser.add_argument("a", help="command A (the reference)")
    parser.add_argument("b", help="command B")
    args = parser.parse_args()
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")

    time_ratios, cpu_ratios = [], []
    print(f"{'pair':>4} {'A s':>9} {'B s':>9} {'B/A':>6} {'A cpu s':>9} {'B cpu s':>9} {'B/A':>6}")
    for pair in range(args.pairs):
        order = ("a", "b") if pair % 2 == 0 else ("b", "a")
        results = {side: run(getattr(args, side), args.reported) for side in order}
        (a_time, a_cpu), (b_time, b_cpu) = results["a"], results["b"]
        time_ratios.append(b_time / a_time)
        cpu_ratios.append(b_cpu / a_cpu if a_cpu > 0 else float("nan"))
        print(f"{pair + 1:>4} {a_time:9.4f} {b_time:9.4f} {time_ratios[-1]:6.3f} "
              f"{a_cpu:9.3f} {b_cpu:9.3f} {cpu_ratios[-1]:6.3f}", flush=True)
    print(f"median B/A: time {statistics.median(time_ratios):.3f} "
          f"({min(time_ratios):.3f}-{max(time_ratios):.3f}), cpu {statistics.median(cpu_ratios):.3f}")


if __name__ == "__main__":
    main()
