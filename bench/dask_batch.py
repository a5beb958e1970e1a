#!/usr/bin/python3
"""quorvel.dask.denoise_files on a batch of 64 noisy 256 x 256 RGB images
(crops of the astronaut fixture, sigma 25) with a LocalCluster of 1, 2 and 4
single-thread worker processes on this machine, one thread per task: wall
time and images per second. Then quorvel.dask.denoise_array on a 1024 x 1024
RGB uint8 array (the astronaut tiled 2 x 2, sigma 25) on 4 workers, one
thread per task, against quorvel.denoise in this process with 4 threads.

    PYTHONPATH=build/python QUORVEL_CLI=build/cli/quorvel /usr/bin/python3 bench/dask_batch.py
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from distributed import Client, LocalCluster

import quorvel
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

    import dask.array as da
    import numpy as np

    sys.path.insert(0, str(ROOT / "bench"))
    import cbsd68_quality as quality

    clean = np.tile(quality.read_ppm(ROOT / "fixtures" / "astronaut.ppm"), (2, 2, 1))
    rng = np.random.default_rng(2026)
    image = np.clip(np.rint((clean + rng.normal(0, 25 / 255, clean.shape)) * 255), 0, 255).astype(np.uint8)
    start = time.perf_counter()
    whole = quorvel.denoise(image, 25, threads=4)
    single = time.perf_counter() - start
    with LocalCluster(n_workers=4, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        start = time.perf_counter()
        strips = client.compute(quorvel.dask.denoise_array(da.from_array(image, chunks=(128, -1, -1)), 25)).result()
        spread = time.perf_counter() - start
    assert np.array_equal(strips, whole)
    print(f"1024x1024x3: one process, 4 threads {single:.1f} s; denoise_array on 4 workers {spread:.1f} s "
          "(equal bit for bit)")


if __name__ == "__main__":
    main()
