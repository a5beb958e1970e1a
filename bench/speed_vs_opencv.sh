#!/usr/bin/env bash
# Wall time of `quorvel denoise` (default profile) against OpenCV's
# fastNlMeansDenoisingColored on the same noisy images, one thread and all
# cores, with the PSNR of both against the clean image.
#
#   bench/speed_vs_opencv.sh [path/to/quorvel]   (default: build/cli/quorvel)
#
# Images: fixtures/astronaut.ppm (512x512x3) and the same image tiled 4x4
# (2048x2048x3). Noise: sigma 25 with a fixed seed, kept in float for
# quorvel (uncompressed float TIFF in and out); OpenCV takes the same noise
# clipped and rounded to 8 bits, as it requires. OpenCV runs with h = hColor = 12.5 (0.5 sigma, the point of the
# filter-strength grid of bench/cbsd68_quality.py), templateWindowSize 7,
# searchWindowSize 21.
#
# quorvel's time is that of the whole process (reading, colour conversion,
# both stages, writing) and, in brackets, of the two stages alone as it
# reports them; OpenCV's is that of the call alone. The ratio uses the process time.
# Needs Debian's /usr/bin/python3 with python3-opencv and numpy, and oiiotool
# (openimageio-tools).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
quorvel="${1:-$root/build/cli/quorvel}"
python=/usr/bin/python3
sigma=25
seed=1
cores="$(nproc)"
work="$(mktemp -d -t quorvel_speed.XXXXXX)"
trap 'rm -rf "$work"' EXIT

[[ -x "$quorvel" ]] || { echo "no quorvel program at $quorvel" >&2; exit 1; }

cp "$root/fixtures/astronaut.ppm" "$work/clean512.ppm"
"$python" - "$work/clean512.ppm" "$work/clean2048.ppm" <<'EOF'
import sys
import numpy as np
data = open(sys.argv[1], "rb").read()
header = data.split(maxsplit=4)
cols, rows = int(header[1]), int(header[2])
pixels = np.frombuffer(header[4], dtype=np.uint8, count=rows * cols * 3).reshape(rows, cols, 3)
tiled = np.tile(pixels, (4, 4, 1))
with open(sys.argv[2], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (tiled.shape[1], tiled.shape[0]))
    f.write(tiled.tobytes())
EOF

now() { date +%s.%N; }

# quorvel denoise; prints "process-seconds stage-seconds psnr". The PSNR is
# taken afterwards, outside the timed run.
run_quorvel() {
  local noisy="$1" clean="$2" threads="$3" start end json rating
  start="$(now)"
  json="$("$quorvel" denoise "$noisy" -o "$work/out.tif" --sigma "$sigma" -j "$threads" --json)"
  end="$(now)"
  rating="$("$quorvel" compare "$clean" "$work/out.tif" --json)"
  "$python" -c '
import json, sys
r = json.loads(sys.argv[1])
print(float(sys.argv[3]) - float(sys.argv[4]), r["seconds"]["thr"] + r["seconds"]["wiener"], json.loads(sys.argv[2])["psnr"])
' "$json" "$rating" "$end" "$start"
}

# OpenCV; prints "seconds psnr". threads 1 sets one thread, 0 keeps its default.
run_opencv() {
  "$python" - "$1" "$2" "$3" <<'EOF'
import sys, time
import cv2
import numpy as np
noisy_path, clean_path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
if threads == 1:
    cv2.setNumThreads(1)
noisy = cv2.imread(noisy_path, cv2.IMREAD_COLOR)
clean = cv2.imread(clean_path, cv2.IMREAD_COLOR)
h = h_color = 12.5
start = time.perf_counter()
out = cv2.fastNlMeansDenoisingColored(noisy, None, h=h, hColor=h_color, templateWindowSize=7, searchWindowSize=21)
seconds = time.perf_counter() - start
mse = np.mean((out.astype(np.float64) - clean.astype(np.float64)) ** 2)
print(seconds, 10 * np.log10(255.0 ** 2 / mse))
EOF
}

printf '%-10s %-9s %18s %10s %10s %12s %12s\n' image threads "quorvel s (stages)" "OpenCV s" "q / OpenCV" "PSNR q dB" "PSNR cv dB"
for size in 512 2048; do
  clean="$work/clean$size.ppm"
  "$quorvel" add-noise "$clean" -o "$work/zipped$size.tif" --sigma "$sigma" --seed "$seed" --depth float >/dev/null
  # Uncompressed: the output keeps the input's encoding, and zip on float
  # samples would cost more than the denoising of a small image.
  oiiotool "$work/zipped$size.tif" --compression none -o "$work/noisy$size.tif"
  "$quorvel" add-noise "$clean" -o "$work/noisy$size.png" --sigma "$sigma" --seed "$seed" --depth 8 >/dev/null
  read -r q1 s1 p1 < <(run_quorvel "$work/noisy$size.tif" "$clean" 1)
  read -r qn sn pn < <(run_quorvel "$work/noisy$size.tif" "$clean" "$cores")
  read -r c1 cp1 < <(run_opencv "$work/noisy$size.png" "$clean" 1)
  read -r cn cpn < <(run_opencv "$work/noisy$size.png" "$clean" 0)
  label="${size}x${size}"
  printf '%-10s %-9s %9.3f (%6.3f) %10.3f %10.2f %12.2f %12.2f\n' "$label" 1 "$q1" "$s1" "$c1" \
    "$(echo "$q1 / $c1" | bc -l)" "$p1" "$cp1"
  printf '%-10s %-9s %9.3f (%6.3f) %10.3f %10.2f %12.2f %12.2f\n' "$label" "all ($cores)" "$qn" "$sn" "$cn" \
    "$(echo "$qn / $cn" | bc -l)" "$pn" "$cpn"
  printf '%-10s quorvel parallel efficiency t1 / (%d x tN): %.2f (stages alone: %.2f)\n' "$label" "$cores" \
    "$(echo "$q1 / ($cores * $qn)" | bc -l)" "$(echo "$s1 / ($cores * $sn)" | bc -l)"
done
