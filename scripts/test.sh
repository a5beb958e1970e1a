#!/usr/bin/env bash
# Builds and runs every test: once optimised as shipped, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; in between, the package
# test (scripts/package_test.sh); then the fuzz targets, under both
# sanitizers, replay their corpus and regression inputs and run a fixed
# number of mutations each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs="${QUORVEL_JOBS:-$(nproc)}"

# The benchmarks are built (not run) so that they keep compiling.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# Installed (from source and as .deb packages) and used by a project outside the tree.
QUORVEL_JOBS="$jobs" bash scripts/package_test.sh build

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_MEX=OFF >/dev/null
cmake --build build-sanitize -j"$jobs" --target quorvel_tests quorvel_memory_tests
# The command-line tests and the examples run the sanitized programs too,
# when they are built.
available="$(cmake --build build-sanitize --target help)"
optional=()
for target in quorvel_cli quorvel_cli_tests quorvel_image_io_tests quorvel_opencv_example quorvel_oiio_example; do
  if grep -qw "$target" <<<"$available"; then optional+=("$target"); fi
done
if ((${#optional[@]} > 0)); then
  cmake --build build-sanitize -j"$jobs" --target "${optional[@]}"
fi
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions="$PWD/scripts/lsan_suppressions.txt":print_suppressions=0 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BUILD_FUZZERS=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_MEX=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target quorvel_fuzzers
bash fuzz/run_fuzzers.sh short build-fuzz/fuzz
