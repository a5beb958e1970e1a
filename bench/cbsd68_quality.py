#!/usr/bin/python3
"""Mean RGB PSNR on CBSD68 for quorvel, OpenCV's non-local means and
scikit-image's non-local means, on the same noisy inputs.

The C++ program quorvel_quality_bench adds seeded Gaussian noise (double,
unclipped) to each image, writes the noisy inputs as .npy files and denoises
them with the default profile; this script then runs the two other denoisers
on those very files. OpenCV gets 8-bit input (the noisy values clipped and
rounded), as its API requires; scikit-image gets the float values. Their
filter strengths are tuned per sigma on the first few images.

Needs Debian's python3-opencv and python3-skimage (run it with /usr/bin/python3)
and pngtopnm (netpbm). Usage:

  /usr/bin/python3 bench/cbsd68_quality.py ../shared/data/CBSD68 \
      [--bench build/bench/quorvel_quality_bench] [--sigmas 15,25,35,50]
"""

import argparse
import csv
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# Figures this system's default profile is expected to reach (mean RGB PSNR, dB).
EXPECTED = {15: 33.52, 25: 30.71, 35: 28.89, 50: 27.38}


def psnr(clean, estimate):
    mse = np.mean((clean - estimate) ** 2)
    return 10.0 * np.log10(1.0 / mse)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"{path}: expected an 8-bit binary PPM")
    cols, rows = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, dtype=np.uint8, count=rows * cols * 3, offset=pos)
    return pixels.reshape(rows, cols, 3).astype(np.float64) / 255.0


def opencv_denoise(noisy, sigma, h, h_color):
    import cv2
    cv2.setNumThreads(1)
    rgb8 = np.clip(np.rint(noisy * 255.0), 0, 255).astype(np.uint8)
    bgr = np.ascontiguousarray(rgb8[:, :, ::-1])
    out = cv2.fastNlMeansDenoisingColored(bgr, None, h, h_color, 7, 21)
    return out[:, :, ::-1].astype(np.float64) / 255.0


def skimage_denoise(noisy, sigma, h):
    from skimage.restoration import denoise_nl_means
    out = denoise_nl_means(noisy, patch_size=7, patch_distance=11, h=h, fast_mode=True,
                           sigma=sigma / 255.0, channel_axis=-1)
    return np.clip(out, 0.0, 1.0)


def run_case(case):
    """One denoiser on one noisy file: (psnr, seconds)."""
    method, clean_path, noisy_path, sigma, params = case
    clean = read_ppm(clean_path)
    noisy = np.load(noisy_path)
    start = time.perf_counter()
    if method == "opencv":
        estimate = opencv_denoise(noisy, sigma, *params)
    else:
        estimate = skimage_denoise(noisy, sigma, *params)
    return psnr(clean, estimate), time.perf_counter() - start


def mean_psnr(pool, method, items, sigma, params):
    results = pool.map(run_case, [(method, c, n, sigma, params) for c, n in items])
    return float(np.mean([r[0] for r in results])), float(np.mean([r[1] for r in results]))


def tune(pool, method, items, sigma):
    """Best parameters on the tuning images over a grid relative to sigma."""
    if method == "opencv":
        grid = [(h * sigma, hc * sigma) for h in (0.3, 0.4, 0.5, 0.65, 0.8, 0.95) for hc in (0.3, 0.5, 0.8, 1.1, 1.4)]
    else:
        grid = [(f * sigma / 255.0,) for f in (0.25, 0.32, 0.4, 0.5, 0.6, 0.7, 0.85, 1.0)]
    cases = [(method, c, n, sigma, params) for params in grid for c, n in items]
    results = pool.map(run_case, cases)
    count = len(items)
    scores = [np.mean([r[0] for r in results[g * count:(g + 1) * count]]) for g in range(len(grid))]
    best = int(np.argmax(scores))
    return grid[best], float(scores[best])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dataset", help="folder of the CBSD68 PNG files")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "bench", "quorvel_quality_bench"),
                        help="the quorvel_quality_bench program")
    parser.add_argument("--sigmas", default="15,25,35,50")
    parser.add_argument("--seed", default="2026")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--tune-images", type=int, default=6, help="images the filter strengths are tuned on")
    parser.add_argument("--workdir", help="keep the converted and noisy images here (default: a temporary folder)")
    parser.add_argument("--quorvel-only", action="store_true")
    args = parser.parse_args()
    sigmas = [float(s) for s in args.sigmas.split(",")]

    pngs = sorted(f for f in os.listdir(args.dataset) if f.lower().endswith(".png"))
    if not pngs:
        sys.exit(f"no PNG files in {args.dataset}")
    temporary = None
    if args.workdir:
        workdir = args.workdir
        os.makedirs(workdir, exist_ok=True)
    else:
        temporary = tempfile.TemporaryDirectory(prefix="cbsd68_")
        workdir = temporary.name
    clean_dir = os.path.join(workdir, "clean")
    noisy_dir = os.path.join(workdir, "noisy")
    os.makedirs(clean_dir, exist_ok=True)
    stems = []
    for name in pngs:
        stem = os.path.splitext(name)[0]
        ppm = os.path.join(clean_dir, stem + ".ppm")
        if not os.path.exists(ppm):
            with open(ppm, "wb") as out:
                subprocess.run(["pngtopnm", os.path.join(args.dataset, name)], stdout=out, check=True)
        stems.append(stem)

    table = os.path.join(workdir, "quorvel.csv")
    command = [args.bench, "--sigmas", args.sigmas, "--seed", args.seed, "--threads", str(args.jobs),
               "--noisy-dir", noisy_dir, "--csv", table] + [os.path.join(clean_dir, s + ".ppm") for s in stems]
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    print(f"quorvel: {len(stems)} images x {len(sigmas)} sigmas in {time.perf_counter() - start:.1f} s "
          f"({args.jobs} images at a time)")

    quorvel = {}
    with open(table) as f:
        for row in csv.DictReader(f):
            entry = quorvel.setdefault(float(row["sigma"]), {"psnr": [], "seconds": [], "profile": row["profile"]})
            entry["psnr"].append(float(row["psnr_final"]))
            entry["seconds"].append(float(row["thr_seconds"]) + float(row["wiener_seconds"]))

    lines = []
    with multiprocessing.Pool(args.jobs) as pool:
        for sigma in sigmas:
            tag = f"{sigma:g}"
            items = [(os.path.join(clean_dir, s + ".ppm"), os.path.join(noisy_dir, f"{s}_s{tag}.npy")) for s in stems]
            q = quorvel[sigma]
            line = {"sigma": sigma, "expected": EXPECTED.get(int(sigma)), "quorvel": np.mean(q["psnr"]),
                    "quorvel_s": np.mean(q["seconds"]), "profile": q["profile"]}
            if not args.quorvel_only:
                tuning = items[:args.tune_images]
                for method in ("opencv", "skimage"):
                    params, _ = tune(pool, method, tuning, sigma)
                    line[method], line[method + "_s"] = mean_psnr(pool, method, items, sigma, params)
                    line[method + "_params"] = params
            lines.append(line)
            print(f"sigma {tag} done", flush=True)

    print()
    print(f"CBSD68, {len(stems)} images, mean RGB PSNR (dB); seconds per image (one thread each, {args.jobs} images at a time)")
    print("sigma | expected | quorvel (profile)      | OpenCV NLM (h, hColor)     | scikit-image NLM (h)")
    for line in lines:
        expected = f"{line['expected']:.2f}" if line["expected"] else "  -  "
        text = (f"{line['sigma']:5g} | {expected:>8} | {line['quorvel']:5.2f} {line['quorvel_s']:5.2f} s "
                f"({line['profile']:<6})")
        if "opencv" in line:
            h, hc = line["opencv_params"]
            (hs,) = line["skimage_params"]
            text += (f" | {line['opencv']:5.2f} {line['opencv_s']:5.2f} s ({h:4.1f}, {hc:4.1f})"
                     f" | {line['skimage']:5.2f} {line['skimage_s']:5.2f} s ({hs * 255:4.1f}/255)")
        print(text)
    if temporary is not None:
        temporary.cleanup()


if __name__ == "__main__":
    main()
