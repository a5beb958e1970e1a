#!/usr/bin/python3
"""In-process speed of quorvel.denoise against OpenCV's non-local means (and,
with --skimage, scikit-image's) on the same noisy 8-bit arrays (sigma 25, seed
2026): time, ratio quorvel / OpenCV and RGB PSNR, with one thread and with
--threads (default: every core), for the default profile and `fast`.

OpenCV and scikit-image are tuned as in cbsd68_quality.py (the same grids), on
the 512 x 512 image, and OpenCV is pinned with cv2.setNumThreads to quorvel's
thread count. Each time is the best of --repeats calls. scikit-image's
denoise_nl_means has no threads; its time is the same in both rows. Needs
python3-opencv (and python3-skimage with --skimage).

    PYTHONPATH=build/python /usr/bin/python3 bench/python_speed.py [--threads N] [--sizes 512 2048] [--skimage]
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
    """The clean image in [0, 1] and its noisy copy rounded to 8 bits."""
    clean = quality.read_ppm(Path(__file__).resolve().parents[1] / "fixtures" / "astronaut.ppm")
    tiles = size // clean.shape[0]
    clean = np.tile(clean, (tiles, tiles, 1))
    rng = np.random.default_rng(2026)
    noisy = clean + rng.normal(0.0, SIGMA / 255.0, clean.shape)
    return clean, np.clip(np.rint(noisy * 255.0), 0, 255).astype(np.uint8)


def opencv(noisy8, params, threads):
    import cv2
    cv2.setNumThreads(threads)
    out = cv2.fastNlMeansDenoisingColored(np.ascontiguousarray(noisy8[:, :, ::-1]), None, *params, 7, 21)
    return out[:, :, ::-1].astype(np.float64) / 255.0


def tuned_opencv(clean, noisy):
    grid = [(h * SIGMA, hc * SIGMA) for h in (0.3, 0.4, 0.5, 0.65, 0.8, 0.95) for hc in (0.3, 0.5, 0.8, 1.1, 1.4)]
    return max(grid, key=lambda p: quality.psnr(clean, opencv(noisy, p, 0)))


def tuned_skimage(clean, noisy):
    grid = [(f * SIGMA / 255.0,) for f in (0.25, 0.32, 0.4, 0.5, 0.6, 0.7, 0.85, 1.0)]
    noisy01 = noisy.astype(np.float64) / 255.0
    return max(grid, key=lambda p: quality.psnr(clean, quality.skimage_denoise(noisy01, SIGMA, *p)))


def timed(run, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        estimate = run()
        best = min(best, time.perf_counter() - start)
    return best, estimate


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skimage", action="store_true", help="add scikit-image's column (slow)")
    args = parser.parse_args()
    opencv_params = tuned_opencv(*noisy_pair(512))
    skimage_params = tuned_skimage(*noisy_pair(512)) if args.skimage else None
    print(f"tuned on 512x512: OpenCV h, hColor = {opencv_params}"
          + (f", scikit-image h = {skimage_params[0]:.4f}" if args.skimage else ""))
    heading = "| image | threads | profile | quorvel | OpenCV | quorvel / OpenCV |" + (" scikit-image |" if args.skimage else "")
    print(heading)
    print("|---" * (heading.count("|") - 1) + "|")
    for size in args.sizes:
        clean, noisy = noisy_pair(size)
        repeats = args.repeats if size <= 512 else 1
        if args.skimage:
            noisy01 = noisy.astype(np.float64) / 255.0
            skimage_time, skimage_out = timed(lambda: quality.skimage_denoise(noisy01, SIGMA, *skimage_params), 1)
        for threads in (1, args.threads):
            cv_time, cv_out = timed(lambda: opencv(noisy, opencv_params, threads), repeats)
            for profile in ("auto", "fast"):
                q_time, q_out = timed(lambda: quorvel.denoise(noisy, SIGMA, profile=profile, threads=threads), repeats)
                cells = [profile if profile != "auto" else "default",
                         f"{q_time:.3f} s, {quality.psnr(clean, q_out.astype(np.float64) / 255.0):.2f} dB",
                         f"{cv_time:.3f} s, {quality.psnr(clean, cv_out):.2f} dB",
                         f"{q_time / cv_time:.2f}"]
                if args.skimage:
                    cells.append(f"{skimage_time:.2f} s, {quality.psnr(clean, skimage_out):.2f} dB")
                print(f"| {size}x{size}x3 | {threads} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
