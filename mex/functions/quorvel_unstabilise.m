## -*- texinfo -*-
## @deftypefn {} {@var{y} =} quorvel_unstabilise (@var{d}, @var{gain}, @var{readSigma})
## Unbiased inverse of quorvel_stabilise: the clean value whose noisy values
## stabilise to @var{d} on average, by the closed-form approximation
## gain * (d^2/4 + sqrt(3/2)/(4 d) - 11/(8 d^2) + 5 sqrt(3/2)/(8 d^3) - 1/8 - (readSigma/gain)^2),
## 0 where that is negative and at and below d = 2 sqrt(3/8).
##
## Equal bit for bit to the C++ quorvel::unstabilise.
## @seealso{quorvel_stabilise}
## @end deftypefn

function y = quorvel_unstabilise (d, gain, readSigma)
  d = double (d);
  r = readSigma / gain;
  s2 = r * r;
  root = sqrt (1.5);
  y = zeros (size (d));
  inside = d > 2 * sqrt (0.375);
  x = d(inside);
  x2 = x .* x;
  x3 = x2 .* x;
  counts = 0.25 * x2 + 0.25 * root ./ x - 1.375 ./ x2 + 0.625 * root ./ x3 - 0.125 - s2;
  counts(! (counts > 0)) = 0;
  y(inside) = counts * gain;
endfunction
