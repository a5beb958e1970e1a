#!/usr/bin/python3
"""quorvel.dask.denoise_files on a batch of 64 noisy 256 x 256 RGB images
(crops of the astronaut fixture, sigma 25) with a LocalCluster of 1, 2 and 4
single-thread worker processes on this machine, one thread per task: wall
time and images per second.

    PYTHONPATH=build/python QUORVEL_CLI=build/cli/quorvel /usr/bin/python3 bench/dask_batch.py
"""
import os
import subprocess
import tempfile
import time
from pathlib import Path

from distributed import Client, LocalCluster

import quorvel.dask

ROOT = Path(__file__).resolve().parents[1]


def main():
    program = os.environ["QUORVEL_CLI"]
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        crop = folder / "crop.ppm"
        subprocess.run(["oiiotool", str(ROOT / "fixtures" / "astronaut.ppm"), "--cut", "256x256+128+128", "-o",
                        str(crop)], check=True)
        inputs = []
        for n in range(64):
            path = folder / f"noisy{n:02}.png"
            subprocess.run([program, "add-noise", str(crop), "-o", str(path), "--sigma", "25", "--seed", str(n)],
                           check=True, capture_output=True)
            inputs.append(path)
        print("| workers | seconds | images/s |")
        print("|---|---|---|")
        for workers in (1, 2, 4):
            with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1",
                              dashboard_address=None) as cluster, Client(cluster) as client:
                start = time.perf_counter()
                table = quorvel.dask.denoise_files(inputs, folder / f"out{workers}", 25, client=client,
                                                   task_threads=1)
                seconds = time.perf_counter() - start
            assert all(row["status"] == "done" for row in table)
            print(f"| {workers} | {seconds:.1f} | {64 / seconds:.2f} |", flush=True)


if __name__ == "__main__":
    main()
