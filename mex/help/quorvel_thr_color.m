% QUORVEL_THR_COLOR  First stage: hard thresholding of a noisy colour image.
%
%   basicEstimate = quorvel_thr_color(noisyImage, forwardStackMatrices, ...
%       refStep, blockSize, maxGroupSize, unused5, hardThresholdFactor, ...
%       matchThreshold, searchHalfWidth, noiseSigma, wideStepCount, ...
%       forwardMatrix, inverseMatrix, inverseStackMatrices, ...
%       thresholdWeights, unused15, unused16, channelNoiseScale, ...
%       aggregationWindow, predictiveHalfWidth, fullSearchPeriod)
%
%   All 21 inputs are required, in this order (input numbers from 0).
%   Integers are given as numbers and rounded half up (x + 0.5 truncated
%   toward zero: 7.6 -> 8, 2.5 -> 3); reals are rounded to single.
%   M, N, K: size of noisyImage; N1 = blockSize; L = maxGroupSize;
%   Q = M - N1 + 1.
%
%    0 noisyImage          double, real, M x N x K (M x N for one channel);
%                          intensities in [0, 1]
%    1 forwardStackMatrices  empty ({} or []): built-in Haar transform along
%                          the stack of blocks; otherwise a cell array whose
%                          element n (1-based) holds the n x n single forward
%                          matrix for groups of n blocks, for every power of
%                          two n <= L (at least 2^floor(log2 L) elements)
%    2 refStep             step between reference blocks, <= blockSize
%                          (below 1 acts as 1)
%    3 blockSize           block side N1, 1 <= N1 <= min(M, N)
%    4 maxGroupSize        match list slots, reference included, >= 1
%                          (groups hold 1, 2, 4, ... at most 64 blocks)
%    5 unused              not examined
%    6 hardThresholdFactor threshold = factor * noiseSigma * channel scale
%                          * weight; finite
%    7 matchThreshold      a block joins a group only if its distance is
%                          strictly below this
%    8 searchHalfWidth     half-width of the full search window,
%                          0 <= searchHalfWidth <= Q
%    9 noiseSigma          noise standard deviation (same scale as the image),
%                          finite
%   10 wideStepCount       a group retaining fewer coefficients than this
%                          widens the next column step to N1 - 1
%   11 forwardMatrix       single N1 x N1 (at least N1^2 values): forward 2-D
%                          block transform. With blockSize 8, no stack
%                          matrices and a recognised biorthogonal matrix, a
%                          fast fixed transform is used.
%   12 inverseMatrix       single N1 x N1: transpose of the inverse of
%                          forwardMatrix (forwardMatrix itself if orthonormal)
%   13 inverseStackMatrices  cell array like input 1 with the inverse
%                          matrices, applied transposed; read (and required)
%                          only when input 1 is not empty
%   14 thresholdWeights    single N1 x N1 per-coefficient threshold weights;
%                          on the Haar path with L >= 4 at least 8 values
%                          (entries 4 and 8, 1-based, are also level factors)
%   15 unused              not examined
%   16 unused              not examined
%   17 channelNoiseScale   double, at least K values: noise factor per channel
%   18 aggregationWindow   double N1 x N1 aggregation window
%   19 predictiveHalfWidth half-width of the predictive search windows, >= 0
%   20 fullSearchPeriod    every how many reference columns a full search is
%                          made (1: always), >= 1
%   21 threads             optional: threads of the run, >= 0 (0: every core);
%                          without it the call runs on Octave's thread alone.
%                          The result is the same bit for bit for every count.
%
%   basicEstimate: single M x N x K, the input of quorvel_wiener_color.
%
%   Every value must be finite (images, matrices, weights, scales, window;
%   matchThreshold not NaN) and image samples within +-1e15; window entries
%   times the group weights must stay positive normal singles with finite
%   sums (an all-zero window is an error). A run uses at most one thread per
%   block row of the image and at most 256.
%
%   Arguments outside these limits raise an error with the identifier
%   quorvel:thr_color:<argument name> (quorvel:thr_color:inputCount for a
%   wrong number of inputs) and a message naming the argument.
%
%   See also quorvel_wiener_color.
