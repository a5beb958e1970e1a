// An OpenImageIO ImageBuf onto the interleaved call: its local pixels, the
// scanline stride in bytes, its sample type (others read as float), alpha
// when it is the last channel.
//
//   quorvel_oiio_example INPUT OUTPUT SIGMA
#include <OpenImageIO/imagebuf.h>
#include <quorvel/denoise.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

quorvel::SampleType sampleTypeOf(OIIO::TypeDesc type) {
  switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: return quorvel::SampleType::UInt8;
    case OIIO::TypeDesc::UINT16: return quorvel::SampleType::UInt16;
    case OIIO::TypeDesc::DOUBLE: return quorvel::SampleType::Float64;
    default: return quorvel::SampleType::Float32;
  }
}

// The type the buffer is read in: its own where quorvel takes it.
OIIO::TypeDesc readType(OIIO::TypeDesc type) {
  const bool taken = type.basetype == OIIO::TypeDesc::UINT8 || type.basetype == OIIO::TypeDesc::UINT16 ||
                     type.basetype == OIIO::TypeDesc::FLOAT || type.basetype == OIIO::TypeDesc::DOUBLE;
  return taken ? type : OIIO::TypeDesc::FLOAT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorvel_oiio_example INPUT OUTPUT SIGMA\n");
    return 2;
  }
  try {
    OIIO::ImageBuf input(argv[1]);
    if (!input.init_spec(argv[1], 0, 0)) throw std::runtime_error(input.geterror());
    const OIIO::TypeDesc type = readType(input.spec().format);
    // Local pixels (not a cache), so the buffer holds them in memory.
    if (!input.read(0, 0, true, type)) throw std::runtime_error(input.geterror());
    const OIIO::ImageSpec& spec = input.spec();

    OIIO::ImageBuf output(OIIO::ImageSpec(spec.width, spec.height, spec.nchannels, type));
    output.specmod().channelnames = spec.channelnames;
    output.specmod().alpha_channel = spec.alpha_channel;
    quorvel::DenoiseOptions options;
    options.alphaChannel = spec.alpha_channel >= 0 && spec.alpha_channel == spec.nchannels - 1;
    quorvel::denoise({input.localpixels(), spec.height, spec.width, spec.nchannels,
                      static_cast<std::ptrdiff_t>(input.scanline_stride()), sampleTypeOf(type)},
                     {output.localpixels(), spec.height, spec.width, spec.nchannels,
                      static_cast<std::ptrdiff_t>(output.scanline_stride()), sampleTypeOf(type)},
                     std::stod(argv[3]), options);
    if (!output.write(argv[2])) throw std::runtime_error(output.geterror());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvel_oiio_example: %s\n", error.what());
    return 1;
  }
}
