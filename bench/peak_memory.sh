#!/usr/bin/env bash
# Peak resident memory of `quorvel denoise` (default profile, sigma 25) on a
# large colour image, at the given thread counts, streamed (the default) and
# with --in-memory.
#
#   bench/peak_memory.sh [rows] [cols] [threads ...]   (default: 4000 6000 1 all)
#
# The image is fixtures/astronaut.ppm tiled to rows x cols, with noise kept
# in float. Prints the peak resident set size of the whole process and, for
# scale, the size of the image as M*N*3 doubles (how the program holds its
# input) and as singles (how the stages hold estimates and weight planes).
# Needs GNU time (/usr/bin/time) and Debian's /usr/bin/python3 with numpy.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
quorvel="${QUORVEL:-$root/build/cli/quorvel}"
rows="${1:-4000}"
cols="${2:-6000}"
shift $(( $# > 2 ? 2 : $# ))
threads=("$@")
((${#threads[@]} > 0)) || threads=(1 0)
work="$(mktemp -d -t quorvel_memory.XXXXXX)"
trap 'rm -rf "$work"' EXIT

[[ -x "$quorvel" ]] || { echo "no quorvel program at $quorvel (set QUORVEL)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time at /usr/bin/time (Debian package time)" >&2; exit 1; }

/usr/bin/python3 - "$root/fixtures/astronaut.ppm" "$work/clean.ppm" "$rows" "$cols" <<'EOF'
import sys
import numpy as np
data = open(sys.argv[1], "rb").read()
header = data.split(maxsplit=4)
c, r = int(header[1]), int(header[2])
pixels = np.frombuffer(header[4], dtype=np.uint8, count=r * c * 3).reshape(r, c, 3)
rows, cols = int(sys.argv[3]), int(sys.argv[4])
tiled = np.tile(pixels, (-(-rows // r), -(-cols // c), 1))[:rows, :cols]
with open(sys.argv[2], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (cols, rows))
    f.write(np.ascontiguousarray(tiled).tobytes())
EOF
"$quorvel" add-noise "$work/clean.ppm" -o "$work/noisy.tif" --sigma 25 --seed 1 --depth float >/dev/null

mib() { echo "scale=1; $1 / 1048576" | bc; }
values=$((rows * cols * 3))
printf 'image %dx%dx3: %s MiB as doubles, %s MiB as singles\n' "$rows" "$cols" "$(mib $((values * 8)))" \
  "$(mib $((values * 4)))"
printf '%-10s %-10s %12s %10s\n' threads mode "peak MiB" "seconds"
for t in "${threads[@]}"; do
  for mode in streamed in-memory; do
    option=()
    [[ "$mode" == in-memory ]] && option=(--in-memory)
    /usr/bin/time -f '%M %e' -o "$work/time.txt" \
      "$quorvel" denoise "$work/noisy.tif" -o "$work/out.tif" --overwrite --sigma 25 -j "$t" "${option[@]}" >/dev/null
    read -r kib seconds < "$work/time.txt"
    label="$t"
    [[ "$t" == 0 ]] && label="all ($(nproc))"
    printf '%-10s %-10s %12s %10s\n' "$label" "$mode" "$(mib $((kib * 1024)))" "$seconds"
  done
done
