#!/usr/bin/env bash
# quorvel (default profile and `fast`) against OpenCV's
# fastNlMeansDenoisingColored on the same noisy images, one thread and all
# cores, with the PSNR of both against the clean image. Two modes:
#
# - process: the wall time of `quorvel denoise noisy.png -o out.png`
#   (program start, reading, colour conversion, both stages, writing) and,
#   in brackets, of the two stages alone as it reports them (a streamed run
#   overlaps them: the longer of the two); OpenCV's call is timed alone.
# - in-process: the library call quorvel::denoise on the 8-bit noisy image
#   already in memory (bench/inprocess_speed.cpp) against OpenCV's call on
#   the same 8-bit array.
# Both modes and OpenCV take the same 8-bit noisy image (the noise rounded
# and clipped, as OpenCV requires).
#
# On 512x512 each side takes the best of three rounds, and in a round
# OpenCV and the library call the best of two calls in one process; on
# 2048x2048 one round of one call. The rounds time OpenCV, the process and
# the library call in turn, each profile against its own OpenCV timing.
# OpenCV is pinned with cv2.setNumThreads to quorvel's thread count, and
# runs with h = hColor = 12.5 (0.5 sigma, the point of the filter-strength
# grid of bench/cbsd68_quality.py), templateWindowSize 7, searchWindowSize
# 21. Ratios are quorvel / OpenCV (below 1: quorvel is faster).
#
#   bench/speed_vs_opencv.sh [path/to/quorvel [path/to/quorvel_inprocess_speed]]
#
# Defaults: build/cli/quorvel and build/bench/quorvel_inprocess_speed (a
# build with -DQUORVEL_BUILD_BENCHMARKS=ON). Images: fixtures/astronaut.ppm
# (512x512x3) and the same image tiled 4x4 (2048x2048x3). Noise: sigma 25
# with a fixed seed. Needs Debian's /usr/bin/python3 with python3-opencv and
# numpy.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
quorvel="${1:-$root/build/cli/quorvel}"
inprocess="${2:-$root/build/bench/quorvel_inprocess_speed}"
python=/usr/bin/python3
sigma=25
seed=1
cores="$(nproc)"
work="$(mktemp -d -t quorvel_speed.XXXXXX)"
trap 'rm -rf "$work"' EXIT

[[ -x "$quorvel" ]] || { echo "no quorvel program at $quorvel" >&2; exit 1; }
[[ -x "$inprocess" ]] || { echo "no in-process timing program at $inprocess" >&2; exit 1; }
"$python" -c 'import cv2, numpy' 2>/dev/null ||
  { echo "$python cannot import cv2 and numpy: apt-get install python3-opencv python3-numpy" >&2; exit 1; }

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

# quorvel denoise, best of `repeats` runs; prints "process-seconds
# stage-seconds psnr" (the stages of the fastest run). The PSNR is taken
# afterwards, outside the timed runs.
run_quorvel() {
  local noisy="$1" clean="$2" threads="$3" profile="$4" repeats="$5" start end json best="" stages="" rating
  for ((r = 0; r < repeats; ++r)); do
    start="$(now)"
    json="$("$quorvel" denoise "$noisy" -o "$work/out.png" --overwrite --sigma "$sigma" -j "$threads" \
      --profile "$profile" --json)"
    end="$(now)"
    read -r elapsed seconds < <("$python" -c '
import json, sys
r = json.loads(sys.argv[1])
s = r["seconds"]
stages = max(s["thr"], s["wiener"]) if r["streamed"] else s["thr"] + s["wiener"]
print(float(sys.argv[2]) - float(sys.argv[3]), stages)
' "$json" "$end" "$start")
    if [[ -z "$best" ]] || (($(echo "$elapsed < $best" | bc -l))); then best="$elapsed" stages="$seconds"; fi
  done
  rating="$("$quorvel" compare "$clean" "$work/out.png" --json)"
  echo "$best" "$stages" "$("$python" -c 'import json, sys; print(json.loads(sys.argv[1])["psnr"])' "$rating")"
}

# OpenCV's call on an 8-bit image, pinned to `threads`, best of `repeats`;
# prints "seconds psnr".
run_opencv() {
  "$python" - "$1" "$2" "$3" "$4" <<'EOF'
import sys, time
import cv2
import numpy as np
noisy_path, clean_path, threads, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
cv2.setNumThreads(threads)
noisy = cv2.imread(noisy_path, cv2.IMREAD_COLOR)
clean = cv2.imread(clean_path, cv2.IMREAD_COLOR)
h = h_color = 12.5
best = float("inf")
for _ in range(repeats):
    start = time.perf_counter()
    out = cv2.fastNlMeansDenoisingColored(noisy, None, h=h, hColor=h_color, templateWindowSize=7, searchWindowSize=21)
    best = min(best, time.perf_counter() - start)
mse = np.mean((out.astype(np.float64) - clean.astype(np.float64)) ** 2)
print(best, 10 * np.log10(255.0 ** 2 / mse))
EOF
}

ratio() { echo "($1) / ($2)" | bc -l; }

heading='%-11s %-10s %-9s %-8s %18s %10s %10s %10s %10s\n'
line='%-11s %-10s %-9s %-8s %9.3f (%6.3f) %10.3f %10.2f %10.2f %10.2f\n'
in_line='%-11s %-10s %-9s %-8s %9.3f %8s %10.3f %10.2f %10.2f %10.2f\n'
printf "$heading" mode image threads profile "quorvel s (stages)" "OpenCV s" "q / OpenCV" "PSNR q dB" "PSNR cv dB"
# The smaller of two times, the first possibly empty.
smaller() { if [[ -z "$1" ]] || (($(echo "$2 < $1" | bc -l))); then echo "$2"; else echo "$1"; fi; }

for size in 512 2048; do
  clean="$work/clean$size.ppm"
  label="${size}x${size}"
  # Rounds, and calls of OpenCV and of the library in each round's process
  # (the first warms up).
  rounds=$((size == 512 ? 3 : 1))
  calls=$((size == 512 ? 2 : 1))
  "$quorvel" add-noise "$clean" -o "$work/noisy$size.ppm" --sigma "$sigma" --seed "$seed" --depth 8 >/dev/null
  "$quorvel" add-noise "$clean" -o "$work/noisy$size.png" --sigma "$sigma" --seed "$seed" --depth 8 >/dev/null
  for threads in 1 "$cores"; do
    shown="$threads"
    [[ "$threads" == "$cores" ]] && shown="all ($cores)"
    for profile in auto fast; do
      name="$profile"
      [[ "$profile" == auto ]] && name=default
      # Each round times OpenCV, the process and the library call in turn,
      # within seconds of each other, as this shared host's speed drifts
      # over minutes; each side keeps its best round.
      c="" q="" s="" qi=""
      for ((r = 0; r < rounds; ++r)); do
        read -r c1 cp < <(run_opencv "$work/noisy$size.ppm" "$clean" "$threads" "$calls")
        c="$(smaller "$c" "$c1")"
        read -r q1 s1 p < <(run_quorvel "$work/noisy$size.png" "$clean" "$threads" "$profile" 1)
        if [[ "$(smaller "$q" "$q1")" == "$q1" ]]; then q="$q1" s="$s1"; fi
        read -r qi1 pi < <("$inprocess" "$work/noisy$size.ppm" "$clean" "$sigma" "$threads" "$profile" "$calls")
        qi="$(smaller "$qi" "$qi1")"
      done
      printf "$line" process "$label" "$shown" "$name" "$q" "$s" "$c" "$(ratio "$q" "$c")" "$p" "$cp"
      printf "$in_line" in-process "$label" "$shown" "$name" "$qi" "" "$c" "$(ratio "$qi" "$c")" "$pi" "$cp"
      if [[ "$threads" == 1 ]]; then
        declare "one_$profile=$q" "one_stages_$profile=$s" "one_in_$profile=$qi"
      else
        one="one_$profile" one_stages="one_stages_$profile" one_in="one_in_$profile"
        printf '%-11s %-10s %s: parallel efficiency t1 / (%d x tN): process %.2f, stages %.2f, in-process %.2f\n' \
          "" "$label" "$name" "$cores" "$(ratio "${!one}" "$cores * $q")" "$(ratio "${!one_stages}" "$cores * $s")" \
          "$(ratio "${!one_in}" "$cores * $qi")"
      fi
    done
  done
done
