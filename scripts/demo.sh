#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build the quorvel
# program (and the Octave MEX modules when Octave is there) showing the
# build's progress, add seeded white Gaussian noise (sigma 25 on the 0-255
# scale) to the sample image shipped in fixtures/, denoise it with quorvel,
# print the PSNR of the noisy input, the basic and the final estimate and the
# time, and write a side-by-side picture: noisy | denoised | clean.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
build="${QUORVEL_BUILD_DIR:-build}"
echo "configuring the build in $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(quorvel_cli)
# The MEX modules too when Octave's development files are there, so that
# Octave can call quorvel_denoise right after the demo.
mex=""
buildable="$(cmake --build "$build" --target help)"
for target in quorvel_thr_color quorvel_wiener_color quorvel_noise_model quorvel_mex_help; do
  if grep -qw "$target" <<<"$buildable"; then
    targets+=("$target")
    mex=" and the Octave MEX modules"
  fi
done
# And the Python package when NumPy and pybind11 are there, so that
# `import quorvel` works from build/python right after the demo too.
python=""
if grep -qw quorvel_python <<<"$buildable"; then
  targets+=(quorvel_python quorvel_python_files)
  python=" and the Python package"
fi

# The build's progress: one line rewritten in place on a terminal, the
# percentage lines otherwise; the whole log stays for when it fails.
show_progress() {
  if [ -t 1 ]; then
    local width=$(($(tput cols 2>/dev/null || echo 80) - 1))
    while IFS= read -r line; do
      case "$line" in "["*"%]"*) printf '\r\033[K%s' "${line:0:$width}" ;; esac
    done
    printf '\r\033[K'
  else
    grep --line-buffered -E '^\[ *[0-9]+%\]' || true
  fi
}
log="$build/demo_build.log"
echo "building quorvel$mex$python on $(nproc) cores (a first build takes about a minute)"
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" 2>&1 | tee "$log" | show_progress; then
  echo "demo: the build failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
echo "built $build/cli/quorvel${mex:+ and $build/mex/}${python:+ and $build/python/}"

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
if [ -n "$mex" ]; then
  printf 'Octave:              addpath('"'"'%s/mex'"'"'); y = quorvel_denoise(z, 25);\n' "$build"
fi
if [ -n "$python" ]; then
  printf 'Python:              PYTHONPATH=%s/python /usr/bin/python3 -c "import quorvel; help(quorvel.denoise)"\n' "$build"
fi
