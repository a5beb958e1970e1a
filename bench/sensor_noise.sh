#!/usr/bin/env bash
# Sensor-noise benchmark: the Gaussian mode with an estimated sigma against
# the stabilised mode with the true and the estimated Poisson-Gaussian model,
# on the three sample images and the first ten CBSD68 images, at peaks of 5,
# 20, 100 and 1000 photons and read noise of 0.5, 1 and 2 % of the range.
#   bash bench/sensor_noise.sh [BUILD_DIR] [DATA_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
data="${2:-/work/shared/data}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j4 --target quorvel_sensor_noise_bench
mapfile -t cbsd < <(ls "$data"/CBSD68/*.png | sort | head -n 10)
"$build/bench/quorvel_sensor_noise_bench" --threads 4 --peaks 5,20,100,1000 --read-percent 0.5,1,2 \
  "$data/astronaut.png" "$data/coffee.png" "$data/chelsea.png" "${cbsd[@]}"
