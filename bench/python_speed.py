#!/usr/bin/python3
"""In-process speed of quorvel.denoise against OpenCV's and scikit-image's
non-local means on the same noisy arrays (sigma 25, seed 2026): time, ratio to
quorvel and RGB PSNR, with one thread and with --threads (default: every core).

The other two are tuned as in cbsd68_quality.py (the same grids), on the
512 x 512 image. scikit-image's denoise_nl_means has no threads; its time is
the same in both rows. Needs python3-opencv and python3-skimage.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_speed.py [--threads N] [--sizes 512 2048]
"""
import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cbsd68_quality as quality  # noqa: E402
import quorvel  # noqa: E402

SIGMA = 25


def noisy_pair(size):
    clean = quality.read_ppm(Path(__file__).resolve().parents[1] / "fixtures" / "astronaut.ppm")
    tiles = size // clean.shape[0]
    clean = np.tile(clean, (tiles, tiles, 1))
    rng = np.random.default_rng(2026)
    return clean, clean + rng.normal(0.0, SIGMA / 255.0, clean.shape)


def opencv(noisy, params, threads):
    import cv2
    cv2.setNumThreads(threads)
    rgb8 = np.clip(np.rint(noisy * 255.0), 0, 255).astype(np.uint8)
    out = cv2.fastNlMeansDenoisingColored(np.ascontiguousarray(rgb8[:, :, ::-1]), None, *params, 7, 21)
    return out[:, :, ::-1].astype(np.float64) / 255.0


def tuned(clean, noisy):
    opencv_grid = [(h * SIGMA, hc * SIGMA) for h in (0.3, 0.4, 0.5, 0.65, 0.8, 0.95) for hc in (0.3, 0.5, 0.8, 1.1, 1.4)]
    skimage_grid = [(f * SIGMA / 255.0,) for f in (0.25, 0.32, 0.4, 0.5, 0.6, 0.7, 0.85, 1.0)]
    best_opencv = max(opencv_grid, key=lambda p: quality.psnr(clean, opencv(noisy, p, 0)))
    best_skimage = max(skimage_grid, key=lambda p: quality.psnr(clean, quality.skimage_denoise(noisy, SIGMA, *p)))
    return best_opencv, best_skimage


def timed(run):
    start = time.perf_counter()
    estimate = run()
    return time.perf_counter() - start, estimate


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048])
    args = parser.parse_args()
    opencv_params, skimage_params = tuned(*noisy_pair(512))
    print(f"tuned on 512x512: OpenCV h, hColor = {opencv_params}, scikit-image h = {skimage_params[0]:.4f}")
    print("| image | threads | quorvel | OpenCV | scikit-image |")
    print("|---|---|---|---|---|")
    for size in args.sizes:
        clean, noisy = noisy_pair(size)
        skimage_time, skimage_out = timed(lambda: quality.skimage_denoise(noisy, SIGMA, *skimage_params))
        for threads in (1, args.threads):
            q_time, q_out = timed(lambda: quorvel.denoise(noisy, SIGMA, threads=threads))
            cv_time, cv_out = timed(lambda: opencv(noisy, opencv_params, threads))
            cells = [f"{q_time:.2f} s, {quality.psnr(clean, np.clip(q_out, 0, 1)):.2f} dB"]
            for seconds, estimate in ((cv_time, cv_out), (skimage_time, skimage_out)):
                cells.append(f"{seconds:.2f} s ({seconds / q_time:.2f}x), {quality.psnr(clean, estimate):.2f} dB")
            print(f"| {size}x{size}x3 | {threads} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
