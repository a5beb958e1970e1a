#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bior8.h"
#include "core/block_transform_kernels.h"
#include "core/dct8x8.h"
#include "hwy/targets.h"

namespace quorvel {
namespace {

// The fast 8x8 transforms checked against their stored outputs on one block:
// the scalar code and the vector kernels share their butterflies, so this
// holds both to the results they gave before, independently of each other.

// dct8x8Forward of the fixed block, written once by the transforms as they stood
// before their butterflies were shared with the vector code.
constexpr std::uint32_t kDctForward[64] = {
    0x3ffc0001u, 0xbddcf521u, 0xbc8a8bd0u, 0xbd02b783u, 0x3e5fffffu, 0xbe5454f9u, 0x3d273d75u, 0x3e0b84f6u,
    0xbc9dd538u, 0x3d570442u, 0xbe316845u, 0xbe8610ceu, 0xbe7b5b3au, 0x3f108927u, 0xbeb3284du, 0xbdbff78au,
    0x3cba1668u, 0x3e2b5924u, 0x3e8c7367u, 0xbe953a92u, 0x3ee6d34au, 0xbda03ce2u, 0xbe26280au, 0xbde4fb82u,
    0x3df3c45au, 0x3e987adau, 0x3e4108e4u, 0xbe082440u, 0xbcdd4078u, 0x3d326280u, 0xbf22a5f0u, 0xbe18d894u,
    0xbcffffe5u, 0x3dcf8207u, 0xbf11979au, 0xbdc6847eu, 0x3ecfffffu, 0xbef980fdu, 0xbef3123bu, 0xbd8aa701u,
    0xbd2d6d13u, 0xbd92db31u, 0x3de269ffu, 0x3ef0ceccu, 0x3e04baceu, 0x3fa645c5u, 0xbf9625c6u, 0xbf4ab873u,
    0xbf044bbau, 0xbd281125u, 0xbed31406u, 0x3d80de38u, 0xbf205fd1u, 0x3ea1f744u, 0xbe58e6ceu, 0x3f502815u,
    0x3e272079u, 0xbe2af6d0u, 0x3da80f56u, 0x3ccd9730u, 0x3f06e6beu, 0xbd276da6u, 0x3ea15dbeu, 0x3ed01a84u
};

// dct8x8Inverse of the fixed block, written once by the transforms as they stood
// before their butterflies were shared with the vector code.
constexpr std::uint32_t kDctInverse[64] = {
    0x3fd8c955u, 0xbf1577b1u, 0x3e9dfc35u, 0xbe5dd083u, 0x3e62acdbu, 0xbdd488d3u, 0x3de37c36u, 0x3e1d2cc4u,
    0xbee47286u, 0x3e511ddeu, 0xbe6c954cu, 0xbeabcf43u, 0xbe762415u, 0x3ebbc8adu, 0xbde73eccu, 0xbda812deu,
    0x3ed12e8fu, 0x3e58e46cu, 0x3eba3280u, 0xbe56ce3bu, 0x3f15e820u, 0xbdcdbb20u, 0x3e23ddc3u, 0xbd92bd0cu,
    0x3dccbc38u, 0x3ec4aaeeu, 0x3cbfab08u, 0xbe17fa40u, 0xbd7ca5a0u, 0xbd99b700u, 0xbecfb21bu, 0xbe2517e3u,
    0x3ec67bbau, 0x3d0dd130u, 0xbef78f30u, 0x3d9c6f6cu, 0x3f30db0au, 0xbf156bc6u, 0xbe479ffau, 0xbeaf403cu,
    0x3d3376d8u, 0xbd5d2e18u, 0x3e88bd34u, 0x3dc2d5e6u, 0x3ec0602au, 0x3fd5e535u, 0xbf02ac91u, 0xbf81aff1u,
    0xbe73068fu, 0xbc9f4b24u, 0xbe9dcb22u, 0x3c7c2d80u, 0xbf18ef18u, 0x3eddfeefu, 0xbf577a26u, 0x3e5656e9u,
    0xbc74f180u, 0xbe4d8715u, 0xbdc091f0u, 0xbd1a1544u, 0x3eb5e1deu, 0x3e8fb7ccu, 0xbe2b453du, 0x3edbbfbcu
};

// bior8x8Forward, two levels of the fixed block, written once by the transforms as they stood
// before their butterflies were shared with the vector code.
constexpr std::uint32_t kBiorTwoForward[64] = {
    0x3f59d08cu, 0x3f6e012eu, 0xbea5bb51u, 0xbd1e7368u, 0x3cbae430u, 0x3cfcda5cu, 0x3d19e914u, 0x3d91aa50u,
    0x3f6e7a0au, 0x3f80bc5eu, 0x3eaaecc2u, 0x3db34fe9u, 0x3ca4e770u, 0x3c45e280u, 0x3e86abf4u, 0xbebe53aau,
    0x3ef025c3u, 0xbea6f890u, 0x3ddb70f0u, 0xbe72dad2u, 0xbe8b7b3cu, 0x3dd3a07du, 0x3eb1459cu, 0xbee0ae8cu,
    0x3dc8cb00u, 0xbd82ebc8u, 0xbdf036beu, 0x3e40cfbau, 0xbea856f0u, 0x3efeea0cu, 0xbb2fe5c0u, 0x3e398464u,
    0xbe080bc0u, 0xbdff99f5u, 0xbe8f9a9eu, 0x3cbae437u, 0xbdffffffu, 0xbf600000u, 0x3effffffu, 0x3f600000u,
    0xbe4b61b8u, 0x3cdbdf34u, 0xbde15e71u, 0xbe6f1c65u, 0x3effffffu, 0x3f600000u, 0x3dffffffu, 0x00000000u,
    0x3e5ffea7u, 0x3e57bfe1u, 0xbc45e274u, 0x3e8a1b71u, 0x3dffffffu, 0x00000000u, 0x3ebfffffu, 0xbf600000u,
    0x3dbda3c1u, 0x3eac7652u, 0x3e993930u, 0xbf0e92c6u, 0x3ebfffffu, 0xbf600000u, 0xbeffffffu, 0x3ebfffffu
};

// bior8x8Inverse, two levels of the fixed block, written once by the transforms as they stood
// before their butterflies were shared with the vector code.
constexpr std::uint32_t kBiorTwoInverse[64] = {
    0x3f9fd0b3u, 0xbe52c5a0u, 0x3d173d69u, 0xbe3d0b84u, 0x3ed06244u, 0x3bc0fda0u, 0x3e51cd20u, 0xbf18e812u,
    0xbeb3ec97u, 0x3e26db93u, 0xbe57f7f6u, 0x3e452d2bu, 0x3f38f587u, 0xbecb7340u, 0xbf08763fu, 0x3dd1732au,
    0x3e20bbcau, 0xbdfe886bu, 0xbe7ccc69u, 0x3de424c4u, 0x3f372a3cu, 0x3ea85476u, 0x3e468755u, 0x3eb343aau,
    0xbe83ac5eu, 0xbea3ac5du, 0xbd8d277au, 0x3f2a12c4u, 0x3cddd3f8u, 0x3f2beea0u, 0xbe1b690bu, 0xbe9db486u,
    0x3eccc47cu, 0x3ec54400u, 0x3f61dfbdu, 0xbd8909f2u, 0x3f90b5d2u, 0x3eba0d84u, 0x3eec0960u, 0xbf210e60u,
    0xbc945c6eu, 0xbd831914u, 0xbead281au, 0xbf299509u, 0x3e19e157u, 0x3e284dcau, 0xbd02d241u, 0x3ea17f99u,
    0x3f703e5au, 0x3e807cb5u, 0xbbda9080u, 0xbe46d482u, 0xbf3bddedu, 0x3e2b6718u, 0x3f4d0a52u, 0xbf053ff1u,
    0xbeb58d8eu, 0x3f2d3939u, 0xbe049bd6u, 0x3d6d90a2u, 0xbde437b8u, 0xbe373d0fu, 0x3e40832fu, 0x3d5d687du
};

// bior8x8Forward, three levels of the fixed block, written once by the transforms as they stood
// before their butterflies were shared with the vector code.
constexpr std::uint32_t kBiorThreeForward[64] = {
    0x3fedf11fu, 0x3d9cbd4cu, 0x3beb03a0u, 0x3d0d8b46u, 0x3cf8c1c6u, 0x3cf8c1c2u, 0x3e59a98du, 0xbe59a98cu,
    0x3da08430u, 0xbb18f670u, 0x3eee0d58u, 0x3db6d04bu, 0xbaf8c208u, 0xbc59a994u, 0x3e233f2bu, 0xbea054e4u,
    0x3dcef978u, 0xbf0ff029u, 0x3ddb70f0u, 0xbe72dad2u, 0xbe8b7b3cu, 0x3dd3a07du, 0x3eb1459cu, 0xbee0ae8cu,
    0x3cc5a0c0u, 0xbdea8ea9u, 0xbdf036beu, 0x3e40cfbau, 0xbea856f0u, 0x3efeea0cu, 0xbb2fe5c0u, 0x3e398464u,
    0xbe3a9154u, 0x3bba915au, 0xbe8f9a9eu, 0x3cbae437u, 0xbdffffffu, 0xbf600000u, 0x3effffffu, 0x3f600000u,
    0xbdf8c1c5u, 0x3e233f27u, 0xbde15e71u, 0xbe6f1c65u, 0x3effffffu, 0x3f600000u, 0x3dffffffu, 0x00000000u,
    0x3e9b791bu, 0xbbba9170u, 0xbc45e274u, 0x3e8a1b71u, 0x3dffffffu, 0x00000000u, 0x3ebfffffu, 0xbf600000u,
    0x3e9b791au, 0x3e30d9c2u, 0x3e993930u, 0xbf0e92c6u, 0x3ebfffffu, 0xbf600000u, 0xbeffffffu, 0x3ebfffffu
};

// bior8x8Inverse, three levels of the fixed block, written once by the transforms as they stood
// before their butterflies were shared with the vector code.
constexpr std::uint32_t kBiorThreeInverse[64] = {
    0x3f7b588bu, 0xbebb903cu, 0x3c3ea4b0u, 0xbd9fce4du, 0x3e9e391du, 0xbd9beee2u, 0x3d126dd6u, 0xbead87eeu,
    0xbee7dfb0u, 0x3e2bbdf0u, 0xbd913f9du, 0x3eedc75fu, 0x3f16e102u, 0xbf03b969u, 0xbf3cc29cu, 0x3ea6a520u,
    0xbe92aed4u, 0xbeec4a8bu, 0xbee5d3c3u, 0x3d2902c6u, 0x3ec8e6d8u, 0x3cb104c8u, 0xbe4d3342u, 0x3ec4476au,
    0xbefecfffu, 0xbee86bb7u, 0xbd8b394au, 0x3f4c12e4u, 0xbe75fb64u, 0x3ed72bc3u, 0xbefaff26u, 0xbe603c33u,
    0xbbf40d1cu, 0xbdf48199u, 0x3ecfbc9bu, 0xbe6688c0u, 0x3fdee3b7u, 0x3f183586u, 0x3ef7f940u, 0xbed1ddf9u,
    0xbdcd8e84u, 0xbe7967a6u, 0xbefab423u, 0xbefdb520u, 0x3eae1132u, 0xbcd129a0u, 0xbedc0177u, 0x3de89d42u,
    0x3f4d2daau, 0x3c88ba14u, 0xbe59f3a2u, 0xbda7e351u, 0xbe83570du, 0x3e87be51u, 0x3f30d8ddu, 0xbede93e3u,
    0xbed5a2e2u, 0x3f0446b4u, 0xbe85d16eu, 0x3e7a5f1au, 0x3ebca176u, 0xbda124a5u, 0x3da4a514u, 0x3e11c746u
};

std::vector<float> fixedBlock() {
  std::vector<float> block(64);
  for (int i = 0; i < 64; ++i) {
    block[i] = static_cast<float>((i * 37 + 11) % 64) / 64.0f - 0.25f * static_cast<float>(i % 3);
  }
  return block;
}

std::vector<std::uint32_t> bitsOf(const float* values) {
  std::vector<std::uint32_t> bits(64);
  std::memcpy(bits.data(), values, 64 * sizeof(float));
  return bits;
}

std::vector<std::uint32_t> stored(const std::uint32_t (&table)[64]) { return {table, table + 64}; }

struct FastTransformCase {
  const char* name;
  BlockTransform transform;
  const std::uint32_t (&forward)[64];
  const std::uint32_t (&inverse)[64];
};

const FastTransformCase kCases[] = {
    {"DCT", BlockTransform::Dct8, kDctForward, kDctInverse},
    {"biorthogonal, two levels", BlockTransform::BiorTwoLevel, kBiorTwoForward, kBiorTwoInverse},
    {"biorthogonal, three levels", BlockTransform::BiorThreeLevel, kBiorThreeForward, kBiorThreeInverse},
};

void scalarForward(BlockTransform transform, const float* block, float* spectrum) {
  float scratch[64];
  if (transform == BlockTransform::Dct8) {
    dct8x8Forward(block, spectrum);
  } else {
    bior8x8Forward(block, spectrum, scratch, transform == BlockTransform::BiorTwoLevel ? 2 : 3);
  }
}

void scalarInverse(BlockTransform transform, const float* spectrum, float* block) {
  float scratch[64];
  float input[64];
  std::memcpy(input, spectrum, sizeof input);  // the three-level inverse rewrites its input
  if (transform == BlockTransform::Dct8) {
    dct8x8Inverse(input, block);
  } else {
    bior8x8Inverse(input, block, scratch, transform == BlockTransform::BiorTwoLevel ? 2 : 3);
  }
}

TEST(FastTransformOutputs, ScalarCodeGivesTheStoredOutputs) {
  const std::vector<float> block = fixedBlock();
  for (const FastTransformCase& c : kCases) {
    SCOPED_TRACE(c.name);
    float out[64];
    scalarForward(c.transform, block.data(), out);
    EXPECT_EQ(bitsOf(out), stored(c.forward));
    scalarInverse(c.transform, block.data(), out);
    EXPECT_EQ(bitsOf(out), stored(c.inverse));
  }
}

// The forward kernel reads the block from a plane (pixel (u, v) of the block
// at u + 8v, value 8u + v of the block vector); the inverse takes the block
// itself as one spectrum.
TEST(FastTransformOutputs, VectorKernelsGiveTheStoredOutputsOnEveryTarget) {
  const std::vector<float> block = fixedBlock();
  std::vector<double> plane(64);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) plane[u + 8 * v] = block[8 * u + v];
  }
  const std::vector<float> unusedMatrix(64, 0.0f);
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (const FastTransformCase& c : kCases) {
      SCOPED_TRACE(c.name);
      float out[64];
      transformBlockRow(ForwardBlockTransform{c.transform, 8, unusedMatrix.data()},
                        BlockRowOf<double>{plane.data(), 8, 0, 1}, BlockRowSpectra{nullptr, out, nullptr});
      EXPECT_EQ(bitsOf(out), stored(c.forward));
      inverseTransformBlocks(c.transform, 8, unusedMatrix.data(), block.data(), 1, out);
      EXPECT_EQ(bitsOf(out), stored(c.inverse));
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace quorvel
