#!/usr/bin/env bash
# A 24-megapixel photo, whole process: `quorvel denoise photo.jpg -o out.png`
# against OpenCV's fastNlMeansDenoisingColored on the same decoded image,
# at one thread count (default: all cores), with wall seconds, peak memory
# and the PSNR of both against the clean mosaic.
#
#   bench/photo_speed.sh DATASET_FOLDER [threads [path/to/quorvel]]
#
# The photo: 6000x4000 (width x height), a mosaic of 400x400 tiles made from
# the dataset's images (each resized to 400x400, used in turn), seeded
# Gaussian noise of sigma 10 on the 0-255 scale, saved as JPEG at quality 92
# with 4:2:0 chroma, as a phone would. quorvel runs with --sigma 10, the
# default profile, and writes a PNG. OpenCV is pinned with cv2.setNumThreads
# to the same count, h = hColor = 5 (0.5 sigma), template 7, search 21, and
# is timed on its call alone (its decode and write are not counted). Needs
# Debian's /usr/bin/python3 with python3-opencv, python3-pil and numpy.
set -euo pipefail

dataset="${1:?usage: $0 DATASET_FOLDER [threads [path/to/quorvel]]}"
threads="${2:-$(nproc)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quorvel="${3:-$root/build/cli/quorvel}"
python=/usr/bin/python3
work="$(mktemp -d -t quorvel_photo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
[[ -x "$quorvel" ]] || { echo "no quorvel program at $quorvel" >&2; exit 1; }
"$python" -c 'import cv2, numpy, PIL' 2>/dev/null ||
  { echo "$python cannot import cv2, numpy and PIL: apt-get install python3-opencv python3-numpy python3-pil" >&2; exit 1; }

"$python" - "$dataset" "$work" <<'EOF'
import pathlib, sys
import numpy as np
from PIL import Image
dataset, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
files = sorted(p for p in dataset.rglob("*") if p.suffix.lower() in (".png", ".jpg", ".jpeg", ".ppm", ".tif", ".tiff"))
if not files:
    sys.exit(f"no images in {dataset}")
tile, cols, rows = 400, 15, 10
mosaic = np.empty((rows * tile, cols * tile, 3), np.uint8)
for k in range(rows * cols):
    image = Image.open(files[k % len(files)]).convert("RGB").resize((tile, tile), Image.LANCZOS)
    r, c = divmod(k, cols)
    mosaic[r * tile:(r + 1) * tile, c * tile:(c + 1) * tile] = np.asarray(image)
Image.fromarray(mosaic).save(work / "clean.png")
noise = np.random.default_rng(1).normal(0.0, 10.0, mosaic.shape)
noisy = np.clip(np.rint(mosaic + noise), 0, 255).astype(np.uint8)
Image.fromarray(noisy).save(work / "photo.jpg", quality=92, subsampling=2)
EOF

start="$(date +%s.%N)"
/usr/bin/time -f '%M' -o "$work/peak" "$quorvel" denoise "$work/photo.jpg" -o "$work/out.png" --sigma 10 \
  -j "$threads" --json >"$work/quorvel.json"
end="$(date +%s.%N)"

"$python" - "$work" "$threads" "$start" "$end" <<'EOF'
import json, pathlib, sys, time
import cv2
import numpy as np
work, threads = pathlib.Path(sys.argv[1]), int(sys.argv[2])
wall = float(sys.argv[4]) - float(sys.argv[3])
peak = int((work / "peak").read_text().split()[-1]) / 1024.0
report = json.loads((work / "quorvel.json").read_text())
clean = cv2.imread(str(work / "clean.png"), cv2.IMREAD_COLOR).astype(np.float64)
def psnr(image):
    return 10 * np.log10(255.0 ** 2 / np.mean((image.astype(np.float64) - clean) ** 2))
noisy = cv2.imread(str(work / "photo.jpg"), cv2.IMREAD_COLOR)
cv2.setNumThreads(threads)
start = time.perf_counter()
out = cv2.fastNlMeansDenoisingColored(noisy, None, h=5, hColor=5, templateWindowSize=7, searchWindowSize=21)
opencv = time.perf_counter() - start
denoised = cv2.imread(str(work / "out.png"), cv2.IMREAD_COLOR)
seconds = report["seconds"]
print(f"6000x4000x3 JPEG 4:2:0 q92, sigma 10, {threads} threads")
print(f"quorvel whole process  {wall:7.2f} s  peak {peak:7.0f} MiB  PSNR {psnr(denoised):.2f} dB"
      f"  (streamed: {report['streamed']}; first stage {seconds['thr']:.2f} s, Wiener {seconds['wiener']:.2f} s)")
print(f"OpenCV call            {opencv:7.2f} s                     PSNR {psnr(out):.2f} dB")
print(f"quorvel / OpenCV       {wall / opencv:7.2f}   (noisy input: {psnr(noisy):.2f} dB)")
EOF
