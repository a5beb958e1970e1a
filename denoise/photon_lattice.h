#pragma once

#include <vector>

namespace quorvel {

// Values z = gain * n + g of whole photon counts n and Gaussian read noise g
// of variance b lie on a lattice of spacing `gain`, blurred by g. Whatever
// the counts (any scene, any texture), the mean of exp(2 pi i z / gain) over
// the values is exp(-2 pi^2 b / gain^2): this coherence gives b
// where the blur leaves the lattice visible (read sigma below about half the
// gain), and the spacing that maximises its real part gives the gain.
struct PhotonLattice {
  bool resolved = false;  // the coherence stands far enough above its noise
  double gain = 0.0;      // the lattice spacing
  double readVariance = 0.0;
  double coherence = 0.0;  // the mean phasor's real part at `gain`
  double phase = 0.0;      // its argument (radians); an offset of the values shifts it
};

// The values of one plane whose four neighbours average below a few dozen
// counts of `gainGuess` (brighter ones blur the maximum over the spacing
// for little gain). The choice does not look at the value itself, so it
// does not bias the coherence. Values equal to `excluded` (a saturated
// maximum) are left out when `saturated`; an even stride keeps large
// images to a million values.
std::vector<double> latticeSamples(const double* plane, int rows, int cols, double gainGuess, bool saturated,
                                   double excluded);

// Searches the spacing within 15 % of `gainGuess` and measures the lattice.
// Values stored in steps of more than a quarter of the spacing (integer
// samples of a photon or less) are not taken for a photon lattice.
PhotonLattice fitPhotonLattice(const std::vector<double>& samples, double gainGuess);

}  // namespace quorvel
