#!/usr/bin/env bash
# Builds and runs every test: once optimised as shipped, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs="${QUORVEL_JOBS:-$(nproc)}"  # QUORVEL_JOBS: fewer on a shared machine

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_MEX=OFF >/dev/null
cmake --build build-sanitize -j"$jobs" --target quorvel_tests
# The command-line tests run the sanitized program too, when it is built.
if grep -qw quorvel_cli_tests <(cmake --build build-sanitize --target help); then
  cmake --build build-sanitize -j"$jobs" --target quorvel_cli quorvel_cli_tests
fi
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions="$PWD/scripts/lsan_suppressions.txt":print_suppressions=0 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
