% QUORVEL_WIENER_COLOR  Second stage: Wiener filtering of a noisy colour image.
%
%   finalEstimate = quorvel_wiener_color(noisyImage, basicEstimate, ...
%       forwardStackMatrices, refStep, blockSize, maxGroupSize, unused6, ...
%       matchThreshold, searchHalfWidth, noiseSigma, unused10, ...
%       forwardMatrix, inverseMatrix, inverseStackMatrices, unused14, ...
%       unused15, channelNoiseScale, aggregationWindow, ...
%       predictiveHalfWidth, fullSearchPeriod)
%
%   All 20 inputs are required, in this order (input numbers from 0).
%   Integers are given as numbers and rounded half up (x + 0.5 truncated
%   toward zero: 7.6 -> 8, 2.5 -> 3); reals are rounded to single.
%   M, N, K: size of noisyImage; N1 = blockSize; L = maxGroupSize;
%   Q = M - N1 + 1.
%
%    0 noisyImage          double, real, M x N x K (M x N for one channel);
%                          intensities in [0, 1]
%    1 basicEstimate       single, real, M*N*K values: the pilot, the output
%                          of quorvel_thr_color on the same noisy image
%    2 forwardStackMatrices  empty ({} or []): built-in Haar transform along
%                          the stack of blocks; otherwise a cell array whose
%                          element n (1-based) holds the n x n single forward
%                          matrix for groups of n blocks, for every power of
%                          two n <= L (at least 2^floor(log2 L) elements)
%    3 refStep             step between reference blocks, <= blockSize
%                          (below 1 acts as 1)
%    4 blockSize           block side N1, 1 <= N1 <= min(M, N)
%    5 maxGroupSize        match list slots, reference included, >= 1
%                          (groups hold 1, 2, 4, ... at most 64 blocks)
%    6 unused              not examined
%    7 matchThreshold      a block joins a group only if its distance is
%                          strictly below this
%    8 searchHalfWidth     half-width of the full search window,
%                          0 <= searchHalfWidth <= Q
%    9 noiseSigma          noise standard deviation (same scale as the
%                          image); noiseSigma * channelNoiseScale(k) must be
%                          positive and finite for every channel
%   10 unused              not examined
%   11 forwardMatrix       single N1 x N1 (at least N1^2 values): forward 2-D
%                          block transform. With blockSize 8, no stack
%                          matrices and the orthonormal 8-point DCT matrix, a
%                          fast DCT is used.
%   12 inverseMatrix       single N1 x N1: transpose of the inverse of
%                          forwardMatrix (forwardMatrix itself if orthonormal)
%   13 inverseStackMatrices  cell array like input 2 with the inverse
%                          matrices, applied transposed; read (and required)
%                          only when input 2 is not empty
%   14 unused              not examined
%   15 unused              not examined
%   16 channelNoiseScale   double, at least K values: noise factor per channel
%   17 aggregationWindow   double N1 x N1 aggregation window
%   18 predictiveHalfWidth half-width of the predictive search windows, >= 0
%   19 fullSearchPeriod    every how many reference columns a full search is
%                          made (1: always), >= 1
%   20 threads             optional: threads of the run, >= 0 (0: every core);
%                          without it the call runs on Octave's thread alone.
%                          The result is the same bit for bit for every count.
%
%   finalEstimate: single M x N x K, the denoised image.
%
%   Every value must be finite (images, matrices, weights, scales, window;
%   matchThreshold not NaN) and image samples within +-1e15; window entries
%   times the group weights must stay positive normal singles with finite
%   sums (an all-zero window is an error). A run uses at most one thread per
%   block row of the image and at most 256.
%
%   Arguments outside these limits raise an error with the identifier
%   quorvel:wiener_color:<argument name> (quorvel:wiener_color:inputCount
%   for a wrong number of inputs) and a message naming the argument.
%
%   See also quorvel_thr_color.
