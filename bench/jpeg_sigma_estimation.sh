#!/usr/bin/env bash
# The noise estimate on the files cameras and phones write: noise of a known
# sigma added (float, seeded) to clean images, the result stored as 8-bit PNG
# and as JPEG with full (4:4:4) and subsampled (4:2:0) chroma at qualities
# 95, 90 and 75; `quorvel estimate-sigma` on each. Prints the mean estimate
# over the images per storage and sigma, and the worst relative error.
#
#   bench/jpeg_sigma_estimation.sh [QUORVEL] [IMAGE ...]
#
# Default images: astronaut, coffee and chelsea of shared/data beside the
# repository. Needs oiiotool (openimageio-tools).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quorvel="${1:-$root/build/cli/quorvel}"
shift || true
images=("$@")
if [ "${#images[@]}" = 0 ]; then
  images=("$root/../shared/data/astronaut.png" "$root/../shared/data/coffee.png" "$root/../shared/data/chelsea.png")
fi
work="$(mktemp -d -t quorvel_jpeg_sigma.XXXXXX)"
trap 'rm -rf "$work"' EXIT
storages=(png 444:95 444:90 444:75 420:95 420:90 420:75)
sigmas=(5 10 20 30)

printf '| stored as |'
for sigma in "${sigmas[@]}"; do printf ' σ %s |' "$sigma"; done
printf '\n|---|'
for sigma in "${sigmas[@]}"; do printf -- '---|'; done
printf '\n'
for storage in "${storages[@]}"; do
  if [ "$storage" = png ]; then label="PNG (8-bit)"; else label="JPEG ${storage%%:*} quality ${storage##*:}"; fi
  label="${label/444/4:4:4}"
  label="${label/420/4:2:0}"
  printf '| %s |' "$label"
  for sigma in "${sigmas[@]}"; do
    estimates=()
    index=0
    for image in "${images[@]}"; do
      noisy="$work/noisy.tif"
      "$quorvel" add-noise "$image" -o "$noisy" --sigma "$sigma" --seed $((sigma * 100 + index)) --depth float --overwrite
      if [ "$storage" = png ]; then
        file="$work/stored.png"
        oiiotool "$noisy" -d uint8 -o "$file"
      else
        file="$work/stored.jpg"
        sub="${storage%%:*}"
        oiiotool "$noisy" -d uint8 --attrib jpeg:subsampling "${sub:0:1}:${sub:1:1}:${sub:2:1}" \
          --attrib Compression "jpeg:${storage##*:}" -o "$file"
      fi
      estimates+=("$("$quorvel" estimate-sigma "$file" --json | sed -n 's/.*"sigma": \([0-9.e+-]*\).*/\1/p')")
      index=$((index + 1))
    done
    printf ' %s |' "$(printf '%s\n' "${estimates[@]}" | awk -v s="$sigma" '
      { total += $1; e = ($1 - s) / s; if (e < 0) e = -e; if (e > worst) worst = e }
      END { printf "%.2f (%.0f%%)", total / NR, 100 * worst }')"
  done
  printf '\n'
done
