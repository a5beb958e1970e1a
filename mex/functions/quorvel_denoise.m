## -*- texinfo -*-
## @deftypefn  {} {@var{y} =} quorvel_denoise (@var{z}, @var{sigma})
## @deftypefnx {} {[@var{y}, @var{basic}] =} quorvel_denoise (@var{z}, @var{sigma}, @var{name}, @var{value}, @dots{})
## Remove white Gaussian noise of standard deviation @var{sigma} from the
## image @var{z} with the two quorvel stages (quorvel_thr_color, then
## quorvel_wiener_color).
##
## @var{z}: M x N (grayscale) or M x N x 3 (RGB) image, double or single in
## [0, 1] (noisy values outside are fine), or uint8 / uint16 (scaled to
## [0, 1]). A fourth channel is alpha and is handed back unchanged; other
## channel counts are filtered channel by channel. Values must be finite and
## within +-1e15. A float image whose maximum is above 1 + 4 sigma/255 keeps
## its range: it is filtered divided by the smallest power of two at or
## above its maximum, with sigma divided alike, and the estimate is
## multiplied back and clipped only below 0. A float image whose values
## reach 8 to 512 (the 0-255 scale) gets a warning (quorvel:denoise:scale).
##
## @var{sigma}: the noise standard deviation on the 0-255 scale of one unit
## of @var{z} (uint8 / uint16: of full scale), whatever its class (for an
## image in [0, 1] with noise 0.1, pass 25.5).
##
## Options (name, value):
## @table @code
## @item Profile
## "auto" (default: "normal" up to sigma 40, "high" above), "normal", "high"
## or "fast" (predictive search, faster, slightly lower PSNR).
## @item ColorSpace
## "opponent" (default), "ycbcr" (BT.601) or "rgb": the space the RGB channels
## are filtered in; matching runs on its first channel.
## @item FirstStageOnly
## true to return the basic estimate as @var{y}.
## @item Threads
## threads of each stage, 0 (default) for every core; each stage uses at
## most one per block row of the image and at most 256. The result is the
## same bit for bit for every count.
## @item NoiseModel
## "gaussian" (default) or "poisson-gaussian": sensor noise of variance
## Gain * y + ReadSigma^2, filtered through a variance-stabilising transform
## (quorvel_stabilise, quorvel_unstabilise); @var{sigma} is then [].
## @item Gain, ReadSigma
## the model's pair, one for all channels or one per channel, on the 0-255
## scale (a peak of P photons at 1 has gain 255 / P); both left out, they
## are estimated from the image (quorvel_noise_model).
## @item NoiseUnits
## "255" (default) or "image": Gain and ReadSigma in the image's own units.
## @end table
##
## @var{y}: the final estimate, single, same size as @var{z}, in [0, 1]
## (images above that range: at least 0).
## @var{basic}: the first stage's estimate, mapped back the same way.
##
## The result equals the C++ function quorvel::denoise on the same input, bit
## for bit. quorvel_thr_color and quorvel_wiener_color must be on the path.
## @end deftypefn

function [y, basic] = quorvel_denoise (z, sigma, varargin)
  if (nargin < 2)
    error ("quorvel:denoise:arguments", "quorvel_denoise: needs an image and sigma (0-255 scale)");
  endif
  [profile, colorSpace, firstStageOnly, threads, sensor] = parse_options (varargin);
  if (strcmp (sensor.model, "poisson-gaussian"))
    [y, basic] = denoise_stabilised (z, sigma, sensor, {"Profile", profile, "ColorSpace", colorSpace, ...
                                                         "FirstStageOnly", firstStageOnly, "Threads", threads});
    return;
  endif
  noisy = image_values (z);
  if (! (isnumeric (sigma) && isreal (sigma) && isscalar (sigma) && isfinite (sigma) && sigma > 0))
    error ("quorvel:denoise:sigma", ...
           "quorvel_denoise: sigma must be a positive finite number on the 0-255 scale");
  endif
  sigma = double (sigma);
  ## A fourth channel of an RGB image is alpha, handed back as it is.
  alpha = [];
  if (size (noisy, 3) == 4)
    alpha = single (noisy(:, :, 4));
    noisy = noisy(:, :, 1:3);
  endif
  [rows, cols, channels] = size (noisy);

  ## Above [0, 1] plus its noise the stages see the image and sigma divided
  ## by the smallest power of two at or above the maximum, and the estimate
  ## is clipped only below 0 (as quorvel::valueScaleOf).
  [valueScale, peak] = value_scale (noisy, sigma);
  if (isfloat (z) && peak > 8 && peak <= 512)
    warning ("quorvel:denoise:scale", ...
             ["quorvel_denoise: the image's values reach %g, as on the 0-255 scale; it is filtered as float " ...
              "data of that range, sigma %g meaning noise of %g/255 of one unit. If it holds 8-bit values, " ...
              "pass it divided by 255, or sigma times 255."], peak, sigma, sigma);
  endif
  noisy = noisy / valueScale;
  sigma = sigma / valueScale;

  settings = profile_settings (profile, sigma, rows, cols);
  settings.thr = fit_to_image (settings.thr, rows, cols, "first", settings.name);
  if (! firstStageOnly)
    settings.wiener = fit_to_image (settings.wiener, rows, cols, "Wiener", settings.name);
  endif

  colour = channels == 3;
  transform = [];
  if (colour)
    transform = color_transform (colorSpace);
    noisy = rgb_to_color_space (transform, noisy);
    scale = transform.noiseScale(:);
  else
    scale = ones (channels, 1);
  endif

  t = settings.thr;
  [forward, inverse] = thr_matrices (settings.thrTransform, t.blockSize);
  b = quorvel_thr_color (noisy, {}, t.refStep, t.blockSize, t.maxGroupSize, [], ...
                         settings.hardThresholdFactor, match_threshold (t), t.searchHalfWidth, ...
                         sigma / 255, settings.wideStepCount, forward, inverse, {}, ...
                         ones (t.blockSize, "single"), [], [], scale, ...
                         kaiser_window (t.blockSize, t.kaiserBeta), t.predictiveHalfWidth, ...
                         t.fullSearchPeriod, threads);
  if (firstStageOnly)
    y = with_alpha (map_back (b, colour, transform, valueScale), alpha);
    basic = y;
    return;
  endif

  w = settings.wiener;
  dct = dct_matrix (w.blockSize);
  f = quorvel_wiener_color (noisy, b, {}, w.refStep, w.blockSize, w.maxGroupSize, [], ...
                            match_threshold (w), w.searchHalfWidth, sigma / 255, [], dct, dct, {}, ...
                            [], [], scale, kaiser_window (w.blockSize, w.kaiserBeta), ...
                            w.predictiveHalfWidth, w.fullSearchPeriod, threads);
  y = with_alpha (map_back (f, colour, transform, valueScale), alpha);
  if (nargout > 1)
    basic = with_alpha (map_back (b, colour, transform, valueScale), alpha);
  endif
endfunction

function [scale, peak] = value_scale (values, sigma)
  peak = max (values(:));
  scale = 1;
  if (peak > 1 + 4 * sigma / 255)
    [fraction, exponent] = log2 (peak);
    scale = pow2 (exponent - (fraction == 0.5));
  endif
endfunction

function y = with_alpha (y, alpha)
  if (! isempty (alpha))
    y = cat (3, y, alpha);
  endif
endfunction

function [profile, colorSpace, firstStageOnly, threads, sensor] = parse_options (args)
  sensor = struct ("model", "gaussian", "gain", [], "readSigma", [], "units", "255");
  profile = "auto";
  colorSpace = "opponent";
  firstStageOnly = false;
  threads = 0;
  if (mod (numel (args), 2) != 0)
    error ("quorvel:denoise:arguments", "quorvel_denoise: options come in name, value pairs");
  endif
  for i = 1:2:numel (args)
    name = args{i};
    value = args{i + 1};
    if (! ischar (name))
      error ("quorvel:denoise:arguments", "quorvel_denoise: option names must be strings");
    endif
    switch (lower (name))
      case "profile"
        profile = checked_name (value, {"auto", "normal", "high", "fast"}, "Profile");
      case "colorspace"
        colorSpace = checked_name (value, {"opponent", "ycbcr", "rgb"}, "ColorSpace");
      case "firststageonly"
        if (! ((islogical (value) || isnumeric (value)) && isreal (value) && isscalar (value)))
          error ("quorvel:denoise:FirstStageOnly", ...
                 "quorvel_denoise: FirstStageOnly must be true or false, got a %s", class (value));
        endif
        firstStageOnly = logical (value);
      case "threads"
        if (! (isnumeric (value) && isreal (value) && isscalar (value) && value >= 0 && value == fix (value)))
          error ("quorvel:denoise:Threads", ...
                 "quorvel_denoise: Threads must be a whole number >= 0 (0: every core)");
        endif
        threads = double (value);
      case "noisemodel"
        sensor.model = checked_name (value, {"gaussian", "poisson-gaussian"}, "NoiseModel");
      case "gain"
        sensor.gain = value;
      case "readsigma"
        sensor.readSigma = value;
      case "noiseunits"
        sensor.units = checked_name (value, {"255", "image"}, "NoiseUnits");
      otherwise
        error ("quorvel:denoise:arguments", ...
               ["quorvel_denoise: unknown option '%s'; allowed: Profile, ColorSpace, FirstStageOnly, Threads, " ...
                "NoiseModel, Gain, ReadSigma, NoiseUnits"], name);
    endswitch
  endfor
endfunction

## Poisson-Gaussian noise as quorvel::denoise filters it: each channel
## stabilised, all mapped into [0, 1] by one offset and scale (the lowest and
## highest stabilised value, the scale at least 1), denoised with the unit
## noise so scaled, mapped back by the unbiased inverse, clipped to [0, 1]
## unless the image lies above [0, 1] plus its noise.
function [y, basic] = denoise_stabilised (z, sigma, sensor, options)
  if (! isempty (sigma))
    error ("quorvel:denoise:sigma", ...
           "quorvel_denoise: sigma must be [] with NoiseModel poisson-gaussian (give Gain and ReadSigma)");
  endif
  values = image_values (z);
  alpha = [];
  if (size (values, 3) == 4)
    alpha = single (values(:, :, 4));
    values = values(:, :, 1:3);
  endif
  channels = size (values, 3);
  if (isempty (sensor.gain) != isempty (sensor.readSigma))
    error ("quorvel:denoise:Gain", ...
           "quorvel_denoise: give Gain and ReadSigma together, or neither to estimate both");
  endif
  if (isempty (sensor.gain))
    ## The estimate in image units, as the C++ denoise uses it.
    fit = quorvel_noise_model (values);
    if (any (! (fit(:, 1) > 0)))
      error ("quorvel:denoise:Gain", ["quorvel_denoise: the image's noise does not grow with its values " ...
                                      "(fitted gain %g): use NoiseModel gaussian, or give Gain and ReadSigma"], ...
             min (fit(:, 1)) * 255);
    endif
    sensor.gain = fit(:, 1);
    sensor.readSigma = fit(:, 2);
    sensor.units = "image";
  endif
  gains = double (sensor.gain(:));
  reads = double (sensor.readSigma(:));
  if (! (numel (gains) == numel (reads) && any (numel (gains) == [1, channels])))
    error ("quorvel:denoise:Gain", ...
           "quorvel_denoise: Gain and ReadSigma must hold one value for all channels or one per channel (%d)", ...
           channels);
  endif
  if (! (isreal (gains) && all (isfinite (gains)) && all (gains > 0)))
    error ("quorvel:denoise:Gain", "quorvel_denoise: Gain must be positive and finite");
  endif
  if (! (isreal (reads) && all (isfinite (reads)) && all (reads >= 0)))
    error ("quorvel:denoise:ReadSigma", "quorvel_denoise: ReadSigma must be finite and at least 0");
  endif
  if (strcmp (sensor.units, "255"))
    gains = gains * (1 / 255);
    reads = reads * (1 / 255);
  endif
  gains = gains .* ones (channels, 1);
  reads = reads .* ones (channels, 1);

  ## Clipped to [0, 1] when the image lies within [0, 1] plus its noise at 1.
  ceiling = 1;
  if (value_scale (values, 255 * max (sqrt (gains + reads .* reads))) != 1)
    ceiling = Inf;
  endif
  stabilised = zeros (size (values));
  for k = 1:channels
    stabilised(:, :, k) = quorvel_stabilise (values(:, :, k), gains(k), reads(k));
  endfor
  offset = min (stabilised(:));
  range = max (max (stabilised(:)) - offset, 1);
  stabilised = (stabilised - offset) / range;

  [y, basic] = quorvel_denoise (stabilised, 255 / range, options{:});
  y = with_alpha (unstabilised (y, offset, range, gains, reads, ceiling), alpha);
  basic = with_alpha (unstabilised (basic, offset, range, gains, reads, ceiling), alpha);
endfunction

function y = unstabilised (estimate, offset, range, gains, reads, ceiling)
  y = zeros (size (estimate), "single");
  for k = 1:numel (gains)
    d = offset + double (estimate(:, :, k)) * range;
    y(:, :, k) = single (min (quorvel_unstabilise (d, gains(k), reads(k)), ceiling));
  endfor
endfunction

function name = checked_name (value, allowed, option)
  if (! ischar (value))
    error (["quorvel:denoise:" option], "quorvel_denoise: %s must be a name (%s), got a %s", option, ...
           strjoin (allowed, ", "), class (value));
  endif
  if (! any (strcmp (lower (value), allowed)))
    error (["quorvel:denoise:" option], "quorvel_denoise: unknown %s '%s'; allowed: %s", option, ...
           value, strjoin (allowed, ", "));
  endif
  name = lower (value);
endfunction

function values = image_values (z)
  if (isempty (z))
    error ("quorvel:denoise:image", "quorvel_denoise: the image is empty");
  endif
  if (ndims (z) > 3 || ! isnumeric (z) || ! isreal (z) || issparse (z))
    error ("quorvel:denoise:image", ...
           "quorvel_denoise: the image must be a real M x N or M x N x K numeric array");
  endif
  if (isa (z, "uint8"))
    values = double (z) / 255;
  elseif (isa (z, "uint16"))
    values = double (z) / 65535;
  elseif (isfloat (z))
    values = double (z);
  else
    error ("quorvel:denoise:image", "quorvel_denoise: the image must be double, single, uint8 or uint16, got %s", ...
           class (z));
  endif
  bad = find (! (abs (values) <= 1e15), 1);
  if (! isempty (bad))
    error ("quorvel:denoise:image", ...
           "quorvel_denoise: image values must be finite and within +-1e15, got %g at element %d", ...
           values(bad), bad);
  endif
endfunction

## The profiles' settings; thresholds tau on the 0-255 scale.
function s = profile_settings (profile, sigma, rows, cols)
  if (strcmp (profile, "auto"))
    profile = "normal";
    if (sigma > 40)
      high = profile_settings ("high", sigma, rows, cols);
      if (min (rows, cols) >= max (high.thr.blockSize, high.wiener.blockSize))
        profile = "high";
      endif
    endif
  endif
  s.name = [profile " profile"];
  s.thr = tuning (8, 3, 16, 19, 0, 1, 2500);
  s.wiener = tuning (8, 3, 32, 19, 0, 1, 400);
  s.hardThresholdFactor = 2.7;
  s.wideStepCount = 8;
  s.thrTransform = "bior2";
  strongNoise = sigma > 40;
  if (strcmp (profile, "high") || (! strcmp (profile, "normal") && strongNoise))
    s.thr.refStep = 4;
    s.thr.matchThreshold = 5000;
    s.hardThresholdFactor = 2.8;
    s.wiener.blockSize = 11;
    s.wiener.refStep = 6;
    s.wiener.matchThreshold = 3500;
  endif
  if (strcmp (profile, "fast"))
    s.thr.refStep = 5;
    s.thr.searchHalfWidth = 10;
    s.wiener.blockSize = 8;
    s.wiener.refStep = 4 + strongNoise;
    s.wiener.maxGroupSize = 16;
    s.wiener.searchHalfWidth = 10;
  endif
endfunction

function t = tuning (blockSize, refStep, maxGroupSize, searchHalfWidth, predictiveHalfWidth, ...
                     fullSearchPeriod, matchThreshold)
  t = struct ("blockSize", blockSize, "refStep", refStep, "maxGroupSize", maxGroupSize, ...
              "searchHalfWidth", searchHalfWidth, "predictiveHalfWidth", predictiveHalfWidth, ...
              "fullSearchPeriod", fullSearchPeriod, "matchThreshold", matchThreshold, "kaiserBeta", 2.0);
endfunction

function t = fit_to_image (t, rows, cols, stage, name)
  if (t.blockSize > min (rows, cols))
    error ("quorvel:denoise:image", ...
           "quorvel_denoise: %dx%d is smaller than the %dx%d blocks of the %s stage with the %s", ...
           rows, cols, t.blockSize, t.blockSize, stage, name);
  endif
  t.searchHalfWidth = min (t.searchHalfWidth, rows - t.blockSize + 1);
endfunction

## The stages compare squared distances summed over the N1^2 pixels of [0, 1] images.
function m = match_threshold (t)
  m = t.matchThreshold * t.blockSize * t.blockSize / (255.0 * 255.0);
endfunction

function [forward, inverse] = thr_matrices (kind, n)
  switch (kind)
    case "dct"
      forward = dct_matrix (n);
      inverse = forward;
    otherwise
      ## The fast biorthogonal paths are recognised from three entries of the
      ## forward matrix and never read the inverse matrix.
      forward = bior_matrix (2 + strcmp (kind, "bior3"));
      inverse = forward;
  endswitch
endfunction

## Orthonormal DCT-II, computed in double and rounded once to single.
function d = dct_matrix (n)
  d = zeros (n, n);
  for k = 0:n-1
    if (k == 0)
      scale = sqrt (1.0 / n);
    else
      scale = sqrt (2.0 / n);
    endif
    for j = 0:n-1
      d(k + 1, j + 1) = scale * cos (pi * (2.0 * j + 1.0) * k / (2.0 * n));
    endfor
  endfor
  d = single (d);
endfunction

## The biorthogonal 1.5 analysis matrix of the periodic wavelet transform of
## 8 samples with `levels` levels, coefficients coarse to fine, rows scaled
## to unit length; in double, rounded once to single.
function w = bior_matrix (levels)
  taps = [3, -3, -22, 22, 128, 128, 22, -22, -3, 3];  # offsets -4 ... 5, in units of sqrt(2)/256
  unit = sqrt (2.0) / 256.0;
  w = zeros (8, 8);
  for n = 0:7
    signal = zeros (1, 8);
    signal(n + 1) = 1.0;
    coeffs = zeros (1, 8);
    len = 8;
    for level = 1:levels
      approx = zeros (1, len / 2);
      detail = zeros (1, len / 2);
      for k = 0:len/2-1
        acc = 0.0;
        for j = -4:5
          m = mod (2 * k + j, len);
          acc = acc + taps(j + 5) * unit * signal(m + 1);
        endfor
        approx(k + 1) = acc;
        detail(k + 1) = (signal(2 * k + 1) - signal(2 * k + 2)) / sqrt (2.0);
      endfor
      coeffs(len / 2 + 1:len) = detail;
      signal(1:len / 2) = approx;
      len = len / 2;
    endfor
    coeffs(1:len) = signal(1:len);
    w(:, n + 1) = coeffs(:);
  endfor
  for k = 1:8
    norm2 = 0.0;
    for n = 1:8
      norm2 = norm2 + w(k, n) * w(k, n);
    endfor
    w(k, :) = w(k, :) / sqrt (norm2);
  endfor
  w = single (w);
endfunction

## Outer product of a 1-D Kaiser window with itself, in double.
function w = kaiser_window (n, beta)
  line = ones (n, 1);
  if (n > 1)
    for k = 0:n-1
      ratio = 2.0 * k / (n - 1) - 1.0;
      line(k + 1) = bessel_i0 (beta * sqrt (max (0.0, 1.0 - ratio * ratio))) / bessel_i0 (beta);
    endfor
  endif
  w = line .* line.';
endfunction

## Modified Bessel function of the first kind, order 0, by its power series.
function s = bessel_i0 (x)
  s = 1.0;
  term = 1.0;
  quarterSquare = x * x / 4.0;
  for k = 1:199
    term = term * (quarterSquare / (k * k));
    s = s + term;
    if (term < s * 1e-17)
      break;
    endif
  endfor
endfunction

## Linear map of RGB to a luminance-chrominance space; each channel shifted
## and scaled so that the RGB cube maps onto [0, 1].
function t = color_transform (space)
  switch (space)
    case "opponent"
      a = [1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 0.5, 0.0, -0.5, 0.25, -0.5, 0.25];
    case "ycbcr"
      kr = 0.299;
      kb = 0.114;
      kg = 1.0 - kr - kb;
      a = [kr, kg, kb, -0.5 * kr / (1.0 - kb), -0.5 * kg / (1.0 - kb), 0.5, ...
           0.5, -0.5 * kg / (1.0 - kr), -0.5 * kb / (1.0 - kr)];
    otherwise
      a = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0];
  endswitch
  t.forward = a;
  for k = 1:3
    low = 0.0;
    high = 0.0;
    squares = 0.0;
    for c = 1:3
      v = a(3 * (k - 1) + c);
      if (v < 0.0)
        low = low + v;
      else
        high = high + v;
      endif
      squares = squares + v * v;
    endfor
    t.minimum(k) = low;
    t.range(k) = high - low;
    t.noiseScale(k) = sqrt (squares) / t.range(k);
  endfor
  ## Inverse by the adjugate (a is row-major, 0-based a(i + 1)).
  A = @(i) a(i + 1);
  det = A(0) * (A(4) * A(8) - A(5) * A(7)) - A(1) * (A(3) * A(8) - A(5) * A(6)) ...
        + A(2) * (A(3) * A(7) - A(4) * A(6));
  t.inverse = [(A(4) * A(8) - A(5) * A(7)) / det, (A(2) * A(7) - A(1) * A(8)) / det, ...
               (A(1) * A(5) - A(2) * A(4)) / det, (A(5) * A(6) - A(3) * A(8)) / det, ...
               (A(0) * A(8) - A(2) * A(6)) / det, (A(2) * A(3) - A(0) * A(5)) / det, ...
               (A(3) * A(7) - A(4) * A(6)) / det, (A(1) * A(6) - A(0) * A(7)) / det, ...
               (A(0) * A(4) - A(1) * A(3)) / det];
endfunction

function out = rgb_to_color_space (t, rgb)
  out = zeros (size (rgb));
  f = t.forward;
  for k = 1:3
    y = f(3 * k - 2) * rgb(:, :, 1) + f(3 * k - 1) * rgb(:, :, 2) + f(3 * k) * rgb(:, :, 3);
    out(:, :, k) = (y - t.minimum(k)) / t.range(k);
  endfor
endfunction

## Clipped to [0, 1], or only below 0 and multiplied back by the scale.
function out = map_back (estimate, colour, t, scale)
  ceiling = 1;
  if (scale != 1)
    ceiling = Inf;
  endif
  if (! colour)
    out = min (max (estimate, single (0)), single (ceiling)) * scale;
    return;
  endif
  y = cell (1, 3);
  for k = 1:3
    y{k} = double (estimate(:, :, k)) * t.range(k) + t.minimum(k);
  endfor
  out = zeros (size (estimate), "single");
  v = t.inverse;
  for c = 1:3
    x = v(3 * c - 2) * y{1} + v(3 * c - 1) * y{2} + v(3 * c) * y{3};
    out(:, :, c) = single (min (max (x, 0.0), ceiling));
  endfor
  out = out * scale;
endfunction
