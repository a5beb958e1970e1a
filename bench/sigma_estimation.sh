#!/usr/bin/env bash
# Accuracy of the noise estimate: adds white Gaussian noise (float, unclipped,
# seeded) at sigma 5, 15, 25 and 50 to every image of a folder, then prints the
# mean absolute relative error of `quorvel estimate-sigma` and of
# scikit-image's estimate_sigma on the same noisy float images.
#
#   bench/sigma_estimation.sh [QUORVEL_BINARY] [IMAGE_FOLDER] [gray]
#
# With "gray" the images are first turned into 8-bit grayscale (mean of R, G
# and B), to measure the estimate on one channel.
# Defaults: build-cli/cli/quorvel, else build/cli/quorvel; the CBSD68 images
# in shared/data beside the repository. Needs Debian's python3-skimage
# for /usr/bin/python3, python3-tifffile and oiiotool (openimageio-tools).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quorvel="${1:-}"
if [ -z "$quorvel" ]; then
  for candidate in "$root/build-cli/cli/quorvel" "$root/build/cli/quorvel"; do
    if [ -x "$candidate" ]; then quorvel="$candidate"; break; fi
  done
fi
[ -x "$quorvel" ] || { echo "sigma_estimation: no quorvel binary; build it or pass its path" >&2; exit 2; }
images="${2:-$root/../shared/data/CBSD68}"
[ -d "$images" ] || { echo "sigma_estimation: no image folder $images" >&2; exit 2; }

gray="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sigmas=(5 15 25 50)
for sigma in "${sigmas[@]}"; do
  mkdir -p "$work/$sigma"
  index=0
  for image in "$images"/*.png; do
    name="$(basename "$image" .png)"
    if [ "$gray" = gray ]; then
      oiiotool "$image" --chsum:weight=0.333333,0.333333,0.333334 -d uint8 -o "$work/$sigma/$name.gray.png"
      image="$work/$sigma/$name.gray.png"
    fi
    "$quorvel" add-noise "$image" -o "$work/$sigma/$name.tif" --depth float --sigma "$sigma" --seed $((sigma * 1000 + index))
    # Uncompressed for Python's tifffile, which lacks the float predictor.
    oiiotool "$work/$sigma/$name.tif" --compression none -o "$work/$sigma/$name.plain.tif"
    mv "$work/$sigma/$name.plain.tif" "$work/$sigma/$name.tif"
    rm -f "$work/$sigma/$name.gray.png"
    index=$((index + 1))
  done
  "$quorvel" estimate-sigma --json "$work/$sigma"/*.tif >"$work/quorvel_$sigma.json"
done

/usr/bin/python3 - "$work" "${sigmas[@]}" <<'PY'
import glob, json, os, sys, time
import numpy as np
import tifffile
from skimage.restoration import estimate_sigma

work, sigmas = sys.argv[1], [int(s) for s in sys.argv[2:]]
print("| sigma | images | quorvel mean abs rel error | quorvel worst | scikit-image mean abs rel error | scikit-image worst |")
print("|---|---|---|---|---|---|")
for sigma in sigmas:
    with open(os.path.join(work, "quorvel_%d.json" % sigma)) as f:
        ours = {os.path.basename(e["input"]): e["sigma"] for e in json.load(f)["files"]}
    our_errors, sk_errors = [], []
    for path in sorted(glob.glob(os.path.join(work, str(sigma), "*.tif"))):
        image = tifffile.imread(path).astype(np.float64)
        axis = -1 if image.ndim == 3 else None
        sk = 255.0 * estimate_sigma(image, channel_axis=axis, average_sigmas=True)
        our_errors.append(abs(ours[os.path.basename(path)] - sigma) / sigma)
        sk_errors.append(abs(sk - sigma) / sigma)
    print("| %d | %d | %.4f | %.4f | %.4f | %.4f |" % (sigma, len(our_errors), np.mean(our_errors), np.max(our_errors),
                                                  np.mean(sk_errors), np.max(sk_errors)))
PY
