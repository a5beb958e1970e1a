#!/usr/bin/env bash
# The library as its users get it, from a finished build (default: build):
#   1. `cmake --install` into a scratch prefix;
#   2. the .deb packages (cpack -G DEB), installed with apt and purged after;
#   3. the source tree through add_subdirectory.
# For 1 and 2 the consumer project (tests/consumer) is built against the
# installed files with find_package and its program once more with
# pkg-config; each program denoises a fixture.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
jobs="${QUORVEL_JOBS:-$(nproc)}"
work="$build/package-test"
fixture="$PWD/fixtures/astronaut_crop48x40.ppm"
rm -rf "$work"
mkdir -p "$work"

# $1: a name for the build folders; $2: the install prefix.
consume() {
  local name="$1" prefix="$2" pkgconfig
  echo "package test: $name: find_package"
  cmake -S tests/consumer -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$name-cmake" -j"$jobs" >/dev/null
  "$work/$name-cmake/consumer" "$fixture"
  echo "package test: $name: pkg-config"
  pkgconfig="$(find "$prefix/lib" -maxdepth 3 -name quorvel.pc -printf '%h')"
  # shellcheck disable=SC2046
  c++ -o "$work/$name-pkg-config" tests/consumer/consumer.cpp $(PKG_CONFIG_PATH="$pkgconfig" pkg-config --cflags --libs quorvel)
  LD_LIBRARY_PATH="$(pkg-config --variable=libdir "$pkgconfig/quorvel.pc")" "$work/$name-pkg-config" "$fixture"
}

cmake --install "$build" --prefix "$PWD/$work/prefix" >/dev/null
consume from-source "$PWD/$work/prefix"
# The installed command finds its image module (opened on the first image).
denoise_with() {
  if [ -x "$1" ]; then "$1" denoise "$fixture" -o "$PWD/$work/denoised.png" --sigma 10 -q --overwrite; fi
}
echo "package test: from-source: the command denoises a file"
denoise_with "$PWD/$work/prefix/bin/quorvel"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
(cd "$build" && rm -f quorvel*.deb && cpack -G DEB >/dev/null)
packages=("$build"/quorvel_*.deb "$build"/quorvel-mex_*.deb)
purge() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=600 quorvel quorvel-mex >/dev/null; }
trap purge EXIT
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${packages[@]/#/./}" >/dev/null
consume deb /usr
echo "package test: deb: the command and the MEX modules"
quorvel --version
denoise_with /usr/bin/quorvel
octave-cli --norc --no-history --quiet --eval \
  "addpath('/usr/lib/quorvel/mex'); x = rand(32, 32, 3); y = quorvel_denoise(x, 10); assert(isequal(size(y), size(x)));"
purge
trap - EXIT

echo "package test: add_subdirectory"
cmake -S tests/consumer -B "$work/subdirectory" -DQUORVEL_SOURCE="$PWD" >/dev/null
cmake --build "$work/subdirectory" -j"$jobs" >/dev/null
"$work/subdirectory/consumer" "$fixture"
