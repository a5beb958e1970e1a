#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build the quorvel
# program, add seeded white Gaussian noise (sigma 25 on the 0-255 scale) to the
# sample image shipped in fixtures/, denoise it with quorvel, print the PSNR
# of the noisy input, the basic and the final estimate and the time, and write
# a side-by-side picture: noisy | denoised | clean.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
build="${QUORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvel_cli >/dev/null

quorvel="$build/cli/quorvel"
clean=fixtures/astronaut.ppm
out="$build/demo"
mkdir -p "$out"

# Float output keeps the noise unclipped, as denoising benchmarks add it.
"$quorvel" add-noise "$clean" -o "$out/noisy.tif" --sigma 25 --seed 2026 --depth float --overwrite
report="$("$quorvel" denoise "$out/noisy.tif" -o "$out/denoised.png" --sigma 25 --save-basic "$out/basic.png" \
  --reference "$clean" --json)"
estimate="$("$quorvel" estimate-sigma "$out/noisy.tif" --json)"
oiiotool "$out/noisy.tif" "$out/denoised.png" "$clean" --mosaic 3x1 -d uint8 -o "$out/side_by_side.png"

# The value of "key" in a JSON line (numbers and strings of the reports).
field() { sed -n "s/.*\"$2\": \"\{0,1\}\([^,}\"]*\).*/\1/p" <<<"$1"; }
printf 'image:               %s (%sx%s), sigma 25, seed 2026\n' "$clean" "$(field "$report" cols)" "$(field "$report" rows)"
printf 'estimated sigma:     %.2f\n' "$(field "$estimate" sigma)"
printf 'PSNR noisy input:    %.2f dB\n' "$(field "$report" noisy)"
printf 'PSNR basic estimate: %.2f dB  (first stage, %s, %.2f s)\n' "$(field "$report" basic)" \
  "$(field "$report" thrVariant)" "$(field "$report" thr)"
printf 'PSNR final estimate: %.2f dB  (Wiener stage, %s, %.2f s)\n' "$(field "$report" final)" \
  "$(field "$report" wienerVariant)" "$(field "$report" wiener)"
printf 'time:                %.2f s in all (profile %s, colour space %s)\n' "$(field "$report" total)" \
  "$(field "$report" profile)" "$(field "$report" colorSpace)"
printf 'side by side:        %s (noisy | denoised | clean)\n' "$out/side_by_side.png"
