#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the MEX modules need,
# when any is missing. Safe to run again: it installs nothing present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev libbenchmark-dev
  octave octave-dev
  libopenimageio-dev libcli11-dev openimageio-tools
  libpng-dev libjpeg62-turbo-dev zlib1g-dev
  libhwy-dev
  libopencv-core-dev
  clang-14 libfuzzer-14-dev
  python3-numpy pybind11-dev python3-pybind11 python3-pytest python3-dask python3-distributed python3-openimageio
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
