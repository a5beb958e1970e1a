#!/usr/bin/env bash
# Writes the seed corpus of image_file_fuzzer: one small file (a 16x12 crop
# of the astronaut fixture) per format and sample layout the command line
# reads, through oiiotool. Run again after adding a line; the files are
# committed in corpus/image_file_fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/image_file_fuzzer
mkdir -p "$out"
src=fixtures/astronaut_crop48x40.ppm
crop=(--cut 16x12+8+10)
rgba=(--ch R,G,B,A=0.75)
gray=(--ch R)

write() {  # name, oiiotool arguments after the crop
  local name="$1"; shift
  oiiotool "$src" "${crop[@]}" "$@" -o "$out/$name"
}

write rgb8.png
write rgb16.png -d uint16
write rgba8.png "${rgba[@]}"
write gray8.png "${gray[@]}"
write rgb420.jpg --attrib jpeg:subsampling 4:2:0 --attrib Compression jpeg:90
write rgb444.jpg --attrib jpeg:subsampling 4:4:4 --attrib Compression jpeg:95
write gray.jpg "${gray[@]}"
write rgb8.tif
write rgb16_lzw.tif -d uint16 --compression lzw
write rgbf_zip.tif -d float --compression zip
write rgba8_tiled.tif "${rgba[@]}" --tile 16 16
write gray16.tif "${gray[@]}" -d uint16
write rgbh.exr -d half
write rgbaf_piz.exr -d float "${rgba[@]}" --compression piz
write rgbh_tiled.exr -d half --tile 16 16
write rgb8.ppm
write gray8.pgm "${gray[@]}"
write rgb16.ppm -d uint16
write rgb_ascii.ppm --attrib pnm:binary 0
write rgb8.bmp
write rgba8.tga "${rgba[@]}"
write rgb.hdr
write rgb8.sgi
write rgb8.gif
write rgba8.ico "${rgba[@]}"
write rgb8.webp
write rgb10.dpx -d uint10
write rgbf.fits -d float
write rgb8.iff
write rgb8.rla
write rgbf.zfile "${gray[@]}" -d float
write rgb8.jp2
# PFM (float PNM), which oiiotool does not write: 16x12 RGB ramps.
python3 -c "
import struct, sys
values = [(r * 16 + c) / 191.0 * k for r in range(12) for c in range(16) for k in (1.0, 0.5, 0.25)]
sys.stdout.buffer.write(b'PF\\n16 12\\n-1.0\\n' + struct.pack('<%df' % len(values), *values))
" >"$out/rgbf.pfm"
