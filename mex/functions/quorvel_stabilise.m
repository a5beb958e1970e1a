## -*- texinfo -*-
## @deftypefn {} {@var{d} =} quorvel_stabilise (@var{z}, @var{gain}, @var{readSigma})
## Generalised Anscombe transform of values @var{z} with Poisson-Gaussian
## noise of variance @var{gain} * y + @var{readSigma}^2 (scalars, in the units
## of @var{z}): 2 sqrt (z / gain + 3/8 + (readSigma / gain)^2), whose noise has
## about unit variance; 0 where the root's argument is not positive.
##
## Equal bit for bit to the C++ quorvel::stabilise (double arithmetic, same
## order of operations).
## @seealso{quorvel_unstabilise}
## @end deftypefn

function d = quorvel_stabilise (z, gain, readSigma)
  r = readSigma / gain;
  t = double (z) / gain + (0.375 + r * r);
  d = zeros (size (t));
  positive = t > 0;
  d(positive) = 2 * sqrt (t(positive));
endfunction
