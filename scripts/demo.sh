#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, and
# denoise the sample image shipped in fixtures/ (noise added with a fixed seed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quorvel_demo
./build/examples/quorvel_demo fixtures/astronaut.ppm build/astronaut_denoised.ppm
